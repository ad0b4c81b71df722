/*
 * Turns loose profile values into normalised, checked package profiles, converts them to and from
 * JSON and finds them by identifier. The JSON decoder ends in the same validation as a direct
 * call, which trims or standardises its text values and stops at the first failure. The registry
 * files finished profiles under their already trimmed identifiers, so a lookup trims its argument
 * to match. Payload prefixes are stored in the form the path standardiser gives, so a path
 * compared with them needs the same treatment.
 */
#include "model/PackageVerification.h"

#include <filesystem>

#include "base/Expected.h"
#include "base/Json.h"
#include "base/Regex.h"
#include "base/Text.h"

namespace tandrel {

namespace {

using Kind = PackageProfileValidationError::Kind;

// Only the schema refusal passes a version; the other kinds leave it at 0, so two errors of one
// such kind compare equal.
std::unexpected<PackageProfileValidationError> refused(Kind kind, std::int64_t version = 0) {
    return std::unexpected(PackageProfileValidationError{kind, version});
}

// A std::set iterates in ascending order, so equal sets give the same JSON array whatever order
// their values were inserted in.
std::vector<std::string> sortedList(const std::set<std::string>& values) { return {values.begin(), values.end()}; }

}  // namespace

std::string PackageProfileValidationError::description() const {
    // The switch has no default label, so a compiler can warn when a new kind is added without a
    // text.
    switch (kind) {
    case Kind::unsupportedSchemaVersion: return "The package profile uses an unsupported schema version.";
    case Kind::invalidIdentifier: return "The package profile identifier is invalid.";
    case Kind::sourceMissing: return "The package profile does not name an allowed update source.";
    case Kind::invalidBundleIdentifier: return "The package profile does not identify the target application.";
    case Kind::invalidInstallerTeamIdentifier:
        return "The package profile does not contain a valid Developer ID Installer Team ID.";
    case Kind::packageRelationshipMissing:
        return "The package profile does not define a package-to-application relationship.";
    case Kind::invalidPackageIdentifier: return "The package profile contains an invalid package identifier.";
    case Kind::payloadBoundaryMissing: return "The package profile does not bound the package payload.";
    case Kind::invalidPayloadBoundary: return "The package profile contains an invalid payload boundary.";
    case Kind::postconditionMissing: return "The package profile does not define a verifiable installation result.";
    }
    // Reached only when kind holds a value outside the enumerators.
    return {};
}

PackagePostconditionDefinition PackagePostconditionDefinition::make(std::string_view targetBundleIdentifier,
                                                                    const std::vector<std::string>& receiptIdentifiers) {
    PackagePostconditionDefinition out;
    // An identifier that is empty after trimming is not refused here. It fails later in
    // PackageVerificationProfile::validate, where it cannot equal the profile's checked target.
    out.targetBundleIdentifier = trimWhitespace(targetBundleIdentifier);
    // The set merges duplicates after trimming: " a.pkg ", "a.pkg" and a blank entry leave just
    // "a.pkg".
    for (const std::string& receipt : receiptIdentifiers)
        if (auto trimmed = trimmedNonEmpty(std::string_view(receipt))) out.requiredReceiptIdentifiers.insert(std::move(*trimmed));
    return out;
}

void PackagePostconditionDefinition::toJson(JsonWriter& writer) const {
    writer.set("targetBundleIdentifier", targetBundleIdentifier);
    writer.set("requiredReceiptIdentifiers", sortedList(requiredReceiptIdentifiers));
}

std::expected<PackagePostconditionDefinition, JsonError> PackagePostconditionDefinition::fromJson(const JsonReader& reader) {
    PackagePostconditionDefinition out;
    TANDREL_TRY_SET(out.targetBundleIdentifier, reader.required<std::string>("targetBundleIdentifier"));
    TANDREL_TRY_ASSIGN(receipts, reader.required<std::vector<std::string>>("requiredReceiptIdentifiers"));
    out.requiredReceiptIdentifiers.insert(receipts.begin(), receipts.end());
    return out;
}

// The profile is filled while the checks run, and a refusal drops the partly filled object, so a
// caller gets either a complete profile or an error. The order of the checks decides which error
// is reported when several values are bad.
std::expected<PackageVerificationProfile, PackageProfileValidationError> PackageVerificationProfile::validate(
    std::int64_t schemaVersion, std::string_view identifier, const std::set<SourceIdentifier>& allowedSources,
    std::string_view targetBundleIdentifier, const std::set<std::string>& expectedInstallerTeamIdentifiers,
    const std::set<std::string>& allowedPackageIdentifiers, const std::set<std::string>& allowedPayloadPathPrefixes,
    PackageScriptPolicy scriptPolicy, const PackagePostconditionDefinition& postcondition) {
    // The patterns are built once, on the first call. Each first character class takes one
    // character and the counted class the rest, so an identifier has 3 to 128 characters, a bundle
    // or package identifier 3 to 256, and a team exactly 10.
    static const Regex identifierPattern = Regex::fromLiteral("^[a-z0-9][a-z0-9._-]{2,127}$");
    static const Regex bundlePattern = Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9.-]{2,255}$");
    static const Regex teamPattern = Regex::fromLiteral("^[A-Z0-9]{10}$");
    static const Regex packagePattern = Regex::fromLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{2,255}$");

    if (schemaVersion != 1) return refused(Kind::unsupportedSchemaVersion, schemaVersion);
    PackageVerificationProfile profile;
    profile.identifier = trimWhitespace(identifier);
    if (!identifierPattern.matchesWhole(profile.identifier)) return refused(Kind::invalidIdentifier);
    if (allowedSources.empty()) return refused(Kind::sourceMissing);
    // One empty source refuses the whole set, with the same kind as a set that has no source.
    for (const SourceIdentifier& source : allowedSources)
        if (source.rawValue.empty()) return refused(Kind::sourceMissing);
    profile.targetBundleIdentifier = trimWhitespace(targetBundleIdentifier);
    if (!bundlePattern.matchesWhole(profile.targetBundleIdentifier)) return refused(Kind::invalidBundleIdentifier);

    // Trimming and upper-casing come before the pattern test, so " ab12cd34ef " and "AB12CD34EF"
    // become one entry. A blank entry becomes the empty string and fails the pattern below.
    for (const std::string& team : expectedInstallerTeamIdentifiers)
        profile.expectedInstallerTeamIdentifiers.insert(toUpper(trimWhitespace(team)));
    if (profile.expectedInstallerTeamIdentifiers.empty()) return refused(Kind::invalidInstallerTeamIdentifier);
    for (const std::string& team : profile.expectedInstallerTeamIdentifiers)
        if (!teamPattern.matchesWhole(team)) return refused(Kind::invalidInstallerTeamIdentifier);

    // An empty set and a bad entry are told apart: no packages at all gives
    // packageRelationshipMissing, while a blank or malformed one gives invalidPackageIdentifier.
    for (const std::string& package : allowedPackageIdentifiers) profile.allowedPackageIdentifiers.insert(trimWhitespace(package));
    if (profile.allowedPackageIdentifiers.empty()) return refused(Kind::packageRelationshipMissing);
    for (const std::string& package : profile.allowedPackageIdentifiers)
        if (!packagePattern.matchesWhole(package)) return refused(Kind::invalidPackageIdentifier);

    for (const std::string& prefix : allowedPayloadPathPrefixes) {
        // Tested on the raw text, before standardising. Prefixes are not trimmed, so an empty one
        // or one with a leading space is refused here.
        if (!prefix.starts_with('/')) return refused(Kind::invalidPayloadBoundary);
        profile.allowedPayloadPathPrefixes.insert(standardizedFilePath(prefix));
    }
    if (profile.allowedPayloadPathPrefixes.empty()) return refused(Kind::payloadBoundaryMissing);
    // This second pass sees the standardised form, where a prefix may have shrunk to the root:
    // "/Library/.." becomes "/", which would bound nothing, and is refused.
    for (const std::string& prefix : profile.allowedPayloadPathPrefixes)
        if (!prefix.starts_with('/') || prefix == "/" || prefix.find("/../") != std::string::npos)
            return refused(Kind::invalidPayloadBoundary);

    // The postcondition is compared as it stands with the trimmed target. One built by make
    // matches despite outer spaces in its input; one read from JSON with such spaces does not.
    if (postcondition.targetBundleIdentifier != profile.targetBundleIdentifier) return refused(Kind::postconditionMissing);

    profile.schemaVersion = 1;
    profile.allowedSources = allowedSources;
    profile.scriptPolicy = scriptPolicy;
    profile.postcondition = postcondition;
    return profile;
}

void PackageVerificationProfile::toJson(JsonWriter& writer) const {
    writer.set("schemaVersion", schemaVersion);
    writer.set("identifier", identifier);
    std::vector<std::string> sources;
    for (const SourceIdentifier& source : allowedSources) sources.push_back(source.rawValue);
    writer.set("allowedSources", sources);
    writer.set("targetBundleIdentifier", targetBundleIdentifier);
    writer.set("expectedInstallerTeamIdentifiers", sortedList(expectedInstallerTeamIdentifiers));
    writer.set("allowedPackageIdentifiers", sortedList(allowedPackageIdentifiers));
    writer.set("allowedPayloadPathPrefixes", sortedList(allowedPayloadPathPrefixes));
    // The policy is an object with one key and an empty object as its value, such as {"forbidden":
    // {}}, the shape fromJson reads back through singleCase.
    writer.set("scriptPolicy", nlohmann::json::object(
                                   {{scriptPolicy == PackageScriptPolicy::forbidden ? "forbidden" : "expectedInstallerSignature",
                                     nlohmann::json::object()}}));
    // The nested writer takes over the date encoding of the outer one, so one document keeps to
    // one encoding.
    JsonWriter nested(writer.dateEncoding());
    postcondition.toJson(nested);
    writer.set("postcondition", std::move(nested).json());
}

std::expected<PackageVerificationProfile, JsonError> PackageVerificationProfile::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(version, reader.required<std::int64_t>("schemaVersion"));
    TANDREL_TRY_ASSIGN(identifier, reader.required<std::string>("identifier"));
    TANDREL_TRY_ASSIGN(sourceTexts, reader.required<std::vector<std::string>>("allowedSources"));
    TANDREL_TRY_ASSIGN(target, reader.required<std::string>("targetBundleIdentifier"));
    TANDREL_TRY_ASSIGN(teams, reader.required<std::vector<std::string>>("expectedInstallerTeamIdentifiers"));
    TANDREL_TRY_ASSIGN(packages, reader.required<std::vector<std::string>>("allowedPackageIdentifiers"));
    TANDREL_TRY_ASSIGN(prefixes, reader.required<std::vector<std::string>>("allowedPayloadPathPrefixes"));
    TANDREL_TRY_ASSIGN(policyObject, reader.object("scriptPolicy"));
    // The position in this list is what policy.index is compared with below: "forbidden" stands at
    // index 1. Reordering the names without changing that comparison would swap the two policies.
    TANDREL_TRY_ASSIGN(policy, policyObject.singleCase({"expectedInstallerSignature", "forbidden"}));
    TANDREL_TRY_ASSIGN(postcondition, reader.required<PackagePostconditionDefinition>("postcondition"));
    std::set<SourceIdentifier> sources;
    for (const std::string& text : sourceTexts) sources.insert(SourceIdentifier::make(text));
    // Building sets from the lists merges duplicates before validation sees them.
    auto profile = validate(version, identifier, sources, target, {teams.begin(), teams.end()}, {packages.begin(), packages.end()},
                            {prefixes.begin(), prefixes.end()},
                            policy.index == 1 ? PackageScriptPolicy::forbidden : PackageScriptPolicy::expectedInstallerSignature,
                            postcondition);
    if (!profile) return std::unexpected(JsonError{profile.error().description(), JsonError::Kind::dataCorrupted, reader.path()});
    return std::move(*profile);
}

PackageVerificationRegistry PackageVerificationRegistry::make(const std::vector<PackageVerificationProfile>& profiles) {
    PackageVerificationRegistry registry;
    // emplace leaves an existing entry alone, which is what makes the first of two equal
    // identifiers win.
    for (const PackageVerificationProfile& profile : profiles) registry.profilesByIdentifier.emplace(profile.identifier, profile);
    return registry;
}

std::string standardizedFilePath(std::string_view path) {
    // The normal form keeps a trailing slash, so the loop removes it; the size test spares the
    // root. "/Applications/A/../B/" becomes "/Applications/B/" and then "/Applications/B". The
    // file system is not consulted, so symbolic links stay unresolved.
    std::string out = std::filesystem::path(std::string(path)).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The pointer refers into this registry's own map, so it must not outlive the registry it was
// asked from, even when a copy lives on.
const PackageVerificationProfile* PackageVerificationRegistry::profile(std::string_view identifier) const {
    const auto found = profilesByIdentifier.find(trimWhitespace(identifier));
    return found == profilesByIdentifier.end() ? nullptr : &found->second;
}

}  // namespace tandrel

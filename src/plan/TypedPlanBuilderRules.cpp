/*
 * Holds the steps that source builders share: reading payload values, fingerprinting the installed
 * app, mapping artifact kinds, and assembling candidates and user-action plans. Installed state is
 * checked at two moments: verifyInstalledStateUnchanged compares the bundle with the library
 * record when a candidate is made, and installedStateMatches later compares it with the
 * fingerprint that candidate kept. The payload readers answer none for missing or unusable input
 * and leave it to the builder to fail or fall back. The base class at the end supplies the hosts
 * and the signature reader that these steps take as arguments.
 */
#include "plan/TypedPlanBuilderRules.h"

#include <unicode/uchar.h>

#include "base/Crypto.h"
#include "base/Text.h"
#include "model/RecordCoding.h"
#include "model/UpdatePayloadKey.h"
#include "platform/CodeDirectoryHashReading.h"

namespace tandrel::TypedPlanBuilderRules {

namespace {

// Brings builds to one form for comparison, so a blank build such as "  " equals an absent one and
// " 120 " equals "120".
std::optional<std::string> buildOrNone(const std::optional<std::string>& build) {
    if (!build) return std::nullopt;
    std::string trimmed = trimWhitespace(*build);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

std::string sha256HexDigest(std::string_view text) { return sha256Hex(ByteView(text)); }

// Works on whole code points, not bytes, so multi-byte characters are classified correctly. Format
// characters count too: a tab (Cc) and an invisible zero-width joiner U+200D (Cf) both give true.
bool containsControlCharacter(std::string_view text) {
    for (const char32_t scalar : codePoints(text)) {
        const auto category = u_charType(static_cast<UChar32>(scalar));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
    }
    return false;
}

// The fallback repeats the library record, so it proves nothing about the disk. Both callers
// therefore test bundleIsPresent first.
InstalledAppFingerprint currentInstalledFingerprint(const AppInstallation& installation,
                                                    const CodeDirectoryHashReading& reader) {
    if (auto captured = InstalledAppFingerprint::capture(installation.installLocation, reader)) return *captured;
    std::optional<std::string> build;
    if (installation.buildNumber) build = trimWhitespace(*installation.buildNumber);
    return InstalledAppFingerprint::make(urlPathText(installation.installLocation), installation.bundleIdentifier,
                                         installation.currentVersion, build, std::nullopt, std::nullopt);
}

bool bundleIsPresent(const AppInstallation& installation) {
    // The error_code overload keeps a failed lookup from throwing; a path whose status cannot be
    // read counts as absent.
    std::error_code error;
    return std::filesystem::exists(installation.installLocation, error);
}

std::optional<InstalledAppFingerprint> verifyInstalledStateUnchanged(const AppInstallation& installation,
                                                                     const CodeDirectoryHashReading& reader) {
    // A bundle that vanished would otherwise be compared with its own library record and pass.
    if (!bundleIsPresent(installation)) return std::nullopt;
    InstalledAppFingerprint current = currentInstalledFingerprint(installation, reader);
    if (current.bundleIdentifier != installation.bundleIdentifier) return std::nullopt;
    // Compares the parsed components instead of the text, so two spellings that normalize to the
    // same components count as unchanged.
    if (NormalizedVersion::make(current.version).components !=
        NormalizedVersion::make(installation.currentVersion).components)
        return std::nullopt;
    if (buildOrNone(current.build) != buildOrNone(installation.buildNumber)) return std::nullopt;
    // Returns the fingerprint that was just checked, so the builder stores that one in the
    // candidate without a second read of the bundle.
    return current;
}

// Stricter than the candidate-time check, with no tolerance for spelling. The && order matters: a
// vanished bundle is refused before the record fallback could stand in for it.
bool installedStateMatches(const UpdateCandidate& candidate, const AppInstallation& installation,
                           const CodeDirectoryHashReading& reader) {
    return bundleIsPresent(installation) &&
           currentInstalledFingerprint(installation, reader) == candidate.installedFingerprint;
}

// An empty set means the architecture is not known, not that none is supported. Without a default
// case, compilers that warn about unhandled enumerators will point here when a hint is added.
std::set<CPUArchitecture> architecturesOf(ArtifactArchHint hint) {
    switch (hint) {
    case ArtifactArchHint::arm64:
        return {CPUArchitecture::arm64};
    case ArtifactArchHint::x86_64:
        return {CPUArchitecture::x86_64};
    case ArtifactArchHint::universal2:
        return {CPUArchitecture::arm64, CPUArchitecture::x86_64};
    case ArtifactArchHint::unknown:
        break;
    }
    return {};
}

// "1048576" gives 1048576, while "0", "-5" and unparsable text give none, so a caller never
// receives a count below 1.
std::optional<std::int64_t> positiveCount(const std::map<std::string, std::string>& payload, std::string_view key) {
    const auto found = payload.find(std::string(key));
    if (found == payload.end()) return std::nullopt;
    const auto value = parseInt64(found->second);
    if (!value || *value < 1) return std::nullopt;
    return value;
}

// Missing and malformed values look the same to the caller, so a malformed address also triggers
// the caller's fallback.
std::optional<Url> payloadURL(const std::map<std::string, std::string>& payload, std::string_view key) {
    const auto found = payload.find(std::string(key));
    if (found == payload.end()) return std::nullopt;
    return Url::parse(found->second);
}

// A kind without a strategy is no error here; firstArtifactPlan turns the none into
// unsupportedArtifact with the kind attached.
std::optional<InstallStrategy> installStrategyFor(ArtifactType kind) {
    switch (kind) {
    case ArtifactType::zip:
    case ArtifactType::app:
        return InstallStrategy::replaceApp;
    case ArtifactType::dmg:
        return InstallStrategy::mountDmgCopy;
    case ArtifactType::pkg:
        return InstallStrategy::pkgInstall;
    case ArtifactType::tar:
    case ArtifactType::unknown:
        break;
    }
    return std::nullopt;
}

std::expected<UpdateCandidate, TypedPlanError> assembleCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 CandidateParts parts) {
    // The evidence is built before the candidate because it becomes one of its arguments.
    // parts.source goes into both and so is not moved, unlike the fingerprint, artifacts and
    // authentication, which are each used once.
    SourceEvidence evidence = SourceEvidence::make(parts.source, parts.releaseIdentifier, parts.evidenceRevision,
                                                   parts.evidenceOrigin, std::move(parts.authentication));
    auto candidate = UpdateCandidate::make(
        info.id, installation.id, parts.source, std::move(parts.fingerprint), NormalizedVersion::make(info.latestVersion),
        info.latestBuildNumber, MinimumOSRequirementEvidence::fromMinimumOSVersion(info.minimumOSVersion),
        PublisherMigrationEnvelope::fromSourceMetadata(info.actionPayload), info.publishedDate, checkedAt, std::nullopt,
        parts.metadataRevision, std::move(parts.artifacts), std::move(evidence));
    if (!candidate) return std::unexpected(TypedPlanError(candidate.error()));
    return std::move(*candidate);
}

std::optional<std::string> payloadText(const std::map<std::string, std::string>& payload, std::string_view key) {
    const auto found = payload.find(std::string(key));
    if (found == payload.end()) return std::nullopt;
    return found->second;
}

std::vector<UpdateArtifactCandidate> listedArtifactCandidates(const std::map<std::string, std::string>& payload) {
    const auto text = payloadText(payload, UpdatePayloadKey::artifactCandidates);
    if (!text) return {};
    // An undecodable list becomes an empty one, so bad list data costs the builder the listed
    // details but does not stop it.
    return UpdateArtifactCandidate::decodeList(*text).value_or(std::vector<UpdateArtifactCandidate>{});
}

std::optional<UpdateArtifactCandidate> listedArtifactFor(const std::vector<UpdateArtifactCandidate>& listed,
                                                         const Url& url) {
    for (const auto& entry : listed)
        if (entry.url && entry.url->absoluteString() == url.absoluteString()) return entry;
    return std::nullopt;
}

// The out parameter is written in every case. With payload address A and answer address B the
// result is false and artifactURL holds A; with just B it is true and holds B. True with an empty
// artifactURL means neither side gave an address.
bool agreedArtifactURL(const UpdateInfo& info, std::optional<Url>& artifactURL) {
    artifactURL = payloadURL(info.actionPayload, UpdatePayloadKey::downloadURL);
    if (artifactURL && info.downloadURL && artifactURL->absoluteString() != info.downloadURL->absoluteString())
        return false;
    if (!artifactURL) artifactURL = info.downloadURL;
    return true;
}

UserActionDestination installedApplicationDestination(const AppInstallation& installation) {
    return UserActionDestination::installedApplication(*Url::parse(fileURLText(installation.installLocation)));
}

std::expected<SourceExecutionPlan, TypedPlanError> userActionPlan(const UpdateCandidate& candidate,
                                                                  std::string_view code, UserActionPlanKind kind,
                                                                  std::string_view title, std::string_view message,
                                                                  const std::optional<std::string>& actionTitle,
                                                                  UserActionDestination destination,
                                                                  const TypedPlanHosts& hosts) {
    // The storefront hosts are the one part of the host settings that takes part in building the
    // plan. A plan refused by make comes back as its validation error.
    auto plan = UserActionPlan::make(candidate, code, kind, title, message, actionTitle, std::move(destination),
                                     hosts.storefrontHosts);
    if (!plan) return std::unexpected(TypedPlanError(plan.error()));
    return SourceExecutionPlan(std::move(*plan));
}

}  // namespace tandrel::TypedPlanBuilderRules

namespace tandrel {

TypedPlanBuilderBase::TypedPlanBuilderBase(TypedPlanHosts hosts, std::shared_ptr<const CodeDirectoryHashReading> reader)
    : hosts_(std::move(hosts)), reader_(std::move(reader)) {}

const CodeDirectoryHashReading& TypedPlanBuilderBase::reader() const {
    // The returned reference is to the shared reader, which this builder keeps alive, or to the
    // default one; callers should not hold it beyond the builder's life.
    return reader_ ? *reader_ : defaultCodeDirectoryHashReader();
}

}  // namespace tandrel

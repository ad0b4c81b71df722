/*
 * Holds a fixed table of package expectations and the rules that compare a package with them. The
 * table rows become validated profiles on first use, and those profiles feed both the lookup by
 * cask token and the registry. Beside them stand stateless checks: the application version a cask
 * version stands for, whether the integrity found by inspection ties in with the plan's and the
 * trust profile's evidence, and whether an installation path is acceptable. Each answers with none
 * or false when something does not fit, so callers get no reason.
 */
#include "install/VerifiedPackageProfiles.h"

#include "base/Regex.h"
#include "base/Text.h"
#include "model/UpdatePreflightGates.h"

namespace tandrel {

namespace {

// One table row, the raw input of a profile. The receipts go into the profile's postcondition,
// while packages and prefixes go to the profile itself; in each row the receipts are also among
// the packages. The cask token must be written in lower case, because the lookup lower-cases only
// its argument.
struct BuiltIn {
    const char* identifier;
    const char* caskToken;
    const char* bundleIdentifier;
    const char* team;
    std::vector<std::string> receipts;
    std::set<std::string> packages;
    std::set<std::string> prefixes;
};

// The launchd helper tools folder directly under /Library.
constexpr const char* kPrivilegedHelperTools = "/Library/PrivilegedHelperTools";

const std::vector<BuiltIn>& builtIns() {
    static const std::vector<BuiltIn> table = {
        {"homebrew.microsoft-excel.v1", "microsoft-excel", "com.microsoft.Excel", "UBF8T346G9",
         {"com.microsoft.package.Microsoft_Excel.app"},
         {"com.microsoft.package.Microsoft_Excel.app", "com.microsoft.package.Microsoft_AutoUpdate.app", "com.microsoft.pkg.licensing"},
         {"/Applications/Microsoft Excel.app", "/Library/Application Support/Microsoft/MAU2.0/Microsoft AutoUpdate.app",
          std::string(kPrivilegedHelperTools) + "/com.microsoft.office.licensingV2.helper",
          "/Library/LaunchDaemons/com.microsoft.office.licensingV2.helper.plist"}},
        {"homebrew.microsoft-teams.v1", "microsoft-teams", "com.microsoft.teams2", "UBF8T346G9", {"com.microsoft.teams2"},
         {"com.microsoft.teams2", "com.microsoft.MSTeamsAudioDevice", "com.microsoft.package.Microsoft_AutoUpdate.app"},
         {"/Applications/Microsoft Teams.app", "/Library/Audio/Plug-Ins/HAL/MSTeamsAudioDevice.driver",
          "/Library/Application Support/Microsoft/MAU2.0/Microsoft AutoUpdate.app"}},
        {"homebrew.zoom.v1", "zoom", "us.zoom.xos", "BJ4HAAB9B3", {"us.zoom.pkg.videomeeting"}, {"us.zoom.pkg.videomeeting"},
         {"/Applications/zoom.us.app"}},
        {"homebrew.nordvpn.v1", "nordvpn", "com.nordvpn.NordVPN", "W5W395V82Y", {"com.nordvpn.macos"}, {"com.nordvpn.macos"},
         {"/Applications/NordVPN.app"}},
        {"homebrew.google-drive.v1", "google-drive", "com.google.drivefs", "EQHXZ8M8AV", {"com.google.drivefs.shortcuts"},
         {"com.google.drivefs.shortcuts", "com.google.drivefs.arm64", "com.google.drivefs.x86_64", "com.google.Keystone"},
         {"/Applications/Google Drive.app", "/Applications/Google Docs.app", "/Applications/Google Sheets.app",
          "/Applications/Google Slides.app", "/Library/Application Support/Google/GoogleUpdater/PkgStaging/GoogleUpdater.app"}},
    };
    return table;
}

// With anyValue false the values must be equal, and two absent values are equal: a call without a
// value matches only an item that carries none. With anyValue true the kind alone decides.
bool hasPlanEvidence(const SourceEvidence& evidence, SourceAuthenticationEvidence::Kind kind,
                     const std::optional<std::string>& value = std::nullopt, bool anyValue = false) {
    for (const SourceAuthenticationEvidence& item : evidence.authentication)
        if (item.kind == kind && (anyValue || item.value == value)) return true;
    return false;
}

// The same matching rule as hasPlanEvidence, applied to what the trust profile accepted.
bool hasAcceptedEvidence(const AcceptedSourceEvidence& evidence, AcceptedSourceAuthentication::Kind kind,
                         const std::optional<std::string>& value = std::nullopt, bool anyValue = false) {
    for (const AcceptedSourceAuthentication& item : evidence.authentication)
        if (item.kind == kind && (anyValue || item.value == value)) return true;
    return false;
}

}  // namespace

namespace VerifiedPackageProfiles {

const std::vector<PackageVerificationProfile>& all() {
    // The initialiser runs once, on the first call, and later calls share the finished vector, so
    // references to it stay valid.
    static const std::vector<PackageVerificationProfile> profiles = [] {
        std::vector<PackageVerificationProfile> out;
        for (const BuiltIn& item : builtIns()) {
            auto profile = PackageVerificationProfile::validate(
                1, item.identifier, {SourceIdentifier::homebrew()}, item.bundleIdentifier, {item.team}, item.packages,
                item.prefixes, PackageScriptPolicy::expectedInstallerSignature,
                PackagePostconditionDefinition::make(item.bundleIdentifier, item.receipts));
            // A row that fails validation is dropped silently, so the result can be shorter than
            // the table and must not be indexed in step with it.
            if (profile) out.push_back(std::move(*profile));
        }
        return out;
    }();
    return profiles;
}

std::optional<PackageVerificationProfile> profile(std::string_view caskToken) {
    const std::string token = toLower(caskToken);
    for (const BuiltIn& item : builtIns()) {
        if (token != item.caskToken) continue;
        // The row's identifier links the token to its validated profile, as the profile is not
        // built with the token. A known token whose row was dropped ends in none, just like an
        // unknown one.
        for (const PackageVerificationProfile& candidate : all())
            if (candidate.identifier == item.identifier) return candidate;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ExpectedApplicationVersion> expectedApplicationVersion(std::string_view caskToken, std::string_view caskVersion) {
    static const Regex numeric = Regex::fromLiteral("^[0-9]+(?:\\.[0-9]+)*$");
    // Only digits separated by single dots pass, so "16.89." or "6.2-beta" gives none, and the
    // split below loses no empty part.
    const std::string whole = trimWhitespace(caskVersion.substr(0, caskVersion.find(',')));
    // The text after the first comma is already gone: "6.2.3.41390,x" is tested as "6.2.3.41390".
    // Without a comma, find returns npos and substr keeps everything.
    if (!numeric.matchesWhole(whole)) return std::nullopt;
    const std::vector<std::string> parts = splitNonEmpty(whole, '.');
    // The count must not exceed parts.size(); the size tests in the rules below ensure this before
    // each call.
    const auto joined = [&](std::size_t count) {
        return joinedText(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)), ".");
    };
    const std::string token = toLower(caskToken);
    // The last of three parts belongs to the build only: "16.89.24090815" gives version "16.89"
    // and build "16.89.24090815".
    if ((token == "microsoft-excel" || token == "google-drive") && parts.size() == 3) return ExpectedApplicationVersion{joined(2), whole};
    // Here the fourth part moves into brackets: "6.2.3.41390" gives version "6.2.3 (41390)" and
    // build "6.2.3.41390".
    if (token == "zoom" && parts.size() == 4) return ExpectedApplicationVersion{joined(3) + " (" + parts[3] + ")", whole};
    if (token == "microsoft-teams" && parts.size() == 4) return ExpectedApplicationVersion{whole, whole};
    // No build is derived for this token, so the result carries only the version.
    if (token == "nordvpn" && parts.size() == 3) return ExpectedApplicationVersion{whole, std::nullopt};
    return std::nullopt;
}

}  // namespace VerifiedPackageProfiles

const PackageVerificationRegistry& builtInPackageVerificationRegistry() {
    static const PackageVerificationRegistry registry = PackageVerificationRegistry::make(VerifiedPackageProfiles::all());
    return registry;
}

bool sourceIntegrityIsBound(const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile,
                            const PackageArtifactInspection& inspection) {
    using Plan = SourceAuthenticationEvidence::Kind;
    using Accepted = AcceptedSourceAuthentication::Kind;
    const SourceEvidence& evidence = plan.sourceEvidence;
    const AcceptedSourceEvidence& accepted = trustProfile.sourceEvidence;
    const SourceIdentifier& source = plan.identity.source;

    if (source == SourceIdentifier::sparkle()) {
        return hasPlanEvidence(evidence, Plan::sparkleEd25519, std::nullopt, true) &&
               hasAcceptedEvidence(accepted, Accepted::sparkleEd25519, std::nullopt, true) &&
               inspection.sourceIntegrity.contains(PackageSourceIntegrityMechanism::sparkleEd25519);
    }
    if (source != SourceIdentifier::homebrew()) return false;

    // The token becomes part of a URL path below, so characters such as "/", "?" and "#", which
    // would change the address, are ruled out first.
    static const Regex caskToken = Regex::fromLiteral("^[a-z0-9][a-z0-9@+._-]*$");
    if (!evidence.releaseIdentifier) return false;
    const std::string token = toLower(trimWhitespace(*evidence.releaseIdentifier));
    if (!caskToken.matchesWhole(token)) return false;
    // Rebuilds the one address the metadata may have come from; for the token "zoom" the path is
    // "/api/cask/zoom.json".
    const auto catalogue = Url::parse("https://" + std::string(kHomebrewCatalogueHost) + "/api/cask/" + token + ".json");
    // An absent origin compares unequal to the catalogue address, so the dereference at the end is
    // reached only when there is a value. The artifact's origin must name the same document.
    if (!catalogue || evidence.metadataOrigin != *catalogue || plan.artifact.metadataOrigin != *evidence.metadataOrigin) return false;
    // The transport item must carry no value, while the transaction item must carry exactly this
    // token, so evidence for another cask does not count.
    if (!hasPlanEvidence(evidence, Plan::httpsTransport) || !hasPlanEvidence(evidence, Plan::homebrewTransaction, token)) return false;
    if (!accepted.usesHTTPSTransport || accepted.declaresUnauthenticatedMetadata ||
        !hasAcceptedEvidence(accepted, Accepted::homebrewTransaction, token))
        return false;
    // Without an expected digest there is nothing to compare, and the answer rests on the origin,
    // transport and token checks above.
    if (!plan.artifact.expectedSHA256) return true;
    const std::string& digest = *plan.artifact.expectedSHA256;
    // The same digest string must appear in the plan's and the accepted evidence, compared
    // exactly, including letter case.
    return hasPlanEvidence(evidence, Plan::artifactSHA256, digest) && hasAcceptedEvidence(accepted, Accepted::artifactSHA256, digest) &&
           inspection.sourceIntegrity.contains(PackageSourceIntegrityMechanism::homebrewChecksum);
}

bool isAllowedPackageInstallationLocation(std::string_view path) {
    if (!path.starts_with('/') || path.find("/../") != std::string_view::npos) return false;
    const std::string standard = standardizedFilePath(path);
    // The added slash keeps the match on whole path components: "/opt/tool" lies below "/opt", but
    // "/optional/tool" does not.
    for (const std::string_view root : {"/Applications", "/Library", "/usr/local", "/opt"})
        if (standard == root || standard.starts_with(std::string(root) + "/")) return true;
    return false;
}

bool packageInstallationLocationMatches(std::string_view observed, std::string_view expected) {
    if (standardizedFilePath(observed) == standardizedFilePath(expected)) return true;
    return isAllowedPackageInstallationLocation(observed);
}

}  // namespace tandrel

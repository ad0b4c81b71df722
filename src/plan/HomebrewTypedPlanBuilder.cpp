/*
 * Turns a Homebrew report into a candidate bound to the installation's cask token, and picks one
 * of several routes when the plan is made. makeCandidate writes the token, the revision and the
 * evidence, and the form of the revision tells the routes apart: a fixed text for maintenance, a
 * bare token for a cask transaction, a longer text for packages. makeExecutionPlan checks these
 * against values it computes again, then tries the routes in order: maintenance, newer edition,
 * vendor updater, package, cask transaction. The order matters, since the earlier routes hand over
 * to the user before any installation is planned.
 */
#include "plan/HomebrewTypedPlanBuilder.h"

#include <algorithm>

#include "base/Regex.h"
#include "base/Text.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

namespace {

using namespace TypedPlanBuilderRules;
using E = HomebrewTypedPlanError;

std::unexpected<TypedPlanError> fail(E error) { return std::unexpected(TypedPlanError(error)); }

constexpr std::string_view kMaintenanceRevision = "tableau-maintenance";
constexpr std::string_view kCaskRevisionPrefix = "homebrew-cask:";

bool isHTTPS(const std::optional<Url>& url) { return url && toLower(url->scheme()) == "https"; }

bool isPackageOrDiskImage(ArtifactType kind) { return kind == ArtifactType::pkg || kind == ArtifactType::dmg; }

bool contains(const std::vector<SourceAuthenticationEvidence>& list, const SourceAuthenticationEvidence& evidence) {
    return std::ranges::find(list, evidence) != list.end();
}

// The installation's own Homebrew token, normalised; sourceRelationshipMismatch without one.
std::expected<std::string, E> installedToken(const AppInstallation& installation) {
    // An installation without a cask token has no tie to Homebrew and is refused, whatever token
    // the report names.
    const auto token = installation.homebrewStatus.caskToken();
    if (!token) return std::unexpected(E::sourceRelationshipMismatch);
    return normalizedHomebrewCaskToken(token);
}

bool versionBelongsToEdition(std::string_view version, const std::optional<std::string>& edition) {
    // The added dot keeps editions apart: for edition "2023.1", version "2023.1.4" belongs but
    // "2023.10" does not, and neither does "2023.1" itself. Without a known edition nothing
    // belongs.
    return edition && version.starts_with(*edition + ".");
}

}  // namespace

Url HomebrewTypedPlanBuilder::caskAPIURL(const std::string& token) const {
    // The parse result is used without a test, so the configured host must form a valid address.
    // Plan making calls this again and compares the result with the stored origin, so a changed
    // host refuses older candidates.
    return *Url::parse("https://" + hosts().caskCatalogueHost + "/api/cask/" + Url::percentEncodePathSegment(token) +
                       ".json");
}

Url HomebrewTypedPlanBuilder::maintenanceFeedURL() const {
    return *Url::parse("https://" + hosts().maintenanceFeedHost + "/TableauAutoUpdate.xml");
}

std::vector<ArtifactCandidate> HomebrewTypedPlanBuilder::packageArtifacts(const UpdateInfo& info,
                                                                          const std::string& token, const Url& origin) {
    // Only lower-case digits are needed because the digest is lower-cased before the match.
    static const Regex digestPattern = Regex::fromLiteral("[0-9a-f]{64}");
    std::vector<ArtifactCandidate> artifacts;
    const auto listed = listedArtifactCandidates(info.actionPayload);
    // The position is that in the payload's list, not among the accepted entries. If entry 1 of
    // three is skipped, the identifiers end in "-package-0" and "-package-2".
    for (std::size_t position = 0; position < listed.size(); ++position) {
        const UpdateArtifactCandidate& entry = listed[position];
        if (!isPackageOrDiskImage(entry.containerType) || !isHTTPS(entry.url)) continue;
        std::optional<std::string> digest;
        if (entry.expectedSHA256) {
            digest = toLower(trimWhitespace(*entry.expectedSHA256));
            // An entry with a malformed digest is dropped whole. Keeping it without the digest
            // would make it look like an entry that never stated one.
            if (!digestPattern.matchesWhole(*digest)) continue;
        }
        artifacts.push_back(ArtifactCandidate::make(
            "homebrew-" + token + "-package-" + std::to_string(position), entry.url,
            entry.containerType == ArtifactType::dmg ? ArtifactType::dmg : ArtifactType::pkg,
            architecturesOf(entry.archHint), std::nullopt, digest, std::nullopt, origin));
    }
    return artifacts;
}

std::optional<ArtifactCandidate> HomebrewTypedPlanBuilder::preferredPackageArtifact(const UpdateCandidate& candidate,
                                                                                    const AppInstallation& installation) {
    const BinarySlices slices = AppInstallation::resolvedIdentity(installation).detectedBinaryArchitectures;
    // The choice follows the installed binary, not the computer: any arm64 slice selects arm64,
    // and everything else, including no detected slice, selects x86_64.
    const CPUArchitecture preferred = slices.arm64 ? CPUArchitecture::arm64 : CPUArchitecture::x86_64;
    // The first match in list order wins. An empty architecture set counts as fitting either one.
    for (const ArtifactCandidate& artifact : candidate.artifacts)
        if (isPackageOrDiskImage(artifact.kind) && isHTTPS(artifact.url) &&
            (artifact.architectures.empty() || artifact.architectures.contains(preferred)))
            return artifact;
    return std::nullopt;
}

std::expected<UpdateCandidate, TypedPlanError> HomebrewTypedPlanBuilder::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt, const TypedPlanInputs&) const {
    if (info.providerIdentifier != SourceIdentifier::homebrew().rawValue) return fail(E::unexpectedProvider);
    if (info.appId != installation.id) return fail(E::appIdentifierMismatch);
    const auto token = normalizedHomebrewCaskToken(payloadText(info.actionPayload, UpdatePayloadKey::token));
    if (!token) return fail(token.error());
    const auto installed = installedToken(installation);
    if (!installed) return fail(installed.error());
    // Both tokens are normalised before they are compared, so only a real difference between
    // report and installation counts.
    if (*installed != *token) return fail(E::sourceRelationshipMismatch);
    auto fingerprint = verifyInstalledStateUnchanged(installation, reader());
    if (!fingerprint) return fail(E::installedStateChanged);

    CandidateParts parts;
    parts.source = SourceIdentifier::homebrew();
    parts.fingerprint = std::move(*fingerprint);
    // makeExecutionPlan reads the token back from this field, which is why it holds the token and
    // not a version.
    parts.releaseIdentifier = *token;

    // The maintenance route returns before any artifact or cask evidence is added. Its plan check
    // relies on that: it demands no artifacts and HTTPS transport as the only evidence.
    if (payloadText(info.actionPayload, UpdatePayloadKey::tableauMaintenance) == "true") {
        if (!versionBelongsToEdition(info.latestVersion, AppInstallation::editionVersion(installation)))
            return fail(E::sourceRelationshipMismatch);
        // A maintenance update carries only its version: no build, no minimum OS, no migration
        // envelope and no publication date.
        UpdateInfo maintenance;
        maintenance.id = info.id;
        maintenance.latestVersion = info.latestVersion;
        parts.metadataRevision = std::string(kMaintenanceRevision);
        parts.evidenceRevision = std::string(kMaintenanceRevision);
        parts.evidenceOrigin = maintenanceFeedURL();
        parts.authentication = {SourceAuthenticationEvidence::httpsTransport()};
        return assembleCandidate(maintenance, installation, checkedAt, std::move(parts));
    }

    const Url origin = caskAPIURL(*token);
    // Packages are listed only when the payload asks for them. Otherwise the list stays empty and
    // the revision keeps its short form for the cask route.
    if (payloadText(info.actionPayload, UpdatePayloadKey::homebrewInstallsPackage) == "true")
        parts.artifacts = packageArtifacts(info, *token, origin);
    parts.authentication = {SourceAuthenticationEvidence::httpsTransport(),
                            SourceAuthenticationEvidence::homebrewTransaction(*token)};
    std::string revision = std::string(kCaskRevisionPrefix) + *token;
    if (!parts.artifacts.empty()) {
        // Only the first artifact's digest enters the evidence and the revision.
        const auto& digest = parts.artifacts.front().expectedSHA256;
        if (digest) parts.authentication.push_back(SourceAuthenticationEvidence::artifactSHA256(*digest));
        // For token "demo" and version "2.0" the revision becomes "homebrew-cask:demo:2.0:" plus
        // the first 16 digest digits, or "signed-package" without a digest. With no artifacts it
        // stays "homebrew-cask:demo".
        revision += ":" + info.latestVersion + ":" + (digest ? digest->substr(0, 16) : std::string("signed-package"));
    }
    parts.metadataRevision = revision;
    parts.evidenceRevision = revision;
    parts.evidenceOrigin = origin;
    return assembleCandidate(info, installation, checkedAt, std::move(parts));
}

std::expected<SourceExecutionPlan, TypedPlanError> HomebrewTypedPlanBuilder::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs& inputs) const {
    if (candidate.source != SourceIdentifier::homebrew()) return fail(E::unexpectedProvider);
    if (candidate.appID != installation.id) return fail(E::appIdentifierMismatch);
    const auto token = normalizedHomebrewCaskToken(candidate.sourceEvidence.releaseIdentifier);
    if (!token) return fail(token.error());
    const auto installed = installedToken(installation);
    if (!installed) return fail(installed.error());
    const SourceEvidence& evidence = candidate.sourceEvidence;
    const std::string& version = candidate.version.sourceValue;
    const auto edition = AppInstallation::editionVersion(installation);

    if (candidate.metadataRevision == kMaintenanceRevision) {
        // Everything makeCandidate wrote for maintenance is compared again, and one difference
        // refuses the plan. The edition test also guarantees that edition holds a value, which the
        // texts below dereference. A changed installation is reported here as
        // sourceRelationshipMismatch too, because all the tests share one result.
        const bool holds =
            *installed == *token && versionBelongsToEdition(version, edition) &&
            evidence.metadataRevision == kMaintenanceRevision && evidence.metadataOrigin == maintenanceFeedURL() &&
            evidence.authentication ==
                std::vector<SourceAuthenticationEvidence>{SourceAuthenticationEvidence::httpsTransport()} &&
            candidate.artifacts.empty() && installedStateMatches(candidate, installation, reader());
        if (!holds) return fail(E::sourceRelationshipMismatch);
        return userActionPlan(candidate, "update.requiresUserAction.tableauMaintenance",
                              UserActionPlanKind::vendorUpdater, "Update this Tableau edition",
                              "Tableau " + *edition +
                                  " has a maintenance update. Open this edition and choose Help > Check for Product "
                                  "Updates. The newer edition remains separate. Tandrel has not installed this update.",
                              "Open Tableau " + *edition, installedApplicationDestination(installation), hosts());
    }

    if (*installed != *token) return fail(E::sourceRelationshipMismatch);
    if (evidence.metadataRevision != candidate.metadataRevision) return fail(E::sourceRelationshipMismatch);
    // The origin is rebuilt from the token, so evidence fetched for another cask does not pass.
    if (evidence.metadataOrigin != caskAPIURL(*token)) return fail(E::sourceRelationshipMismatch);
    if (!installedStateMatches(candidate, installation, reader())) return fail(E::installedStateChanged);
    // An App Store receipt blocks the plan unless Homebrew has already adopted the installation;
    // otherwise two owners would claim the same application.
    if (inputs.hasAppStoreReceipt && !installation.homebrewStatus.isAdopted())
        return fail(E::appStoreOwnershipMismatch);

    // This applies only when a newer edition is installed and the offered version leaves the
    // current one. For edition "2023.1", versions "2023.1" and "2023.1.4" go on to the routes
    // below, while "2024.2" stops here.
    if (const auto newer = AppInstallation::newerInstalledEdition(installation, siblingEditionInstallations(installation));
        newer && edition && version != *edition && !version.starts_with(*edition + ".")) {
        // The flag changes only the title; either way the plan just informs the user and offers no
        // button.
        const bool covered = AppInstallation::isNewerEditionInstalled(version, installation, newer);
        return userActionPlan(candidate, "update.requiresUserAction.editionAlreadyInstalled",
                              UserActionPlanKind::sourceVerification,
                              covered ? "Newer edition already installed" : "Manage upgrades from the newer edition",
                              "Version " + newer->currentVersion +
                                  " is already installed separately. The older edition has been retained. Scan again "
                                  "to check maintenance updates for the older edition, or use Open newer version in "
                                  "its library details.",
                              std::nullopt, UserActionDestination::instructions(), hosts());
    }

    const auto preferred = preferredPackageArtifact(candidate, installation);
    // The lookup runs twice. The first, without the package route, finds whether the token has a
    // rule at all and ties it to the bundle identifier. The second takes the package route into
    // account; if it returns no rule, control falls through to the routes below.
    if (const auto rule = HomebrewVendorUpdatePolicy::lookup(*token, false)) {
        if (installation.bundleIdentifier != rule->bundleIdentifier) return fail(E::sourceRelationshipMismatch);
        const bool packageRoute = preferred && preferred->kind == ArtifactType::pkg &&
                                  isHomebrewPackageInstallerURL(inputs.installsPackage, preferred->url);
        if (const auto applying = HomebrewVendorUpdatePolicy::lookup(*token, packageRoute))
            return userActionPlan(candidate, "update.requiresUserAction.vendorUpdater",
                                  UserActionPlanKind::vendorUpdater, "Update in " + applying->name,
                                  applying->instructions, "Open " + applying->name,
                                  installedApplicationDestination(installation), hosts());
    }

    const auto& authentication = evidence.authentication;
    const bool caskTransaction = contains(authentication, SourceAuthenticationEvidence::homebrewTransaction(*token));
    if (inputs.installsPackage) {
        // The package route needs the long revision, with a ":" after the token, plus the cask and
        // transport evidence. A preferred artifact that has a digest must also find that digest in
        // the evidence; one without a digest passes this point and depends on the publisher
        // continuity authorization below.
        const bool verified =
            candidate.metadataRevision &&
            candidate.metadataRevision->starts_with(std::string(kCaskRevisionPrefix) + *token + ":") &&
            caskTransaction && contains(authentication, SourceAuthenticationEvidence::httpsTransport()) && preferred &&
            (!preferred->expectedSHA256 ||
             contains(authentication, SourceAuthenticationEvidence::artifactSHA256(*preferred->expectedSHA256)));
        if (!verified)
            return std::unexpected(TypedPlanError(SourceExecutionPlanValidationError(
                SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired)));
        auto plan = ArtifactExecutionPlan::make(candidate, preferred->identifier, InstallStrategy::pkgInstall,
                                                PackageVerificationAuthorization::sourceBoundPublisherContinuity());
        if (!plan) return std::unexpected(TypedPlanError(plan.error()));
        return SourceExecutionPlan(std::move(*plan));
    }

    // The revision must equal the short form exactly. A candidate made with packages carries the
    // longer form, so it cannot slip into a cask transaction when installsPackage is off.
    if (candidate.metadataRevision != std::string(kCaskRevisionPrefix) + *token || !caskTransaction)
        return fail(E::sourceRelationshipMismatch);
    const bool adopted = installation.homebrewStatus.isAdopted();
    // Upgrade is both chosen and permitted only for an adopted installation; otherwise the plan
    // installs the cask. Reinstall is permitted in both cases but is never the chosen operation.
    std::set<HomebrewOperation> permitted{HomebrewOperation::installCask, HomebrewOperation::reinstallCask};
    if (adopted) permitted.insert(HomebrewOperation::upgradeCask);
    auto plan = HomebrewExecutionPlan::make(candidate,
                                            adopted ? HomebrewOperation::upgradeCask : HomebrewOperation::installCask,
                                            std::move(permitted), *token, HomebrewArtifactProfile::applicationBundle());
    // The plan type makes its own checks, and its error is passed on unchanged instead of being
    // turned into a Homebrew one.
    if (!plan) return std::unexpected(TypedPlanError(plan.error()));
    return SourceExecutionPlan(std::move(*plan));
}

}  // namespace tandrel

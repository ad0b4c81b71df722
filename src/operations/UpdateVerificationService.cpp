/*
 * Turns one application update into log lines, a pass or fail verdict and a history entry. The
 * three steps hand nothing to each other: each works from its arguments, and both logging and
 * checking derive the source and the action again from the provider identifier and the payload
 * through UpdateSourceAdapterRegistry. Checking compares the bundle on disk with the versions held
 * by the operation and returns a failure value carrying its context. Logging writes to the
 * operation, and recording writes to the preferences store after matching the evidence against the
 * snapshot.
 */
#include "operations/UpdateVerificationService.h"

#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "model/BinarySlices.h"
#include "model/DownloadPlan.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/VersionComparator.h"
#include "operations/AppUpdateOperation.h"
#include "settings/PreferencesStore.h"
#include "settings/UpdateHistoryEntry.h"
#include "settings/UpdateTrace.h"

namespace tandrel {

namespace {

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string containerText(ArtifactType type) {
    switch (type) {
        case ArtifactType::zip: return "zip";
        case ArtifactType::dmg: return "dmg";
        case ArtifactType::pkg: return "pkg";
        case ArtifactType::tar: return "tar";
        case ArtifactType::app: return "app";
        default: return "unknown";
    }
}

std::string policyText(UpdatePlanAutomationPolicy policy) {
    switch (policy) {
        case UpdatePlanAutomationPolicy::automaticAllowed: return "automaticAllowed";
        case UpdatePlanAutomationPolicy::userConfirmationRequired: return "userConfirmationRequired";
        case UpdatePlanAutomationPolicy::manualOnly: return "manualOnly";
        case UpdatePlanAutomationPolicy::blocked: return "blocked";
    }
    // Reached just for a value outside the named policies. The switch has no default, so a
    // compiler can warn when a new policy is added without a text.
    return "blocked";
}

// An absent key and a value that names no known architecture both give "unknown", so the log line
// that uses this keeps its shape whatever the payload holds.
std::string payloadArchitecture(const ActionPayload& payload, const std::string& key) {
    const auto found = payload.find(key);
    if (found == payload.end()) return "unknown";
    const auto architecture = cpuArchitectureFromRaw(found->second);
    return architecture ? std::string(rawValue(*architecture)) : "unknown";
}

// Redaction runs on the text before its line breaks are flattened, so it sees the original layout.
// The result fits a single-line history field.
std::string oneLine(std::string_view text) { return flattenNewlines(redactSensitiveText(text)); }

// Gathers the context shared by the failures of verifyInstalledUpdate. Leave `detected` out when
// the executable was not examined; an empty BinarySlices means it was looked at and neither
// architecture was found.
UpdateFailure verificationFailure(const AppUpdateOperation& operation, AppSourceType source, UpdateErrorCategory category,
                                  std::string message, std::optional<BinarySlices> detected = std::nullopt) {
    const AppUpdateInfo& info = operation.updateInfo();
    const ArchitectureContext& architecture = operation.architectureContext();
    UpdateFailureContext context;
    context.hardwareArch = architecture.hostArch;
    context.processArch = architecture.processArch;
    context.isRosetta = architecture.isRosetta;
    context.selectedURL = info.downloadURL;
    context.sourceIdentifier = info.providerIdentifier.value_or(std::string(rawValue(AppSourceType::unknown)));
    context.sourceType = source;
    context.sourceMetadata = info.actionPayload;
    // The thing examined is the installed bundle, so the type is app even when the update arrived
    // as a zip or a disk image.
    context.artifactType = ArtifactType::app;
    context.detectedArtifactSlices = detected;
    return UpdateFailure{category, std::move(message), std::move(context)};
}

}  // namespace

// The store and the overrides are kept as references and not owned, so both must outlive this
// service.
UpdateVerificationService::UpdateVerificationService(ArchitectureContext architectureContext,
                                                     PreferencesStore& preferencesStore,
                                                     const ArchitectureOverrideReading& architectureOverrides)
    : architectureContext_(std::move(architectureContext)),
      preferencesStore_(preferencesStore),
      architectureOverrides_(architectureOverrides) {}

std::string UpdateVerificationService::slicesText(const BinarySlices& slices) {
    // Both flags are tested together first; otherwise a binary with both slices would be reported
    // as plain arm64.
    if (slices.arm64 && slices.x86_64) return "universal2";
    if (slices.arm64) return "arm64";
    if (slices.x86_64) return "x86_64";
    return "unknown";
}

// With a dmg container, no URL, identifier "a1" and variant "beta", the text ends in ":dmg:a1
// variant=beta".
std::string UpdateVerificationService::candidateText(const UpdateArtifactCandidate& candidate) {
    std::string text = std::string(rawValue(candidate.archHint)) + ":" + containerText(candidate.containerType) + ":" +
                       (candidate.url ? candidate.url->absoluteString() : candidate.identifier);
    if (candidate.variantHint) text += " variant=" + *candidate.variantHint;
    return text;
}

void UpdateVerificationService::logArchitecturePlan(const UpdatePlan& plan, const AppUpdateInfo& info,
                                                    AppUpdateOperation& operation, const AppInstallation& installation,
                                                    const ArchitectureContext& context) const {
    const InstalledAppIdentity identity = AppInstallation::resolvedIdentity(installation);
    const std::string installed = slicesText(identity.detectedBinaryArchitectures);
    // The trace lines go out first, then the plan, the artifacts and at most one migration line,
    // so the order in the log is fixed.
    for (const std::string& line : UpdateTrace::build(installation, info, plan, context).logLines())
        operation.log(line, LogLevel::info);
    operation.log("Architecture plan | installed=" + installed + " host=" + std::string(rawValue(context.hostArch)) +
                      " process=" + std::string(rawValue(context.processArch)) + " rosetta=" + boolText(context.isRosetta) +
                      " preferred=" + std::string(rawValue(context.preferredArch)) +
                      " policy=" + policyText(plan.automationPolicy) + " compatible=" + boolText(plan.isCompatible),
                  LogLevel::info);
    std::string candidates;
    // The separator is put in front of each candidate except the first, so two candidates read "A,
    // B" and an empty list leaves the text empty, which is logged as "none" below.
    for (const UpdateArtifactCandidate& candidate : plan.candidateArtifacts)
        candidates += (candidates.empty() ? "" : ", ") + candidateText(candidate);
    const AppSourceType source = UpdateSourceAdapterRegistry::sourceType(info.providerIdentifier, AppSourceType::custom);
    operation.log("Architecture artifacts | source=" + std::string(rawValue(source)) +
                      " candidates=" + (candidates.empty() ? "none" : candidates) +
                      " selected=" + (plan.selectedArtifact ? candidateText(*plan.selectedArtifact) : "none") +
                      " reason=" + plan.selectionReason,
                  LogLevel::info);
    // A proposal still waiting for confirmation wins over an approval recorded in the payload. The
    // early return keeps both states from being logged for one plan.
    if (const auto& proposal = plan.architectureMigrationProposal) {
        operation.log("Architecture migration | status=requiresConfirmation from=" + std::string(rawValue(proposal->fromArch)) +
                          " to=" + std::string(rawValue(proposal->toArch)) +
                          " selected=" + candidateText(proposal->selectedArtifact) +
                          " fallback=" + (proposal->fallbackArtifact ? candidateText(*proposal->fallbackArtifact) : "none"),
                      LogLevel::info);
        return;
    }
    const auto approved = info.actionPayload.find("archMigrationApproved");
    // The flag must be exactly "true"; an absent key or another spelling such as "TRUE" or "1"
    // means no migration line.
    if (approved == info.actionPayload.end() || approved->second != "true") return;
    // Starts from the download URL of the update info and gives way to the URL of the action when
    // that action is a download, since that is the URL the action carries.
    std::optional<Url> chosen = info.downloadURL;
    const UpdateAction action = UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload);
    if (const auto* download = std::get_if<UpdateAction::DownloadAndInstall>(&action.value)) chosen = download->url;
    std::optional<Url> fallback;
    // A fallback that is absent and one that does not parse as a URL both end up as "none" in the
    // log.
    if (const auto found = info.actionPayload.find("archMigrationFallbackURL"); found != info.actionPayload.end())
        fallback = Url::parse(found->second);
    operation.log("Architecture migration | status=userApproved from=" +
                      payloadArchitecture(info.actionPayload, "archMigrationFromArch") +
                      " to=" + payloadArchitecture(info.actionPayload, "archMigrationToArch") +
                      " chosen=" + (chosen ? chosen->absoluteString() : "none") +
                      " fallback=" + (fallback ? fallback->absoluteString() : "none"),
                  LogLevel::info);
}

// Runs from exemptions to version to architecture and stops at the first failure, so a bundle that
// did not change is reported as installationFailed even if it also lacks the required
// architecture. The installation held by the operation must still describe the state before the
// update, because it is the baseline of the comparison.
std::expected<void, UpdateFailure> UpdateVerificationService::verifyInstalledUpdate(
    const AppUpdateOperation& operation) const {
    const AppInstallation& installation = operation.installation();
    const AppUpdateInfo& info = operation.updateInfo();
    const AppSourceType source = UpdateSourceAdapterRegistry::sourceType(info.providerIdentifier, AppSourceType::custom);
    if (UpdateSourceAdapterRegistry::skipsPostUpdateVerification(source)) return {};
    const UpdateAction action = UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload);
    // Other kinds of action count as success here without the disk being read.
    if (action.kind() != UpdateAction::Kind::runHomebrewCommand && action.kind() != UpdateAction::Kind::downloadAndInstall)
        return {};

    const std::optional<InfoPlistVersions> disk = readBundleVersions(installation);
    if (!disk)
        return std::unexpected(verificationFailure(operation, source, UpdateErrorCategory::installationFailed,
                                                   "Unable to verify installed version after update."));
    // Versions and builds are trimmed on both sides, so a stray blank or line break in one of them
    // does not count as a change.
    const std::string diskVersion = trimWhitespace(disk->version);
    const std::string diskBuild = trimWhitespace(disk->build.value_or(""));
    // An empty version on disk is no proof of an update, so it does not count as changed.
    const bool versionChanged = !diskVersion.empty() && diskVersion != trimWhitespace(installation.currentVersion);
    // A missing build is compared as empty text. Version "2.0" with the build going from 41 to 42
    // counts as changed although the version stayed the same.
    const bool buildChanged = diskBuild != trimWhitespace(installation.buildNumber.value_or(""));
    const bool brewSucceeded = source == AppSourceType::homebrew && operation.brewCommandSucceeded;
    // An unchanged bundle is accepted after a Homebrew command action, or when the source is
    // Homebrew and the operation has noted a successful brew command. In the remaining cases it
    // must pass the build test below.
    if (!brewSucceeded && action.kind() != UpdateAction::Kind::runHomebrewCommand && !versionChanged && !buildChanged) {
        // The recorded installation may already hold the new build, in which case nothing appears
        // to change. If recorded, disk and promised builds are all 120, the disk build is not
        // below the promised one and the check goes on; with 119 on disk it fails. Without a build
        // on either side this way out is closed.
        const std::string promised = trimWhitespace(info.latestBuildNumber.value_or(""));
        const bool reachesPromisedBuild =
            !promised.empty() && !diskBuild.empty() && VersionComparator::compare(diskBuild, promised) != -1;
        if (!reachesPromisedBuild)
            return std::unexpected(verificationFailure(operation, source, UpdateErrorCategory::installationFailed,
                                                       "Installed version did not change after update."));
    }

    const auto executable = BinarySlices::executableURL(installation.installLocation);
    // A bundle without an executable gets empty slices, so it ends in the same failure as an
    // executable in which neither architecture is detected.
    const BinarySlices slices = executable ? BinarySlices::detect(*executable) : BinarySlices{};
    if (!slices.arm64 && !slices.x86_64)
        return std::unexpected(verificationFailure(operation, source, UpdateErrorCategory::installationFailed,
                                                   "Unable to determine architecture after update.", BinarySlices{}));
    // The download plan is built again from the update info, the installation and the overrides to
    // learn which architecture was expected. It serves as a yardstick here; nothing is downloaded.
    const DownloadPlan plan =
        DownloadPlan::make(info, installation, operation.architectureContext(), architectureOverrides_);
    // Without an expected architecture the preferred one of the operation is required. If that is
    // arm64, a bundle with just x86_64 fails, while a universal one passes because each flag is
    // tested on its own.
    const CPUArchitecture required = plan.expectedArch.value_or(operation.architectureContext().preferredArch);
    if ((required == CPUArchitecture::arm64 && slices.arm64) || (required == CPUArchitecture::x86_64 && slices.x86_64))
        return {};
    // The detected slices travel with the failure, so its receiver can see what was found beside
    // what was required.
    return std::unexpected(verificationFailure(operation, source, UpdateErrorCategory::wrongArchitecture,
                                               "Installed app does not include required " +
                                                   std::string(rawValue(required)) + " architecture after update.",
                                               slices));
}

// Returns without a word when the accepted update does not fit together, so a caller cannot tell
// from the call whether an entry was written.
void UpdateVerificationService::recordHistory(const AppInstallation& installation,
                                              const AcceptedInstalledUpdate& accepted) const {
    const UpdateOperationSnapshot& snapshot = accepted.snapshot;
    // The snapshot must belong to this application and must have ended; a running operation has no
    // terminal result.
    if (snapshot.appID != installation.id || !snapshot.terminalResult) return;
    const auto* installed = snapshot.terminalResult->as<UpdateOperationTerminalResult::Installed>();
    // The result must be an installation, and its evidence must equal the evidence handed in. This
    // keeps evidence from another run from being recorded under this snapshot.
    if (!installed || installed->evidence != accepted.evidence) return;
    const InstalledStateEvidence& evidence = accepted.evidence;
    const std::string from = trimWhitespace(evidence.beforeFingerprint.version);
    const std::string to = trimWhitespace(evidence.observedVersion.sourceValue);
    // An entry describes a step between two versions, so one that is blank after trimming drops
    // the whole entry.
    if (from.empty() || to.empty()) return;
    // The evidence names its source by identifier, while history stores a type. The first
    // descriptor with that identifier decides; with no match the type stays unknown and the entry
    // is still written.
    AppSourceType source = AppSourceType::unknown;
    for (const UpdateSourceAdapterDescriptor& descriptor : UpdateSourceAdapterRegistry::adapterDescriptors()) {
        if (descriptor.providerIdentifier == evidence.source.rawValue) {
            source = descriptor.sourceType;
            break;
        }
    }
    UpdateHistoryEntry entry;
    // Each call draws a new id, so the id does not show that the same installation was passed in
    // twice.
    entry.id = Uuid::random();
    entry.appId = snapshot.appID;
    // Names, bundle identifiers and versions are free text, so they go through oneLine before
    // being stored.
    entry.appName = oneLine(installation.name);
    entry.bundleIdentifier = oneLine(evidence.afterFingerprint.bundleIdentifier);
    entry.fromVersion = oneLine(from);
    entry.toVersion = oneLine(to);
    // The entry carries the moment of verification, not the moment of recording.
    entry.updateDate = evidence.verifiedAt;
    entry.sourceType = source;
    entry.kind = UpdateHistoryKind::app;
    entry.versionTransition = evidence.versionTransition;
    entry.publisherMigrationReceipt = evidence.publisherMigrationReceipt;
    entry.unknownPromotionReceipt = evidence.unknownPromotionReceipt;
    entry.packageInstallationReceipt = evidence.packageInstallationReceipt;
    preferencesStore_.addUpdateHistoryEntry(entry);
}

}  // namespace tandrel

/*
 * Builds ready-made plans, fingerprints and results that describe one update, so that tests need
 * to state only what differs. The plan builders all go through planIdentity, which fixes the
 * candidate, the application and the installed state and leaves only the source open.
 * installedEvidence then reads that identity back out of a plan, so evidence and plan agree
 * without the test copying fields. The ids, versions and hashes are constants that have to stay
 * consistent across the functions: the expected version of a plan must match updatedFingerprint
 * and the observed values in the evidence.
 */
#pragma once

#include <optional>
#include <string>

#include "base/Url.h"
#include "base/Uuid.h"
#include "model/SourceExecutionPlan.h"
#include "operations/InstalledStateEvidence.h"
#include "operations/SourceTransactionEvidence.h"
#include "operations/UpdateExecutionOutcome.h"

namespace tandrel::test {

// Small plans and proofs for the ledger's tests: one application (Editor 1.0 build 100), one
// candidate (2.0 build 200) and, for each kind of plan, evidence that the ledger accepts.

inline const Uuid& candidateID() {
    // The parse result is dereferenced without a check, so the literal has to remain a valid UUID.
    // The static makes every caller in the process share one value.
    static const Uuid id = *Uuid::parse("11111111-1111-1111-1111-111111111111");
    return id;
}
inline const Uuid& appID() {
    static const Uuid id = *Uuid::parse("22222222-2222-2222-2222-222222222222");
    return id;
}
inline UpdateCandidateFingerprint candidateFingerprint() { return {std::string(64, 'f')}; }

// The texts are taken by value and moved into the result. The path and bundle identifier come last
// because they have defaults, although the struct takes them first.
inline InstalledAppFingerprint fingerprint(std::string version, std::optional<std::string> build,
                                           std::string codeDirectoryHash,
                                           std::string path = "/Applications/Editor.app",
                                           std::string bundleIdentifier = "com.example.editor") {
    // Positional initialisation: the order must follow the fields of the struct, and the
    // std::nullopt before the code directory hash leaves one optional field absent.
    return InstalledAppFingerprint{std::move(path),  std::move(bundleIdentifier), std::move(version), std::move(build),
                                   std::nullopt,     std::move(codeDirectoryHash)};
}
// The hash differs from the one in updatedFingerprint ('a' against 'b', 40 characters each), so
// the two states differ in code as well as in version and build.
inline InstalledAppFingerprint installedFingerprint() { return fingerprint("1.0", "100", std::string(40, 'a')); }
inline InstalledAppFingerprint updatedFingerprint() { return fingerprint("2.0", "200", std::string(40, 'b')); }

inline ExecutionPlanIdentity planIdentity(SourceIdentifier source) {
    return ExecutionPlanIdentity{candidateID(), candidateFingerprint(), appID(), std::move(source),
                                 installedFingerprint()};
}

inline ArtifactExecutionPlan artifactPlan(SourceIdentifier source = SourceIdentifier::sparkle()) {
    return ArtifactExecutionPlan{
        .identity = planIdentity(source),
        .artifact = ArtifactCandidate::make("editor-2.0.zip", Url::parse("https://downloads.example.com/editor-2.0.zip"),
                                            ArtifactType::zip, {}, std::nullopt, std::nullopt, std::nullopt,
                                            *Url::parse("https://downloads.example.com/appcast.xml")),
        .installStrategy = InstallStrategy::replaceApp,
        .expectedBundleIdentifier = "com.example.editor",
        .expectedVersion = NormalizedVersion::make("2.0"),
        .expectedBuild = "200",
        .minimumOSRequirement = MinimumOSRequirementEvidence::absent(),
        .sourceEvidence = SourceEvidence::make(source, std::nullopt, std::nullopt, std::nullopt, {}),
        .publisherMigrationEnvelope = std::nullopt,
        .packageVerificationAuthorization = std::nullopt,
        .verificationRequirements = {},
    };
}

inline HomebrewExecutionPlan homebrewPlan() {
    HomebrewExecutionPlan plan;
    plan.identity = planIdentity(SourceIdentifier::homebrew());
    plan.operation = HomebrewOperation::upgradeCask;
    // The chosen operation is a member of the permitted set, and reinstalling is permitted beside
    // it, so a receipt may list either kind of step and stay within the plan.
    plan.permittedOperations = {HomebrewOperation::upgradeCask, HomebrewOperation::reinstallCask};
    plan.token = "editor";
    plan.artifactProfile = HomebrewArtifactProfile::applicationBundle();
    plan.expectedBundleIdentifier = "com.example.editor";
    plan.expectedVersion = NormalizedVersion::make("2.0");
    return plan;
}

inline AppStoreExecutionPlan appStorePlan() {
    AppStoreExecutionPlan plan;
    // The source in the identity is fixed by the kind of plan here, unlike in artifactPlan, where
    // the caller may choose it.
    plan.identity = planIdentity(SourceIdentifier::appStore());
    plan.productIdentifier = 497;
    plan.expectedBundleIdentifier = "com.example.editor";
    plan.expectedVersion = NormalizedVersion::make("2.0");
    plan.expectedBuild = "200";
    return plan;
}

inline UserActionPlan userActionPlan() {
    UserActionPlan plan;
    plan.identity = planIdentity(SourceIdentifier::sparkle());
    plan.code = "update.requiresUserAction.vendorUpdater";
    plan.kind = UserActionPlanKind::vendorUpdater;
    plan.title = "Use Editor's updater";
    plan.message = "Editor updates itself.";
    return plan;
}

// Evidence of Editor 2.0 (200) in place of 1.0 (100) that the ledger accepts for the plan (a
// source-driven plan needs its accepted source transaction first).
inline InstalledStateEvidence installedEvidence(const SourceExecutionPlan& plan, const Uuid& operationID,
                                                double verifiedAt = 1000) {
    using Method = InstalledStateVerificationMethod;
    // A reference into the plan, used only while the caller's plan is alive; the values needed are
    // copied into the evidence.
    const ExecutionPlanIdentity& identity = identityOf(plan);
    InstalledStateEvidence evidence;
    evidence.operationID = operationID;
    evidence.candidateFingerprint = identity.candidateFingerprint;
    evidence.source = identity.source;
    evidence.beforeFingerprint = identity.installedFingerprint;
    // The after state is the same for every plan: version 2.0, build 200. The observed version and
    // build below have to repeat it.
    evidence.afterFingerprint = updatedFingerprint();
    evidence.observedVersion = NormalizedVersion::make("2.0");
    evidence.observedBuild = "200";
    evidence.versionTransition = UpdateVersionTransition::upgrade;
    evidence.verificationMethods = {Method::onDiskBundle, Method::bundleIdentifier, Method::versionBuildTransition};
    // These two kinds are carried out by an outside source, so their evidence must also name the
    // reconciliation with it. Artifact and user action plans keep the three basic methods.
    if (std::holds_alternative<HomebrewExecutionPlan>(plan) || std::holds_alternative<AppStoreExecutionPlan>(plan))
        evidence.verificationMethods.insert(Method::sourceReconciliation);
    evidence.verifiedAt = verifiedAt;
    return evidence;
}

// By default one upgrade step for the token used in homebrewPlan, with both versions of the
// reconciliation at 2.0. A test can pass other steps to describe a different course without
// touching the rest.
inline HomebrewTransactionReceipt homebrewReceipt(std::vector<HomebrewTransactionStep> steps = {
                                                      {HomebrewOperation::upgradeCask, 0}}) {
    return HomebrewTransactionReceipt{"editor", std::move(steps), HomebrewCaskReconciliation{"2.0", "2.0", false}};
}

inline CancellationReport cancellation(const Uuid& operationID, UpdateOperationState phase, bool mayHaveMutated = false,
                                       double reportedAt = 1000) {
    // The source is fixed to Sparkle, so the report fits plans made with that source. It describes
    // a finished clean-up with zero leftovers; only the phase, the possible change of the target
    // and the time can vary.
    return CancellationReport{operationID, candidateFingerprint(), SourceIdentifier::sparkle(), phase,
                              mayHaveMutated, true, 0, reportedAt};
}

// Only code and title can be chosen. The message is fixed and the last field is left absent.
inline UpdateFailurePresentation presentation(std::string code = "update.installationFailed",
                                              std::string title = "Update failed") {
    return UpdateFailurePresentation{std::move(code), std::move(title), "The update could not be installed.",
                                     std::nullopt};
}

}  // namespace tandrel::test

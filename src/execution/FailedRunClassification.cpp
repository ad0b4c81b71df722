/*
 * Describes an update run that ended in an error: the failure to report, whether the installed
 * application may have changed, and the text for an unconfirmed state. Package errors are split by
 * their category into those before and those after the system installer ran, and both the message
 * and the mutation answer rest on that split. The mutation decision goes from the most specific
 * evidence to the least: the package error, the operation's tracker, then the plan and the error
 * type.
 */
#include "execution/FailedRunClassification.h"

#include "download/ArtifactDownloading.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "execution/PackageAuthenticationError.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "operations/AppUpdateOperation.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {

namespace {

// Null when the error holds another alternative, such as a ready UpdateFailure, so callers can
// test for one error type in a single condition.
template <class E>
const E* errorAs(const UpdateErrorValue& error) {
    const auto* classified = std::get_if<ClassifiedError>(&error);
    return classified ? classified->get<E>() : nullptr;
}

// The cases that arise after the system installer ran.
bool isPostInstallerCase(const PackageAuthenticationError& error) {
    // Asks the category instead of listing kinds, so the split follows updateErrorCategory:
    // installerFailed counts as after the installer, publisherMismatch does not.
    return updateErrorCategory(error) == UpdateErrorCategory::packagePostconditionFailed;
}

bool neverChangesTarget(const UpdateErrorValue& error) {
    return errorAs<ProtectedUpdatePreflightError>(error) || errorAs<SourceExecutionPlanValidationError>(error) ||
           errorAs<UnverifiedPackageExecutionError>(error) || errorAs<StrictAppleCodeSignatureValidationError>(error);
}

}  // namespace

UpdateFailureContext operationContext(const AppUpdateOperation& operation, const std::optional<Url>& selectedURL) {
    const AppUpdateInfo& update = operation.updateInfo();
    const ArchitectureContext& architecture = operation.architectureContext();
    UpdateFailureContext context;
    context.hardwareArch = architecture.hostArch;
    context.processArch = architecture.processArch;
    context.isRosetta = architecture.isRosetta;
    // An explicit URL wins over the update's own. Both may be absent, and then the artifact type
    // below keeps its default.
    context.selectedURL = selectedURL ? selectedURL : update.downloadURL;
    context.sourceIdentifier = update.providerIdentifier.value_or(std::string(rawValue(AppSourceType::unknown)));
    context.sourceType = UpdateSourceAdapterRegistry::sourceType(update.providerIdentifier, AppSourceType::custom);
    context.sourceMetadata = update.actionPayload;
    if (context.selectedURL) context.artifactType = artifactTypeFromExtension(context.selectedURL->pathExtension());
    return context;
}

UpdateFailure operationFailure(const UpdateErrorValue& error, const AppUpdateOperation& operation) {
    // A ready failure brings its own context, so it is returned before anything is wrapped around
    // it.
    if (const auto* failure = std::get_if<UpdateFailure>(&error)) return *failure;
    std::string message = describe(error);
    if (const auto* package = errorAs<PackageAuthenticationError>(error)) {
        // The installer sentence leads for a post-installer case and follows the description
        // otherwise.
        message = isPostInstallerCase(*package)
                      ? "The system installer finished, but Tandrel could not confirm that " + operation.installation().name +
                            " was updated. System changes may have occurred. " + message
                      : message +
                            " The installer was not opened, administrator access was not requested, and no system "
                            "changes were made.";
    }
    return UpdateFailure{categoryOf(error), std::move(message), operationContext(operation), recoverySuggestionOf(error)};
}

// The order of the checks matters: a driver that never started and the errors of
// neverChangesTarget answer no for every kind of plan. After that only a pkgInstall artifact plan
// can still answer no; other plans count as possibly changed.
bool targetMayHaveMutated(const SourceExecutionPlan& plan, const UpdateErrorValue& error, bool driverStarted) {
    if (!driverStarted) return false;
    if (neverChangesTarget(error)) return false;
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    if (!artifact) return true;
    if (artifact->installStrategy != InstallStrategy::pkgInstall) return true;
    if (const auto* package = errorAs<PackageAuthenticationError>(error)) return isPostInstallerCase(*package);
    // A failed download means the run had no complete package to install, so the application is
    // taken as unchanged. An error not recognised by this point falls through to yes, the cautious
    // answer.
    if (errorAs<ArtifactDownloadError>(error)) return false;
    return true;
}

// A package error settles the question even against the tracker: publisherMismatch answers no
// although the tracker may hold true.
bool runMayHaveMutatedTarget(const UpdateErrorValue& error, const AppUpdateOperation& operation,
                             const SourceExecutionPlan& plan, bool driverStarted) {
    if (const auto* package = errorAs<PackageAuthenticationError>(error)) return isPostInstallerCase(*package);
    // An empty state means the tracker has no answer, which differs from a recorded false; only
    // then do the plan and driverStarted count.
    if (const std::optional<bool> tracked = operation.targetMutation().state()) return *tracked;
    return targetMayHaveMutated(plan, error, driverStarted);
}

UpdateFailurePresentation recoveryRequiredPresentation(const UpdateFailurePresentation& presentation) {
    // The match is on the code alone, so a presentation that already asks for recovery keeps its
    // own wording. Of any other, only the message survives, quoted inside the new one.
    if (presentation.code == code(UpdateErrorCategory::transactionRecoveryRequired)) return presentation;
    return UpdateFailurePresentation{
        "update.recoveryRequired",
        "Installed state needs verification",
        "The update driver started but did not finish cleanly. Tandrel cannot prove that the installed application "
        "is unchanged. Original error: " +
            presentation.message,
        "Do not retry immediately. Relaunch Tandrel so it can reconcile durable recovery records, then run a fresh "
        "scan and verify the installed version before taking further action.",
    };
}

}  // namespace tandrel

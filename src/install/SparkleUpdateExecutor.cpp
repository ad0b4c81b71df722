/*
 * Takes one Sparkle update from its plan to either a replaced application or a prepared installer
 * package. Control runs straight through execute: the checks that need no download, the download
 * under a lease, the signature check on the file, then the split between handing a package back
 * and running the install pipeline. A failing step ends the run with its error. Cancellation comes
 * from other threads as an id in a set guarded by mutex_; execute reads the set at fixed points,
 * so a cancelled run stops at the next such point and not at once.
 */
#include "install/SparkleUpdateExecutor.h"

#include <algorithm>

#include "base/Dates.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "execution/UpdateExecutionError.h"
#include "install/VerifiedPackageExecutor.h"
#include "model/SparkleSignature.h"
#include "operations/AppUpdateOperation.h"

namespace tandrel {

// The checks read the member because the parameter has been moved from. wallClock is not among
// them: it may be empty, and now() then uses the system clock.
SparkleUpdateExecutor::SparkleUpdateExecutor(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    requireDependency(dependencies_.artifactDownloader, "SparkleUpdateExecutor", "artifactDownloader");
    requireDependency(dependencies_.artifactStager, "SparkleUpdateExecutor", "artifactStager");
    requireDependency(dependencies_.resourceScheduler, "SparkleUpdateExecutor", "resourceScheduler");
    requireDependency(dependencies_.installer, "SparkleUpdateExecutor", "installer");
    requireDependency(dependencies_.replacementValidator, "SparkleUpdateExecutor", "replacementValidator");
    requireDependency(dependencies_.compatibilityInspector, "SparkleUpdateExecutor", "compatibilityInspector");
    requireDependency(dependencies_.architectureOverrides, "SparkleUpdateExecutor", "architectureOverrides");
}

// Only records the id; nothing is interrupted here. A second call for the same id changes nothing,
// and the mark stays in the set until execute next starts with that id.
void SparkleUpdateExecutor::cancel(const Uuid& operationID) {
    std::lock_guard lock(mutex_);
    cancelledOperationIds_.insert(operationID);
}

bool SparkleUpdateExecutor::isCancelled(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    return cancelledOperationIds_.contains(operationID);
}

double SparkleUpdateExecutor::now() const {
    return dependencies_.wallClock ? dependencies_.wallClock() : nowSince1970();
}

ExecutorArchitectureInputs SparkleUpdateExecutor::architectureInputs() const {
    return {dependencies_.architectureContext, dependencies_.architectureOverrides, dependencies_.sliceTools};
}

std::expected<UpdateResourceLease, UpdateErrorValue> SparkleUpdateExecutor::acquire(
    const AppUpdateOperation& operation, UpdateMutationResourceClass resourceClass, std::stop_token stop) {
    return acquireExecutorLease(*dependencies_.resourceScheduler, operation, resourceClass, stop);
}

std::expected<SparkleExecutionResult, UpdateErrorValue> SparkleUpdateExecutor::execute(const Request& request,
                                                                                       std::stop_token stop) {
    requireDependency(request.operation, "SparkleUpdateExecutor::execute", "operation");
    requireDependency(request.trustProfile, "SparkleUpdateExecutor::execute", "trustProfile");
    requireDependency(request.plan, "SparkleUpdateExecutor::execute", "plan");
    AppUpdateOperation& operation = *request.operation;
    const UpdateOperationSubject& subject = operation.subject();
    const ArtifactCandidate& artifact = request.plan->artifact;
    const auto fail = [](UpdateErrorValue error) { return std::unexpected(std::move(error)); };

    // 1. A mark left before the run does not count.
    {
        std::lock_guard lock(mutex_);
        cancelledOperationIds_.erase(operation.id());
    }
    operation.start();
    operation.log("Preparing Sparkle update...", LogLevel::info);

    // 2. An application from the App Store is updated there, unless a Homebrew cask adopted it.
    if (auto guard = checkNotFromAppStore(subject); !guard) return fail(guard.error());

    // 3-5. The artifact and the signature facts, before anything is downloaded.
    if (!artifact.url) {
        return fail(ClassifiedError(UpdateExecutionError{UpdateExecutionError::Kind::missingMetadata,
                                                         "The authenticated Sparkle artifact URL must be refreshed "
                                                         "before installation"}));
    }
    const Url& url = *artifact.url;
    const SparkleSignatureMetadata metadata{artifact.url, artifact.sparkleEd25519Signature, artifact.expectedByteCount};
    operation.log("Selected authenticated " + std::string(rawValue(artifact.kind)) + " artifact.", LogLevel::info);
    operation.log("Artifact trust preflight passed.", LogLevel::info);
    // There are two layers here: an error ends the run, while an empty optional means there is no
    // key, and the later steps that test *key are skipped or take their other branch. The key is
    // looked up at the installed application's location, so the download cannot bring its own.
    const auto key = installedSparklePublicKey(subject.installation.installLocation);
    if (!key) return fail(ClassifiedError(key.error()));
    if (auto valid = validateSparkleSignatureMetadata(*key, metadata, url); !valid) {
        return fail(ClassifiedError(valid.error()));
    }
    if (*key) operation.log("Sparkle signature metadata preflight passed.", LogLevel::info);

    // 6-9. The download, under its lease.
    operation.log("Downloading update from publisher host " + url.host().value_or("unknown") + ".", LogLevel::info);
    operation.setProgress(0.2);
    if (isCancelled(operation.id())) return fail(executorCancellation());
    auto lease = acquire(operation, UpdateMutationResourceClass::artifactDownload, stop);
    if (!lease) return fail(lease.error());
    // A cancel may have arrived while the lease was being acquired. This return comes before the
    // common release below, so the lease has to be given back here.
    if (stop.stop_requested() || isCancelled(operation.id())) {
        dependencies_.resourceScheduler->release(*lease);
        return fail(executorCancellation());
    }
    ArtifactDownloadRequest download;
    download.operationID = operation.id();
    download.url = url.absoluteString();
    // With a key, the file is checked against the signature whichever host served it, so a
    // redirect may lead to any HTTPS host. Without one, the policy is derived from the plan.
    download.redirectPolicy = *key ? ArtifactRedirectPolicy::anyHTTPSHost() : ArtifactRedirectPolicy::forPlan(*request.plan);
    download.expectedByteCount = artifact.expectedByteCount;
    if (artifact.expectedSHA256) download.expectedSHA256 = toLower(*artifact.expectedSHA256);
    if (artifact.kind != ArtifactType::unknown) download.preferredFilenameExtension = std::string(rawValue(artifact.kind));
    // The progress callback holds operation by reference; request keeps it alive during this
    // blocking call. The numbers fit the steps around it: 0.2 is the value set above, and 0.2 +
    // 0.6 gives the 0.8 set after the download.
    auto downloaded = dependencies_.artifactDownloader->download(
        download,
        [&operation](std::int64_t received, std::optional<std::int64_t> total) {
            reportExecutorDownloadProgress(operation, received, total, 0.2, 0.6);
        },
        stop);
    // Released before the result is looked at, so a failed download gives the lease back too and
    // the install pipeline starts with none held.
    dependencies_.resourceScheduler->release(*lease);
    if (!downloaded) return fail(executorDownloadError(downloaded.error()));

    // 10-12. The signature over the downloaded bytes (the file is mapped, not copied).
    operation.log("Download complete. SHA-256: " + downloaded->sha256, LogLevel::info);
    operation.setProgress(0.8);
    if (*key) {
        if (auto verified = verifySparkleSignatureFile(downloaded->fileURL, *key, metadata, url); !verified) {
            return fail(ClassifiedError(verified.error()));
        }
        operation.log("Sparkle Ed25519 signature verified.", LogLevel::info);
    }
    if (isCancelled(operation.id())) return fail(executorCancellation());

    // 13. A package is handed back for verified package installation, never opened here.
    if (artifact.kind == ArtifactType::pkg) {
        // A package also needs the permission of the plan's authorization and the trust profile; a
        // passed signature check is not enough for it.
        if (!permitsEmbeddedPackage(request.plan->packageVerificationAuthorization, *request.trustProfile)) {
            return fail(ClassifiedError(UnverifiedPackageExecutionError{"Sparkle package"}));
        }
        // The result pairs the artifact as the downloader reported it with a fresh measurement of
        // the same file.
        auto measured = VerifiedPackageExecutor::computeFileSHA256(downloaded->fileURL);
        if (!measured) return fail(measured.error());
        operation.log("Sparkle signature verified; package is ready for independent publisher and payload verification.",
                      LogLevel::info);
        return SparkleExecutionResult::verifiedPackagePrepared({*downloaded, *measured});
    }

    // 14-16. The install pipeline, then the version on disk.
    auto installed = installDownloadedArtifact(*downloaded, artifact.kind, request, stop);
    if (!installed) return fail(installed.error());
    // A filled optional means an installer package was found inside and prepared; an empty one
    // means the application bundle was installed.
    if (*installed) {
        operation.log("Embedded package is ready for independent publisher and payload verification.", LogLevel::info);
        return SparkleExecutionResult::verifiedPackagePrepared(**installed);
    }
    // The bundle is already replaced by now, so an error here reports a version that could not be
    // confirmed, not an update that never ran.
    if (auto verified = verifyInstalledVersion(operation, true); !verified) return fail(verified.error());
    operation.log("Update installed successfully", LogLevel::info);
    return SparkleExecutionResult::applicationInstalled();
}

}  // namespace tandrel

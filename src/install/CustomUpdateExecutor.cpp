/*
 * Runs one custom update from its plan to the verified installed version: early refusals, the
 * download under a lease, detection of what arrived, then the hand-over to
 * `installDownloadedArtifact`. Errors come back as values, and the first one ends the run.
 * Cancellation reaches it in two ways, through the stop token passed down to the blocking calls
 * and through a set of cancelled operation ids, guarded by a mutex, that is polled between steps.
 * The tool runner serves type detection, while the grant check at the end is called back by the
 * install pipeline just before it changes the installed application.
 */
#include "install/CustomUpdateExecutor.h"

#include <fstream>

#include "base/Dates.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "execution/UpdateExecutionError.h"
#include "model/ArtifactType.h"
#include "operations/AppUpdateOperation.h"
#include "process/ShellExecutor.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {

namespace {

// The install pipeline gives the same words when its own check of the kind fails, so both refusals
// read alike to the user.
constexpr std::string_view kUnsupportedDownload = "The downloaded artifact is not a verified app, ZIP, or DMG";

// An unknown-source candidate that is not a bounded ZIP or disk image.
UpdateFailure unsupportedUnknownCandidate(const UpdateOperationSubject& operation, ArtifactType announced) {
    // The failure carries the announced kind, not the detected one, because this is also used
    // before the download, when nothing has been detected yet.
    return unknownCandidateFailure(
        operation, announced,
        UnknownArtifactPromotionError(UnknownArtifactPromotionError::Kind::unsupportedArtifact).description());
}

// The file's first `count` bytes at `offset` (fewer at its end); none when it cannot be read.
std::optional<std::string> readBytes(std::ifstream& in, std::streamoff offset, std::size_t count) {
    // An earlier read that hit the end of the file leaves the stream in a failed state, and
    // `seekg` would then fail too; clearing first makes each call independent of the one before.
    in.clear();
    in.seekg(offset);
    if (!in) return std::nullopt;
    std::string bytes(count, '\0');
    in.read(bytes.data(), std::streamsize(count));
    // Cuts the buffer to what was really read: 8 bytes asked of a 5-byte file give 5, and an empty
    // file gives an empty string rather than none.
    bytes.resize(std::size_t(in.gcount()));
    return bytes;
}

}  // namespace

std::string_view rawValue(DetectedArtifactType type) {
    switch (type) {
        case DetectedArtifactType::dmg: return "dmg";
        case DetectedArtifactType::zip: return "zip";
        case DetectedArtifactType::pkg: return "pkg";
        case DetectedArtifactType::unsupported: return "unsupported";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new enumerator is left out.
    return "unsupported";
}

// Checks the nine pointers that the run and the install pipeline later dereference without a test.
// The checks read `dependencies_`, since the parameter has already been moved from. `wallClock` is
// not among them because `now()` has a fallback for it.
CustomUpdateExecutor::CustomUpdateExecutor(Dependencies dependencies) : dependencies_(std::move(dependencies)) {
    requireDependency(dependencies_.artifactDownloader, "CustomUpdateExecutor", "artifactDownloader");
    requireDependency(dependencies_.artifactStager, "CustomUpdateExecutor", "artifactStager");
    requireDependency(dependencies_.processRunner, "CustomUpdateExecutor", "processRunner");
    requireDependency(dependencies_.resourceScheduler, "CustomUpdateExecutor", "resourceScheduler");
    requireDependency(dependencies_.unknownPromotionAuthenticator, "CustomUpdateExecutor", "unknownPromotionAuthenticator");
    requireDependency(dependencies_.installer, "CustomUpdateExecutor", "installer");
    requireDependency(dependencies_.replacementValidator, "CustomUpdateExecutor", "replacementValidator");
    requireDependency(dependencies_.compatibilityInspector, "CustomUpdateExecutor", "compatibilityInspector");
    requireDependency(dependencies_.architectureOverrides, "CustomUpdateExecutor", "architectureOverrides");
}

// Only leaves a mark, which the run notices at its next poll; the lock lets this be called from
// another thread meanwhile. The mark must come after `execute` has cleared the old ones, or it is
// lost, and it stays in the set until a later run with the same id erases it.
void CustomUpdateExecutor::cancel(const Uuid& operationID) {
    std::lock_guard lock(mutex_);
    cancelledOperationIds_.insert(operationID);
}

bool CustomUpdateExecutor::isCancelled(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    return cancelledOperationIds_.contains(operationID);
}

double CustomUpdateExecutor::now() const { return dependencies_.wallClock ? dependencies_.wallClock() : nowSince1970(); }

ExecutorArchitectureInputs CustomUpdateExecutor::architectureInputs() const {
    return {dependencies_.architectureContext, dependencies_.architectureOverrides, dependencies_.sliceTools};
}

// The caller owns the lease it gets and hands it back to the scheduler by hand, so every path
// after a success needs its own release, early returns included.
std::expected<UpdateResourceLease, UpdateErrorValue> CustomUpdateExecutor::acquire(
    const AppUpdateOperation& operation, UpdateMutationResourceClass resourceClass, std::stop_token stop) {
    return acquireExecutorLease(*dependencies_.resourceScheduler, operation, resourceClass, stop);
}

// ---- the run ----

std::expected<std::optional<UnknownPromotionReceipt>, UpdateErrorValue> CustomUpdateExecutor::execute(
    const Request& request, std::stop_token stop) {
    requireDependency(request.operation, "CustomUpdateExecutor::execute", "operation");
    requireDependency(request.trustProfile, "CustomUpdateExecutor::execute", "trustProfile");
    requireDependency(request.plan, "CustomUpdateExecutor::execute", "plan");
    AppUpdateOperation& operation = *request.operation;
    const UpdateOperationSubject& subject = operation.subject();
    const ArtifactExecutionPlan& plan = *request.plan;
    const ArtifactCandidate& artifact = plan.artifact;
    const bool unknownSource = plan.identity.source == SourceIdentifier::unknownFallback();
    const auto fail = [](UpdateErrorValue error) { return std::unexpected(std::move(error)); };

    // A mark left before the run does not count.
    {
        std::lock_guard lock(mutex_);
        cancelledOperationIds_.erase(operation.id());
    }
    // Started before the first check that can refuse, so a refused update is also an operation
    // that has begun.
    operation.start();
    operation.log("Preparing custom update...", LogLevel::info);

    if (auto guard = checkNotFromAppStore(subject); !guard) return fail(guard.error());
    if (!artifact.url) {
        return fail(ClassifiedError(UpdateExecutionError{
            UpdateExecutionError::Kind::missingMetadata,
            "The authenticated update artifact URL must be refreshed before installation"}));
    }
    const Url& url = *artifact.url;

    // Only a ZIP or a disk image can ever be installed here. A package announced as one belongs to
    // verified package installation and is refused before a byte is fetched; any other kind is
    // decided by what arrives (a "tar" address may well serve a ZIP), and from the unknown source
    // only what was announced as a ZIP or a disk image is fetched at all.
    const std::string kind(rawValue(artifact.kind));
    // Comes before the package test below, so a package announced by the unknown source is
    // reported as an unsupported candidate and not as an unverified package.
    if (unknownSource && artifact.kind != ArtifactType::zip && artifact.kind != ArtifactType::dmg) {
        return fail(unsupportedUnknownCandidate(subject, artifact.kind));
    }
    // The strategy counts as well as the kind: a plan that announces a ZIP but asks for
    // `pkgInstall` is refused here too.
    if (artifact.kind == ArtifactType::pkg || plan.installStrategy == InstallStrategy::pkgInstall) {
        return fail(ClassifiedError(UnverifiedPackageExecutionError{url.lastPathComponent()}));
    }

    if (unknownSource) {
        operation.log("Selected bounded " + kind + " candidate for quarantined inspection.", LogLevel::info);
        operation.log("Unknown-source inspection preflight passed; trust is not yet granted.", LogLevel::info);
    } else {
        operation.log("Selected " + kind + " artifact; publisher authentication follows staging.", LogLevel::info);
        operation.log("Artifact trust preflight passed.", LogLevel::info);
    }

    // The download, under its lease.
    operation.log("Downloading from publisher host " + url.host().value_or("unknown") + ".", LogLevel::info);
    operation.setProgress(0.1);
    auto lease = acquire(operation, UpdateMutationResourceClass::artifactDownload, stop);
    if (!lease) return fail(lease.error());
    // The wait for the lease may have been long, so a cancel is looked for again before any
    // transfer starts. The lease is already held and must be given back on this path.
    if (stop.stop_requested() || isCancelled(operation.id())) {
        dependencies_.resourceScheduler->release(*lease);
        return fail(executorCancellation());
    }
    ArtifactDownloadRequest download;
    download.operationID = operation.id();
    download.url = url.absoluteString();
    download.redirectPolicy = ArtifactRedirectPolicy::forPlan(plan);
    download.expectedByteCount = artifact.expectedByteCount;
    // Passed on in lowercase, whichever letter case the plan used.
    if (artifact.expectedSHA256) download.expectedSHA256 = toLower(*artifact.expectedSHA256);
    // An unknown kind would only give a meaningless extension, so none is suggested and the
    // downloaded file's own name and content are left to tell.
    if (artifact.kind != ArtifactType::unknown) download.preferredFilenameExtension = kind;
    auto downloaded = dependencies_.artifactDownloader->download(
        download,
        [&operation](std::int64_t received, std::optional<std::int64_t> total) {
            reportExecutorDownloadProgress(operation, received, total, 0.1, 0.6);
        },
        stop);
    // Released before the result is looked at, so a failed download gives the lease back as well,
    // and detection and installation do not hold up other downloads.
    dependencies_.resourceScheduler->release(*lease);
    if (!downloaded) return fail(executorDownloadError(downloaded.error()));
    operation.log("Download complete. SHA-256: " + downloaded->sha256, LogLevel::info);
    // The install pipeline's scale starts here: `reportStage` maps its fraction to 0.7 + 0.3 *
    // fraction, so its 0.45 shows as 0.835 and its 1.0 as the full bar.
    operation.setProgress(0.7);
    if (isCancelled(operation.id())) return fail(executorCancellation());

    // What arrived decides; from the unknown source it must also be what was announced.
    const DetectedArtifactType detected = detectArtifactType(downloaded->fileURL, operation.id(), stop);
    // Stays empty for a package or anything unsupported, so the pipeline is only ever given a ZIP
    // or a disk image.
    std::optional<ArtifactType> container;
    if (detected == DetectedArtifactType::dmg) container = ArtifactType::dmg;
    if (detected == DetectedArtifactType::zip) container = ArtifactType::zip;
    // A candidate announced as a ZIP that arrives as a disk image is refused here, while the same
    // mismatch from another source goes on as a disk image. A package from the unknown source also
    // ends here, before the package test below.
    if (unknownSource && (!container || *container != artifact.kind)) {
        return fail(unsupportedUnknownCandidate(subject, artifact.kind));
    }
    if (detected == DetectedArtifactType::pkg) {
        return fail(ClassifiedError(UnverifiedPackageExecutionError{downloaded->fileURL.filename().string()}));
    }
    if (!container) {
        return fail(ClassifiedError(
            UpdateExecutionError{UpdateExecutionError::Kind::unsupportedFormat, std::string(kUnsupportedDownload)}));
    }

    // The detected container is passed, not the announced kind, since it decides how the file is
    // staged and whether the staged bundle may be moved.
    auto installed = installDownloadedArtifact(*downloaded, *container, request, stop);
    if (!installed) return fail(installed.error());
    // Runs after the commit, so a failure here is reported with the application already replaced;
    // nothing in this method rolls it back.
    if (auto verified = verifyInstalledVersion(operation, false); !verified) return fail(verified.error());
    operation.log("Update installed successfully", LogLevel::info);
    // Empty on success for every source but the unknown one, so an empty receipt does not mean
    // failure.
    return installed->promotionReceipt;
}

// ---- type detection ----

DetectedArtifactType CustomUpdateExecutor::detectArtifactType(const std::filesystem::path& file,
                                                              const Uuid& operationID, std::stop_token stop) const {
    // Only the last extension counts, without its dot and in lowercase: "App.DMG" gives "dmg", and
    // "app.tar.gz" gives "gz", which matches nothing below and leaves the answer to the content.
    // The emptiness test matters because `substr(1)` throws on an empty string.
    std::string extension = file.extension().string();
    if (!extension.empty()) extension = toLower(extension.substr(1));
    if (extension == "dmg") return DetectedArtifactType::dmg;
    if (extension == "zip") return DetectedArtifactType::zip;
    if (extension == "pkg" || extension == "mpkg") return DetectedArtifactType::pkg;

    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            // Eight bytes are more than the longest signature compared here. A shorter file simply
            // fails the prefix tests and falls through to the later ones.
            if (const auto head = readBytes(in, 0, 8)) {
                if (head->starts_with("PK")) return DetectedArtifactType::zip;
                // Flat installer packages are xar archives, which begin with this signature.
                if (head->starts_with("xar!")) return DetectedArtifactType::pkg;
                // gzip and bzip2 streams (a compressed tar archive): nothing installable, and no ZIP
                // however their MIME type reads.
                if (head->starts_with("\x1f\x8b") || head->starts_with("BZh")) return DetectedArtifactType::unsupported;
            }
            in.clear();
            in.seekg(0, std::ios::end);
            const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
            if (size >= 4) {
                if (const auto tail = readBytes(in, size - 4, 4); tail && *tail == "koly") return DetectedArtifactType::dmg;
            }
        }
    }

    // Asked last, because it starts a process. A runner error and an empty answer both end as
    // unsupported, so the caller sees a type and never a tool failure.
    const auto mime = mimeType(file, operationID, stop);
    if (!mime || !*mime) return DetectedArtifactType::unsupported;
    const std::string type = toLower(**mime);
    if (isZipMediaType(type)) return DetectedArtifactType::zip;
    if (type.find("x-apple-diskimage") != std::string::npos) return DetectedArtifactType::dmg;
    if (type.find("diskimage") != std::string::npos) return DetectedArtifactType::dmg;
    if (type.find("x-xar") != std::string::npos) return DetectedArtifactType::pkg;
    // The loosest match, a bare substring, so it stays behind the more specific ones.
    if (type.find("pkg") != std::string::npos) return DetectedArtifactType::pkg;
    return DetectedArtifactType::unsupported;
}

std::expected<std::optional<std::string>, ProcessRunnerError> CustomUpdateExecutor::mimeType(
    const std::filesystem::path& file, const Uuid& operationID, std::stop_token stop) const {
    // `-b` leaves the file name out of the output, so only the type and a line break remain:
    // "application/zip\n" is trimmed to "application/zip".
    auto result = runTool("file", {"-b", "--mime-type", file.string()}, operationID, stop);
    if (!result) return std::unexpected(result.error());
    // The tool ran but could not answer, which gives an empty value; the error side is kept for a
    // run that failed in the runner itself.
    if (result->exitCode != 0) return std::optional<std::string>();
    std::string text = trimWhitespace(result->standardOutput);
    if (text.empty()) return std::optional<std::string>();
    return std::optional(std::move(text));
}

std::expected<ToolRunResult, ProcessRunnerError> CustomUpdateExecutor::runTool(std::string_view tool,
                                                                                std::vector<std::string> arguments,
                                                                                const Uuid& operationID,
                                                                                std::stop_token stop) const {
    ProcessExecutionRequest request;
    request.operationID = operationID;
    request.commandID = Uuid::random();
    // The tool is taken from the configured directory and not searched for in PATH, although the
    // child inherits this process's environment.
    request.executableURL = dependencies_.toolDirectory / std::string(tool);
    request.arguments = std::move(arguments);
    request.environment = currentProcessEnvironment();
    request.timeout = kToolTimeoutSeconds;
    request.terminationGracePeriod = 2;
    request.maximumOutputByteCountPerStream = kToolOutputLimit;
    request.honorsTaskCancellation = true;
    auto result = dependencies_.processRunner->run(request, {}, stop);
    if (!result) return std::unexpected(result.error());
    // A nonzero exit code is still a result here, so callers must test `exitCode` before they use
    // the output.
    return ToolRunResult{result->exitCode, result->standardOutputText(), result->standardErrorText()};
}

// ---- the approval's re-check ----

std::expected<void, UserDownloadTrustError> CustomUpdateExecutor::revalidateDownloadGrant(
    const std::optional<UserDownloadTrustGrant>& grant) const {
    // No grant means that `approveDownload` found no approval to be needed or possible, so there
    // is nothing to re-check and the commit may go on.
    if (!grant) return {};
    // Asks the store again because the user's permission may have changed since the prompt, for
    // example while the commit waited for its lease. The pipeline's `beforeMutation` hook turns an
    // error from here into an installer error.
    return UserSourceTrustStore::checkGrant(dependencies_.userSourceTrust, *grant);
}

}  // namespace tandrel

/*
 * Stages a downloaded ZIP or disk image in a private folder per operation and takes it down again.
 * `stage` creates and registers the folder, then expands the archive or mounts the image and
 * checks the resulting tree; when one of these steps fails, it cleans up before returning. One
 * mutex guards the registered resources and the cancelled identifiers, but `run` releases it while
 * a command executes, so `cancel` and `cleanup` can step in meanwhile. Staging therefore tests for
 * cancellation after each command, before it uses the result.
 */
#include "download/ArtifactStagingService.h"

#include <system_error>
#include <utility>

#include "base/Expected.h"
#include "base/Files.h"
#include "base/PropertyList.h"
#include "base/TreeWalk.h"
#include "platform/ArchiveExpansion.h"
#include "platform/DiskImageVolume.h"
#include "process/ShellExecutor.h"

namespace tandrel {

namespace {

using Error = ArtifactStagingError;
using ErrorKind = ArtifactStagingError::Kind;
using ZIPEntry = ArtifactStagingService::ZIPEntry;

// Expansion, attach and detach share the same limits: 30 minutes, a grace period of 2 seconds, and
// 16 MiB (16 times 1,048,576 bytes) of output per stream.
constexpr double kCommandTimeoutSeconds = 1800;
constexpr double kCommandGracePeriodSeconds = 2;
constexpr std::int64_t kMaximumOutputBytesPerStream = 16'777'216;
// The attach asks to accept a licence agreement when the image carries one.
constexpr std::string_view kAttachAnswer = "Y\n";

std::unexpected<Error> failure(ErrorKind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> fileFailure(std::string sentence) {
    return std::unexpected(Error{ErrorKind::fileSystemFailed, std::move(sentence)});
}

// Makes two spellings of a path comparable by text alone: "/a/b/../c/" becomes "/a/c", and "/"
// keeps its only slash. Symbolic links are not resolved, so two paths that meet only through a
// link stay different.
std::string standardizedPath(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Does not follow a link, so a dangling one still counts as present. A failed lookup gives an
// unknown status, which `exists` reports as false.
bool existsAt(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

ArtifactStagingService::ArtifactStagingService(std::filesystem::path rootDirectory, Limits limits,
                                               ProcessRunning& processRunner, Tools tools)
    : rootDirectory_(std::move(rootDirectory)), limits_(limits), processRunner_(processRunner),
      tools_(std::move(tools)) {}

std::optional<ArtifactStagingService::Resource> ArtifactStagingService::resource(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    const auto found = resources_.find(operationID);
    if (found == resources_.end()) return std::nullopt;
    return found->second;
}

// The operation's identifier is shared by all its commands, which lets one `processRunner_.cancel`
// address them together; `commandID` is fresh for each.
ProcessExecutionRequest ArtifactStagingService::commandRequest(const Uuid& operationID,
                                                               const std::filesystem::path& executable,
                                                               std::vector<std::string> arguments,
                                                               std::optional<std::string> standardInput,
                                                               bool honorsTaskCancellation) {
    ProcessExecutionRequest request;
    request.operationID = operationID;
    request.commandID = Uuid::random();
    request.executableURL = executable;
    request.arguments = std::move(arguments);
    request.environment = currentProcessEnvironment();
    request.standardInput = std::move(standardInput);
    request.timeout = kCommandTimeoutSeconds;
    request.terminationGracePeriod = kCommandGracePeriodSeconds;
    request.maximumOutputByteCountPerStream = kMaximumOutputBytesPerStream;
    request.honorsTaskCancellation = honorsTaskCancellation;
    return request;
}

// The caller must hold `lock` and holds it again on return, on failure too. It is released in
// between because a `cancel` waiting for the mutex would otherwise have to sit out the whole
// command. Iterators and references into `resources_` must not be kept across this call: another
// thread may have erased the entry.
std::expected<ProcessExecutionResult, Error> ArtifactStagingService::run(Lock& lock,
                                                                         const ProcessExecutionRequest& request,
                                                                         std::stop_token stop) {
    lock.unlock();
    auto result = processRunner_.run(request, {}, std::move(stop));
    lock.lock();
    if (!result) return std::unexpected(Error::processFailure(result.error()));
    return std::move(*result);
}

std::expected<void, Error> ArtifactStagingService::checkCancelled(const Uuid& operationID,
                                                                  std::stop_token stop) const {
    // The set carries cancellations made through `cancel`, the token those of the caller; either
    // is enough. This reads the shared set, so the lock must be held.
    if (cancelledOperationIDs_.contains(operationID) || stop.stop_requested()) return failure(ErrorKind::cancelled);
    return {};
}

std::expected<StagedArtifact, Error> ArtifactStagingService::stage(const ArtifactStagingRequest& request,
                                                                   std::stop_token stop) {
    Lock lock(mutex_);
    if (stop.stop_requested()) return failure(ErrorKind::cancelled);
    // A new staging of an operation starts uncancelled, and from nothing.
    cancelledOperationIDs_.erase(request.operationID);
    // What an earlier staging left must be gone first; if it cannot be removed, the new staging
    // fails with that error and does not mix its files with the old ones.
    if (resources_.contains(request.operationID)) {
        if (auto cleaned = cleanupLocked(lock, request.operationID); !cleaned) return std::unexpected(cleaned.error());
    }

    const std::filesystem::path root = rootDirectory_ / request.operationID.text();
    if (!createPrivateFolder(root)) return failure(ErrorKind::privateDirectoryCreationFailed);
    // Registered before the staging work starts, so that a failure in it leaves an entry
    // `cleanupLocked` can find. No mount point or device is known yet, and a ZIP never gets
    // either.
    resources_[request.operationID] = Resource{root, std::nullopt, std::nullopt};

    auto staged = stageRegistered(lock, request, root, stop);
    if (!staged) {
        // The caller hears the first error, never the clean-up's.
        (void)cleanupLocked(lock, request.operationID);
    }
    return staged;
}

// Returns at the first failure and leaves what it made in place; `stage` does the clean-up.
std::expected<StagedArtifact, Error> ArtifactStagingService::stageRegistered(Lock& lock,
                                                                             const ArtifactStagingRequest& request,
                                                                             const std::filesystem::path& root,
                                                                             std::stop_token stop) {
    switch (request.artifactType) {
    case ArtifactType::zip: {
        const std::filesystem::path destination = root / "Extracted";
        if (auto created = createPrivateFolder(destination); !created) return fileFailure(created.error().message);
        TANDREL_TRY(extractZIPArchive(lock, request.artifactURL, destination, request.operationID, stop));
        return StagedArtifact{request.operationID, ArtifactType::zip, destination};
    }
    case ArtifactType::dmg: {
        const std::filesystem::path mountPoint = root / "Mounted";
        if (auto created = createPrivateFolder(mountPoint); !created) return fileFailure(created.error().message);
        return mountDiskImage(lock, request.artifactURL, mountPoint, request.operationID, stop);
    }
    default: {
        Error error = Error::of(ErrorKind::unsupportedArtifactType);
        error.artifactType = request.artifactType;
        return std::unexpected(std::move(error));
    }
    }
}

std::expected<void, Error> ArtifactStagingService::extractZIPArchive(Lock& lock, const std::filesystem::path& archive,
                                                                     const std::filesystem::path& destination,
                                                                     const Uuid& operationID, std::stop_token stop) {
    // Nothing is written until both the archive's listing and its members' data have passed.
    // `entries` then also sets the expansion's file size limit and goes into the check of the
    // extracted tree.
    TANDREL_TRY_ASSIGN(entries, inspectZIPArchive(archive, limits_));
    TANDREL_TRY(verifyMemberData(archive, entries, stop));

    if (stop.stop_requested()) return failure(ErrorKind::cancelled);
    ProcessExecutionRequest expansion =
        commandRequest(operationID, tools_.ditto, {"-x", "-k", archive.string(), destination.string()});
    // No file it writes may grow past the largest member validated, while it writes.
    expansion.environment[std::string(kExpanderFileSizeLimitVariable)] = std::to_string(largestMemberSize(entries));
    TANDREL_TRY_ASSIGN(expanded, run(lock, expansion, stop));
    // Asked before the exit code: a tool stopped by a cancellation may also exit with a failure,
    // which must not be reported as a failed extraction.
    TANDREL_TRY(checkCancelled(operationID, stop));
    if (expanded.exitCode != 0) return failure(ErrorKind::extractionFailed);
    // The tool's exit code is not taken as proof: the tree on disk is checked again, with the
    // limits and the inspected entries. Special mode bits are cleared here but refused for an
    // image, since a read-only volume cannot be changed.
    return validateExtractedTree(destination, limits_, false, SpecialModeBits::clear, &entries);
}

std::vector<std::string> ArtifactStagingService::attachArguments(const std::filesystem::path& image,
                                                                 const std::filesystem::path& mountPoint) {
    // `-plist` makes the tool print the property list that `parseAttachResult` and
    // `verifyAttachResult` read; `-mountpoint` sets the folder the second one insists on.
    // `-nobrowse` and `-noautoopen` keep the volume from showing up in the Finder. `-readonly` is
    // only the request; the volume itself is asked after the attach.
    return {"attach", image.string(), "-readonly", "-nobrowse", "-noautoopen", "-plist", "-mountpoint",
            mountPoint.string()};
}

namespace {

// The "system-entities" list of an attach result (pointing into `plist`); none when the output is
// not of that shape.
std::optional<std::vector<const PropertyList::Dictionary*>> attachEntities(const std::optional<PropertyList>& plist) {
    // The pointers are valid only as long as the caller keeps `plist`. One entry that is not a
    // dictionary discards the whole list, while an empty list is a valid result with no entities.
    if (!plist || plist->asDictionary() == nullptr || plist->asDictionary()->empty()) return std::nullopt;
    const PropertyList::Array* list = plist->arrayAt("system-entities");
    if (list == nullptr) return std::nullopt;
    std::vector<const PropertyList::Dictionary*> entities;
    for (const auto& entity : *list) {
        if (entity.asDictionary() == nullptr) return std::nullopt;
        entities.push_back(entity.asDictionary());
    }
    return entities;
}

std::optional<PropertyList> parsedPlist(std::string_view output) {
    auto plist = readPropertyList(output);
    if (!plist) return std::nullopt;
    return std::move(*plist);
}

const std::string* stringMember(const PropertyList::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.asString();
}

}  // namespace

// Collects device names whether or not the entity was mounted, and gives an empty list for
// unreadable output instead of an error: it serves the clean-up, which needs a device even when
// `verifyAttachResult` rejects the same output.
std::vector<std::string> ArtifactStagingService::parseAttachResult(std::string_view output) {
    std::vector<std::string> entries;
    const auto plist = parsedPlist(output);
    const auto entities = attachEntities(plist);
    if (!entities) return entries;
    for (const auto* entity : *entities) {
        if (const std::string* entry = stringMember(*entity, "dev-entry")) entries.push_back(*entry);
    }
    return entries;
}

std::expected<ArtifactStagingService::AttachedVolume, Error> ArtifactStagingService::verifyAttachResult(
    std::string_view output, const std::filesystem::path& expectedMountPoint) {
    const auto plist = parsedPlist(output);
    const auto entities = attachEntities(plist);
    if (!entities) return failure(ErrorKind::diskImageMountResponseInvalid);
    const std::string expected = standardizedPath(expectedMountPoint);
    std::vector<AttachedVolume> mounted;
    for (const auto* entity : *entities) {
        // An entity counts as mounted only with both a mount point and a device. If the output
        // lists "/dev/disk4" alone and "/dev/disk4s1" with the expected folder, one volume remains
        // and passes; a second mounted volume, or none, is refused.
        const std::string* mountPoint = stringMember(*entity, "mount-point");
        const std::string* device = stringMember(*entity, "dev-entry");
        if (mountPoint != nullptr && device != nullptr) mounted.push_back({standardizedPath(*mountPoint), *device});
    }
    if (mounted.size() != 1 || mounted.front().mountPoint != expected) {
        return failure(ErrorKind::unexpectedDiskImageMount);
    }
    return mounted.front();
}

namespace {

// What an attach that failed refused, when it names one of the staging checks: the size limits,
// a device, FIFO or socket, or a link out of the volume. Anything else could not be mounted.
// Only the start of the tool's first failure line is read, and only to pick one of our own
// texts: the rest of that line, and every later one, can carry names from inside the image.
Error attachFailure(std::string_view standardError) {
    constexpr std::string_view failed = "hdiutil: attach failed - ";
    constexpr std::string_view sizeLimits = "the image exceeds the size limits (";
    // The limits the tool holds an image to, as it names them.
    constexpr std::string_view limitNames[] = {"entry count", "single member size", "expanded size", "expansion ratio",
                                               "actual expanded size"};
    std::string_view line = standardError.substr(0, standardError.find('\n'));
    if (!line.starts_with(failed)) return Error::of(ErrorKind::diskImageMountFailed);
    line.remove_prefix(failed.size());
    if (line.starts_with(sizeLimits)) {
        line.remove_prefix(sizeLimits.size());
        for (const std::string_view limit : limitNames) {
            // The length test makes this an exact match: "entry count)" has 12 characters, 11 for
            // the name and one for the bracket. Longer text after a known name ends as the plain
            // mount failure. The reason is copied from the list above, not from the line.
            if (line.size() == limit.size() + 1 && line.starts_with(limit) && line.back() == ')') {
                Error error(ErrorKind::archiveLimitExceeded, std::string(limit));
                error.artifactType = ArtifactType::dmg;
                return error;
            }
        }
        return Error::of(ErrorKind::diskImageMountFailed);
    }
    if (line.starts_with("the image holds a device, FIFO or socket: "))
        return Error(ErrorKind::postExtractionValidationFailed, "special device");
    if (line.starts_with("symbolic link escape: "))
        return Error(ErrorKind::postExtractionValidationFailed, "symbolic link escape");
    return Error::of(ErrorKind::diskImageMountFailed);
}

}  // namespace

std::expected<StagedArtifact, Error> ArtifactStagingService::mountDiskImage(Lock& lock,
                                                                           const std::filesystem::path& image,
                                                                           const std::filesystem::path& mountPoint,
                                                                           const Uuid& operationID,
                                                                           std::stop_token stop) {
    // Recorded before the attach, so that a clean-up at any later moment detaches what it must.
    if (auto found = resources_.find(operationID); found != resources_.end()) found->second.mountPointURL = mountPoint;
    if (stop.stop_requested()) return failure(ErrorKind::cancelled);
    TANDREL_TRY_ASSIGN(attached, run(lock,
                                     commandRequest(operationID, tools_.hdiutil, attachArguments(image, mountPoint),
                                                    std::string(kAttachAnswer)),
                                     stop));
    // A cancellation here can leave the image attached with no device recorded; the mount point
    // noted above is what the clean-up then has to go by.
    TANDREL_TRY(checkCancelled(operationID, stop));
    if (attached.exitCode != 0) return std::unexpected(attachFailure(attached.standardError));
    // Looked up again because `run` gave up the lock. The device is stored before the output is
    // verified, so that an image mounted in the wrong place can still be detached.
    if (auto found = resources_.find(operationID); found != resources_.end()) {
        const auto devices = parseAttachResult(attached.standardOutput);
        found->second.deviceIdentifier =
            devices.empty() ? std::nullopt : std::optional<std::string>(devices.front());
    }
    TANDREL_TRY(verifyAttachResult(attached.standardOutput, mountPoint));
    const auto readOnly = volumeIsReadOnly(mountPoint);
    if (!readOnly) return fileFailure(readOnly.error());
    if (!*readOnly) return failure(ErrorKind::diskImageNotReadOnly);
    // What the volume holds passes the same check as an expanded ZIP before anyone looks inside.
    TANDREL_TRY(validateExtractedTree(mountPoint, limits_, /*acceptApplicationsShortcut=*/true, SpecialModeBits::refuse));
    return StagedArtifact{operationID, ArtifactType::dmg, mountPoint};
}

void ArtifactStagingService::cancel(const Uuid& operationID) {
    Lock lock(mutex_);
    // The mark goes in before the commands are stopped, so the staging thread finds it once it has
    // the lock back. It stays until the next `stage` of this operation.
    cancelledOperationIDs_.insert(operationID);
    processRunner_.cancel(operationID);
    (void)cleanupLocked(lock, operationID);
}

std::expected<void, Error> ArtifactStagingService::cleanup(const Uuid& operationID) {
    Lock lock(mutex_);
    return cleanupLocked(lock, operationID);
}

std::expected<void, Error> ArtifactStagingService::cleanupLocked(Lock& lock, const Uuid& operationID) {
    processRunner_.cancel(operationID);
    const auto found = resources_.find(operationID);
    if (found == resources_.end()) return {};
    // A copy, because the detach below releases the lock and `found` may dangle afterwards; for
    // the same reason the entry is erased by key at the end.
    const Resource resource = found->second;

    std::optional<std::string> detachTarget = resource.deviceIdentifier;
    if (!detachTarget && resource.mountPointURL && existsAt(*resource.mountPointURL)) {
        detachTarget = resource.mountPointURL->string();
    }
    if (detachTarget) {
        // A cancelled caller still detaches.
        auto detached = run(lock,
                            commandRequest(operationID, tools_.hdiutil, {"detach", *detachTarget, "-force"},
                                           std::nullopt, /*honorsTaskCancellation=*/false),
                            {});
        // The entry stays registered on this failure, as on the one below, so a later clean-up
        // still knows the recorded device.
        if (!detached || detached->exitCode != 0) {
            (void)removeTree(resource.rootURL);
            return failure(ErrorKind::cleanupFailed);
        }
    }
    // One walk through folder descriptors: a tree as deep as an archive may make costs what it holds.
    if (removeTree(resource.rootURL) != 0) return failure(ErrorKind::cleanupFailed);
    resources_.erase(operationID);
    return {};
}

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/Uuid.h"
#include "model/ArtifactType.h"
#include "process/ProcessRunner.h"

namespace tandrel {

// Why staging failed. The staging service's own refusals carry what their sentence needs (a
// reason text, a count, identifiers, a package); the three last kinds pass on a failure that is not
// staging's: a file-system error (its sentence in `reason`), a process-runner error (in `process`)
// and the cancellation of the operation or the caller.
struct ArtifactStagingError {
    enum class Kind {
        unsupportedArtifactType,         // artifactType
        invalidZIP,                      // reason
        unsafeArchiveMember,             // reason
        archiveLimitExceeded,            // reason
        postExtractionValidationFailed,  // reason
        ambiguousApplications,           // count
        applicationIdentityMismatch,     // reason (the expected identifier), actual
        packageRequiresVerification,     // url (the package)
        ambiguousPackages,               // count
        privateDirectoryCreationFailed,
        extractionFailed,
        diskImageMountFailed,
        diskImageMountResponseInvalid,
        diskImageNotReadOnly,
        unexpectedDiskImageMount,
        cleanupFailed,
        applicationMissing,
        packageMissing,
        fileSystemFailed,  // reason: the system's sentence
        processFailed,     // process
        cancelled,
    };
    ArtifactStagingError(Kind kind = Kind::invalidZIP, std::string reason = {})
        : kind(kind), reason(std::move(reason)) {}

    Kind kind;
    std::string reason;
    ArtifactType artifactType = ArtifactType::unknown;
    std::int64_t count = 0;
    std::vector<std::string> actual;
    std::filesystem::path url;
    ProcessRunnerError process;

    static ArtifactStagingError of(Kind kind) { return ArtifactStagingError(kind); }
    static ArtifactStagingError processFailure(ProcessRunnerError error) {
        ArtifactStagingError result(Kind::processFailed);
        result.process = error;
        return result;
    }

    // The operation's or the caller's cancellation, also when it reached a running command.
    bool isCancellation() const {
        return kind == Kind::cancelled || (kind == Kind::processFailed && process.isCancellation());
    }
    // The user-facing sentence.
    std::string description() const;
    bool operator==(const ArtifactStagingError&) const = default;
};

struct ArtifactStagingRequest {
    Uuid operationID;
    std::filesystem::path artifactURL;  // the downloaded file
    ArtifactType artifactType = ArtifactType::unknown;

    bool operator==(const ArtifactStagingRequest&) const = default;
};

// What one staging produced: for a ZIP the operation's "Extracted" folder, for a disk image its
// mount point (the operation's "Mounted" folder). A plain value; its operations read the staged
// files and may run on any thread.
struct StagedArtifact {
    Uuid operationID;
    ArtifactType artifactType = ArtifactType::unknown;
    std::filesystem::path rootURL;

    struct Payloads {
        std::vector<std::filesystem::path> applications;  // sorted by path
        std::vector<std::filesystem::path> packages;      // sorted by path
        bool operator==(const Payloads&) const = default;
    };

    // The application bundles and installer packages below the root. Hidden items are skipped;
    // an application bundle is not descended into, a package bundle is; an application inside a
    // "__MACOSX" folder is none. Only real folders count as bundles: a symbolic link named like
    // one may lead out of the staged tree.
    Payloads findPayloads() const;

    // The one application bundle to install: among the usable ones (a readable Info.plist whose
    // plain CFBundleExecutable names an executable file in Contents/MacOS), the one whose
    // CFBundleIdentifier equals the expected identifier (trimmed; letter case ignored), or the
    // only one when no identifier is expected (absent, empty or blank).
    std::expected<std::filesystem::path, ArtifactStagingError> requireApplication(
        const std::optional<std::string>& expectedBundleIdentifier) const;

    // The one installer package (applications are ignored).
    std::expected<std::filesystem::path, ArtifactStagingError> requirePackage() const;

    bool operator==(const StagedArtifact&) const = default;
};

// How callers reach the staging service.
class ArtifactStaging {
public:
    virtual ~ArtifactStaging() = default;
    // Stages the artifact in a private folder of its operation; the files stay until cleanup or
    // cancel of the same operation. A stop requested on `stop` ends the staging with the
    // cancellation error (and cleans up).
    virtual std::expected<StagedArtifact, ArtifactStagingError> stage(const ArtifactStagingRequest& request,
                                                                      std::stop_token stop = {}) = 0;
    // Stops the operation's commands, marks it cancelled and cleans it up. Never fails.
    virtual void cancel(const Uuid& operationID) = 0;
    // Detaches what the operation attached and deletes its private folder; an operation that owns
    // nothing succeeds at once. Fails with cleanupFailed, leaving what stayed registered.
    virtual std::expected<void, ArtifactStagingError> cleanup(const Uuid& operationID) = 0;
};

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "download/ArtifactStaging.h"
#include "platform/ArchiveNameLimits.h"

namespace tandrel {

// Turns one downloaded artifact into a folder nothing outside the operation can change. A ZIP is
// checked by our own reading of its metadata before anything is expanded (multi-disk and ZIP64
// archives, encryption, methods other than stored and deflate, unsafe or duplicate names, device
// files, escaping or overlaid symbolic links, and sizes or expansion ratios over the limits are
// refused), expanded by `ditto` into the operation's private "Extracted" folder, and the expanded
// tree is checked again. A disk image is attached read-only at the operation's private "Mounted"
// folder and used in place, once the attach has proved one volume, at that folder, read-only.
//
// Everything of an operation lives below <root>/<operation identifier>/ (0700) and is removed by
// cleanup. One request works at a time: the lock is held while it creates folders, reads the
// archive or walks a tree, and released only while a command (unzip, ditto, hdiutil) runs, so that
// cancel and cleanup of the operation get through and stop it.
class ArtifactStagingService final : public ArtifactStaging {
public:
    struct Limits {
        std::int64_t maximumEntryCount = 100'000;
        std::int64_t maximumCentralDirectoryByteCount = 64LL * 1024 * 1024;
        std::int64_t maximumEntryByteCount = 8LL * 1024 * 1024 * 1024;
        std::int64_t maximumExpandedByteCount = 16LL * 1024 * 1024 * 1024;
        double maximumExpansionRatio = 200.0;
        std::int64_t expansionRatioMinimumByteCount = 100LL * 1024 * 1024;  // the ratio is tested from here
        std::int64_t maximumSymlinkTargetByteCount = 4096;
        // A member's name, and the folders names imply without listing them (ArchiveNameLimits).
        std::int64_t maximumPathDepth = ArchiveNameLimits::maximumPathDepth;
        std::int64_t maximumPathByteCount = ArchiveNameLimits::maximumPathByteCount;
        std::int64_t maximumImpliedFolderCount = ArchiveNameLimits::maximumImpliedFolderCount;

        bool operator==(const Limits&) const = default;
    };

    // One member of a validated archive.
    struct ZIPEntry {
        enum class Kind { regular, directory, symbolicLink };

        std::string rawName;         // the name bytes as the central directory stores them
        std::string normalizedPath;  // relative, "/"-separated; a directory keeps one trailing "/"
        std::uint16_t flags = 0;
        std::uint16_t compressionMethod = 0;  // 0 (stored) or 8 (deflate)
        std::int64_t compressedSize = 0;
        std::int64_t uncompressedSize = 0;
        std::int64_t localHeaderOffset = 0;
        std::uint32_t crc32 = 0;     // the central directory's CRC-32 of the member's data
        std::int64_t dataOffset = 0;  // where the member's stored data starts
        // The name bytes as the expander writes them: the stored bytes, or for an archive made on
        // DOS or OS/2 (host 0, 6, and Windows NTFS as version 5.0 marks it) with bytes above 0x7F,
        // those bytes as unzip translates them from the DOS code page, whatever flag bit 11 says.
        std::string writtenName;
        Kind kind = Kind::regular;
        // A link's stored target, read in the same pass as the directory; absent when it could
        // not be read within the limits (the check of link targets refuses it).
        std::optional<std::string> linkTarget;

        bool operator==(const ZIPEntry&) const = default;
    };

    // The commands staging runs: absolute paths.
    struct Tools {
        std::filesystem::path ditto;    // expands a ZIP with "-x -k"
        std::filesystem::path hdiutil;  // attaches and detaches disk images
        bool operator==(const Tools&) const = default;
    };

    // What an operation owns right now.
    struct Resource {
        std::filesystem::path rootURL;  // <root>/<operation identifier>
        std::optional<std::filesystem::path> mountPointURL;  // set just before an attach
        std::optional<std::string> deviceIdentifier;        // set right after an attach that succeeded
        bool operator==(const Resource&) const = default;
    };

    // `rootDirectory` holds every operation's folder ("Tandrel/Staging" of the user's private
    // temporary folder); nothing is created before the first stage.
    ArtifactStagingService(std::filesystem::path rootDirectory, Limits limits, ProcessRunning& processRunner,
                           Tools tools);
    ArtifactStagingService(const ArtifactStagingService&) = delete;
    ArtifactStagingService& operator=(const ArtifactStagingService&) = delete;

    std::expected<StagedArtifact, ArtifactStagingError> stage(const ArtifactStagingRequest& request,
                                                              std::stop_token stop = {}) override;
    void cancel(const Uuid& operationID) override;
    std::expected<void, ArtifactStagingError> cleanup(const Uuid& operationID) override;

    const std::filesystem::path& rootDirectory() const { return rootDirectory_; }
    const Limits& limits() const { return limits_; }
    const Tools& tools() const { return tools_; }
    // What the operation owns, if anything.
    std::optional<Resource> resource(const Uuid& operationID) const;

    // The settings of every command: the operation's identifier, a new command identifier, this
    // process's environment, no working folder, 30 minutes, 2 seconds' grace, 16 MiB per stream.
    static ProcessExecutionRequest commandRequest(const Uuid& operationID, const std::filesystem::path& executable,
                                                  std::vector<std::string> arguments,
                                                  std::optional<std::string> standardInput = std::nullopt,
                                                  bool honorsTaskCancellation = true);

    // The attach command's arguments (after the tool): read-only, hidden, no window, a property
    // list on standard output, at the mount point.
    static std::vector<std::string> attachArguments(const std::filesystem::path& image,
                                                    const std::filesystem::path& mountPoint);
    // Every entity's "dev-entry" in order; none when the output is not a property list of the
    // expected shape.
    static std::vector<std::string> parseAttachResult(std::string_view output);
    struct AttachedVolume {
        std::filesystem::path mountPoint;
        std::string deviceEntry;
        bool operator==(const AttachedVolume&) const = default;
    };
    // The one mounted entity (one with both "mount-point" and "dev-entry"), which must be mounted
    // at the expected mount point (both paths standardised).
    static std::expected<AttachedVolume, ArtifactStagingError> verifyAttachResult(
        std::string_view output, const std::filesystem::path& expectedMountPoint);

    // The stored bytes all link targets of one archive may take together (compressed, as read).
    static constexpr std::int64_t kMaximumSymlinkStorageByteCount = 64LL * 1024 * 1024;

    // Every check that runs before expansion, in order: the archive's metadata, then each link's
    // target (read with the directory, in this process), then members below links. The entries
    // in directory order.
    static std::expected<std::vector<ZIPEntry>, ArtifactStagingError> inspectZIPArchive(
        const std::filesystem::path& archive, const Limits& limits);

    // Every member's data read and decoded here, against what its headers declare, before the
    // expander writes any of it: a member must decode to exactly its declared size (decoding
    // stops one byte past it) with its declared CRC-32. So what the expander writes costs what
    // was validated. A stop request ends it with the cancellation error.
    static std::expected<void, ArtifactStagingError> verifyMemberData(const std::filesystem::path& archive,
                                                                     const std::vector<ZIPEntry>& entries,
                                                                     std::stop_token stop = {});

    // The size of the largest member: what the expander may write to any one file.
    static std::int64_t largestMemberSize(const std::vector<ZIPEntry>& entries);

    // The name bytes the expander writes for a member: `rawName`, or its DOS code-page bytes as
    // unzip translates them for an archive made on DOS or OS/2 (see ZIPEntry::writtenName). None
    // when the expander would read the name two ways (a DOS archiver whose local and central names
    // it treats differently).
    static std::optional<std::string> nameAsWritten(std::string_view rawName, std::uint16_t versionMadeBy,
                                                    std::uint32_t externalAttributes);

    // The metadata checks alone; the first failing check ends them. Each link's stored target is
    // read on the way (stored or deflated, at most the target limit decoded, all links' stored
    // bytes within kMaximumSymlinkStorageByteCount), so no link's text is read by another process.
    // Every member's data is then decoded once more, whole, by verifyMemberData.
    static std::expected<std::vector<ZIPEntry>, ArtifactStagingError> validateZIPArchive(
        const std::filesystem::path& archive, const Limits& limits);

    // The member's relative path from its raw name; `utf8Flag` is general-purpose bit 11 (no
    // Latin-1 fallback when set).
    static std::expected<std::string, ArtifactStagingError> normalizeMemberName(std::string_view rawName,
                                                                                bool utf8Flag);

    // A link's stored target text, checked against its declared size, the limit and UTF-8, then
    // resolved; gives the target's path inside the archive.
    static std::expected<std::string, ArtifactStagingError> checkSymbolicLinkTarget(const ZIPEntry& link,
                                                                                    std::string_view target,
                                                                                    const Limits& limits);

    // The target's path inside the archive, resolved lexically from the link's own folder; a
    // target that leaves the archive, or resolves to its root, is refused.
    static std::expected<std::string, ArtifactStagingError> resolveSymbolicLinkTarget(std::string_view linkPath,
                                                                                      std::string_view target);

    // Refuses any member whose path lies below a symbolic-link member, with letter case and
    // Unicode composition folded as for duplicates; linear in the total length of the names.
    static std::expected<void, ArtifactStagingError> rejectMembersBelowSymbolicLinks(
        const std::vector<ZIPEntry>& entries);

    // The second check, on what the expander wrote below `destination` or what a mounted image
    // holds: only folders, regular files with one link and symbolic links that resolve inside it,
    // within the same size limits. With `acceptApplicationsShortcut`, also a link to /Applications
    // directly below `destination`, as a drag-install disk image keeps one beside its application
    // (it is never taken for a payload: payloads are real folders and files). Set-user-ID,
    // set-group-ID and sticky bits are cleared on what we expanded ourselves (never through a
    // link); a read-only volume, which cannot be changed, is refused when it holds one. Given the
    // validated `listing` of an expanded archive, the tree must hold exactly what it names: each
    // member at its name, of its kind (a link with its text), and no other item but the folders
    // the names imply.
    enum class SpecialModeBits { clear, refuse };
    static std::expected<void, ArtifactStagingError> validateExtractedTree(
        const std::filesystem::path& destination, const Limits& limits, bool acceptApplicationsShortcut = false,
        SpecialModeBits specialModeBits = SpecialModeBits::clear, const std::vector<ZIPEntry>* listing = nullptr);

private:
    using Lock = std::unique_lock<std::mutex>;

    // Runs a command with the lock released; the runner's failure is passed on.
    std::expected<ProcessExecutionResult, ArtifactStagingError> run(Lock& lock, const ProcessExecutionRequest& request,
                                                                    std::stop_token stop);
    // After a command returned: the operation's cancel, then the caller's stop.
    std::expected<void, ArtifactStagingError> checkCancelled(const Uuid& operationID, std::stop_token stop) const;
    std::expected<StagedArtifact, ArtifactStagingError> stageRegistered(Lock& lock, const ArtifactStagingRequest& request,
                                                                        const std::filesystem::path& root,
                                                                        std::stop_token stop);
    std::expected<void, ArtifactStagingError> extractZIPArchive(Lock& lock, const std::filesystem::path& archive,
                                                                const std::filesystem::path& destination,
                                                                const Uuid& operationID, std::stop_token stop);
    std::expected<StagedArtifact, ArtifactStagingError> mountDiskImage(Lock& lock, const std::filesystem::path& image,
                                                                       const std::filesystem::path& mountPoint,
                                                                       const Uuid& operationID, std::stop_token stop);
    std::expected<void, ArtifactStagingError> cleanupLocked(Lock& lock, const Uuid& operationID);

    const std::filesystem::path rootDirectory_;
    const Limits limits_;
    ProcessRunning& processRunner_;
    const Tools tools_;

    mutable std::mutex mutex_;
    std::map<Uuid, Resource> resources_;
    std::set<Uuid> cancelledOperationIDs_;
};

}  // namespace tandrel

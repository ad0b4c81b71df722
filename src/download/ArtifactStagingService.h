#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Why staging refused an artifact. The reason texts are fixed fragments that name the
// failed check ("duplicate path", "expansion ratio"); a file failure carries the system's own
// sentence in `reason`.
struct ArtifactStagingError {
    enum class Kind {
        invalidZIP,
        unsafeArchiveMember,
        archiveLimitExceeded,
        postExtractionValidationFailed,
        // Not a refusal of ours: the archive could not be opened, positioned or read.
        fileSystemFailed,
    };
    Kind kind = Kind::invalidZIP;
    std::string reason;

    std::string description() const;
    bool operator==(const ArtifactStagingError&) const = default;
};

// Turns a downloaded artifact into a staged tree nothing outside the operation can change. So far:
// the ZIP metadata checks that run before anything is expanded. They read only the end record, the
// central directory, the local headers and the member names, never member data, and refuse what
// they cannot reason about (multi-disk and ZIP64 archives, encryption, methods other than stored
// and deflate, unsafe or duplicate names, device files, escaping or overlaid symbolic links, and
// sizes or expansion ratios over the limits).
class ArtifactStagingService {
public:
    struct Limits {
        std::int64_t maximumEntryCount = 100'000;
        std::int64_t maximumCentralDirectoryByteCount = 64LL * 1024 * 1024;
        std::int64_t maximumEntryByteCount = 8LL * 1024 * 1024 * 1024;
        std::int64_t maximumExpandedByteCount = 16LL * 1024 * 1024 * 1024;
        double maximumExpansionRatio = 200.0;
        std::int64_t expansionRatioMinimumByteCount = 100LL * 1024 * 1024;  // the ratio is tested from here
        std::int64_t maximumSymlinkTargetByteCount = 4096;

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
        Kind kind = Kind::regular;

        bool operator==(const ZIPEntry&) const = default;
    };

    // The stored text of one symbolic-link member (the staging service asks `unzip -p`), or the
    // error that ends the check.
    using SymbolicLinkReader = std::function<std::expected<std::string, ArtifactStagingError>(const ZIPEntry&)>;

    // Every check that runs before expansion, in order: the archive's metadata, then each link's
    // target (read through `readLink`), then members below links. The entries in directory order.
    static std::expected<std::vector<ZIPEntry>, ArtifactStagingError> inspectZIPArchive(
        const std::filesystem::path& archive, const Limits& limits, const SymbolicLinkReader& readLink);

    // The metadata checks alone; the first failing check ends them.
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

    // Refuses any member whose path lies below a symbolic-link member.
    static std::expected<void, ArtifactStagingError> rejectMembersBelowSymbolicLinks(
        const std::vector<ZIPEntry>& entries);

    // The second check, on what the expander wrote below `destination`: only folders, regular files
    // with one link and symbolic links that resolve inside it, within the same size limits.
    static std::expected<void, ArtifactStagingError> validateExtractedTree(const std::filesystem::path& destination,
                                                                          const Limits& limits);
};

}  // namespace tandrel

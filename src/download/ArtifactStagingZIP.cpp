#include "download/ArtifactStagingService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include <zlib.h>

#include "base/Expected.h"
#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/TreeWalk.h"
#include "base/Text.h"

namespace tandrel {

namespace {

using Error = ArtifactStagingError;
using ErrorKind = ArtifactStagingError::Kind;
using ZIPEntry = ArtifactStagingService::ZIPEntry;
using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kEndRecordSignature = 0x06054B50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::int64_t kEndRecordSize = 22;
constexpr std::int64_t kCentralHeaderSize = 46;
constexpr std::int64_t kLocalHeaderSize = 30;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr std::int64_t kZip64LocatorSize = 20;
constexpr std::int64_t kMaximumCommentSize = 65'535;
constexpr std::uint16_t kEncryptionFlags = 0x0041;  // encrypted, strong encryption
constexpr std::uint16_t kUTF8NameFlag = 0x0800;
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;
constexpr std::uint32_t k32BitSentinel = 0xFFFFFFFF;

std::unexpected<Error> refuse(ErrorKind kind, std::string_view reason) {
    return std::unexpected(Error{kind, std::string(reason)});
}
std::unexpected<Error> invalid(std::string_view reason) { return refuse(ErrorKind::invalidZIP, reason); }
std::unexpected<Error> unsafe(std::string_view reason) { return refuse(ErrorKind::unsafeArchiveMember, reason); }
std::unexpected<Error> overLimit(std::string_view reason) { return refuse(ErrorKind::archiveLimitExceeded, reason); }
std::unexpected<Error> fileFailure(int error) {
    return refuse(ErrorKind::fileSystemFailed, std::generic_category().message(error));
}

// Little-endian readers that never read outside the buffer.
std::expected<std::uint32_t, Error> readLittleEndian(std::span<const unsigned char> buffer, std::int64_t offset,
                                                     int width) {
    if (offset < 0 || offset > static_cast<std::int64_t>(buffer.size()) - width) {
        return invalid("integer outside archive metadata");
    }
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | buffer[static_cast<std::size_t>(offset + i)];
    return value;
}
std::expected<std::uint16_t, Error> read16(std::span<const unsigned char> buffer, std::int64_t offset) {
    TANDREL_TRY_ASSIGN(value, readLittleEndian(buffer, offset, 2));
    return static_cast<std::uint16_t>(value);
}
std::expected<std::uint32_t, Error> read32(std::span<const unsigned char> buffer, std::int64_t offset) {
    return readLittleEndian(buffer, offset, 4);
}

// The archive, open for reading; closed on every return.
struct ArchiveFile {
    FileDescriptor fd;
    std::int64_t size = 0;

    static std::expected<ArchiveFile, Error> open(const std::filesystem::path& path) {
        ArchiveFile file;
        file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.fd.valid()) return fileFailure(errno);
        const off_t end = ::lseek(file.fd.get(), 0, SEEK_END);
        if (end < 0) return fileFailure(errno);
        file.size = end;
        return file;
    }

    // Up to `count` bytes from `offset`; fewer only at the end of the file.
    std::expected<Bytes, Error> read(std::int64_t offset, std::int64_t count) const {
        Bytes bytes(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fileFailure(errno);
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }
};

std::string latin1ToUTF8(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text += c;
        } else {
            text += static_cast<char>(0xC0 | (byte >> 6));
            text += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return text;
}

// What Debian's unzip writes for each name byte from 0x80 up in an archive made on DOS or OS/2:
// the DOS code page's letter in Latin-1 where it has one, else a look-alike ("+", "-", "|" as
// 0xA6); measured on the expander itself (tests/download/ZIPArchiveValidationTest checks it byte
// for byte). 0x98 becomes 0xFF, which the expander then leaves out of the name.
constexpr std::array<unsigned char, 128> kDOSNameBytesAsWritten = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7,  // 0x80
    0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,  // 0x88
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9,  // 0x90
    0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,  // 0x98
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA,  // 0xA0
    0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,  // 0xA8
    0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xC1, 0xC2, 0xC0,  // 0xB0
    0xA9, 0xA6, 0xA6, 0x2B, 0x2B, 0xA2, 0xA5, 0x2B,  // 0xB8
    0x2B, 0x2D, 0x2D, 0x2B, 0x2D, 0x2B, 0xE3, 0xC3,  // 0xC0
    0x2B, 0x2B, 0x2D, 0x2D, 0xA6, 0x2D, 0x2B, 0xA4,  // 0xC8
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE,  // 0xD0
    0xCF, 0x2B, 0x2B, 0xA6, 0x5F, 0xA6, 0xCC, 0xAF,  // 0xD8
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE,  // 0xE0
    0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,  // 0xE8
    0xAD, 0xB1, 0x3D, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8,  // 0xF0
    0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0xA6, 0xA0,  // 0xF8
};

std::unexpected<Error> failedCheck(std::string_view reason) {
    return refuse(ErrorKind::postExtractionValidationFailed, reason);
}

// The link a drag-install disk image keeps beside its application, so the user can drop the one
// on the other.
bool isApplicationsShortcut(const std::filesystem::path& link) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(link, error).string();
    return !error && (target == "/Applications" || target == "/Applications/");
}

// Orders member paths so that everything below a folder follows it at once: the
// separator sorts before every other byte (member names hold no NUL).
struct BelowFollowsOrder {
    static unsigned rank(char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); }
    bool operator()(std::string_view a, std::string_view b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y) { return rank(x) < rank(y); });
    }
};

// The number of names two member paths (no slash at either end) share from their start.
std::size_t sharedNameCount(std::string_view a, std::string_view b) {
    std::size_t shared = 0;
    for (std::size_t i = 0;; ++i) {
        const bool aEnds = i == a.size() || a[i] == '/';
        const bool bEnds = i == b.size() || b[i] == '/';
        if (aEnds && bEnds) {
            if (i > 0) ++shared;
            if (i == a.size() || i == b.size()) return shared;
            continue;
        }
        if (aEnds || bEnds || a[i] != b[i]) return shared;
    }
}

std::size_t nameCount(std::string_view path) {
    return path.empty() ? 0 : static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// A member's name as a case-insensitive volume tells names apart: full Unicode case folding (so
// the three forms of sigma, and "ss" and "ß", meet) over the composed form.
std::string foldedName(std::string_view name) { return toNFC(foldCase(toNFC(name))); }

std::string trimmingSlashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Unix file-type bits decide when the archive was made on Unix and gives them; otherwise the name.
std::expected<ZIPEntry::Kind, Error> memberKind(std::uint16_t versionMadeBy, std::uint32_t externalAttributes,
                                                const std::string& normalizedPath, std::int64_t uncompressedSize,
                                                const ArtifactStagingService::Limits& limits) {
    if ((versionMadeBy >> 8) == 3) {
        switch ((externalAttributes >> 16) & 0xF000) {
        case 0x8000: return ZIPEntry::Kind::regular;
        case 0x4000: return ZIPEntry::Kind::directory;
        case 0xA000:
            if (uncompressedSize > limits.maximumSymlinkTargetByteCount) return unsafe("oversized symbolic link");
            return ZIPEntry::Kind::symbolicLink;
        case 0x0000: break;
        default: return unsafe("special device or link type");
        }
    }
    return normalizedPath.ends_with('/') ? ZIPEntry::Kind::directory : ZIPEntry::Kind::regular;
}

// The member's local header must agree with its central directory entry on flags, method and name,
// and leave room for the compressed data; and on the CRC-32 and both sizes, which a member written
// with a data descriptor (flag bit 3) may leave as zeros there (the descriptor after its data then
// holds them; the central directory's are the ones used). Gives where the member's stored data
// starts.
std::expected<std::int64_t, Error> verifyLocalHeader(const ZIPEntry& entry, const ArchiveFile& file) {
    if (entry.localHeaderOffset > file.size - kLocalHeaderSize) return invalid("invalid local header offset");
    TANDREL_TRY_ASSIGN(header, file.read(entry.localHeaderOffset, kLocalHeaderSize));
    if (static_cast<std::int64_t>(header.size()) < kLocalHeaderSize) return invalid("local header missing");
    TANDREL_TRY_ASSIGN(signature, read32(header, 0));
    if (signature != kLocalHeaderSignature) return invalid("local header missing");
    TANDREL_TRY_ASSIGN(flags, read16(header, 6));
    TANDREL_TRY_ASSIGN(method, read16(header, 8));
    TANDREL_TRY_ASSIGN(crc, read32(header, 14));
    TANDREL_TRY_ASSIGN(compressedSize, read32(header, 18));
    TANDREL_TRY_ASSIGN(uncompressedSize, read32(header, 22));
    TANDREL_TRY_ASSIGN(nameLength, read16(header, 26));
    TANDREL_TRY_ASSIGN(extraLength, read16(header, 28));
    const std::int64_t dataStart = entry.localHeaderOffset + kLocalHeaderSize + nameLength + extraLength;
    if (flags != entry.flags || method != entry.compressionMethod || file.size - dataStart < entry.compressedSize) {
        return invalid("local member metadata mismatch");
    }
    const bool deferred = (flags & kDataDescriptorFlag) != 0;
    const auto agrees = [deferred](std::uint32_t local, std::int64_t central) {
        return local == static_cast<std::uint64_t>(central) || (deferred && local == 0);
    };
    if (!agrees(crc, entry.crc32) || !agrees(compressedSize, entry.compressedSize) ||
        !agrees(uncompressedSize, entry.uncompressedSize)) {
        return invalid("local member metadata mismatch");
    }
    TANDREL_TRY_ASSIGN(name, file.read(entry.localHeaderOffset + kLocalHeaderSize, nameLength));
    if (!std::equal(name.begin(), name.end(), entry.rawName.begin(), entry.rawName.end(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        return invalid("local member name mismatch");
    }
    return dataStart;
}

// A link's stored target, decoded: at most `limit` bytes, from at most `budget` stored bytes
// (which it takes from). Absent when the data cannot be read, does not decode or is too long.
std::optional<std::string> readLinkTarget(const ZIPEntry& entry, std::int64_t dataStart, const ArchiveFile& file,
                                          std::int64_t limit, std::int64_t& budget) {
    // A target of `limit` bytes deflates to little more than itself; more stored bytes than that
    // could only be padding that decodes to nothing.
    const std::int64_t storedLimit = 2 * limit + 1024;
    if (entry.compressedSize > storedLimit || entry.compressedSize > budget) return std::nullopt;
    budget -= entry.compressedSize;
    auto stored = file.read(dataStart, entry.compressedSize);
    if (!stored || static_cast<std::int64_t>(stored->size()) != entry.compressedSize) return std::nullopt;
    if (entry.compressionMethod == 0) return std::string(stored->begin(), stored->end());
    std::string target(static_cast<std::size_t>(limit) + 1, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    stream.next_in = stored->data();
    stream.avail_in = static_cast<uInt>(stored->size());
    stream.next_out = reinterpret_cast<Bytef*>(target.data());
    stream.avail_out = static_cast<uInt>(target.size());
    const int result = inflate(&stream, Z_FINISH);
    const std::size_t produced = target.size() - stream.avail_out;
    inflateEnd(&stream);
    if (result != Z_STREAM_END || produced > static_cast<std::size_t>(limit)) return std::nullopt;
    target.resize(produced);
    return target;
}

}  // namespace

std::optional<std::string> ArtifactStagingService::nameAsWritten(std::string_view rawName, std::uint16_t versionMadeBy,
                                                                 std::uint32_t externalAttributes) {
    if (std::none_of(rawName.begin(), rawName.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::string(rawName);
    // unzip translates the names of these hosts from the DOS code page: DOS (0) -- but for the
    // PKZIP versions 2.5, 2.6 and 4.0 when they stored Unix attributes --, OS/2 (6), and NTFS (11)
    // as version 5.0 of the Windows archiver marks it. For those three versions it translates the
    // central name but not the local one when no Unix attributes are there: it then reads the
    // name two ways and fails after writing, so such a name is refused here.
    constexpr std::uint16_t kDOS = 0, kOS2 = 6, kNTFS = 11;
    const std::uint16_t host = versionMadeBy >> 8;
    const std::uint16_t version = versionMadeBy & 0xFF;
    const bool unixAttributes = (externalAttributes & 0xFFFF0000) != 0;
    const bool keepsLocalName = version == 25 || version == 26 || version == 40;
    bool translates = false;
    if (host == kDOS) {
        if (keepsLocalName && !unixAttributes) return std::nullopt;
        translates = !keepsLocalName;
    } else {
        translates = host == kOS2 || (host == kNTFS && version == 50);
    }
    if (!translates) return std::string(rawName);
    std::string written(rawName);
    for (char& c : written) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) c = static_cast<char>(kDOSNameBytesAsWritten[byte - 0x80]);
    }
    return written;
}

std::int64_t ArtifactStagingService::largestMemberSize(const std::vector<ZIPEntry>& entries) {
    std::int64_t largest = 0;
    for (const auto& entry : entries) largest = std::max(largest, entry.uncompressedSize);
    return largest;
}

std::expected<void, Error> ArtifactStagingService::verifyMemberData(const std::filesystem::path& archive,
                                                                   const std::vector<ZIPEntry>& entries,
                                                                   std::stop_token stop) {
    TANDREL_TRY_ASSIGN(file, ArchiveFile::open(archive));
    constexpr std::size_t kChunk = 256 * 1024;
    Bytes stored(kChunk);
    Bytes decoded(kChunk);
    for (const auto& entry : entries) {
        if (entry.compressedSize > file.size - entry.dataOffset) return invalid("local member metadata mismatch");
        z_stream stream{};
        const bool deflated = entry.compressionMethod == 8;
        if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fileFailure(ENOMEM);
        // Ends the stream on every return.
        const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(deflated ? &stream : nullptr, inflateEnd);
        uLong crc = crc32(0, nullptr, 0);
        std::int64_t produced = 0;
        std::int64_t left = entry.compressedSize;
        bool ended = left == 0 && entry.uncompressedSize == 0;  // an empty member, stored either way
        const auto take = [&](const unsigned char* bytes, std::size_t count) {
            produced += static_cast<std::int64_t>(count);
            crc = crc32(crc, bytes, static_cast<uInt>(count));
        };
        for (std::int64_t at = entry.dataOffset; left > 0 && !ended;) {
            if (stop.stop_requested()) return std::unexpected(Error::of(ErrorKind::cancelled));
            const std::int64_t want = std::min<std::int64_t>(left, kChunk);
            TANDREL_TRY_ASSIGN(chunk, file.read(at, want));
            if (static_cast<std::int64_t>(chunk.size()) != want) return invalid("local member metadata mismatch");
            at += want;
            left -= want;
            if (!deflated) {
                take(chunk.data(), chunk.size());
                ended = left == 0;
                continue;
            }
            stream.next_in = chunk.data();
            stream.avail_in = static_cast<uInt>(chunk.size());
            while (!ended) {
                // Never more room than one byte past the declared size: a member that decodes
                // further is found out at that byte, whatever it would have become.
                const std::int64_t room = std::min<std::int64_t>(kChunk, entry.uncompressedSize - produced + 1);
                stream.next_out = decoded.data();
                stream.avail_out = static_cast<uInt>(room);
                const int result = inflate(&stream, Z_NO_FLUSH);
                take(decoded.data(), static_cast<std::size_t>(room - stream.avail_out));
                if (produced > entry.uncompressedSize) return overLimit("actual member size");
                if (result == Z_STREAM_END) {
                    ended = true;
                } else if (result != Z_OK && result != Z_BUF_ERROR) {
                    return invalid("member data does not match its header");
                } else if (stream.avail_in == 0 && stream.avail_out != 0) {
                    break;  // everything given was decoded: the next chunk
                }
            }
        }
        // The stream must end within the stored bytes, at exactly the declared size and CRC-32.
        if (!ended || produced != entry.uncompressedSize || crc != entry.crc32)
            return invalid("member data does not match its header");
    }
    return {};
}

std::expected<std::vector<ZIPEntry>, Error> ArtifactStagingService::inspectZIPArchive(
    const std::filesystem::path& archive, const Limits& limits) {
    TANDREL_TRY_ASSIGN(entries, validateZIPArchive(archive, limits));
    for (const auto& entry : entries) {
        if (entry.kind != ZIPEntry::Kind::symbolicLink) continue;
        if (!entry.linkTarget) return unsafe("unreadable symbolic link");
        if (auto resolved = checkSymbolicLinkTarget(entry, *entry.linkTarget, limits); !resolved) {
            return std::unexpected(resolved.error());
        }
    }
    if (auto below = rejectMembersBelowSymbolicLinks(entries); !below) return std::unexpected(below.error());
    return entries;
}

std::expected<std::vector<ZIPEntry>, Error> ArtifactStagingService::validateZIPArchive(
    const std::filesystem::path& archive, const Limits& limits) {
    TANDREL_TRY_ASSIGN(file, ArchiveFile::open(archive));
    if (file.size < kEndRecordSize) return invalid("end record missing");

    // The end record: the last signature in the longest tail an end record with its comment can
    // take, and nothing may follow its comment.
    const std::int64_t tailLength = std::min(file.size, kEndRecordSize + kMaximumCommentSize);
    TANDREL_TRY_ASSIGN(tail, file.read(file.size - tailLength, tailLength));
    if (static_cast<std::int64_t>(tail.size()) != tailLength) return invalid("end record missing");
    std::int64_t end = -1;
    for (std::int64_t i = tailLength - 4; i >= 0; --i) {
        if (tail[i] == 0x50 && tail[i + 1] == 0x4B && tail[i + 2] == 0x05 && tail[i + 3] == 0x06) {
            end = i;
            break;
        }
    }
    if (end < 0 || tailLength - end < kEndRecordSize) return invalid("end record missing");
    TANDREL_TRY_ASSIGN(signature, read32(tail, end));
    if (signature != kEndRecordSignature) return invalid("end record missing");
    TANDREL_TRY_ASSIGN(diskNumber, read16(tail, end + 4));
    TANDREL_TRY_ASSIGN(directoryDisk, read16(tail, end + 6));
    TANDREL_TRY_ASSIGN(entriesOnDisk, read16(tail, end + 8));
    TANDREL_TRY_ASSIGN(entryCount, read16(tail, end + 10));
    TANDREL_TRY_ASSIGN(directorySize32, read32(tail, end + 12));
    TANDREL_TRY_ASSIGN(directoryOffset32, read32(tail, end + 16));
    TANDREL_TRY_ASSIGN(commentLength, read16(tail, end + 20));
    if (diskNumber != 0 || directoryDisk != 0 || entriesOnDisk != entryCount || entryCount == 0xFFFF ||
        directorySize32 == k32BitSentinel || directoryOffset32 == k32BitSentinel) {
        return invalid("multi-disk and ZIP64 archives are not accepted");
    }
    if (end + kEndRecordSize + commentLength != tailLength) return invalid("invalid end record");
    if (entryCount == 0 || entryCount > limits.maximumEntryCount) return overLimit("entry count");
    const std::int64_t directorySize = directorySize32;
    const std::int64_t directoryOffset = directoryOffset32;
    if (directorySize > limits.maximumCentralDirectoryByteCount) return overLimit("central directory size");
    if (directoryOffset + directorySize != 0 && directoryOffset + directorySize > file.size) {
        return overLimit("central directory size");
    }

    TANDREL_TRY_ASSIGN(directory, file.read(directoryOffset, directorySize));
    if (static_cast<std::int64_t>(directory.size()) != directorySize) return invalid("truncated central directory");
    // One directory: it ends where the end record starts. Bytes between them could hold another
    // directory, which an expander that looks for one there reads instead of this one; ZIP64
    // records stand there, and those archives are not taken either.
    const std::int64_t endRecordOffset = file.size - tailLength + end;
    if (directoryOffset + directorySize != endRecordOffset) {
        if (endRecordOffset - (directoryOffset + directorySize) >= kZip64LocatorSize) {
            TANDREL_TRY_ASSIGN(locator, file.read(endRecordOffset - kZip64LocatorSize, 4));
            if (locator.size() == 4 && read32(locator, 0).value_or(0) == kZip64LocatorSignature)
                return invalid("multi-disk and ZIP64 archives are not accepted");
        }
        return invalid("unexpected data after the central directory");
    }

    // Room for the entries the directory read can hold, never for what the end record claims.
    const auto entryRoom = static_cast<std::size_t>(std::min<std::int64_t>(entryCount, directorySize / kCentralHeaderSize));
    std::vector<ZIPEntry> entries;
    entries.reserve(entryRoom);
    std::set<std::string> seenKeys;
    std::vector<std::string> memberPaths;  // each member's as written, no slash at either end
    memberPaths.reserve(entryRoom);
    std::int64_t position = 0;
    std::int64_t declaredTotal = 0;
    std::int64_t compressedTotal = 0;
    std::int64_t linkBudget = kMaximumSymlinkStorageByteCount;
    for (std::uint32_t index = 0; index < entryCount; ++index) {
        if (directorySize - position < kCentralHeaderSize) return invalid("invalid central directory entry");
        TANDREL_TRY_ASSIGN(headerSignature, read32(directory, position));
        if (headerSignature != kCentralHeaderSignature) return invalid("invalid central directory entry");
        TANDREL_TRY_ASSIGN(versionMadeBy, read16(directory, position + 4));
        TANDREL_TRY_ASSIGN(flags, read16(directory, position + 8));
        TANDREL_TRY_ASSIGN(method, read16(directory, position + 10));
        TANDREL_TRY_ASSIGN(compressedSize, read32(directory, position + 20));
        TANDREL_TRY_ASSIGN(uncompressedSize, read32(directory, position + 24));
        TANDREL_TRY_ASSIGN(nameLength, read16(directory, position + 28));
        TANDREL_TRY_ASSIGN(extraLength, read16(directory, position + 30));
        TANDREL_TRY_ASSIGN(memberCommentLength, read16(directory, position + 32));
        TANDREL_TRY_ASSIGN(crc, read32(directory, position + 16));
        TANDREL_TRY_ASSIGN(startDisk, read16(directory, position + 34));
        TANDREL_TRY_ASSIGN(externalAttributes, read32(directory, position + 38));
        TANDREL_TRY_ASSIGN(localHeaderOffset, read32(directory, position + 42));
        const std::int64_t next = position + kCentralHeaderSize + nameLength + extraLength + memberCommentLength;
        if (nameLength == 0 || next > directorySize) return invalid("truncated member metadata");
        if (startDisk != 0 || compressedSize == k32BitSentinel || uncompressedSize == k32BitSentinel ||
            localHeaderOffset == k32BitSentinel) {
            return invalid("ZIP64 member metadata is not accepted");
        }
        if (flags & kEncryptionFlags) return invalid("encrypted members are not accepted");
        if (method == 0) {
            if (compressedSize != uncompressedSize) return invalid("stored member size mismatch");
        } else if (method != 8) {
            return invalid("unsupported compression method");
        }

        ZIPEntry entry;
        const auto* name = directory.data() + position + kCentralHeaderSize;
        entry.rawName.assign(reinterpret_cast<const char*>(name), nameLength);
        // The name is validated as the expander writes it. Translated bytes are the code page's
        // letters in Latin-1, whatever bit 11 said of the bytes stored.
        std::optional<std::string> written = nameAsWritten(entry.rawName, versionMadeBy, externalAttributes);
        if (!written) return unsafe("unreadable path");
        entry.writtenName = std::move(*written);
        const bool translated = entry.writtenName != entry.rawName;
        TANDREL_TRY_SET(entry.normalizedPath,
                        normalizeMemberName(entry.writtenName, (flags & kUTF8NameFlag) != 0 && !translated));
        // Every walk of the expanded tree goes as deep as its deepest name: bounded here, before
        // anything is written.
        if (static_cast<std::int64_t>(entry.normalizedPath.size()) > limits.maximumPathByteCount) {
            return overLimit("path length");
        }
        if (static_cast<std::int64_t>(nameCount(trimmingSlashes(entry.normalizedPath))) > limits.maximumPathDepth) {
            return overLimit("folder depth");
        }
        // Letter case and Unicode composition must not tell two members apart.
        std::string key = foldedName(entry.normalizedPath);
        if (!seenKeys.insert(key).second) return unsafe("duplicate path");
        memberPaths.push_back(trimmingSlashes(entry.normalizedPath));
        entry.flags = flags;
        entry.compressionMethod = method;
        entry.compressedSize = compressedSize;
        entry.uncompressedSize = uncompressedSize;
        entry.localHeaderOffset = localHeaderOffset;
        entry.crc32 = crc;
        TANDREL_TRY_SET(entry.kind,
                        memberKind(versionMadeBy, externalAttributes, entry.normalizedPath, uncompressedSize, limits));
        if (entry.uncompressedSize > limits.maximumEntryByteCount) return overLimit("single member size");
        if (entry.uncompressedSize > limits.maximumExpandedByteCount - declaredTotal) return overLimit("expanded size");
        declaredTotal += entry.uncompressedSize;
        if (entry.compressedSize > std::numeric_limits<std::int64_t>::max() - compressedTotal) {
            return invalid("compressed size overflow");
        }
        compressedTotal += entry.compressedSize;
        TANDREL_TRY_ASSIGN(dataStart, verifyLocalHeader(entry, file));
        entry.dataOffset = dataStart;
        if (entry.kind == ZIPEntry::Kind::symbolicLink) {
            entry.linkTarget = readLinkTarget(entry, dataStart, file, limits.maximumSymlinkTargetByteCount, linkBudget);
        }
        entries.push_back(std::move(entry));
        position = next;
    }
    if (position != directorySize) return invalid("unexpected central directory data");

    // Expansion makes every folder a name implies, listed or not: they count against the entries.
    // They are counted by the names as written: this file system makes one folder per spelling,
    // so names that differ only in letter case or composition each make their own chain.
    // In this order each path shares with the one before it every folder it shares with any
    // earlier one, so the names it adds beyond that are the new entries it makes.
    // What is made beyond the members themselves is the folders no member lists.
    std::sort(memberPaths.begin(), memberPaths.end(), BelowFollowsOrder{});
    std::int64_t madeTotal = 0;
    for (std::size_t i = 0; i < memberPaths.size(); ++i) {
        const std::size_t shared = i == 0 ? 0 : sharedNameCount(memberPaths[i - 1], memberPaths[i]);
        madeTotal += static_cast<std::int64_t>(nameCount(memberPaths[i]) - shared);
        if (madeTotal > limits.maximumEntryCount) return overLimit("entry count with implied folders");
    }
    const auto memberCount = static_cast<std::int64_t>(entries.size());
    const auto listedFolders = static_cast<std::int64_t>(std::count_if(
        entries.begin(), entries.end(), [](const ZIPEntry& entry) { return entry.kind == ZIPEntry::Kind::directory; }));
    if (madeTotal - memberCount > limits.maximumImpliedFolderCount + (memberCount - listedFolders)) {
        return overLimit("implied folders");
    }

    if (declaredTotal >= limits.expansionRatioMinimumByteCount) {
        const double ratio =
            static_cast<double>(declaredTotal) / static_cast<double>(std::max<std::int64_t>(compressedTotal, 1));
        if (ratio > limits.maximumExpansionRatio) return overLimit("expansion ratio");
    }
    return entries;
}

std::expected<std::string, Error> ArtifactStagingService::normalizeMemberName(std::string_view rawName,
                                                                             bool utf8Flag) {
    std::string name;
    if (isValidUTF8(rawName)) {
        name = std::string(rawName);
    } else if (!utf8Flag) {
        name = latin1ToUTF8(rawName);
    }
    if (name.empty()) return unsafe("unreadable path");
    // Bytes the expander leaves out of the names it writes: such a name would be written as
    // another one (one that may begin with "-", or the name of another member).
    if (std::any_of(rawName.begin(), rawName.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte >= 0x01 && byte <= 0x1F) || byte == 0x7F || byte == 0xFF;
        })) {
        return unsafe("absolute or ambiguous path");
    }
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.front() == '/' || name.front() == '-' || name.find(':') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return unsafe("absolute or ambiguous path");
    }
    const bool isDirectory = name.ends_with('/');
    std::vector<std::string> pieces;
    std::string_view rest = isDirectory ? std::string_view(name).substr(0, name.size() - 1) : std::string_view(name);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return unsafe("path traversal");
        pieces.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.empty()) return unsafe("empty path");
    return joinedText(pieces, "/") + (isDirectory ? "/" : "");
}

std::expected<std::string, Error> ArtifactStagingService::checkSymbolicLinkTarget(const ZIPEntry& link,
                                                                                 std::string_view target,
                                                                                 const Limits& limits) {
    if (static_cast<std::int64_t>(target.size()) != link.uncompressedSize ||
        static_cast<std::int64_t>(target.size()) > limits.maximumSymlinkTargetByteCount || !isValidUTF8(target)) {
        return unsafe("unreadable symbolic link");
    }
    return resolveSymbolicLinkTarget(link.normalizedPath, target);
}

std::expected<std::string, Error> ArtifactStagingService::resolveSymbolicLinkTarget(std::string_view linkPath,
                                                                                   std::string_view target) {
    std::string text(target);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.empty() || text.front() == '/' || text.find(':') != std::string::npos ||
        text.find('\0') != std::string::npos) {
        return unsafe("symbolic link escape");
    }
    std::vector<std::string> folders = splitNonEmpty(linkPath, '/');
    if (!folders.empty()) folders.pop_back();
    for (const auto& piece : splitNonEmpty(text, '/')) {
        if (piece == ".") continue;
        if (piece == "..") {
            if (folders.empty()) return unsafe("symbolic link escape");
            folders.pop_back();
        } else {
            folders.push_back(piece);
        }
    }
    if (folders.empty()) return unsafe("symbolic link escape");
    return joinedText(folders, "/");
}

std::expected<void, Error> ArtifactStagingService::rejectMembersBelowSymbolicLinks(const std::vector<ZIPEntry>& entries) {
    // The folded paths in an order where everything below a path follows it at once: a member is
    // below a link when it lies in the run after the last link not yet left. One entry per member,
    // however many names its path has.
    if (std::none_of(entries.begin(), entries.end(),
                     [](const ZIPEntry& entry) { return entry.kind == ZIPEntry::Kind::symbolicLink; })) {
        return {};
    }
    std::vector<std::pair<std::string, bool>> paths;  // folded path, is a link
    paths.reserve(entries.size());
    for (const auto& entry : entries) {
        paths.emplace_back(foldedName(trimmingSlashes(entry.normalizedPath)),
                           entry.kind == ZIPEntry::Kind::symbolicLink);
    }
    std::stable_sort(paths.begin(), paths.end(),
                     [](const auto& a, const auto& b) { return BelowFollowsOrder{}(a.first, b.first); });
    const std::string* link = nullptr;
    for (const auto& [path, isLink] : paths) {
        if (link && path.size() > link->size() && path.starts_with(*link) && path[link->size()] == '/') {
            return unsafe("member nested below symbolic link");
        }
        if (isLink) {
            link = &path;
        } else if (link && path != *link) {
            link = nullptr;  // past the link's run (a folder of the link's own name is not below it)
        }
    }
    return {};
}

namespace {

// What the listing says the expander writes: each member's path as it stands on disk (the name's
// bytes as the expander writes them, which a name read as Latin-1 keeps there; no slash at either
// end), in an order where
// everything below a path follows it at once, so that one search finds a member or a member below
// a folder.
class ExpectedTree {
public:
    explicit ExpectedTree(const std::vector<ZIPEntry>& entries) : entries_(entries) {
        paths_.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ZIPEntry& entry = entries[i];
            std::string path = isValidUTF8(entry.writtenName) ? entry.normalizedPath : entry.writtenName;
            std::replace(path.begin(), path.end(), '\\', '/');
            paths_.emplace_back(trimmingSlashes(path), i);
        }
        std::sort(paths_.begin(), paths_.end(),
                  [](const auto& a, const auto& b) { return BelowFollowsOrder{}(a.first, b.first); });
    }

    // Whether an item the expander wrote (its path below the destination) is what the listing
    // names there: the member itself, of its kind (a link with its text, a file of its declared
    // size), or a folder a member lies in.
    enum class Admission { admitted, differs, sizeDiffers };
    Admission admits(std::string_view relative, const TreeItem& item) {
        const auto found = std::lower_bound(paths_.begin(), paths_.end(), relative, [](const auto& element, std::string_view path) {
            return BelowFollowsOrder{}(element.first, path);
        });
        const auto admitted = [](bool admitted) { return admitted ? Admission::admitted : Admission::differs; };
        if (found == paths_.end()) return Admission::differs;
        const mode_t type = item.status.st_mode & S_IFMT;
        if (found->first != relative) {
            // A folder no member lists, which a member's name implies.
            return admitted(type == S_IFDIR && found->first.size() > relative.size() &&
                            found->first.starts_with(relative) && found->first[relative.size()] == '/');
        }
        const ZIPEntry& entry = entries_[found->second];
        ++matched_;
        switch (entry.kind) {
        case ZIPEntry::Kind::directory: return admitted(type == S_IFDIR);
        case ZIPEntry::Kind::regular:
            if (type != S_IFREG) return Admission::differs;
            return item.status.st_size == entry.uncompressedSize ? Admission::admitted : Admission::sizeDiffers;
        case ZIPEntry::Kind::symbolicLink: {
            if (type != S_IFLNK || !entry.linkTarget) return Admission::differs;
            std::string text(entry.linkTarget->size() + 1, '\0');
            const ssize_t length = ::readlinkat(item.folder, item.name, text.data(), text.size());
            return admitted(length >= 0 && static_cast<std::size_t>(length) == entry.linkTarget->size() &&
                            text.compare(0, entry.linkTarget->size(), *entry.linkTarget) == 0);
        }
        }
        return Admission::differs;
    }

    // Whether every member was found (each path is found once: the tree holds each name once).
    bool foundAll() const { return matched_ == paths_.size(); }

private:
    const std::vector<ZIPEntry>& entries_;
    std::vector<std::pair<std::string, std::size_t>> paths_;  // path on disk, entry
    std::size_t matched_ = 0;
};

}  // namespace

std::expected<void, Error> ArtifactStagingService::validateExtractedTree(const std::filesystem::path& destination,
                                                                        const Limits& limits,
                                                                        bool acceptApplicationsShortcut,
                                                                        SpecialModeBits specialModeBits,
                                                                        const std::vector<ZIPEntry>* listing) {
    namespace fs = std::filesystem;
    // The walk names every item by the root as given and the names read from each folder, which
    // hold no separator and are never "." or "..": each path is checked to start with the root
    // without taking it apart again (which, item by item, costs as much as the tree is deep).
    const std::string walked = destination.string();
    // Links are judged by where they really lead, so the root is compared in the same form.
    std::error_code error;
    const fs::path resolvedRoot = fs::weakly_canonical(destination, error);
    if (error) return failedCheck("directory unreadable");
    std::optional<Error> refusal;
    std::int64_t total = 0;
    std::optional<ExpectedTree> expected;
    if (listing) expected.emplace(*listing);
    const auto visit = [&](const TreeItem& item) -> TreeStep {
        const auto stop = [&](std::unexpected<Error> error) {
            refusal = std::move(error).error();
            return TreeStep::stop;
        };
        const std::string_view path = item.path;
        if (!path.starts_with(walked)) return stop(failedCheck("path traversal"));
        const struct stat& status = item.status;
        const mode_t type = status.st_mode & S_IFMT;
        if ((type == S_IFDIR || type == S_IFREG) && (status.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
            if (specialModeBits == SpecialModeBits::refuse) return stop(failedCheck("set-id or sticky bit"));
            // Never through a link: what stands at the name now must be what was looked at.
            if (const int failure = changeModeWithoutFollowing(item.folder, item.name, status.st_mode & 0777, status);
                failure != 0)
                return stop(fileFailure(failure));
        }
        // What was written must be what was validated, name for name and kind for kind.
        const auto admit = [&]() {
            if (!expected) return TreeStep::next;
            switch (expected->admits(path.substr(walked.size() + 1), item)) {
            case ExpectedTree::Admission::admitted: return TreeStep::next;
            case ExpectedTree::Admission::sizeDiffers: return stop(overLimit("actual expanded size"));
            case ExpectedTree::Admission::differs: break;
            }
            return stop(failedCheck("expanded tree differs from the archive's listing"));
        };
        switch (type) {
        case 0: return stop(failedCheck("unknown member type"));
        case S_IFDIR: return admit();
        case S_IFLNK:
            if (symbolicLinkLeadsWithin(item.path, resolvedRoot)) return admit();
            if (acceptApplicationsShortcut && item.depth == 1 && isApplicationsShortcut(item.path)) return TreeStep::next;
            return stop(failedCheck("symbolic link escape"));
        case S_IFREG: break;
        default: return stop(failedCheck("special device"));
        }
        if (status.st_nlink > 1) return stop(failedCheck("hard link"));
        const std::int64_t size = status.st_size;
        if (size < 0 || size > limits.maximumEntryByteCount || size > limits.maximumExpandedByteCount - total) {
            return stop(overLimit("actual expanded size"));
        }
        total += size;
        return admit();
    };
    const int walkError = walkTree(destination, visit);
    if (refusal) return std::unexpected(*refusal);
    if (walkError != 0) return failedCheck("directory unreadable");
    if (expected && !expected->foundAll()) return failedCheck("expanded tree differs from the archive's listing");
    // The expansion ratio again, on what was written.
    if (listing && total >= limits.expansionRatioMinimumByteCount) {
        std::int64_t compressedTotal = 0;
        for (const auto& entry : *listing) compressedTotal += entry.compressedSize;
        const double ratio =
            static_cast<double>(total) / static_cast<double>(std::max<std::int64_t>(compressedTotal, 1));
        if (ratio > limits.maximumExpansionRatio) return overLimit("expansion ratio");
    }
    return {};
}

}  // namespace tandrel

// The payload of a flat package's component: a cpio archive, compressed whole (gzip, bzip2, xz)
// or in the chunked "pbzx" form (xz chunks), read with libarchive and liblzma.
#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/ByteRange.h"
#include "platform/XarArchive.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxPbzxChunk = 64 * 1024 * 1024;
constexpr std::size_t kMaxPayloadEntries = 1'000'000;

// libarchive's last error, which may be none at all.
std::string errorText(struct archive* archive) {
    const char* text = archive_error_string(archive);
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

XarError unsafe(std::string message) { return XarError{XarError::Kind::unsafeEntry, std::move(message)}; }

// The pbzx stream as plain cpio bytes, one chunk at a time: after the magic and the chunk size,
// each chunk is its decoded size, its stored size and the stored bytes (xz, or raw when the two
// sizes are equal and no xz header starts it).
struct PbzxSource {
    std::FILE* file = nullptr;
    std::string chunk;
    std::string error;

    bool readU64(std::uint64_t& value, bool& atEnd) {
        unsigned char bytes[8];
        const std::size_t n = std::fread(bytes, 1, sizeof bytes, file);
        atEnd = n == 0 && std::feof(file);
        if (n != sizeof bytes) return false;
        value = 0;
        for (unsigned char byte : bytes) value = value << 8 | byte;
        return true;
    }

    // Fills `chunk`; false at the end (error set when the stream is broken).
    bool next() {
        std::uint64_t decoded = 0, stored = 0;
        bool atEnd = false;
        if (!readU64(decoded, atEnd)) {
            if (!atEnd) error = "The payload's chunk header is cut short.";
            return false;
        }
        if (!readU64(stored, atEnd) || decoded > kMaxPbzxChunk || stored > kMaxPbzxChunk || stored == 0) {
            error = "The payload's chunk header is malformed.";
            return false;
        }
        std::string input(static_cast<std::size_t>(stored), '\0');
        if (std::fread(input.data(), 1, input.size(), file) != input.size()) {
            error = "The payload is cut short.";
            return false;
        }
        static constexpr char kXzMagic[] = "\xFD" "7zXZ";
        if (input.compare(0, 5, kXzMagic, 5) != 0) {
            if (stored != decoded) {
                error = "The payload holds a chunk that is neither raw nor xz.";
                return false;
            }
            chunk = std::move(input);
            return true;
        }
        chunk.assign(static_cast<std::size_t>(decoded), '\0');
        std::uint64_t memoryLimit = 256 * 1024 * 1024;
        std::size_t inPosition = 0, outPosition = 0;
        const lzma_ret result = lzma_stream_buffer_decode(
            &memoryLimit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(input.data()), &inPosition, input.size(),
            reinterpret_cast<std::uint8_t*>(chunk.data()), &outPosition, chunk.size());
        if (result != LZMA_OK || inPosition != input.size() || outPosition != chunk.size()) {
            error = "The payload holds a chunk that does not decode.";
            return false;
        }
        return true;
    }

    static la_ssize_t read(struct archive* archive, void* data, const void** buffer) {
        auto* source = static_cast<PbzxSource*>(data);
        if (!source->next()) {
            if (!source->error.empty()) {
                archive_set_error(archive, EINVAL, "%s", source->error.c_str());
                return -1;
            }
            return 0;
        }
        *buffer = source->chunk.data();
        return static_cast<la_ssize_t>(source->chunk.size());
    }
};

struct ArchiveFree {
    void operator()(struct archive* value) const { archive_read_free(value); }
};
struct WriterFree {
    void operator()(struct archive* value) const { archive_write_free(value); }
};
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// A relative name with no absolute start, no ".." and nothing left after "." pieces are dropped.
std::optional<std::string> checkedName(std::string_view name) {
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name.starts_with('/')) return std::nullopt;
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view piece = name.substr(start, end - start);
        if (piece == "..") return std::nullopt;
        if (!piece.empty() && piece != ".") {
            if (!out.empty()) out += '/';
            out.append(piece);
        }
        start = end + 1;
    }
    return out;
}

// Whether a link at `name` (relative to the payload) with this target stays inside: a relative
// target may not climb above the payload's root, an absolute one must lie in the install location.
bool linkStaysInside(const std::string& name, std::string_view target, std::string_view installLocation) {
    if (target.empty()) return false;
    if (target.front() == '/') {
        const std::string location = fs::path(std::string(installLocation)).lexically_normal().string();
        const std::string resolved = fs::path(std::string(target)).lexically_normal().string();
        if (location == "/") return true;
        const std::string base = location.ends_with('/') ? location.substr(0, location.size() - 1) : location;
        return resolved == base || resolved.starts_with(base + "/");
    }
    long depth = 0;
    for (char c : name) depth += c == '/' ? 1 : 0;  // the folders above the link
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const std::string_view piece = target.substr(start, end - start);
        if (piece == "..") {
            if (--depth < 0) return false;
        } else if (!piece.empty() && piece != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

// The folders a payload's names make, counted as they are read: each name's depth and length
// are held to the limits, and the folders its names imply without listing them to theirs (one
// more for each entry that is not a folder), before anything of the entry is written.
class MadeFolders {
public:
    explicit MadeFolders(const XarPayloadLimits& limits) : limits_(limits) {}

    // Why the entry named `name` (checked, relative, not empty) may not be written, or nothing.
    std::optional<std::string> add(const std::string& name, bool isFolder) {
        if (static_cast<std::int64_t>(name.size()) > limits_.maximumPathByteCount)
            return "The payload holds a name longer than " + std::to_string(limits_.maximumPathByteCount) + " bytes.";
        if (std::count(name.begin(), name.end(), '/') + 1 > limits_.maximumPathDepth)
            return "The payload holds a name deeper than " + std::to_string(limits_.maximumPathDepth) + " folders.";
        // The folders above it, innermost first, up to the first one already made (everything
        // above that one was made with it).
        for (std::size_t end = name.rfind('/'); end != std::string::npos && end > 0; end = name.rfind('/', end - 1)) {
            if (!folders_.try_emplace(name.substr(0, end), false).second) break;
            ++implied_;
        }
        if (isFolder) {
            const auto [folder, made] = folders_.try_emplace(name, true);
            if (!made && !folder->second) {
                folder->second = true;  // implied by an earlier name, listed now
                --implied_;
            }
        } else {
            ++others_;
        }
        if (implied_ > limits_.maximumImpliedFolderCount + others_)
            return "The payload's names imply more folders than allowed.";
        return std::nullopt;
    }

private:
    const XarPayloadLimits& limits_;
    std::unordered_map<std::string, bool> folders_;  // made so far: listed, or only implied
    std::int64_t implied_ = 0;
    std::int64_t others_ = 0;
};

}  // namespace

std::expected<void, XarError> expandPackagePayload(const fs::path& archivePath, const fs::path& destination,
                                                   std::string_view installLocation, bool replaceExisting,
                                                   const XarPayloadLimits& limits) {
    std::error_code error;
    const fs::path root = fs::canonical(destination, error);
    if (error || !fs::is_directory(root)) return std::unexpected(XarError{XarError::Kind::unreadable, "The folder " + destination.string() + " is missing."});

    std::unique_ptr<std::FILE, FileClose> file(std::fopen(archivePath.c_str(), "rbe"));
    if (!file) return std::unexpected(XarError{XarError::Kind::unreadable, "The payload " + archivePath.string() + " cannot be read."});
    char magic[4] = {};
    const bool pbzx = std::fread(magic, 1, 4, file.get()) == 4 && std::memcmp(magic, "pbzx", 4) == 0;
    PbzxSource source;
    std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
    archive_read_support_format_cpio(reader.get());
    archive_read_support_format_empty(reader.get());
    int opened = ARCHIVE_FATAL;
    if (pbzx) {
        unsigned char chunkSize[8];
        if (std::fread(chunkSize, 1, sizeof chunkSize, file.get()) != sizeof chunkSize)
            return std::unexpected(XarError{XarError::Kind::malformed, "The payload is cut short."});
        source.file = file.get();
        archive_read_support_filter_none(reader.get());
        opened = archive_read_open(reader.get(), &source, nullptr, &PbzxSource::read, nullptr);
    } else {
        std::rewind(file.get());
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_filter_bzip2(reader.get());
        archive_read_support_filter_xz(reader.get());
        archive_read_support_filter_none(reader.get());
        opened = archive_read_open_FILE(reader.get(), file.get());
    }
    if (opened != ARCHIVE_OK)
        return std::unexpected(XarError{XarError::Kind::malformed, "The payload cannot be read: " + errorText(reader.get())});

    std::unique_ptr<struct archive, WriterFree> writer(archive_write_disk_new());
    // Names are checked and made absolute below; libarchive still refuses to write through a link.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     (replaceExisting ? ARCHIVE_EXTRACT_UNLINK : ARCHIVE_EXTRACT_NO_OVERWRITE));
    // A failed entry's file goes, and libarchive must not finish it first: finishing sets a
    // regular file to the size its header declared, whatever was read.
    const auto abandon = [&](const fs::path& written, XarError error) {
        archive_write_fail(writer.get());
        writer.reset();
        ::unlink(written.c_str());
        return std::unexpected(std::move(error));
    };
    std::size_t count = 0;
    std::uint64_t total = 0;
    MadeFolders folders(limits);
    struct archive_entry* entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK)
            return std::unexpected(XarError{XarError::Kind::malformed, "The payload cannot be read: " + errorText(reader.get())});
        if (++count > kMaxPayloadEntries) return std::unexpected(XarError{XarError::Kind::tooLarge, "The payload holds too many entries."});
        const char* rawName = archive_entry_pathname(entry);
        const auto name = rawName ? checkedName(rawName) : std::nullopt;
        if (!name) return std::unexpected(unsafe(std::string("The payload holds an unsafe path: ") + (rawName ? rawName : "") + "."));
        if (name->empty()) continue;  // the payload's root itself
        const mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (auto refusal = folders.add(*name, type == AE_IFDIR && hardlink == nullptr))
            return std::unexpected(XarError{XarError::Kind::tooLarge, std::move(*refusal)});
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK && hardlink == nullptr)
            return std::unexpected(unsafe("The payload holds " + *name + ", which is neither a file, a folder nor a link."));
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || !linkStaysInside(*name, target, installLocation))
                return std::unexpected(unsafe("The payload's link " + *name + " points outside its install location."));
        }
        std::optional<fs::path> linkedFile;  // the file a hard link names
        if (hardlink != nullptr) {
            const auto linked = checkedName(hardlink);
            if (!linked || linked->empty()) return std::unexpected(unsafe("The payload's hard link " + *name + " is unsafe."));
            linkedFile = root / *linked;
            archive_entry_set_hardlink(entry, linkedFile->c_str());
        }
        // The size the header declares is held to the limits before anything is written.
        const std::uint64_t declared =
            archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
        if (declared > limits.maximumEntryBytes || declared > limits.maximumTotalBytes - total)
            return std::unexpected(XarError{XarError::Kind::tooLarge, "The payload expands to more than allowed (" + *name + ")."});
        total += declared;
        const fs::path target = root / *name;
        archive_entry_set_pathname(entry, target.c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return std::unexpected(XarError{XarError::Kind::unsafeEntry, "The payload entry " + *name + " cannot be written: " +
                                                                             errorText(writer.get())});
        // A hard link's entry may carry the data of the file it shares with the one it names
        // (cpio puts it on one of the names); the write goes to that shared file.
        const bool regular = type == AE_IFREG && hardlink == nullptr;
        const bool carriesData = regular || (hardlink != nullptr && declared > 0);
        const auto failed = [&](XarError error) -> std::unexpected<XarError> {
            if (!carriesData) return std::unexpected(std::move(error));
            // Both names of a shared file go: what it held was overwritten by the failed entry.
            if (linkedFile) ::unlink(linkedFile->c_str());
            return abandon(target, std::move(error));
        };
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t end = 0;  // of the data read so far
        int read = ARCHIVE_OK;
        while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
            end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size);
            if (end > declared)
                return failed(XarError{XarError::Kind::malformed, "The payload entry " + *name + " holds more than it declares."});
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return failed(XarError{XarError::Kind::unreadable, "The payload entry " + *name + " cannot be written."});
        }
        if (read != ARCHIVE_EOF)
            return failed(XarError{XarError::Kind::malformed, "The payload cannot be read: " + errorText(reader.get())});
        if (carriesData && end != declared)
            return failed(XarError{XarError::Kind::malformed, "The payload ends inside " + *name + "."});
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return failed(XarError{XarError::Kind::unreadable, "The payload entry " + *name + " cannot be finished."});
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return std::unexpected(XarError{XarError::Kind::unreadable, "The payload's folders cannot be finished."});
    return {};
}

}  // namespace tandrel

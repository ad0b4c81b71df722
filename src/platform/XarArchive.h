#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileDescriptor.h"
#include "platform/ArchiveNameLimits.h"
#include "platform/CmsSignatureVerifier.h"
#include "platform/CodeSigningAnchors.h"

namespace tandrel {

// Why a flat package (a XAR archive) or one of its entries was refused.
struct XarError {
    enum class Kind {
        unreadable,        // the file cannot be opened or read
        notXar,            // no XAR header
        tooLarge,          // a table of contents or an entry above its cap
        malformed,         // header, table of contents or an offset that does not fit the file
        checksumMismatch,  // the table of contents or an entry's data differs from its checksum
        unsupported,       // a checksum or encoding we do not read
        unsafeEntry,       // a name or link that would leave the folder it belongs in
        unsigned_,         // no signature
        signatureInvalid,  // a signature that does not verify over the checksum
    };
    Kind kind = Kind::malformed;
    std::string message;

    std::string description() const { return message; }
};

// The data of one archived file: where it lies in the heap, how it is encoded, and the checksums
// of the stored and the decoded bytes (lower-case hexadecimal).
struct XarData {
    std::uint64_t offset = 0;  // from the start of the heap
    std::uint64_t size = 0;    // stored bytes
    std::uint64_t length = 0;  // decoded bytes
    enum class Encoding { none, zlib } encoding = Encoding::none;
    std::string archivedChecksumStyle;
    std::string archivedChecksum;
    std::string extractedChecksumStyle;
    std::string extractedChecksum;
};

struct XarEntry {
    std::string path;  // "/"-separated, relative; each name checked (no "", ".", "..", "/")
    enum class Type { file, directory, symlink } type = Type::file;
    std::string linkTarget;  // symlink only
    std::uint32_t mode = 0644;
    std::optional<XarData> data;  // files with content
};

// A verified XAR signature: the signer's chain (leaf first) and, when the signature carries a
// timestamp token from an anchored timestamp authority over it, the time it names.
struct XarSignatureVerification {
    CodeSigningChain chain;
    std::optional<double> trustedTimestamp;  // seconds since 1970
};

// A flat installer package read with our own bounds checks: the header, the zlib-compressed
// table of contents (XML, read with expat), its checksum in the heap, and the RSA signature over
// that checksum with the X.509 chain the table carries. Every offset and size taken from the file
// is checked against the file when it is opened, so a hostile package is refused with an error,
// never read outside its bytes. File data is read streaming and checked against its checksums.
// The work a package can cause is bounded before any data is decoded: the joined paths and the
// declared decoded sizes are held to caps, no two entries share stored bytes, and a failed
// allocation ends the call with tooLarge, never an exception.
class XarArchive {
public:
    static constexpr std::uint64_t kMaxCompressedTocBytes = 16 * 1024 * 1024;
    static constexpr std::uint64_t kMaxTocBytes = 64 * 1024 * 1024;
    static constexpr std::size_t kMaxEntries = 500'000;
    static constexpr std::size_t kMaxSignatureBytes = 1024 * 1024;
    // The joined paths of all entries together, and the decoded bytes of one entry and of all.
    static constexpr std::uint64_t kMaxTotalPathBytes = 16 * 1024 * 1024;
    static constexpr std::uint64_t kMaxEntryDecodedBytes = 16ULL * 1024 * 1024 * 1024;
    static constexpr std::uint64_t kMaxDecodedBytes = 32ULL * 1024 * 1024 * 1024;

    static std::expected<XarArchive, XarError> open(const std::filesystem::path& path);

    const std::vector<XarEntry>& entries() const { return entries_; }
    const XarEntry* find(std::string_view path) const;

    // The checksum of the compressed table of contents, as the heap stores it (and as it was
    // checked when the archive was opened), in lower-case hexadecimal. It names the package to
    // the notarization service.
    const std::string& tocChecksumHex() const { return tocChecksumHex_; }
    bool isSigned() const { return signature_.has_value(); }

    // The RSA signature over the checksum with the carried chain, checked against the anchors;
    // unsigned_ without a signature, signatureInvalid when it does not verify. The chain may
    // verify without reaching an anchor: `chain.anchored` tells.
    std::expected<XarSignatureVerification, XarError> verifySignature(const CodeSigningAnchors& anchors) const;

    // Streams the decoded bytes of a file to `sink` (which answers false to stop), checking both
    // checksums and the length at the end. Directories and links have no data.
    std::expected<void, XarError> readData(const XarEntry& entry,
                                           const std::function<bool(std::string_view)>& sink) const;
    // The whole decoded file, refused above `maxBytes`.
    std::expected<std::string, XarError> readAll(const XarEntry& entry, std::uint64_t maxBytes) const;

    // Checks every file's data against its checksums (a changed byte anywhere in the heap).
    std::expected<void, XarError> verifyAllData() const;

private:
    struct SignatureRecord {
        std::string style;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::vector<std::string> certificates;  // DER, leaf first
    };

    XarArchive() = default;

    static std::expected<XarArchive, XarError> openUnguarded(const std::filesystem::path& path);
    std::expected<void, XarError> readDataUnguarded(const XarEntry& entry,
                                                    const std::function<bool(std::string_view)>& sink) const;

    std::expected<std::string, XarError> readHeap(std::uint64_t offset, std::uint64_t size) const;

    FileDescriptor fd_;
    std::filesystem::path path_;
    std::uint64_t heapStart_ = 0;
    std::uint64_t heapSize_ = 0;
    std::string checksumStyle_;  // "sha1" or "sha256"
    std::string tocChecksum_;    // raw bytes
    std::string tocChecksumHex_;
    std::optional<SignatureRecord> signature_;     // style RSA
    std::optional<SignatureRecord> cmsSignature_;  // style CMS (carries the timestamp)
    std::vector<XarEntry> entries_;
    std::vector<std::size_t> byPath_;  // indices of entries_, sorted by path
};

// What one payload may expand to: each file and all of them together, in bytes; and its names,
// as a ZIP's (ArchiveNameLimits).
struct XarPayloadLimits {
    std::uint64_t maximumEntryBytes = 8ULL * 1024 * 1024 * 1024;
    std::uint64_t maximumTotalBytes = 16ULL * 1024 * 1024 * 1024;
    std::int64_t maximumPathDepth = ArchiveNameLimits::maximumPathDepth;
    std::int64_t maximumPathByteCount = ArchiveNameLimits::maximumPathByteCount;
    std::int64_t maximumImpliedFolderCount = ArchiveNameLimits::maximumImpliedFolderCount;
};

// Expands one payload of a flat package (a gzip, bzip2 or xz compressed cpio archive, or the
// chunked "pbzx" form) into `destination`, which must exist. Names are checked before anything is
// written: an absolute name, a ".." component, a device or other special file, or a symbolic
// link whose target leaves the payload (or, for an absolute target, the install location) is
// refused with unsafeEntry; set-user-ID and set-group-ID bits are dropped; nothing is written
// through a symbolic link. `installLocation` is the component's install location ("/" for most).
// An existing file is left alone and refused, unless `replaceExisting` (an installation over an
// installed application): then it is replaced, never written through. A file larger than the
// limits allow, or one that would take the payload past them, is refused (tooLarge) before it is
// written, and so is a name deeper or longer than the limits allow, or one that would take the
// folders the names imply without listing them past their limit; a file the payload ends inside
// of (malformed) is removed: nothing of it stays.
std::expected<void, XarError> expandPackagePayload(const std::filesystem::path& archive,
                                                   const std::filesystem::path& destination,
                                                   std::string_view installLocation, bool replaceExisting = false,
                                                   const XarPayloadLimits& limits = {});

}  // namespace tandrel

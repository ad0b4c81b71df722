/*
 * Turns a CodeDirectory blob into bounds-checked fields and computes digests of byte ranges and
 * files under the code-signature hash types. parse() keeps its own copy of the blob and fills in
 * the fields step by step, returning an error at the first check that fails. The slot accessors
 * then slice that copy by hash offset and hash size, relying on the bounds parse() has
 * established. The cdhash is computed over the same copy, so it covers exactly the declared
 * length.
 */
#include "platform/CodeDirectory.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/Crypto.h"
#include "platform/ByteRange.h"

namespace tandrel {

namespace {

std::unexpected<CodeSignatureFormatError> malformed(std::string message) {
    return std::unexpected(CodeSignatureFormatError{CodeSignatureFormatError::Kind::malformed, std::move(message)});
}

// The truncated type runs plain SHA-256; codeHash() and codeHashFile() cut the result to
// codeHashSize() afterwards.
const EVP_MD* digestOf(CodeHashType type) {
    switch (type) {
        case CodeHashType::sha1: return EVP_sha1();
        case CodeHashType::sha256:
        case CodeHashType::sha256Truncated: return EVP_sha256();
        case CodeHashType::sha384: return EVP_sha384();
    }
    return EVP_sha256();
}

}  // namespace

// Serves both as the length digests are trimmed to and as the size parse() demands of the blob's
// own hash size field.
std::size_t codeHashSize(CodeHashType type) {
    switch (type) {
        case CodeHashType::sha1:
        case CodeHashType::sha256Truncated: return 20;
        case CodeHashType::sha256: return 32;
        case CodeHashType::sha384: return 48;
    }
    return 32;
}

std::string codeHash(CodeHashType type, std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, digestOf(type), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), std::min<std::size_t>(length, codeHashSize(type)));
}

// Any failure gives none, never the digest of a partly read file; an empty file gives the digest
// of zero bytes.
std::optional<std::string> codeHashFile(CodeHashType type, const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
    // below then rejects it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The type is checked on the open descriptor, not the path, so it describes the very file that
    // is read.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && context &&
              EVP_DigestInit_ex(context.get(), digestOf(type), nullptr) == 1;
    std::vector<char> buffer(ok ? 64 * 1024 : 0);
    while (ok) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried; otherwise 0 is the end of the file and a
        // negative count an error.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(digest), std::min<std::size_t>(length, codeHashSize(type)));
}

std::expected<CodeDirectory, CodeSignatureFormatError> CodeDirectory::parse(std::string_view blob) {
    const ByteRange range(blob);
    const auto magic = range.u32be(0);
    const auto length = range.u32be(4);
    if (!magic || !length) return malformed("The code directory is truncated.");
    if (*magic != kMagic) return malformed("The code directory has the wrong magic.");
    // 44 bytes cover every fixed field read below, up to offset 39, so those reads can be
    // dereferenced without a test. Bytes beyond the declared length are dropped.
    if (*length < 44 || *length > blob.size()) return malformed("The code directory's length is out of range.");
    const ByteRange cd = *range.sub(0, *length);

    CodeDirectory out;
    out.bytes_ = std::string(cd.bytes());
    out.version_ = *cd.u32be(8);
    out.flags_ = *cd.u32be(12);
    out.hashOffset_ = *cd.u32be(16);
    const std::uint32_t identOffset = *cd.u32be(20);
    out.specialSlots_ = *cd.u32be(24);
    out.codeSlots_ = *cd.u32be(28);
    out.codeLimit_ = *cd.u32be(32);
    const std::uint8_t hashSize = *cd.u8(36);
    const std::uint8_t hashType = *cd.u8(37);
    out.platform_ = *cd.u8(38);
    const std::uint8_t pageLog = *cd.u8(39);

    // Later 0x2xxxx versions are accepted and read like 0x20500, without looking at fields added
    // after it.
    if (out.version_ < 0x20001 || out.version_ >= 0x30000)
        return malformed("The code directory version " + std::to_string(out.version_) + " is not supported.");
    // Checked before the cast, so hashType_ holds only named enumerators. The separate error kind
    // lets a caller tell an unknown digest from a damaged blob.
    if (hashType < 1 || hashType > 4)
        return std::unexpected(CodeSignatureFormatError{CodeSignatureFormatError::Kind::unsupportedDigest,
                                                        "The code directory uses hash type " + std::to_string(hashType) + "."});
    out.hashType_ = static_cast<CodeHashType>(hashType);
    out.hashSize_ = hashSize;
    if (hashSize != codeHashSize(out.hashType_)) return malformed("The code directory's hash size does not match its type.");
    if (pageLog > 31) return malformed("The code directory's page size is out of range.");
    // The field is a power of two: 12 gives 4096-byte pages. 0 stays 0 and marks the whole code as
    // one page.
    out.pageSize_ = pageLog == 0 ? 0 : (std::uint64_t{1} << pageLog);

    // End of the header fields for this version, raised by each block below: 44 at first, 96 from
    // 0x20500 on. The identifier and the hash table must not start before it.
    std::uint64_t fixedEnd = 44;
    if (out.version_ >= 0x20200) {
        const auto teamOffset = cd.u32be(48);
        if (!teamOffset) return malformed("The code directory's team field is truncated.");
        fixedEnd = 52;
        if (*teamOffset != 0) {
            if (*teamOffset < fixedEnd) return malformed("The team identifier overlaps the code directory header.");
            const auto team = cd.cString(*teamOffset);
            if (!team) return malformed("The team identifier lies outside the code directory.");
            out.teamIdentifier_ = std::string(*team);
        }
    }
    if (out.version_ >= 0x20300) {
        const auto limit64 = cd.u64be(56);
        if (!limit64) return malformed("The code directory's 64-bit code limit is truncated.");
        fixedEnd = 64;
        // A nonzero 64-bit limit replaces the 32-bit one, which must happen before the slot count
        // is compared with it.
        if (*limit64 != 0) out.codeLimit_ = *limit64;
    }
    if (out.version_ >= 0x20400) {
        const auto base = cd.u64be(64), limit = cd.u64be(72), flags = cd.u64be(80);
        if (!base || !limit || !flags) return malformed("The code directory's executable segment fields are truncated.");
        out.execSegBase_ = *base;
        out.execSegLimit_ = *limit;
        out.execSegFlags_ = *flags;
        fixedEnd = 88;
    }
    if (out.version_ >= 0x20500) {
        const auto runtime = cd.u32be(88);
        if (!runtime) return malformed("The code directory's runtime field is truncated.");
        out.runtime_ = *runtime;
        fixedEnd = 96;
    }

    if (identOffset < fixedEnd) return malformed("The identifier overlaps the code directory header.");
    const auto identifier = cd.cString(identOffset);
    if (!identifier) return malformed("The identifier lies outside the code directory.");
    out.identifier_ = std::string(*identifier);

    // Widened to 64 bits because a 32-bit slot count times the hash size can exceed 32 bits.
    const std::uint64_t specialBytes = std::uint64_t{out.specialSlots_} * hashSize;
    const std::uint64_t codeBytes = std::uint64_t{out.codeSlots_} * hashSize;
    // Special slots grow downward from the hash offset. With a 96-byte header, 7 slots of 32 bytes
    // need 224 bytes, so the offset must be at least 320. The first test keeps the subtraction
    // from wrapping.
    if (out.hashOffset_ < fixedEnd || specialBytes > out.hashOffset_ - fixedEnd)
        return malformed("The special slots lie outside the code directory.");
    if (!cd.contains(out.hashOffset_, codeBytes)) return malformed("The code slots lie outside the code directory.");

    const std::uint64_t expectedSlots =
        out.pageSize_ == 0 ? (out.codeLimit_ > 0 ? 1 : 0) : (out.codeLimit_ + out.pageSize_ - 1) / out.pageSize_;
    if (expectedSlots != out.codeSlots_)
        return malformed("The code directory has " + std::to_string(out.codeSlots_) + " code slots for " +
                         std::to_string(expectedSlots) + " pages.");
    return out;
}

// An index out of range gives an empty view. Views point into bytes_ and must not outlive this
// object.
std::string_view CodeDirectory::codeSlotHash(std::uint32_t index) const {
    if (index >= codeSlots_) return {};
    return std::string_view(bytes_).substr(static_cast<std::size_t>(hashOffset_ + std::uint64_t{index} * hashSize_), hashSize_);
}

// Counts back from the first code slot: with the table at 320 and 32-byte hashes, slot 5 starts at
// 160. Slot 0 is refused because it would be code slot 0.
std::optional<std::string_view> CodeDirectory::specialSlotHash(std::uint32_t slot) const {
    if (slot == 0 || slot > specialSlots_) return std::nullopt;
    return std::string_view(bytes_).substr(static_cast<std::size_t>(hashOffset_ - std::uint64_t{slot} * hashSize_), hashSize_);
}

// Also true for an empty view, such as codeSlotHash() returns for an index out of range.
bool CodeDirectory::isZeroHash(std::string_view hash) {
    return std::all_of(hash.begin(), hash.end(), [](char c) { return c == 0; });
}

// The cut matters for SHA-256 and SHA-384, whose 32 and 48 bytes become 20; the other types
// already yield 20.
std::string CodeDirectory::cdhash() const { return codeHash(hashType_, bytes_).substr(0, 20); }

std::string CodeDirectory::cdhashHex() const { return toHex(cdhash()); }

}  // namespace tandrel

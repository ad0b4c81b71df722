/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA-256, Ed25519 signature checks and random bytes, and converts
 * bytes to and from hex and Base64. Failures take two routes: a file that cannot be opened or read
 * comes back as a CryptoError, while a library call that fails during hashing or random generation
 * ends the process, so no caller receives a half-made digest. Files pass through one opening step
 * that admits regular files only; hashing then streams them in blocks, and signature checking maps
 * them whole. The incremental hashers own their OpenSSL context through a pointer and are fed by
 * update calls before finish.
 */
#include "base/Crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/FileDescriptor.h"
#include "base/HexDigits.h"

namespace tandrel {

namespace {

constexpr std::size_t kEd25519PublicKeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// Does not return, so code after a failed check can rely on the OpenSSL call having succeeded.
[[noreturn]] void cryptoFailure(const char* what) {
    std::fprintf(stderr, "tandrel: fatal: OpenSSL failed in %s\n", what);
    std::abort();
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MacCtxDeleter {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Takes the error number as an argument because a caller may have to close a descriptor first,
// which can overwrite errno.
CryptoError fileError(const std::filesystem::path& path, const char* action, int error) {
    return CryptoError{CryptoError::Kind::fileUnreadable,
                       "The file \u201C" + path.string() + "\u201D could not be " + action + ": " + std::strerror(error) + "."};
}

// Opens a file for reading and checks that it is a regular file.
std::expected<int, CryptoError> openRegularFile(const std::filesystem::path& path, struct stat& info,
                                                bool refuseSymbolicLink = false) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below
    // then turns it away. O_NOFOLLOW refuses a link only as the last component of the path, so
    // links among the parent folders are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (refuseSymbolicLink ? O_NOFOLLOW : 0));
    if (fd < 0) return std::unexpected(fileError(path, "opened", errno));
    // Examines the open descriptor and not the path, so the type and size belong to the very
    // object that is read later, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        return std::unexpected(fileError(path, "examined", error));
    }
    // A directory can also be opened read-only, so a successful open does not yet prove that there
    // is a file to read.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(CryptoError{CryptoError::Kind::notRegularFile,
                                           "\u201C" + path.string() + "\u201D is not a regular file."});
    }
    // The caller owns the descriptor from here and must close it; on every error path above it is
    // already closed.
    return fd;
}

// Ed25519 signs the whole message in one pass (no streaming), so the file variant hands a
// mapping of the file to this function.
bool verifyEd25519Bytes(ByteView publicKey, const std::uint8_t* message, std::size_t messageSize, ByteView signature) {
    // A key or signature of the wrong length counts as an invalid signature, not as an error.
    if (publicKey.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) return false;  // not a valid curve point
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx) cryptoFailure("EVP_MD_CTX_new");
    // No digest is named because Ed25519 has its hash built in.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    static const std::uint8_t empty = 0;
    // An empty file arrives as a null message of size 0, so a valid address stands in for it. Only
    // a result of 1 means a match; 0 and negative error results both become false.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message ? message : &empty, messageSize) == 1;
}

// The SHA-256 implementation, fetched from the provider once: an implicit fetch on every call
// costs a provider lookup under a lock. Kept for the life of the process.
const EVP_MD* sha256Algorithm() {
    // The initialiser of a local static runs once even when several threads arrive here together,
    // so the algorithm is fetched a single time and then shared without a lock of our own.
    static const EVP_MD* const algorithm = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (!fetched) cryptoFailure("EVP_MD_fetch");
        return fetched;
    }();
    return algorithm;
}

EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* const algorithm = [] {
        EVP_MAC* fetched = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!fetched) cryptoFailure("EVP_MAC_fetch");
        return fetched;
    }();
    return algorithm;
}

}  // namespace

Sha256Digest sha256(ByteView bytes) {
    // One context per thread, set up again for every digest: a short digest (an identifier, a
    // fingerprint) otherwise spends as much on making and freeing the context as on hashing.
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context{EVP_MD_CTX_new()};
    Sha256Digest digest{};
    unsigned int length = 0;
    // The steps run left to right and stop at the first failure. Initialising the context discards
    // the state of the thread's previous digest, so nothing carries over between calls.
    if (!context || EVP_DigestInit_ex2(context.get(), sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        cryptoFailure("EVP_Digest");
    }
    return digest;
}

struct Sha256Hasher::Context {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md{EVP_MD_CTX_new()};
    // Used both for a new hasher and after each finished digest, so a hasher is ready for input
    // whenever update is called.
    void start() {
        if (!md || EVP_DigestInit_ex(md.get(), sha256Algorithm(), nullptr) != 1) cryptoFailure("EVP_DigestInit_ex");
    }
};

Sha256Hasher::Sha256Hasher() : context_(new Context) { context_->start(); }

Sha256Hasher::~Sha256Hasher() { delete context_; }

void Sha256Hasher::update(ByteView bytes) {
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) cryptoFailure("EVP_DigestUpdate");
}

// Returns the digest of everything fed since construction or the last finish. Calling it with
// nothing fed gives the digest of the empty input.
Sha256Digest Sha256Hasher::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 || length != digest.size()) {
        cryptoFailure("EVP_DigestFinal_ex");
    }
    // A finalised context takes no more input until it is initialised again; this lets the same
    // hasher begin the next digest at once.
    context_->start();
    return digest;
}

// Adds the file's bytes to whatever was fed before, so several files or a prefix and a file can
// share one digest. After a read error the blocks already read remain in the state, so a finish
// would then cover only part of the file.
std::expected<void, CryptoError> Sha256Hasher::updateFromFile(const std::filesystem::path& path,
                                                              bool refuseSymbolicLink) {
    struct stat info {};
    auto opened = openRegularFile(path, info, refuseSymbolicLink);
    if (!opened) return std::unexpected(opened.error());
    FileDescriptor fd(*opened);

    std::vector<std::uint8_t> buffer(64 * 1024);
    // Reads until end of file without relying on the size from fstat. A file of 150,000 bytes
    // typically takes reads of 65,536, 65,536 and 18,928 bytes, then one of 0 that ends the loop.
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
        if (count < 0) {
            // A signal interrupted the read before it delivered data, so the same read is simply
            // tried again.
            if (errno == EINTR) continue;
            return std::unexpected(fileError(path, "read", errno));
        }
        if (count == 0) break;
        update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
    }
    return {};
}

std::expected<Sha256Digest, CryptoError> sha256File(const std::filesystem::path& path) {
    Sha256Hasher hasher;
    auto fed = hasher.updateFromFile(path);
    if (!fed) return std::unexpected(fed.error());
    return hasher.finish();
}

// Hashes the parts as one continuous message. The boundaries leave no trace: “ab” and “c” give the
// same digest as “a” and “bc”, so a caller that must tell them apart has to put lengths or
// separators into the parts.
Sha256Digest sha256(std::initializer_list<ByteView> parts) {
    // One context per thread, started afresh for every digest.
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256Algorithm(), nullptr) != 1) cryptoFailure("EVP_DigestInit_ex");
    for (const ByteView& part : parts)
        if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) cryptoFailure("EVP_DigestUpdate");
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        cryptoFailure("EVP_DigestFinal_ex");
    }
    return digest;
}

std::string sha256Hex(ByteView bytes) { return toHex(sha256(bytes)); }

struct HmacSha256Hasher::Context {
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> mac;
};

HmacSha256Hasher::HmacSha256Hasher(ByteView key) : context_(new Context{}) {
    context_->mac.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!context_->mac) cryptoFailure("EVP_MAC_CTX_new");

    // A writable array because the parameter constructor takes a non-const pointer; the length 0
    // passed with it makes OpenSSL measure the string itself.
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL refuses a null key pointer even when the length is zero.
    static const std::uint8_t emptyKey = 0;
    if (EVP_MAC_init(context_->mac.get(), key.empty() ? &emptyKey : key.data(), key.size(), params) != 1) {
        cryptoFailure("EVP_MAC_init");
    }
}

HmacSha256Hasher::~HmacSha256Hasher() { delete context_; }

void HmacSha256Hasher::update(ByteView bytes) {
    if (EVP_MAC_update(context_->mac.get(), bytes.data(), bytes.size()) != 1) cryptoFailure("EVP_MAC_update");
}

// Unlike the plain SHA-256 hasher, this one is not started again afterwards, so each message needs
// a hasher of its own.
Sha256Digest HmacSha256Hasher::finish() {
    Sha256Digest tag{};
    std::size_t length = 0;
    if (EVP_MAC_final(context_->mac.get(), tag.data(), &length, tag.size()) != 1 || length != tag.size()) {
        cryptoFailure("EVP_MAC_final");
    }
    return tag;
}

Sha256Digest hmacSha256(ByteView key, ByteView data) {
    HmacSha256Hasher hasher(key);
    hasher.update(data);
    return hasher.finish();
}

bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature) {
    return verifyEd25519Bytes(publicKey, message.data(), message.size(), signature);
}

// Keeps two outcomes apart: an error means the file could not be opened, examined or mapped, while
// false means its bytes were available but the signature did not verify.
std::expected<bool, CryptoError> verifyEd25519File(ByteView publicKey, const std::filesystem::path& path,
                                                   ByteView signature) {
    struct stat info {};
    auto opened = openRegularFile(path, info);
    if (!opened) return std::unexpected(opened.error());
    FileDescriptor fd(*opened);

    // A mapping of length zero is refused by mmap, so an empty file is checked as an empty message
    // without one.
    if (info.st_size == 0) return verifyEd25519Bytes(publicKey, nullptr, 0, signature);
    auto size = static_cast<std::size_t>(info.st_size);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (mapping == MAP_FAILED) return std::unexpected(fileError(path, "mapped", errno));
    ::madvise(mapping, size, MADV_SEQUENTIAL);
    // The result is kept in a variable because the mapping has to stay until the check is over and
    // be released before returning.
    bool valid = verifyEd25519Bytes(publicKey, static_cast<const std::uint8_t*>(mapping), size, signature);
    ::munmap(mapping, size);
    return valid;
}

std::vector<std::uint8_t> secureRandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    // RAND_bytes takes an int length; fill large requests in pieces.
    std::size_t offset = 0;
    while (offset < count) {
        // Pieces of at most 1 MiB always fit an int: 2,500,000 bytes are filled as 1,048,576,
        // 1,048,576 and 402,848. A count of zero skips the loop and returns an empty vector.
        std::size_t piece = std::min<std::size_t>(count - offset, 1u << 20);
        if (RAND_bytes(bytes.data() + offset, static_cast<int>(piece)) != 1) cryptoFailure("RAND_bytes");
        offset += piece;
    }
    return bytes;
}

// The time taken may reveal that the lengths differ, but not where the contents do: CRYPTO_memcmp
// goes through all bytes instead of stopping at the first difference.
bool constantTimeEquals(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Writes the high half of each byte first, so 0xA7 becomes “a7” and the text is exactly twice
    // as long as the input.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text.push_back(digits[bytes.data()[i] >> 4]);
        text.push_back(digits[bytes.data()[i] & 0x0F]);
    }
    return text;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a Base64 digit, for example 27 for “b”. Everything else yields -1,
// including “=” and white space, which is how the decoder rejects misplaced padding and line
// breaks.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Turns pairs of digits into bytes, high half first: digit values 4 and 15 make 79. An odd length
// or one bad digit refuses the whole text, while an empty text gives an empty string, not none.
std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hexDigitValue(hex[i]);
        int low = hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return bytes;
}

std::string base64Encode(ByteView bytes) {
    std::string text;
    // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit digits: “Man” gives 19,
        // 22, 5 and 46, written “TWFu”.
        std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        text.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
        text.push_back(kBase64Alphabet[group & 0x3F]);
    }
    std::size_t rest = bytes.size() - i;
    // The missing low bits of a short last group are zero, as the strict decoder requires: “M”
    // alone becomes “TQ==”, and “Ma” becomes “TWE=”.
    if (rest == 1) {
        std::uint32_t group = std::uint32_t(in[i]) << 16;
        text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        text.append("==");
    } else if (rest == 2) {
        std::uint32_t group = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8);
        text.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        text.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        text.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
        text.push_back('=');
    }
    return text;
}

// Accepts a single spelling for each byte string: full groups of four, no foreign characters, and
// no stray bits before the padding. Empty text decodes to an empty string.
std::optional<std::string> base64DecodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding may only appear in the final group, as "xx==" or "xxx=".
        std::size_t padding = 0;
        if (last) {
            // The third character is looked at only if the fourth is “=”. In “ab=c” the padding
            // therefore stays 0, and the “=” is refused as a digit below.
            if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        }
        int values[4] = {0, 0, 0, 0};
        // Padded places are not looked up and keep the value 0, so they add nothing to the group.
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            values[j] = base64Value(text[i + j]);
            if (values[j] < 0) return std::nullopt;
        }
        std::uint32_t group = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) |
                              (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
        bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padding == 2) {
            // “TQ==” passes, but “TR==” is refused: its second digit, 17, leaves a set bit below
            // the first byte, though both would decode to “M”.
            if ((group & 0xFFFF) != 0) return std::nullopt;  // bits past the last byte must be zero
            break;
        }
        bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding == 1) {
            // The same rule for two bytes: “TWE=” decodes to “Ma”, while “TWF=” leaves 0x40 in the
            // lowest byte and is refused.
            if ((group & 0xFF) != 0) return std::nullopt;
            break;
        }
        bytes.push_back(static_cast<char>(group & 0xFF));
    }
    return bytes;
}

}  // namespace tandrel

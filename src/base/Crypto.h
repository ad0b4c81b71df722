#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// A read-only view of bytes that accepts the byte containers used across the code base
// (text, std::string, byte vectors and arrays), so one signature serves them all.
class ByteView {
public:
    ByteView() = default;
    ByteView(std::string_view text) : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}
    ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
    ByteView(const char* text) : ByteView(std::string_view(text)) {}
    ByteView(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
    ByteView(const std::vector<std::uint8_t>& bytes) : data_(bytes.data()), size_(bytes.size()) {}
    template <std::size_t N>
    ByteView(const std::array<std::uint8_t, N>& bytes) : data_(bytes.data()), size_(N) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

struct CryptoError {
    enum class Kind {
        fileUnreadable,   // the file could not be opened, mapped or read
        notRegularFile,   // the path names a folder, device or other non-file
        internal,         // the crypto library failed unexpectedly
    };
    Kind kind;
    std::string message;

    std::string description() const { return message; }
};

// SHA-256 of bytes in memory.
Sha256Digest sha256(ByteView bytes);
// SHA-256 of the parts' bytes one after the other, as if they were joined first.
Sha256Digest sha256(std::initializer_list<ByteView> parts);

// SHA-256 computed piece by piece, for bytes that arrive over time (a download being written).
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(ByteView bytes);
    // Feeds a regular file's bytes, read in chunks (constant memory whatever the size). With
    // refuseSymbolicLink a symbolic link at the path is refused rather than followed.
    std::expected<void, CryptoError> updateFromFile(const std::filesystem::path& path, bool refuseSymbolicLink = false);
    // The digest of everything fed so far; the hasher then starts afresh.
    Sha256Digest finish();

private:
    struct Context;
    Context* context_;
};

// SHA-256 of a file's contents, read in chunks (constant memory whatever the size).
std::expected<Sha256Digest, CryptoError> sha256File(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256Hex(ByteView bytes);

// True for exactly 64 lower-case hexadecimal digits: a SHA-256 digest as records hold it.
inline bool isLowerHexSHA256(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// HMAC-SHA256 of data under key.
Sha256Digest hmacSha256(ByteView key, ByteView data);

// HMAC-SHA256 computed piece by piece, for bytes written out as they are made.
class HmacSha256Hasher {
public:
    explicit HmacSha256Hasher(ByteView key);
    ~HmacSha256Hasher();
    HmacSha256Hasher(const HmacSha256Hasher&) = delete;
    HmacSha256Hasher& operator=(const HmacSha256Hasher&) = delete;

    void update(ByteView bytes);
    // The tag of everything fed since the hasher was made; call once.
    Sha256Digest finish();

private:
    struct Context;
    Context* context_;
};

// Ed25519 (RFC 8032) verification with a raw 32-byte public key and a 64-byte signature.
// Keys or signatures of any other length do not verify.
bool verifyEd25519(ByteView publicKey, ByteView message, ByteView signature);

// Ed25519 verification over a file's contents. The file is mapped rather than read into
// memory. Returns whether the signature verifies; an error when the file cannot be read.
std::expected<bool, CryptoError> verifyEd25519File(ByteView publicKey, const std::filesystem::path& path,
                                                   ByteView signature);

// Bytes from the operating system's secure random generator. Aborts the process if the
// generator fails: there is no safe fallback.
std::vector<std::uint8_t> secureRandomBytes(std::size_t count);

// Equality whose running time depends only on the lengths, not on where the inputs differ.
bool constantTimeEquals(ByteView a, ByteView b);

// Lower-case hexadecimal text.
std::string toHex(ByteView bytes);

// Bytes from hexadecimal text (either case); absent when the text has an odd length or
// a character that is not a hexadecimal digit.
std::optional<std::string> fromHex(std::string_view hex);

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(ByteView bytes);

// Strict standard base64: length a multiple of four, only the standard alphabet, "=" only
// as one or two final padding characters, unused trailing bits zero, and no white space.
// Absent on any violation.
std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// Why a code-signature structure (SuperBlob, CodeDirectory) could not be read.
struct CodeSignatureFormatError {
    enum class Kind {
        malformed,          // truncated, out of range, inconsistent
        unsupportedDigest,  // a hash type we do not know
    };
    Kind kind;
    std::string message;

    bool operator==(const CodeSignatureFormatError&) const = default;

    std::string description() const { return message; }
};

// The hash algorithms a CodeDirectory names.
enum class CodeHashType : std::uint8_t { sha1 = 1, sha256 = 2, sha256Truncated = 3, sha384 = 4 };

// The digest of bytes under a code-signature hash type (20, 32, 20 or 48 bytes).
std::string codeHash(CodeHashType type, std::string_view bytes);
std::size_t codeHashSize(CodeHashType type);
// The digest of a regular file's contents, read in chunks (constant memory whatever its size);
// none when it cannot be opened as a regular file (a symbolic link is not followed) or read.
std::optional<std::string> codeHashFile(CodeHashType type, const std::filesystem::path& path);

// Special slot numbers: the hash at slot -n binds one component outside the code pages.
namespace codeSlot {
inline constexpr std::uint32_t kInfoPlist = 1;
inline constexpr std::uint32_t kRequirements = 2;
inline constexpr std::uint32_t kResourceDirectory = 3;  // _CodeSignature/CodeResources
inline constexpr std::uint32_t kApplicationSpecific = 4;
inline constexpr std::uint32_t kEntitlements = 5;
inline constexpr std::uint32_t kDerEntitlements = 7;
}  // namespace codeSlot

// CodeDirectory flags the readers branch on.
namespace codeDirectoryFlag {
inline constexpr std::uint32_t kAdHoc = 0x2;
inline constexpr std::uint32_t kRuntime = 0x10000;
inline constexpr std::uint32_t kLinkerSigned = 0x20000;
}  // namespace codeDirectoryFlag

// One CodeDirectory blob, parsed and bounds-checked. All fields are big-endian in the blob.
// The hash table is addressed by slot: code slot i covers bytes [i * pageSize, ...) of the
// slice up to codeLimit; special slot n lies n hashes before the first code slot.
class CodeDirectory {
public:
    static constexpr std::uint32_t kMagic = 0xFADE0C02;

    static std::expected<CodeDirectory, CodeSignatureFormatError> parse(std::string_view blob);

    std::uint32_t version() const { return version_; }
    std::uint32_t flags() const { return flags_; }
    bool isAdHoc() const { return (flags_ & codeDirectoryFlag::kAdHoc) != 0; }
    bool isLinkerSigned() const { return (flags_ & codeDirectoryFlag::kLinkerSigned) != 0; }
    CodeHashType hashType() const { return hashType_; }
    std::size_t hashSize() const { return hashSize_; }
    std::uint8_t platform() const { return platform_; }
    // Bytes per code page; 0 means the whole code is one page.
    std::uint64_t pageSize() const { return pageSize_; }
    std::uint32_t specialSlotCount() const { return specialSlots_; }
    std::uint32_t codeSlotCount() const { return codeSlots_; }
    std::uint64_t codeLimit() const { return codeLimit_; }
    const std::string& identifier() const { return identifier_; }
    const std::optional<std::string>& teamIdentifier() const { return teamIdentifier_; }
    std::uint64_t execSegmentBase() const { return execSegBase_; }
    std::uint64_t execSegmentLimit() const { return execSegLimit_; }
    std::uint64_t execSegmentFlags() const { return execSegFlags_; }
    std::uint32_t runtimeVersion() const { return runtime_; }

    // The stored hash of code page `index` (< codeSlotCount()).
    std::string_view codeSlotHash(std::uint32_t index) const;
    // The stored hash of special slot `slot` (1-based); none when the directory has fewer
    // special slots. An all-zero hash means the component is not bound.
    std::optional<std::string_view> specialSlotHash(std::uint32_t slot) const;
    static bool isZeroHash(std::string_view hash);

    // The blob exactly as signed.
    const std::string& bytes() const { return bytes_; }
    // The code-directory hash: the directory's own hash type over the blob, first 20 bytes;
    // what the platform reports as the code's cdhash.
    std::string cdhash() const;
    std::string cdhashHex() const;

private:
    std::string bytes_;
    std::uint32_t version_ = 0;
    std::uint32_t flags_ = 0;
    std::uint64_t hashOffset_ = 0;
    std::uint32_t specialSlots_ = 0;
    std::uint32_t codeSlots_ = 0;
    std::uint64_t codeLimit_ = 0;
    std::size_t hashSize_ = 0;
    CodeHashType hashType_ = CodeHashType::sha256;
    std::uint8_t platform_ = 0;
    std::uint64_t pageSize_ = 0;
    std::string identifier_;
    std::optional<std::string> teamIdentifier_;
    std::uint64_t execSegBase_ = 0;
    std::uint64_t execSegLimit_ = 0;
    std::uint64_t execSegFlags_ = 0;
    std::uint32_t runtime_ = 0;
};

}  // namespace tandrel

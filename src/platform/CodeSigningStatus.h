#pragma once

#include <cstdint>

namespace tandrel {

// Result codes of the code-signing layer. The values are the platform's own, so a status that
// reaches a log or a stored record reads the same as on a Mac. The trust decisions branch on
// three of them (requirement not satisfied, notarization revoked, unsigned); the others are kept
// for diagnostics.
namespace codeSigningStatus {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kStaticCodeNotFound = -67068;
inline constexpr std::int32_t kUnsigned = -67062;
inline constexpr std::int32_t kSignatureFailed = -67061;       // a hash or the CMS signature does not match
inline constexpr std::int32_t kSignatureNotVerifiable = -67060;
inline constexpr std::int32_t kSignatureUnsupported = -67059;
inline constexpr std::int32_t kResourcesNotSealed = -67057;
inline constexpr std::int32_t kResourcesInvalid = -67055;      // CodeResources unreadable or not as bound
inline constexpr std::int32_t kBadResource = -67054;           // a sealed resource is missing, changed or added
inline constexpr std::int32_t kRequirementInvalid = -67052;    // requirement text or bytecode outside our subset
inline constexpr std::int32_t kRequirementFailed = -67050;     // the code does not satisfy the requirement
inline constexpr std::int32_t kBadObjectFormat = -67049;       // the executable is not a readable Mach-O file
inline constexpr std::int32_t kSignatureInvalid = -67045;      // the signature structures are malformed
inline constexpr std::int32_t kInfoPlistFailed = -67030;
inline constexpr std::int32_t kNoMainExecutable = -67029;
inline constexpr std::int32_t kBadBundleFormat = -67028;
inline constexpr std::int32_t kUnsignedNestedCode = -67022;
inline constexpr std::int32_t kBadNestedCode = -67021;
inline constexpr std::int32_t kBadMainExecutable = -67010;     // bytes in the executable that no signature covers
inline constexpr std::int32_t kInvalidSymlink = -67003;        // a link in the bundle leads outside it
inline constexpr std::int32_t kUnsupportedDigestAlgorithm = -67000;
inline constexpr std::int32_t kRevokedNotarization = -66992;
}  // namespace codeSigningStatus

// Validation flags, as the platform numbers them.
namespace codeSigningFlag {
inline constexpr std::uint32_t kCheckAllArchitectures = 1;
inline constexpr std::uint32_t kDoNotValidateResources = 4;
inline constexpr std::uint32_t kCheckNestedCode = 8;
inline constexpr std::uint32_t kStrictValidate = 16;
}  // namespace codeSigningFlag

}  // namespace tandrel

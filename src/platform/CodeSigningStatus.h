#pragma once

#include <cstdint>
#include <string_view>

namespace tandrel {

// Result codes of the code-signing layer. The values are the platform's own, so a status that
// reaches a log or a stored record reads the same as on a Mac. The trust decisions branch on
// three of them (requirement not satisfied, notarization revoked, unsigned); the others are kept
// for diagnostics.
namespace codeSigningStatus {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kStaticCodeNotFound = -67068;
inline constexpr std::int32_t kGuestInvalid = -67063;        // the running process is not the code judged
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

// A short text for a status, for this system's own logs: the numbers above are another
// platform's, so a log line names what went wrong rather than printing them.
constexpr std::string_view codeSigningStatusText(std::int32_t status) {
    switch (status) {
        case codeSigningStatus::kOk: return "no fault";
        case codeSigningStatus::kStaticCodeNotFound: return "no signed bundle holds the program";
        case codeSigningStatus::kUnsigned: return "the code is not signed";
        case codeSigningStatus::kSignatureFailed: return "the signature does not match the code";
        case codeSigningStatus::kSignatureNotVerifiable: return "the signature cannot be verified";
        case codeSigningStatus::kSignatureUnsupported: return "the signature is of an unsupported kind";
        case codeSigningStatus::kResourcesNotSealed: return "the bundle's files are not sealed";
        case codeSigningStatus::kResourcesInvalid: return "the bundle's seal is unreadable";
        case codeSigningStatus::kBadResource: return "a sealed file is missing, changed or added";
        case codeSigningStatus::kRequirementInvalid: return "the requirement cannot be read";
        case codeSigningStatus::kRequirementFailed: return "the signer is not the one required";
        case codeSigningStatus::kBadObjectFormat: return "the executable is not readable";
        case codeSigningStatus::kSignatureInvalid: return "the signature is malformed";
        case codeSigningStatus::kInfoPlistFailed: return "the bundle's information file does not match its signature";
        case codeSigningStatus::kNoMainExecutable: return "the bundle has no main executable";
        case codeSigningStatus::kBadBundleFormat: return "the bundle is malformed";
        case codeSigningStatus::kUnsignedNestedCode: return "code inside the bundle is not signed";
        case codeSigningStatus::kBadNestedCode: return "code inside the bundle fails its check";
        case codeSigningStatus::kBadMainExecutable: return "the executable holds bytes no signature covers";
        case codeSigningStatus::kInvalidSymlink: return "a link in the bundle leads outside it";
        case codeSigningStatus::kUnsupportedDigestAlgorithm: return "the signature uses an unsupported digest";
        case codeSigningStatus::kRevokedNotarization: return "the notarization was revoked";
        case codeSigningStatus::kGuestInvalid: return "the running process is not the code it was started from";
        default: return "an unknown code-signing fault";
    }
}

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/CmsSignatureVerifier.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/EmbeddedSignature.h"
#include "platform/MachOFile.h"

namespace tandrel {

// What a code signature says about its code, read without validating it.
struct CodeSigningInformation {
    std::optional<std::string> identifier;      // the code directory's signing identifier
    std::optional<std::string> teamIdentifier;  // the code directory's team identifier
    std::uint32_t flags = 0;                    // code directory flags (0x2 ad-hoc, 0x20000 linker-signed)
    std::string cdhash;                         // 20 raw bytes
    bool hasCmsSignature = false;

    std::string cdhashHex() const;
};

// A piece of code on disk, the stand-in for the platform's static code object: an application
// or framework bundle (its main executable, Info.plist and resource seal) or a single Mach-O
// file. Creating one resolves symbolic links and finds the parts; nothing is validated until
// signingInformation() or checkValidity() is asked. Every failure is a codeSigningStatus value.
//
//   auto code = StaticCode::createWithPath("/Applications/Example.app");
//   auto information = code->signingInformation();     // kUnsigned when there is no signature
//   std::int32_t status = code->checkValidity(codeSigningFlag::kCheckAllArchitectures);
class StaticCode {
public:
    // kStaticCodeNotFound when nothing exists at the path; kBadBundleFormat for a folder that
    // is no bundle; kNoMainExecutable for a bundle whose executable is not named or absent.
    static std::expected<StaticCode, std::int32_t> createWithPath(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    bool isBundle() const { return isBundle_; }
    const std::filesystem::path& mainExecutable() const { return executable_; }
    // The folder the resource seal's paths are relative to (Contents for an application).
    const std::filesystem::path& contentRoot() const { return contentRoot_; }
    const std::optional<std::string>& infoPlistBytes() const { return infoPlist_; }

    // Read from the slice the platform would run (arm64, else x86_64, else the first); for a
    // bundle whose main executable is not Mach-O, from the signature files in _CodeSignature,
    // which sign the whole executable as one piece of code.
    std::expected<CodeSigningInformation, std::int32_t> signingInformation() const;
    // The embedded signature of that slice.
    std::expected<EmbeddedSignature, std::int32_t> signature() const;

    // Validates the signature: every code directory of the chosen slices against the code
    // pages and the special slots (Info.plist, requirements, CodeResources, entitlements). All
    // slices with kCheckAllArchitectures, else the one signingInformation() reads.
    // A signature that is not ad-hoc must carry CMS SignedData over its first code directory
    // that verifies, with a carried chain whose every certificate its issuer signed, and that
    // signs every directory present (kSignatureFailed otherwise); a directory's team must be
    // the signing certificate's OU (kSignatureInvalid). With a requirement, every chosen slice
    // must then satisfy it (kRequirementFailed), judged with that slice's chain against
    // `anchors` and the notarization answer given. Last, unless kDoNotValidateResources, a
    // bundle's resources: a bundle without a seal bound by every slice is kResourcesNotSealed;
    // else the seal is checked, unsealed files too with kStrictValidate, nested code fully with
    // kCheckNestedCode (its sealed cdhash always, and the requirement sealed with it, judged
    // against `anchors`, always). kStrictValidate also refuses bytes after a slice's signature or
    // after the last slice (kBadMainExecutable), and a link in the bundle that leads outside it
    // (kInvalidSymlink).
    std::int32_t checkValidity(std::uint32_t flags) const;
    std::int32_t checkValidity(std::uint32_t flags, const CodeRequirement* requirement, const CodeSigningAnchors& anchors,
                               bool notarized = false) const;

    // The publisher chain of the signature (of the slice signingInformation() reads); none for
    // ad-hoc code. kSignatureInvalid / kSignatureFailed when the CMS blob is garbage or does
    // not verify.
    std::expected<std::optional<CodeSigningChain>, std::int32_t> publisher(const CodeSigningAnchors& anchors) const;

    // The designated requirement: the one the signature carries, else the implicit one
    // (ad-hoc: its cdhash; anchored with a team: identifier, anchor and leaf team; otherwise:
    // identifier and root certificate hash). kRequirementInvalid when the carried one is outside
    // the subset.
    std::expected<CodeRequirement, std::int32_t> designatedRequirement(const CodeSigningAnchors& anchors) const;

    // The code at a path checked strictly (all architectures, nested code, strict resources)
    // against a requirement text: the status (0 when satisfied; kRequirementInvalid when the
    // text is outside the subset), or an error when no code can be opened there. What the
    // helper's pinned identity check uses.
    static std::expected<std::int32_t, std::int32_t> checkPathAgainstRequirement(const std::filesystem::path& path,
                                                                                 std::string_view requirementText,
                                                                                 const CodeSigningAnchors& anchors);

private:
    // What the slices say about the resource seal: its bytes when a directory binds it, and
    // whether some directory binds none.
    struct SliceSeal {
        std::optional<std::string> bytes;
        bool unsealedSlice = false;
    };
    // What a requirement is judged against, for one slice.
    struct SliceIdentity {
        std::optional<std::string> identifier;
        std::string cdhash;
        std::optional<CodeSigningChain> chain;  // none for ad-hoc code
    };
    std::int32_t validate(std::uint32_t flags, const CodeRequirement* requirement, const CodeSigningAnchors& anchors,
                          bool notarized, int depth) const;
    // One signed piece of code: the bytes the page hashes cover start at the beginning of
    // `code` and end at `codeLimit`; `signatureBytes` is the signature's SuperBlob.
    struct SignedCode {
        std::string_view code;
        std::uint64_t codeLimit = 0;
        std::string_view signatureBytes;
    };
    std::int32_t checkSlice(const SignedCode& piece, std::uint32_t flags, const CodeSigningAnchors& anchors,
                            SliceSeal& seal, SliceIdentity& identity) const;
    // A bundle whose main executable is not Mach-O carries its signature as files beside the
    // seal: _CodeSignature/CodeDirectory (and CodeDirectory-1 to -5), CodeRequirements,
    // CodeEntitlements and CodeSignature (the CMS). Returns them as one SuperBlob; kUnsigned
    // when there is no CodeDirectory file.
    std::expected<std::string, std::int32_t> detachedSignature() const;
    // The names a detached signature's files may have in Contents/_CodeSignature.
    static constexpr const char* kDetachedSignatureNames[] = {
        "CodeDirectory",    "CodeDirectory-1",  "CodeDirectory-2", "CodeDirectory-3", "CodeDirectory-4",
        "CodeDirectory-5",  "CodeRequirements", "CodeEntitlements", "CodeSignature"};
    // The files of the detached signature present in the bundle, relative to contentRoot_.
    std::vector<std::string> detachedSignatureFiles() const;
    std::int32_t validateDetached(std::uint32_t flags, const CodeRequirement* requirement, const CodeSigningAnchors& anchors,
                                  bool notarized, int depth) const;
    std::int32_t judge(const SliceIdentity& identity, const CodeRequirement* requirement, bool notarized) const;
    std::int32_t checkResources(const std::string& sealBytes, std::uint32_t flags, const CodeSigningAnchors& anchors, int depth,
                                bool detached = false) const;
    std::expected<MachOFile, std::int32_t> readExecutable() const;
    static const MachOSlice& preferredSlice(const MachOFile& file);

    std::filesystem::path path_;
    bool isBundle_ = false;
    std::filesystem::path executable_;
    std::filesystem::path contentRoot_;
    std::string infoPlistRelative_;  // relative to contentRoot_
    std::optional<std::string> infoPlist_;
};

}  // namespace tandrel

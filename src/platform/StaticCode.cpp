/*
 * Reads and verifies the code signature of a single executable or a bundle. A path is first
 * resolved into an executable and, for a bundle, a content root and its Info.plist bytes; the
 * signature then comes from the Mach-O slice, or from files in `_CodeSignature` when a bundle's
 * executable is not Mach-O. Validation checks the hashes of each slice and its publisher, then the
 * caller's requirement, and the sealed resources last, where nested code leads back into the same
 * validation one level deeper. The readers of signing information parse the signature without
 * checking page hashes, so only the validity checks say that the code is intact.
 */
#include "platform/StaticCode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/CheckMemo.h"
#include "base/Crypto.h"
#include "base/ProcessRoot.h"
#include "base/PropertyList.h"
#include "platform/BundleExecutable.h"
#include "platform/CodeSigningStatus.h"
#include "platform/ResourceSeal.h"

namespace tandrel {

namespace {

namespace status = codeSigningStatus;

// Counts levels below the outermost code, which is validated at depth 0. Code at depth 8 is still
// validated, but if its own seal lists nested code, that code is refused. This bounds the
// recursion between validate and checkResources.
constexpr int kMaxNestingDepth = 8;
// The extension marking Apple's Mac App Store application-signing certificate.
constexpr const char* kMacAppStoreLeafMarker = "1.2.840.113635.100.6.1.9";
// 64 MiB, or 67,108,864 bytes. It limits each side file read into memory and also the whole blob
// that detachedSignature assembles from several of them.
constexpr std::uintmax_t kMaxSideFileBytes = 64 * 1024 * 1024;

// Type and size are tested before anything is read, so a huge file costs no memory. lstat does not
// follow a link in the last path component, so a symbolic link counts as not regular and gives
// nullopt. An empty file gives an empty string, which callers can tell from a failure.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxSideFileBytes) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return std::nullopt;
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

// A main executable mapped read-only for hashing: programs are often far larger than the side
// files, and their pages are read once.
class MappedExecutable {
public:
    // The constructor reports failure only through valid(), so callers must test that before using
    // bytes(). O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    explicit MappedExecutable(const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            size_ = static_cast<std::size_t>(info.st_size);
            if (size_ == 0) {
                // mmap refuses a length of zero, so an empty file is valid without a mapping:
                // address_ stays null and bytes() returns an empty view.
                valid_ = true;
            } else if (void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0); address != MAP_FAILED) {
                address_ = address;
                valid_ = true;
            }
        }
        ::close(fd);
    }
    ~MappedExecutable() {
        if (address_ != nullptr) ::munmap(address_, size_);
    }
    // The object owns its mapping; a copy would unmap the same address a second time.
    MappedExecutable(const MappedExecutable&) = delete;
    MappedExecutable& operator=(const MappedExecutable&) = delete;

    bool valid() const { return valid_; }
    // The view points into the mapping and must not be used after this object is destroyed.
    std::string_view bytes() const {
        return address_ != nullptr ? std::string_view(static_cast<const char*>(address_), size_) : std::string_view();
    }

private:
    void* address_ = nullptr;
    std::size_t size_ = 0;
    bool valid_ = false;
};

// Keeps an unsupported digest apart from a malformed signature, so a caller can tell code that
// cannot be judged here from code whose signature is broken.
std::int32_t statusOf(const CodeSignatureFormatError& error) {
    return error.kind == CodeSignatureFormatError::Kind::unsupportedDigest ? status::kUnsupportedDigestAlgorithm
                                                                           : status::kSignatureInvalid;
}

}  // namespace

std::string CodeSigningInformation::cdhashHex() const { return toHex(cdhash); }

// A path below /proc/<pid>/root keeps that prefix: its links are resolved inside that root, so
// the code is read as the process <pid> sees it (the helper in a mount namespace of its own reads
// a client's bundle this way).
std::expected<StaticCode, std::int32_t> StaticCode::createWithPath(const std::filesystem::path& path) {
    std::error_code error;
    const auto canonical = canonicalInItsRoot(path);
    if (!canonical) return std::unexpected(status::kStaticCodeNotFound);
    const std::filesystem::path resolved = *canonical;
    StaticCode code;
    code.path_ = resolved;
    // For a single file only path_ and executable_ are set. contentRoot_ and infoPlist_ stay empty
    // and isBundle_ stays false, which is what later steps test before they look for resources or
    // detached signature files.
    if (!std::filesystem::is_directory(resolved, error)) {
        if (!std::filesystem::is_regular_file(resolved, error)) return std::unexpected(status::kStaticCodeNotFound);
        code.executable_ = resolved;
        return code;
    }
    code.isBundle_ = true;
    // Two bundle layouts are known. With `Contents/Info.plist` the content root is `Contents`;
    // otherwise the versioned layout is tried, whose content root is the version that `Current`
    // leads to. Seal paths are relative to this root, so it decides which files the seal covers.
    if (std::filesystem::exists(resolved / "Contents" / "Info.plist", error)) {
        code.contentRoot_ = resolved / "Contents";
        code.infoPlistRelative_ = "Info.plist";
    } else if (std::filesystem::exists(resolved / "Versions" / "Current" / "Resources" / "Info.plist", error)) {
        // `Current` is normally a link, so it is resolved to the real version folder within the
        // same root as the path itself. Later paths are then built on that folder and not on the
        // link.
        const auto current = canonicalInItsRoot(resolved / "Versions" / "Current");
        if (!current) return std::unexpected(status::kBadBundleFormat);
        code.contentRoot_ = *current;
        code.infoPlistRelative_ = "Resources/Info.plist";
    } else {
        return std::unexpected(status::kBadBundleFormat);
    }
    // The plist is read once and its bytes are kept. The hash check in checkSlice and the
    // requirement check in judge use this same copy, so both see what the executable's name was
    // taken from.
    code.infoPlist_ = readSmallFile(code.contentRoot_ / code.infoPlistRelative_);
    if (!code.infoPlist_) return std::unexpected(status::kBadBundleFormat);
    auto plist = readPropertyList(*code.infoPlist_);
    if (!plist) return std::unexpected(status::kBadBundleFormat);
    const std::string* name = plist->stringAt("CFBundleExecutable");
    // The name comes from the bundle's own plist and is about to be joined to a path, so it must
    // pass the plain-name check first.
    if (name == nullptr || !isPlainBundleExecutableName(*name)) return std::unexpected(status::kNoMainExecutable);
    // For a name `Tool`, the first layout gives `Contents/MacOS/Tool`; the versioned one gives
    // `Tool` directly in the version folder.
    code.executable_ = code.infoPlistRelative_ == "Info.plist" ? code.contentRoot_ / "MacOS" / *name
                                                               : code.contentRoot_ / *name;
    if (!std::filesystem::is_regular_file(code.executable_, error)) return std::unexpected(status::kNoMainExecutable);
    return code;
}

// Sorts read failures into statuses. The one for a file that is not Mach-O matters most:
// signature() and validate() take kUnsigned from here as the sign to look for a bundle's detached
// signature, so another status in its place would cut off that route.
std::expected<MachOFile, std::int32_t> StaticCode::readExecutable() const {
    auto file = MachOFile::read(executable_);
    if (file) return std::move(*file);
    switch (file.error().kind) {
        case MachOError::Kind::unreadable: return std::unexpected(status::kStaticCodeNotFound);
        case MachOError::Kind::notMachO: return std::unexpected(status::kUnsigned);
        default: return std::unexpected(status::kBadObjectFormat);
    }
}

// The order is fixed and does not depend on the running machine. The slice chosen here supplies
// the cdhash that signingInformation reports, and it is the only one validated without
// kCheckAllArchitectures. The fallback to the first slice needs a file with at least one.
const MachOSlice& StaticCode::preferredSlice(const MachOFile& file) {
    for (const char* architecture : {"arm64", "arm64e", "x86_64"})
        if (const MachOSlice* slice = file.slice(architecture)) return *slice;
    return file.slices().front();
}

// Finds and parses the signature but compares no page hashes and verifies no certificate. A Mach-O
// file whose preferred slice has no signature is kUnsigned even in a bundle; detached files are
// consulted only when the executable is not Mach-O.
std::expected<EmbeddedSignature, std::int32_t> StaticCode::signature() const {
    auto file = readExecutable();
    if (!file && file.error() == status::kUnsigned && isBundle_) {
        auto detached = detachedSignature();
        if (!detached) return std::unexpected(detached.error());
        auto signature = EmbeddedSignature::parse(*detached);
        if (!signature) return std::unexpected(statusOf(signature.error()));
        return std::move(*signature);
    }
    if (!file) return std::unexpected(file.error());
    const MachOSlice& slice = preferredSlice(*file);
    if (!slice.codeSignature) return std::unexpected(status::kUnsigned);
    const std::string_view bytes =
        file->sliceBytes(slice).substr(slice.codeSignature->dataOffset, slice.codeSignature->dataSize);
    auto signature = EmbeddedSignature::parse(bytes);
    if (!signature) return std::unexpected(statusOf(signature.error()));
    return std::move(*signature);
}

namespace {

// "<flags>\0<cms 0|1>\0<cdhash hex>\0<identifier present 0|1><identifier>\0<team present 0|1><team>":
// the signature's texts come from NUL-terminated strings and never hold a NUL.
std::string encodedInformation(const CodeSigningInformation& information) {
    const std::string nul(1, '\0');
    // The leading digit keeps an absent text apart from an empty one: absent is `0`, empty is `1`,
    // and `abc` is `1abc`.
    auto optional = [](const std::optional<std::string>& text) { return text ? "1" + *text : std::string("0"); };
    return std::to_string(information.flags) + nul + (information.hasCmsSignature ? "1" : "0") + nul +
           toHex(information.cdhash) + nul + optional(information.identifier) + nul + optional(information.teamIdentifier);
}

// Reverses encodedInformation and must change together with it. Flags 2, no CMS, cdhash `ab12`,
// identifier `tool` and no team are stored as the fields `2`, `0`, `ab12`, `1tool` and `0`. A
// wrong field count, an empty optional field or a bad hex text gives nullopt, and the caller then
// reads the signature again.
std::optional<CodeSigningInformation> decodedInformation(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        fields.push_back(text.substr(start, end - start));
    // The last field has no NUL after it, so the loop leaves it over and it is added here.
    fields.push_back(text.substr(start));
    if (fields.size() != 5 || fields[3].empty() || fields[4].empty()) return std::nullopt;
    auto cdhash = fromHex(fields[2]);
    if (!cdhash) return std::nullopt;
    auto optional = [](const std::string& field) -> std::optional<std::string> {
        if (field.front() == '0') return std::nullopt;
        return field.substr(1);
    };
    CodeSigningInformation information;
    information.flags = static_cast<std::uint32_t>(std::stoul(fields[0]));
    information.hasCmsSignature = fields[1] == "1";
    information.cdhash = std::move(*cdhash);
    information.identifier = optional(fields[3]);
    information.teamIdentifier = optional(fields[4]);
    return information;
}

}  // namespace

std::expected<CodeSigningInformation, std::int32_t> StaticCode::signingInformation() const {
    auto read = [this]() -> std::expected<CodeSigningInformation, std::int32_t> {
        auto signature = this->signature();
        if (!signature) return std::unexpected(signature.error());
        const CodeDirectory& directory = signature->codeDirectory();
        CodeSigningInformation information;
        information.identifier = directory.identifier();
        information.teamIdentifier = directory.teamIdentifier();
        information.flags = directory.flags();
        information.cdhash = directory.cdhash();
        information.hasCmsSignature = !signature->cms().empty();
        return information;
    };
    // With no memo current, each call reads from disk, so the answer follows changes to the files.
    if (CheckMemo::current() == nullptr) return read();
    // Within an update run the fingerprints and checks of one bundle ask for its signing
    // information many times: it is read once for the files it comes from as they are (the
    // executable and, in a bundle, the detached signature's files).
    std::vector<std::filesystem::path> files{executable_};
    if (isBundle_)
        for (const char* name : kDetachedSignatureNames) files.push_back(contentRoot_ / "_CodeSignature" / name);
    // Set only when the memo runs the callback. It carries the result out directly, which spares a
    // decode and keeps the exact error, since a failure is handed to the memo as nullopt and not
    // as text.
    std::optional<std::expected<CodeSigningInformation, std::int32_t>> fresh;
    const auto known = CheckMemo::forFiles("signing-information", files, [&]() -> std::optional<std::string> {
        fresh = read();
        if (!*fresh) return std::nullopt;
        return encodedInformation(**fresh);
    });
    if (fresh) return std::move(*fresh);
    // Reached when the callback did not run. A remembered text that no longer decodes is ignored,
    // and the signature is read directly.
    if (known)
        if (auto information = decodedInformation(*known)) return std::move(*information);
    return read();
}

// Checks integrity without a requirement, so judge accepts any identity. A signature that is not
// ad hoc still has its CMS verified, here with default-constructed anchors.
std::int32_t StaticCode::checkValidity(std::uint32_t flags) const {
    return validate(flags, nullptr, CodeSigningAnchors(), false, 0);
}

std::expected<std::int32_t, std::int32_t> StaticCode::checkPathAgainstRequirement(const std::filesystem::path& path,
                                                                                  std::string_view requirementText,
                                                                                  const CodeSigningAnchors& anchors) {
    // The two kinds of result differ in meaning: an unexpected value says the path could not be
    // opened as code, while a plain value is the verdict on it. A requirement text that does not
    // compile counts as a verdict.
    auto code = createWithPath(path);
    if (!code) return std::unexpected(code.error());
    auto requirement = CodeRequirement::compile(requirementText);
    if (!requirement) return requirement.error();
    const std::uint32_t strict = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kCheckNestedCode |
                                 codeSigningFlag::kStrictValidate;
    return code->checkValidity(strict, &*requirement, anchors);
}

std::int32_t StaticCode::checkValidity(std::uint32_t flags, const CodeRequirement* requirement,
                                       const CodeSigningAnchors& anchors, bool notarized) const {
    return validate(flags, requirement, anchors, notarized, 0);
}

std::expected<std::optional<CodeSigningChain>, std::int32_t> StaticCode::publisher(const CodeSigningAnchors& anchors) const {
    auto signature = this->signature();
    if (!signature) return std::unexpected(signature.error());
    // An ad hoc signature names no publisher. That is an empty optional and not an error, so
    // callers must test both layers before they use the chain.
    if (signature->isAdHoc()) return std::optional<CodeSigningChain>();
    auto chain = CmsSignatureVerifier::verify(signature->cms(), signature->codeDirectories().front().bytes(), anchors);
    if (!chain) return std::unexpected(chain.error());
    return std::optional<CodeSigningChain>(std::move(*chain));
}

// The sources are tried in order: a requirement carried in the signature, then the cdhash for ad
// hoc code, then one built from the certificates. A cdhash requirement fits only that exact build,
// while those built from certificates can also hold for a later build with the same identifier and
// signer.
std::expected<CodeRequirement, std::int32_t> StaticCode::designatedRequirement(const CodeSigningAnchors& anchors) const {
    auto signature = this->signature();
    if (!signature) return std::unexpected(signature.error());
    if (signature->requirementsBlob()) {
        auto carried = CodeRequirement::designatedFromSet(*signature->requirementsBlob());
        if (!carried) return std::unexpected(carried.error());
        if (*carried) return std::move(**carried);
    }
    const CodeDirectory& directory = signature->codeDirectory();
    if (signature->isAdHoc()) return CodeRequirement::compile("cdhash H\"" + directory.cdhashHex() + "\"");
    auto chain = publisher(anchors);
    if (!chain) return std::unexpected(chain.error());
    std::string identifier = "identifier \"";
    for (char c : directory.identifier()) {
        // Quotes and backslashes are escaped so the identifier stays one quoted string in the
        // requirement text: `a"b` becomes `a\"b`. Without this, a quote in the identifier would
        // end the string and the rest would be read as requirement syntax.
        if (c == '"' || c == '\\') identifier += '\\';
        identifier += c;
    }
    identifier += "\"";
    const CodeSigningCertificate* leaf = (*chain)->leaf();
    // Without a leaf this is a default-constructed iterator, which must not be compared with the
    // map's end. The condition below therefore tests `leaf` before it looks at `team`.
    const auto team = leaf ? leaf->subject.find("OU") : std::map<std::string, std::string>::const_iterator();
    // The team form is used only for an anchored chain with a usable team. The team is put into
    // the text unescaped, so one that contains a quote is passed over and the root certificate's
    // hash is used instead.
    if ((*chain)->anchored && leaf && team != leaf->subject.end() && !team->second.empty() &&
        team->second.find('"') == std::string::npos)
        return CodeRequirement::compile(identifier + " and anchor apple generic and certificate leaf[subject.OU] = \"" +
                                        team->second + "\"");
    const CodeSigningCertificate* root = (*chain)->at(-1);
    if (root == nullptr) return std::unexpected(status::kSignatureInvalid);
    return CodeRequirement::compile(identifier + " and certificate root = H\"" + toHex(root->sha1) + "\"");
}

// depth is 0 for the outermost code and grows by one for each nested level. Steps run in order and
// the first failure is returned, so the status names the earliest problem and not each one.
std::int32_t StaticCode::validate(std::uint32_t flags, const CodeRequirement* requirement, const CodeSigningAnchors& anchors,
                                  bool notarized, int depth) const {
    auto file = readExecutable();
    if (!file && file.error() == status::kUnsigned && isBundle_)
        return validateDetached(flags, requirement, anchors, notarized, depth);
    if (!file) return file.error();
    SliceSeal seal;
    const bool allArchitectures = (flags & codeSigningFlag::kCheckAllArchitectures) != 0;
    const bool strict = (flags & codeSigningFlag::kStrictValidate) != 0;
    // Nothing may follow the last slice of a universal file: no signature covers it.
    if (strict && file->isFat()) {
        // The furthest end of any slice is taken, so the order of the slices does not matter. If
        // the furthest slice starts at 16384 and is 50000 bytes long, the file must be exactly
        // 66384 bytes.
        std::uint64_t end = 0;
        for (const MachOSlice& slice : file->slices()) end = std::max(end, slice.fileOffset + slice.size);
        if (end != file->bytes().size()) return status::kBadMainExecutable;
    }
    const MachOSlice& preferred = preferredSlice(*file);
    for (const MachOSlice& slice : file->slices()) {
        // The comparison is by address, so preferredSlice must return a reference to the element
        // in slices() itself. A copy would match none of them, and every slice would be skipped.
        if (!allArchitectures && &slice != &preferred) continue;
        // Every architecture is judged on its own: its code, its signature, its publisher.
        SliceIdentity identity;
        if (!slice.codeSignature) return status::kUnsigned;
        // The signature is the last thing in its slice: bytes appended after it are covered by
        // no hash.
        if (strict && std::uint64_t{slice.codeSignature->dataOffset} + slice.codeSignature->dataSize != slice.size)
            return status::kBadMainExecutable;
        const std::string_view code = file->sliceBytes(slice);
        const SignedCode piece{code, slice.codeSignature->dataOffset,
                               code.substr(slice.codeSignature->dataOffset, slice.codeSignature->dataSize)};
        if (const std::int32_t result = checkSlice(piece, flags, anchors, seal, identity); result != status::kOk)
            return result;
        if (const std::int32_t result = judge(identity, requirement, notarized); result != status::kOk) return result;
    }
    // The resources last: their seal comes from the bundle itself and is the costly part, so
    // code that fails the requirement is refused before any of it is read.
    if (!isBundle_ || (flags & codeSigningFlag::kDoNotValidateResources) != 0) return status::kOk;
    // The seal record is shared by all checked slices. One directory without a resource hash is
    // enough to refuse the bundle, even when another slice does bind the seal.
    if (!seal.bytes || seal.unsealedSlice) return status::kResourcesNotSealed;
    return checkResources(*seal.bytes, flags, anchors, depth);
}

std::int32_t StaticCode::judge(const SliceIdentity& identity, const CodeRequirement* requirement, bool notarized) const {
    if (requirement == nullptr) return status::kOk;
    // The plist is parsed only when there is a requirement to judge. One that does not parse is
    // passed on as null, as for code without a plist.
    std::optional<PropertyList> plist;
    if (infoPlist_)
        if (auto parsed = readPropertyList(*infoPlist_)) plist = std::move(*parsed);
    // The context holds pointers to the local plist and to the caller's identity, so both must
    // live until isSatisfiedBy returns. `notarized` is passed through as the caller stated it;
    // nothing here establishes it.
    CodeRequirementContext context;
    context.identifier = identity.identifier;
    context.cdhash = identity.cdhash;
    context.chain = identity.chain ? &*identity.chain : nullptr;
    context.infoPlist = plist ? &*plist : nullptr;
    context.notarized = notarized;
    return requirement->isSatisfiedBy(context) ? status::kOk : status::kRequirementFailed;
}

// Lists the files that exist, in the order of kDetachedSignatureNames. detachedSignature relies on
// that order to find the code directory first, and checkResources uses the same relative paths as
// exclusions.
std::vector<std::string> StaticCode::detachedSignatureFiles() const {
    std::vector<std::string> files;
    for (const char* name : kDetachedSignatureNames) {
        std::error_code error;
        if (std::filesystem::is_regular_file(contentRoot_ / "_CodeSignature" / name, error))
            files.push_back(std::string("_CodeSignature/") + name);
    }
    return files;
}

// Packs the separate files into one blob laid out like an embedded signature, so the same parser
// and the same checks serve both forms.
std::expected<std::string, std::int32_t> StaticCode::detachedSignature() const {
    std::vector<std::pair<std::uint32_t, std::string>> blobs;
    for (const std::string& relative : detachedSignatureFiles()) {
        auto bytes = readSmallFile(contentRoot_ / relative);
        if (!bytes) return std::unexpected(status::kSignatureInvalid);
        const std::string name = relative.substr(relative.find('/') + 1);
        // A name that matches none of the tests below keeps the main code directory slot. For the
        // numbered ones the last character gives the position: `CodeDirectory-1` is the first
        // alternate slot and `CodeDirectory-2` the next.
        std::uint32_t slot = EmbeddedSignature::kSlotCodeDirectory;
        if (name.rfind("CodeDirectory-", 0) == 0)
            slot = EmbeddedSignature::kSlotAlternateCodeDirectories + static_cast<std::uint32_t>(name.back() - '1');
        else if (name == "CodeRequirements") slot = EmbeddedSignature::kSlotRequirements;
        else if (name == "CodeEntitlements") slot = EmbeddedSignature::kSlotEntitlements;
        else if (name == "CodeSignature") slot = EmbeddedSignature::kSlotCms;
        blobs.emplace_back(slot, std::move(*bytes));
    }
    // Without a main code directory in front, nothing binds the other files to the code, so the
    // bundle counts as unsigned and not as damaged.
    if (blobs.empty() || blobs.front().first != EmbeddedSignature::kSlotCodeDirectory) return std::unexpected(status::kUnsigned);
    // Numbers are written with the highest byte first: 28 becomes the bytes 00 00 00 1C.
    auto put = [](std::string& out, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    };
    std::string index;
    std::string body;
    // The header is three 32-bit numbers followed by two for each blob. With two blobs it takes 12
    // + 16 = 28 bytes, so the first blob lies at offset 28 and the second at 28 plus the first
    // one's length. Offsets count from the start of the whole blob.
    const std::size_t headerSize = 12 + 8 * blobs.size();
    for (const auto& [slot, bytes] : blobs) {
        put(index, slot);
        put(index, static_cast<std::uint32_t>(headerSize + body.size()));
        body += bytes;
    }
    if (headerSize + body.size() > kMaxSideFileBytes) return std::unexpected(status::kSignatureInvalid);
    std::string superBlob;
    put(superBlob, EmbeddedSignature::kSuperBlobMagic);
    put(superBlob, static_cast<std::uint32_t>(headerSize + body.size()));
    put(superBlob, static_cast<std::uint32_t>(blobs.size()));
    return superBlob + index + body;
}

std::int32_t StaticCode::validateDetached(std::uint32_t flags, const CodeRequirement* requirement,
                                          const CodeSigningAnchors& anchors, bool notarized, int depth) const {
    auto signatureBytes = detachedSignature();
    if (!signatureBytes) return signatureBytes.error();
    const MappedExecutable code(executable_);
    if (!code.valid()) return status::kStaticCodeNotFound;
    SliceSeal seal;
    SliceIdentity identity;
    // The code limit is the size of the whole file: the signature lies outside it, so the page
    // hashes must reach the last byte.
    if (const std::int32_t result = checkSlice(SignedCode{code.bytes(), code.bytes().size(), *signatureBytes}, flags, anchors, seal, identity);
        result != status::kOk)
        return result;
    if (const std::int32_t result = judge(identity, requirement, notarized); result != status::kOk) return result;
    // This path is entered only for bundles, so it needs no bundle test before the resource check,
    // unlike validate.
    if ((flags & codeSigningFlag::kDoNotValidateResources) != 0) return status::kOk;
    if (!seal.bytes || seal.unsealedSlice) return status::kResourcesNotSealed;
    return checkResources(*seal.bytes, flags, anchors, depth, true);
}

std::int32_t StaticCode::checkSlice(const SignedCode& piece, std::uint32_t flags, const CodeSigningAnchors& anchors,
                                    SliceSeal& seal, SliceIdentity& identity) const {
    const std::string_view code = piece.code;
    auto signature = EmbeddedSignature::parse(piece.signatureBytes);
    if (!signature) return statusOf(signature.error());
    const bool strict = (flags & codeSigningFlag::kStrictValidate) != 0;

    // Every directory is checked in full, alternates included, so code that matches one digest but
    // not another is refused.
    for (const CodeDirectory& directory : signature->codeDirectories()) {
        // The pages end where the signature begins; nothing before it is left unhashed.
        if (directory.codeLimit() != piece.codeLimit) return status::kSignatureInvalid;
        // A page size of 0 means one hash over all the code. Otherwise the last page may be short:
        // with a limit of 10000 and pages of 4096, the third starts at 8192 and covers 1808 bytes.
        const std::uint64_t page = directory.pageSize() == 0 ? directory.codeLimit() : directory.pageSize();
        for (std::uint32_t index = 0; index < directory.codeSlotCount(); ++index) {
            const std::uint64_t begin = std::uint64_t{index} * page;
            const std::uint64_t length = std::min(page, directory.codeLimit() - begin);
            if (codeHash(directory.hashType(), code.substr(begin, length)) != directory.codeSlotHash(index))
                return status::kSignatureFailed;
        }
        for (std::uint32_t slot : {codeSlot::kRequirements, codeSlot::kEntitlements, codeSlot::kDerEntitlements}) {
            const auto bound = directory.specialSlotHash(slot);
            // An all-zero hash stands for an empty slot. A blob and its hash must be present
            // together or absent together: a blob without a hash would be unsigned data, and a
            // hash without its blob means that something was taken out.
            const bool isBound = bound && !CodeDirectory::isZeroHash(*bound);
            const std::optional<std::string>& blob = *signature->embeddedSlotBlob(slot);
            if (isBound != blob.has_value()) return status::kSignatureFailed;
            if (isBound && codeHash(directory.hashType(), *blob) != *bound) return status::kSignatureFailed;
        }
        if (const auto bound = directory.specialSlotHash(codeSlot::kInfoPlist); bound && !CodeDirectory::isZeroHash(*bound)) {
            if (!infoPlist_ || codeHash(directory.hashType(), *infoPlist_) != *bound) return status::kInfoPlistFailed;
        } else if (strict && infoPlist_) {
            return status::kInfoPlistFailed;
        }
        const auto sealBound = directory.specialSlotHash(codeSlot::kResourceDirectory);
        if (sealBound && !CodeDirectory::isZeroHash(*sealBound)) {
            if (!isBundle_) return status::kResourcesInvalid;
            auto bytes = readSmallFile(contentRoot_ / "_CodeSignature" / "CodeResources");
            if (!bytes || codeHash(directory.hashType(), *bytes) != *sealBound) return status::kResourcesInvalid;
            // The bytes kept are the ones just hashed, so checkResources parses what matched and
            // does not read the file again.
            seal.bytes = std::move(*bytes);
        } else {
            seal.unsealedSlice = true;
        }
    }
    const CodeDirectory& chosen = signature->codeDirectory();
    identity.identifier = chosen.identifier();
    identity.cdhash = chosen.cdhash();
    // Ad hoc code has no CMS to verify, so identity.chain stays empty and a requirement is judged
    // without a certificate chain.
    if (signature->isAdHoc()) return status::kOk;

    // The CMS is verified over the first directory's bytes. The loop that follows extends this to
    // the others, since their hashes were compared with the code above but not yet tied to the
    // signer.
    auto chain = CmsSignatureVerifier::verify(signature->cms(), signature->codeDirectories().front().bytes(), anchors);
    if (!chain) return chain.error();
    // Only directories the CMS signs may describe the code.
    for (std::size_t index = 0; index < signature->codeDirectories().size(); ++index)
        if (!signature->counts(index)) return status::kSignatureFailed;
    // The team a directory claims is the signing certificate's, except under the store's own
    // signing certificate, which signs for every team.
    const CodeSigningCertificate* leaf = chain->leaf();
    const bool storeSigned = leaf != nullptr && leaf->extensionOids.count(kMacAppStoreLeafMarker) != 0;
    const auto unit = leaf != nullptr ? leaf->subject.find("OU") : std::map<std::string, std::string>::const_iterator();
    // A directory that claims no team passes. One that does needs a leaf certificate whose OU is
    // exactly that team; a missing leaf or OU is refused.
    for (const CodeDirectory& directory : signature->codeDirectories())
        if (directory.teamIdentifier() && !storeSigned &&
            (leaf == nullptr || unit == leaf->subject.end() || unit->second != *directory.teamIdentifier()))
            return status::kSignatureInvalid;
    identity.chain = std::move(*chain);
    return status::kOk;
}

std::int32_t StaticCode::checkResources(const std::string& sealBytes, std::uint32_t flags, const CodeSigningAnchors& anchors,
                                        int depth, bool detached) const {
    const auto seal = ResourceSeal::parse(sealBytes);
    if (!seal) return status::kResourcesInvalid;
    // Seal paths are relative to the content root, so an executable at `Contents/MacOS/Tool` is
    // excluded as `MacOS/Tool`.
    const std::string executable = executable_.lexically_relative(contentRoot_).generic_string();
    // These files cannot be left to the seal: the signature contains the seal's hash, so the seal
    // can hold neither its own hash nor that of an executable that embeds the signature.
    // checkSlice has already compared the executable and the seal file with the code directory.
    std::vector<std::string> excluded{executable, infoPlistRelative_, "_CodeSignature/CodeResources"};
    if (detached) {
        const auto files = detachedSignatureFiles();
        excluded.insert(excluded.end(), files.begin(), files.end());
    }
    const ResourceSealCheck check =
        seal->check(contentRoot_, path_, excluded, (flags & codeSigningFlag::kStrictValidate) != 0);
    if (check.status != status::kOk) return check.status;
    for (const ResourceSealNestedCode& nested : check.nestedCode) {
        // Tested before the nested code is opened, so a chain of nested bundles that runs too deep
        // ends with an error and not with endless recursion.
        if (depth >= kMaxNestingDepth) return status::kBadNestedCode;
        auto code = StaticCode::createWithPath(contentRoot_ / nested.relativePath);
        if (!code) return status::kBadNestedCode;
        auto information = code->signingInformation();
        if (!information) return information.error() == status::kUnsigned ? status::kUnsignedNestedCode : status::kBadNestedCode;
        // signingInformation only parses, so this shows that the nested signature is the expected
        // one, not that the nested code matches it. The validate call below establishes the
        // latter.
        if (nested.cdhash && information->cdhash != *nested.cdhash) return status::kBadNestedCode;
        // The requirement sealed with nested code binds whatever code is there now; one we cannot
        // read in full binds nothing we could vouch for.
        std::optional<CodeRequirement> sealedRequirement;
        if (nested.requirement) {
            auto compiled = CodeRequirement::compile(*nested.requirement);
            if (!compiled) return status::kBadNestedCode;
            sealedRequirement = std::move(*compiled);
        }
        const bool deep = (flags & codeSigningFlag::kCheckNestedCode) != 0;
        // Without kCheckNestedCode, nested code with no sealed requirement needs only a readable
        // signature and, where the seal records one, the same cdhash.
        if (!deep && !sealedRequirement) continue;
        // Judging a requirement needs the nested signature verified; its own resources only with
        // kCheckNestedCode.
        const std::uint32_t nestedFlags = deep ? flags : flags | codeSigningFlag::kDoNotValidateResources;
        // The nested code's own status is not passed on: whatever failed inside it, the outer code
        // reports kBadNestedCode. Notarization is not inherited either, so a sealed requirement is
        // judged with it set to false.
        if (code->validate(nestedFlags, sealedRequirement ? &*sealedRequirement : nullptr, anchors, false, depth + 1) !=
            status::kOk)
            return status::kBadNestedCode;
    }
    return status::kOk;
}

}  // namespace tandrel

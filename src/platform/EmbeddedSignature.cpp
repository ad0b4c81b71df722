/*
 * Turns the raw bytes of a SuperBlob into owned copies of its parts, then picks the code directory
 * to judge by. Parsing goes from the header to the index to each blob, and each length is checked
 * before it is relied on. The choice of directory waits until the whole index is read, because it
 * needs both the flag in slot 0 and the CMS bytes, and entries may come in any order. The first
 * malformed entry ends the parse with an error and no partial result.
 */
#include "platform/EmbeddedSignature.h"

#include <set>

#include "platform/ByteRange.h"
#include "platform/CmsSignatureVerifier.h"

namespace tandrel {

namespace {

std::unexpected<CodeSignatureFormatError> malformed(std::string message) {
    return std::unexpected(CodeSignatureFormatError{CodeSignatureFormatError::Kind::malformed, std::move(message)});
}

// Ranks the hash types for the choice of best_; only the order of the numbers matters.
int strength(CodeHashType type) {
    switch (type) {
        case CodeHashType::sha1: return 1;
        case CodeHashType::sha256Truncated: return 2;
        case CodeHashType::sha256: return 3;
        case CodeHashType::sha384: return 4;
    }
    return 0;
}

}  // namespace

std::expected<EmbeddedSignature, CodeSignatureFormatError> EmbeddedSignature::parse(std::string_view superBlob) {
    const ByteRange range(superBlob);
    const auto magic = range.u32be(0);
    const auto length = range.u32be(4);
    const auto count = range.u32be(8);
    if (!magic || !length || !count) return malformed("The signature's SuperBlob header is truncated.");
    if (*magic != kSuperBlobMagic) return malformed("The signature does not start with a SuperBlob.");
    if (*length < 12 || *length > superBlob.size()) return malformed("The SuperBlob's length is out of range.");
    // Bytes after the declared length are cut off here, so no index entry can reach into them.
    const ByteRange blob = *range.sub(0, *length);
    // The header takes 12 bytes and each entry 8, so a 28-byte SuperBlob has room for (28 - 12) /
    // 8 = 2 entries. Dividing instead of multiplying avoids overflow, and this check is what
    // allows the loop to dereference its index reads.
    if (*count > (blob.size() - 12) / 8) return malformed("The SuperBlob's index is larger than the SuperBlob.");

    EmbeddedSignature out;
    std::set<std::uint32_t> seen;
    std::optional<CodeDirectory> primary;
    std::vector<CodeDirectory> alternates;
    for (std::uint32_t index = 0; index < *count; ++index) {
        const std::uint32_t type = *blob.u32be(12 + std::uint64_t{index} * 8);
        const std::uint32_t offset = *blob.u32be(16 + std::uint64_t{index} * 8);
        // Runs before the type is looked at, so repeated slots of unknown types are refused too.
        if (!seen.insert(type).second) return malformed("The SuperBlob names slot " + std::to_string(type) + " twice.");
        const auto innerMagic = blob.u32be(offset);
        const auto innerLength = blob.u32be(std::uint64_t{offset} + 4);
        // A blob may not start inside the header or index. Its length must cover at least its own
        // magic and length fields, which the substr(8) in the CMS branch depends on. The sums are
        // 64-bit so that a large offset cannot wrap.
        if (offset < 12 + std::uint64_t{*count} * 8 || !innerMagic || !innerLength || *innerLength < 8 ||
            !blob.contains(offset, *innerLength))
            return malformed("Blob " + std::to_string(index) + " of the SuperBlob lies outside it.");
        const std::string_view bytes = blob.bytes().substr(offset, *innerLength);
        auto expectMagic = [&](std::uint32_t expected) -> std::expected<void, CodeSignatureFormatError> {
            if (*innerMagic != expected) return malformed("Blob " + std::to_string(index) + " has the wrong magic.");
            return {};
        };
        if (type == kSlotCodeDirectory ||
            (type >= kSlotAlternateCodeDirectories && type < kSlotAlternateCodeDirectories + 5)) {
            auto directory = CodeDirectory::parse(bytes);
            if (!directory) return std::unexpected(directory.error());
            if (type == kSlotCodeDirectory)
                primary = std::move(*directory);
            else
                alternates.push_back(std::move(*directory));
        } else if (type == kSlotRequirements) {
            if (auto ok = expectMagic(kRequirementsMagic); !ok) return std::unexpected(ok.error());
            out.requirements_ = std::string(bytes);
        } else if (type == kSlotEntitlements) {
            if (auto ok = expectMagic(kEntitlementsMagic); !ok) return std::unexpected(ok.error());
            out.entitlements_ = std::string(bytes);
        } else if (type == kSlotDerEntitlements) {
            if (auto ok = expectMagic(kDerEntitlementsMagic); !ok) return std::unexpected(ok.error());
            out.derEntitlements_ = std::string(bytes);
        } else if (type == kSlotCms) {
            if (auto ok = expectMagic(kCmsWrapperMagic); !ok) return std::unexpected(ok.error());
            out.cms_ = std::string(bytes.substr(8));
        }
        // Other slot types are carried by some signers and not needed here.
    }
    if (!primary) return malformed("The signature has no code directory.");
    // Slot 0 has to be at the front before isAdHoc() is called, since that reads the first
    // directory.
    out.codeDirectories_.push_back(std::move(*primary));
    for (auto& alternate : alternates) out.codeDirectories_.push_back(std::move(alternate));
    const bool adHoc = out.isAdHoc();
    const SignedCodeDirectoryHashes listed =
        adHoc ? SignedCodeDirectoryHashes() : CmsSignatureVerifier::signedCodeDirectoryHashes(out.cms_);
    // Slot 0 counts without a lookup. One entry is added per directory, which keeps counts_ and
    // codeDirectories_ in step by index.
    out.counts_.push_back(true);
    for (std::size_t i = 1; i < out.codeDirectories_.size(); ++i) {
        out.counts_.push_back(adHoc || listed.lists(out.codeDirectories_[i]));
        // The comparison is strict, so a tie keeps the earlier directory. With SHA-1 in slot 0 and
        // a counting SHA-256 alternate at index 1, 3 > 1 moves best_ to 1.
        if (out.counts_[i] && strength(out.codeDirectories_[i].hashType()) > strength(out.codeDirectories_[out.best_].hashType()))
            out.best_ = i;
    }
    return out;
}

const CodeDirectory& EmbeddedSignature::codeDirectory() const { return codeDirectories_[best_]; }

// A null result means the slot is not one of these three kinds; a pointer to an empty optional
// means the kind is known but this signature lacks it. The pointer leads into this object and must
// not outlive it.
const std::optional<std::string>* EmbeddedSignature::embeddedSlotBlob(std::uint32_t slot) const {
    switch (slot) {
        case codeSlot::kRequirements: return &requirements_;
        case codeSlot::kEntitlements: return &entitlements_;
        case codeSlot::kDerEntitlements: return &derEntitlements_;
        default: return nullptr;
    }
}

}  // namespace tandrel

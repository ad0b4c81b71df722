#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeDirectory.h"

namespace tandrel {

// The embedded code signature of one Mach-O slice: the SuperBlob that LC_CODE_SIGNATURE points
// at, with its index checked and every blob it names copied out.
//
//   auto signature = EmbeddedSignature::parse(sliceBytes.substr(location.dataOffset, location.dataSize));
//   const CodeDirectory& cd = signature->codeDirectory();   // the strongest hash
//   signature->cms();                                        // CMS bytes, empty for ad-hoc
class EmbeddedSignature {
public:
    static constexpr std::uint32_t kSuperBlobMagic = 0xFADE0CC0;
    static constexpr std::uint32_t kRequirementsMagic = 0xFADE0C01;
    static constexpr std::uint32_t kEntitlementsMagic = 0xFADE7171;
    static constexpr std::uint32_t kDerEntitlementsMagic = 0xFADE7172;
    static constexpr std::uint32_t kCmsWrapperMagic = 0xFADE0B01;
    // Index slot types.
    static constexpr std::uint32_t kSlotCodeDirectory = 0;
    static constexpr std::uint32_t kSlotRequirements = 2;
    static constexpr std::uint32_t kSlotEntitlements = 5;
    static constexpr std::uint32_t kSlotDerEntitlements = 7;
    static constexpr std::uint32_t kSlotAlternateCodeDirectories = 0x1000;  // up to 5 of them
    static constexpr std::uint32_t kSlotCms = 0x10000;

    static std::expected<EmbeddedSignature, CodeSignatureFormatError> parse(std::string_view superBlob);

    // Every code directory: slot 0 first, then the alternates in index order.
    const std::vector<CodeDirectory>& codeDirectories() const { return codeDirectories_; }
    // Whether directory `index` counts. In an ad-hoc signature (slot 0 carries the ad-hoc flag)
    // every directory does: each is checked against the code itself. Otherwise only those the
    // CMS signs: slot 0, its signed content, and the alternates its signed attributes list.
    // Validation refuses a signature with a directory that does not count.
    bool counts(std::size_t index) const { return index < counts_.size() && counts_[index]; }
    // The counting one with the strongest hash type (the platform's choice for cdhash and
    // validation).
    const CodeDirectory& codeDirectory() const;
    bool isAdHoc() const { return codeDirectories_.front().isAdHoc(); }

    // Whole blobs (magic and length included), as the special slots hash them.
    const std::optional<std::string>& requirementsBlob() const { return requirements_; }
    const std::optional<std::string>& entitlementsBlob() const { return entitlements_; }
    const std::optional<std::string>& derEntitlementsBlob() const { return derEntitlements_; }
    // The blob a special slot binds, when the signature carries it (requirements, entitlements).
    const std::optional<std::string>* embeddedSlotBlob(std::uint32_t slot) const;
    // The DER CMS SignedData (the wrapper's payload); empty when absent or empty.
    const std::string& cms() const { return cms_; }

private:
    std::vector<CodeDirectory> codeDirectories_;
    std::vector<bool> counts_;
    std::size_t best_ = 0;
    std::optional<std::string> requirements_;
    std::optional<std::string> entitlements_;
    std::optional<std::string> derEntitlements_;
    std::string cms_;
};

}  // namespace tandrel

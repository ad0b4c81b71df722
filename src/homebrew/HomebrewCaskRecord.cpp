/*
 * Packs a cask's facts into one string and unpacks them again. The constructor appends the pieces
 * in enum order and then the bundle identifiers, while the end offsets and flag bits record where
 * each piece stops and whether it was present. The info method reads everything back by the same
 * layout, so both sides must change together.
 */
#include "homebrew/HomebrewCaskRecord.h"

#include <cstring>

namespace tandrel {

HomebrewCaskRecord::HomebrewCaskRecord(const HomebrewCaskInfo& info) {
    // Sums the bytes that will be appended, so that the single reserve below covers them without
    // regrowth.
    std::size_t size = info.token.size() + info.version.size();
    for (const auto* text : {&info.homepage, &info.url, &info.sha256})
        size += text->value_or(std::string()).size();
    for (const auto* values : {&info.archValues, &info.archURLs, &info.archSHA256}) {
        if (*values) size += values->value().arm.value_or(std::string()).size() + values->value().intel.value_or(std::string()).size();
    }
    for (const auto& identifier : info.bundleIds) size += sizeof(std::uint32_t) + identifier.size();
    text_.reserve(size);

    add(kToken, info.token);
    add(kVersion, info.version);
    add(kHomepage, info.homepage);
    add(kURL, info.url);
    add(kSHA256, info.sha256);
    add(kArchValues, kArchValuesArm, kArchValuesIntel, info.archValues);
    add(kArchURLs, kArchURLsArm, kArchURLsIntel, info.archURLs);
    add(kArchSHA256, kArchSHA256Arm, kArchSHA256Intel, info.archSHA256);
    if (info.supportsArm) flags_ |= kSupportsArmKnown | (*info.supportsArm ? kSupportsArm : 0u);
    if (info.supportsIntel) flags_ |= kSupportsIntelKnown | (*info.supportsIntel ? kSupportsIntel : 0u);
    for (const auto& identifier : info.bundleIds) {
        const auto length = static_cast<std::uint32_t>(identifier.size());
        char bytes[sizeof length];
        std::memcpy(bytes, &length, sizeof length);
        text_.append(bytes, sizeof length);
        text_.append(identifier);
    }
}

// An absent piece still gets its end offset, because the next piece begins there. With token
// "foo", version "1.2" and no homepage the ends are 3, 6 and 6; only the flag bit tells an absent
// homepage from an empty one.
void HomebrewCaskRecord::add(Piece which, const std::optional<std::string>& value) {
    if (value) {
        flags_ |= 1u << which;
        text_.append(*value);
    }
    ends_[which] = static_cast<std::uint32_t>(text_.size());
}

// The group has its own flag, so a group that is present with both values absent does not come
// back as no group.
void HomebrewCaskRecord::add(Flag flag, Piece arm, Piece intel, const std::optional<HomebrewCaskArchValues>& values) {
    if (values) flags_ |= flag;
    add(arm, values ? values->arm : std::nullopt);
    add(intel, values ? values->intel : std::nullopt);
}

std::optional<HomebrewCaskArchValues> HomebrewCaskRecord::group(Flag flag, Piece arm, Piece intel) const {
    if ((flags_ & flag) == 0) return std::nullopt;
    return HomebrewCaskArchValues{optionalPiece(arm), optionalPiece(intel)};
}

HomebrewCaskInfo HomebrewCaskRecord::info() const {
    HomebrewCaskInfo info;
    info.token = token();
    info.version = version();
    info.homepage = homepage();
    info.url = optionalPiece(kURL);
    info.sha256 = optionalPiece(kSHA256);
    info.archValues = group(kArchValues, kArchValuesArm, kArchValuesIntel);
    info.archURLs = group(kArchURLs, kArchURLsArm, kArchURLsIntel);
    info.archSHA256 = group(kArchSHA256, kArchSHA256Arm, kArchSHA256Intel);
    if (flags_ & kSupportsArmKnown) info.supportsArm = (flags_ & kSupportsArm) != 0;
    if (flags_ & kSupportsIntelKnown) info.supportsIntel = (flags_ & kSupportsIntel) != 0;
    // The identifiers start where the last piece ends and run to the end of the text. The length
    // is copied out with memcpy because it can lie at an unaligned position.
    for (std::size_t at = ends_[kPieces - 1]; at < text_.size();) {
        std::uint32_t length = 0;
        std::memcpy(&length, text_.data() + at, sizeof length);
        at += sizeof length;
        info.bundleIds.emplace_back(text_, at, length);
        at += length;
    }
    return info;
}

}  // namespace tandrel

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "homebrew/HomebrewCaskInfo.h"

namespace tandrel {

// One cask's facts as the catalogue keeps them for the whole run: the texts of a HomebrewCaskInfo
// end to end in one string, with their ends and which of them are present beside it. Gives the
// same HomebrewCaskInfo back; read-only.
class HomebrewCaskRecord {
public:
    explicit HomebrewCaskRecord(const HomebrewCaskInfo& info);

    HomebrewCaskInfo info() const;
    std::string_view token() const { return piece(kToken); }
    std::string_view version() const { return piece(kVersion); }
    std::optional<std::string> homepage() const { return optionalPiece(kHomepage); }

    bool operator==(const HomebrewCaskRecord&) const = default;

private:
    enum Piece : std::uint8_t {
        kToken,
        kVersion,
        kHomepage,
        kURL,
        kSHA256,
        kArchValuesArm,
        kArchValuesIntel,
        kArchURLsArm,
        kArchURLsIntel,
        kArchSHA256Arm,
        kArchSHA256Intel,
        kPieces,
    };
    // Flags past the pieces' own: the three architecture groups, and the two support answers.
    enum Flag : std::uint32_t {
        kArchValues = 1u << kPieces,
        kArchURLs = 1u << (kPieces + 1),
        kArchSHA256 = 1u << (kPieces + 2),
        kSupportsArmKnown = 1u << (kPieces + 3),
        kSupportsArm = 1u << (kPieces + 4),
        kSupportsIntelKnown = 1u << (kPieces + 5),
        kSupportsIntel = 1u << (kPieces + 6),
    };

    std::string_view piece(Piece which) const {
        const std::uint32_t begin = which == 0 ? 0 : ends_[which - 1];
        return std::string_view(text_).substr(begin, ends_[which] - begin);
    }
    std::optional<std::string> optionalPiece(Piece which) const {
        if ((flags_ & (1u << which)) == 0) return std::nullopt;
        return std::string(piece(which));
    }
    std::optional<HomebrewCaskArchValues> group(Flag flag, Piece arm, Piece intel) const;
    void add(Piece which, const std::optional<std::string>& value);
    void add(Flag flag, Piece arm, Piece intel, const std::optional<HomebrewCaskArchValues>& values);

    // The pieces, then each bundle identifier after its length (four bytes).
    std::string text_;
    std::array<std::uint32_t, kPieces> ends_{};
    std::uint32_t flags_ = 0;  // bit n: piece n is present; then the flags above
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"

namespace tandrel {

// The display fields read from the text that "brew info --formula|--cask NAME" prints. A pure
// reading of the text: whatever is not found keeps its empty value.
struct BrewInfoData {
    std::string version;
    std::optional<std::string> description;
    std::optional<Url> homepage;
    std::optional<std::string> license;
    bool isBottled = false;
    bool isInstalled = false;
    std::vector<std::string> installDetails;
    std::optional<std::string> sourceURL;
    std::vector<std::string> dependencies;
    std::vector<std::string> analyticsLines;
    std::optional<std::string> caveats;

    bool operator==(const BrewInfoData&) const = default;

    // `kind` is "formula" or "cask". A formula's header "==> foo: stable 1.2.3 (bottled)" gives
    // the words after the channel word; a cask's header "==> token: 124.0 (auto_updates)" gives
    // its first word, never a parenthesised note.
    static BrewInfoData parse(std::string_view rawInfo, std::string_view kind);
};

}  // namespace tandrel

/*
 * Reads a free-form architecture text into a pair of flags, with "universal" anywhere in it
 * deciding before the text is split into words.
 */
#include "model/ArtifactArchitecture.h"

#include <algorithm>

#include "base/Text.h"

namespace tandrel {

std::optional<BinarySlices> artifactArchitecture(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string lower = toLower(*text);
    if (lower.find("universal") != std::string::npos) return BinarySlices{true, true};
    std::replace(lower.begin(), lower.end(), ',', ' ');
    std::replace(lower.begin(), lower.end(), ';', ' ');
    BinarySlices slices;
    for (const auto& piece : splitNonEmpty(lower, ' ')) {
        // The flags only ever gain, so "x64;arm64e" sets both, while "arm64-only" is no whole-word
        // match.
        if (piece == "arm64" || piece == "arm64e" || piece == "aarch64") slices.arm64 = true;
        if (piece == "x86_64" || piece == "x64" || piece == "amd64" || piece == "intel") slices.x86_64 = true;
    }
    return slices;
}

}  // namespace tandrel

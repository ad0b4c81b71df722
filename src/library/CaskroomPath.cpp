#include "library/CaskroomPath.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "base/Text.h"
#include "platform/BundleExecutable.h"

namespace tandrel {

namespace {

constexpr std::array<std::string_view, 5> kHomebrewPathMarkers = {
    "/caskroom/", "/cellar/", "/opt/homebrew/", "/usr/local/homebrew/", "/.brew/",
};

constexpr std::array<std::string_view, 4> kHomebrewMetadataFiles = {
    "Contents/Resources/.brew",
    "Contents/Resources/HomebrewMetadata",
    "Contents/Resources/HomebrewMetadata.plist",
    "Contents/Resources/CaskMetadata.plist",
};

bool containsHomebrewMarker(const std::string& path) {
    // Plain ASCII is lower-cased on the stack; other text as Unicode, since a letter outside
    // ASCII can lower-case into one of the markers' letters.
    char buffer[1024];
    std::string lowered;
    std::string_view text;
    if (path.size() <= sizeof buffer && isAscii(path)) {
        for (std::size_t i = 0; i < path.size(); ++i) {
            const char c = path[i];
            buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        text = std::string_view(buffer, path.size());
    } else {
        lowered = toLower(path);
        text = lowered;
    }
    for (const auto marker : kHomebrewPathMarkers)
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

}  // namespace

bool isCaskroomPath(const std::filesystem::path& bundle, std::optional<bool> bundleIsLink) {
    if (containsHomebrewMarker(bundle.string())) return true;

    std::error_code error;
    if (bundleIsLink ? *bundleIsLink : std::filesystem::is_symlink(bundle, error)) {
        const auto target = std::filesystem::read_symlink(bundle, error);
        if (!error && containsHomebrewMarker(target.string())) return true;
    }

    for (const auto relative : kHomebrewMetadataFiles)
        if (bundleEntryExists(bundle, relative)) return true;
    return false;
}

}  // namespace tandrel

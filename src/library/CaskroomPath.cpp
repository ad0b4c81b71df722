/*
 * Recognises a Homebrew-managed bundle by trying the cheapest evidence first: the path's text,
 * then a symbolic link's target, then metadata files inside the bundle. The first hit answers.
 */
#include "library/CaskroomPath.h"

#include <array>
#include <string>
#include <string_view>
#include <system_error>

#include "base/Text.h"
#include "platform/BundleExecutable.h"

namespace tandrel {

namespace {

// Must stay lower case, as they are searched in lower-cased text. The slashes on both sides make
// them match whole folder names: "/Cellar/x" matches, "/Cellars/x" does not.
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
    // Plain ASCII is lower-cased into one buffer per thread; other text as Unicode, since a letter
    // outside ASCII can lower-case into one of the markers' letters.
    thread_local std::string lowered;
    if (isAscii(path)) {
        // Assigning reuses the buffer's capacity from earlier calls on this thread.
        lowered.assign(path);
        for (char& c : lowered) c = asciiLower(c);
    } else {
        lowered = toLower(path);
    }
    for (const auto marker : kHomebrewPathMarkers)
        if (lowered.find(marker) != std::string::npos) return true;
    return false;
}

}  // namespace

bool isCaskroomPath(const std::filesystem::path& bundle, std::optional<bool> bundleIsLink) {
    if (containsHomebrewMarker(bundle.native())) return true;

    std::error_code error;
    // A caller's answer replaces the file system query.
    if (bundleIsLink ? *bundleIsLink : std::filesystem::is_symlink(bundle, error)) {
        // Reads one hop, exactly as the link stores it; a failed read moves on to the metadata
        // files.
        const auto target = std::filesystem::read_symlink(bundle, error);
        if (!error && containsHomebrewMarker(target.native())) return true;
    }

    for (const auto relative : kHomebrewMetadataFiles)
        if (bundleEntryExists(bundle, relative)) return true;
    return false;
}

}  // namespace tandrel

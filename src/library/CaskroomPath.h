#pragma once

#include <filesystem>
#include <optional>

namespace tandrel {

// Whether a bundle lies under a Homebrew prefix or carries Homebrew's metadata files: the
// lower-cased path contains "/caskroom/", "/cellar/", "/opt/homebrew/", "/usr/local/homebrew/"
// or "/.brew/"; else the target of the path as a symbolic link does (lower-cased); else one of
// Contents/Resources/.brew, HomebrewMetadata, HomebrewMetadata.plist or CaskMetadata.plist
// exists inside the bundle. Never fails; anything unreadable counts as absent. A caller that
// has looked at the bundle already passes whether it is a symbolic link.
bool isCaskroomPath(const std::filesystem::path& bundle, std::optional<bool> bundleIsLink = std::nullopt);

}  // namespace tandrel

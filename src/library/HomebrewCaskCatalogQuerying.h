#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"

namespace tandrel {

// What website resolution asks of the process-wide Homebrew cask index. Each call first makes sure
// the index is loaded (joining a load already running) and may block while it loads; failures stay
// inside the index and show here as no answer.
class HomebrewCaskCatalogQuerying {
public:
    virtual ~HomebrewCaskCatalogQuerying() = default;

    // The home page the catalogue gives for the cask of the bundle identifier, else for a cask
    // matched by the application's name; none when neither is known.
    virtual std::optional<Url> homepageURL(std::string_view bundleIdentifier, std::string_view appName) = 0;

    // The cask token the index maps to the bundle identifier, or none.
    virtual std::optional<std::string> caskToken(std::string_view bundleIdentifier) = 0;
};

}  // namespace tandrel

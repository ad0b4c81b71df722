#pragma once

#include <string_view>

namespace tandrel {

// What discovery asks of the process-wide inventory of installed Homebrew casks.
class HomebrewInventoryQuerying {
public:
    virtual ~HomebrewInventoryQuerying() = default;

    // Whether an installed cask owns the application with this bundle file name ("foo.app").
    // Brings the inventory up to date first (refreshes data older than an hour, or joins a
    // refresh already running). Never fails: a failed refresh answers from what is known.
    virtual bool ownsApplication(std::string_view appFileName) = 0;
};

}  // namespace tandrel

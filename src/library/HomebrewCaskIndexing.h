#pragma once

#include <string_view>

#include "model/HomebrewStatus.h"

namespace tandrel {

// What discovery asks of the process-wide Homebrew cask index. The index keeps and refreshes
// its own data; its failures stay inside it and show here only as statuses without evidence.
class HomebrewCaskIndexing {
public:
    virtual ~HomebrewCaskIndexing() = default;

    // Loads the index once (from its cache file or the catalogue), joining a load already
    // running; `force` asks for a refresh even when the data is still young.
    virtual void ensureLoaded(bool force) = 0;
    // Whether a load has finished (answers at once, never loads).
    virtual bool isLoaded() = 0;

    // The status of an application by bundle identifier and bundle file name ("Foo.app"):
    // adopted when an installed cask owns it, otherwise what the catalogue's matching casks say.
    virtual HomebrewStatus homebrewStatus(std::string_view bundleIdentifier, std::string_view appFileName) = 0;
};

}  // namespace tandrel

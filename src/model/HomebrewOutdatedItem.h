#pragma once

#include <optional>
#include <string>

#include "base/Url.h"

namespace tandrel {

// One row of an outdated-package list; its name is its identity within a list. Not stored.
struct HomebrewOutdatedItem {
    std::string name;  // formula name or cask token, possibly with a "/"-separated tap prefix
    std::optional<std::string> installedVersion;
    std::optional<std::string> latestVersion;
    bool isManualInstaller = false;
    std::optional<Url> homepageURL;
    bool hasDirectPackageInstaller = false;  // set later by the cask list's enrichment

    bool operator==(const HomebrewOutdatedItem&) const = default;
};

}  // namespace tandrel

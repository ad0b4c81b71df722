#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "base/SingleFlight.h"
#include "process/ShellExecutor.h"
#include "library/HomebrewInventoryQuerying.h"
#include "homebrew/HomebrewCache.h"

namespace tandrel {

// A small, cheap-to-ask picture of what Homebrew manages: the installed cask tokens (from the cask
// index, renewed at most once an hour unless forced) and the casks `brew outdated` reports with
// their newest versions. Also runs `brew update` at most every four hours. Never fails: failures
// are logged and the picture keeps its last good state.
class HomebrewInventory final : public HomebrewInventoryQuerying {
public:
    static constexpr double kFreshnessSeconds = 3600;
    static constexpr double kBrewUpdateMinIntervalSeconds = 14400;

    struct Options {
        std::shared_ptr<HomebrewInstalledCaskListing> index;
        // Runs the brew command lines (required).
        std::shared_ptr<ShellExecutor> shellExecutor;
        std::string brewCommand = "brew";
        std::shared_ptr<Clock> clock;  // absent: the shared boot clock
    };

    explicit HomebrewInventory(Options options);

    // Makes sure the installed tokens are fresh, joining a refresh in flight (even when forced).
    void refreshIfNeeded(bool force);
    // Refills the installed tokens from the cask index.
    void refreshInstalled(bool force);
    // Whether an installed or outdated cask carries the bundle file name ("visual studio code.app"
    // matches visual-studio-code).
    bool isHomebrewCaskApp(std::string_view appFileName);
    bool ownsApplication(std::string_view appFileName) override { return isHomebrewCaskApp(appFileName); }
    // "brew update" when four hours have passed since the last one, then the outdated casks.
    void updateHomebrewIfDue();
    // Refills the outdated casks from "brew outdated --cask --greedy --json=v2".
    void refreshOutdated();
    // Forgets everything (but the time of the last update) and refreshes both parts.
    void invalidateAndRefresh();

    std::map<std::string, std::string> outdatedCasks() const;
    // How many callers wait on the installed refresh in flight (tests let it end only after that).
    std::size_t refreshJoinerCount() const { return refreshFlight_.joinerCount(0); }

private:
    const Options options_;
    SingleFlight<int, bool> refreshFlight_;
    mutable std::mutex mutex_;
    std::set<std::string> cachedTokens_;
    std::map<std::string, std::string> cachedOutdated_;
    std::optional<double> lastRefresh_;
    std::optional<double> lastBrewUpdate_;
};

}  // namespace tandrel

/*
 * Keeps two cached sets of facts about casks, the installed tokens and the outdated versions,
 * behind one mutex. Installed tokens come from the index through a single flight, so callers that
 * arrive together share one refresh; outdated versions come from a brew command. Slow work runs
 * without the mutex, which is taken just to read or replace the cached values.
 */
#include "homebrew/HomebrewInventory.h"

#include "base/Json.h"
#include "base/Text.h"
#include "base/Log.h"
#include "homebrew/CaskJsonReadings.h"
#include "base/RequiredDependency.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "HomebrewInventory";

void log(const std::string& message, UpdateLogLevel level = UpdateLogLevel::info) {
    writeLog(message, level, kCategory);
}

}  // namespace

// The options are checked and completed inside the initializer because the member is const and
// cannot be changed afterwards.
HomebrewInventory::HomebrewInventory(Options options) : options_([&] {
    requireDependency(options.shellExecutor, "HomebrewInventory", "shell executor");
    // This shared pointer has no owner, so dropping it does not delete the shared clock.
    if (!options.clock) options.clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &BootClock::shared());
    return std::move(options);
}()) {}

void HomebrewInventory::refreshIfNeeded(bool force) {
    const auto fresh = [&] {
        std::lock_guard lock(mutex_);
        // An empty token set does not count as fresh, so a result without casks is asked for again
        // on the next call.
        return !force && !cachedTokens_.empty() && lastRefresh_ &&
               options_.clock->now() - *lastRefresh_ < kFreshnessSeconds;
    };
    // Even a fresh cache waits when a refresh is in flight, so the caller sees that refresh's
    // result.
    if (fresh() && refreshFlight_.inFlightCount() == 0) return;
    // The constant key makes all callers share one flight. A caller that joins gets the running
    // refresh, whatever its own force value.
    refreshFlight_.run(0, [&] {
        refreshInstalled(force);
        return true;
    });
}

void HomebrewInventory::refreshInstalled(bool force) {
    const HomebrewInstalledCasks casks = options_.index ? options_.index->installedCasks(force) : HomebrewInstalledCasks{};
    {
        std::lock_guard lock(mutex_);
        cachedTokens_ = casks.tokens;
        lastRefresh_ = options_.clock->now();
    }
    log("\u2139\ufe0f HomebrewDetector: cached " + std::to_string(casks.tokens.size()) +
        " authoritative cask tokens with " + std::to_string(casks.homepages.size()) + " homepages");
}

bool HomebrewInventory::isHomebrewCaskApp(std::string_view appFileName) {
    refreshIfNeeded(false);
    const std::string name = normalizedHomebrewCacheToken(appFileName);
    std::lock_guard lock(mutex_);
    return cachedTokens_.contains(name) || cachedOutdated_.contains(name);
}

void HomebrewInventory::updateHomebrewIfDue() {
    bool due;
    {
        std::lock_guard lock(mutex_);
        // The bound is inclusive: at exactly 14400 seconds since the last update, another one is
        // due.
        due = !lastBrewUpdate_ || options_.clock->now() - *lastBrewUpdate_ >= kBrewUpdateMinIntervalSeconds;
    }
    if (due) {
        const auto result = options_.shellExecutor->run(brewShellCommand(options_.brewCommand, "update"));
        if (!result) {
            log("\u26a0\ufe0f HomebrewInventory: brew update failed: " + result.error().description(),
                UpdateLogLevel::warning);
        } else {
            {
                std::lock_guard lock(mutex_);
                // The time is stored even when brew exits with an error, which holds off the next
                // try for four hours. If the command could not be run at all, the time stays as it
                // was and the next call tries again.
                lastBrewUpdate_ = options_.clock->now();
            }
            if (result->exitCode != 0)
                log("\u26a0\ufe0f HomebrewInventory: brew update warning: " + trimWhitespace(result->standardError),
                    UpdateLogLevel::warning);
        }
    }
    refreshOutdated();
}

void HomebrewInventory::refreshOutdated() {
    const auto result =
        options_.shellExecutor->run(brewShellCommand(options_.brewCommand, "outdated --cask --greedy --json=v2"));
    if (!result) {
        log("\u26a0\ufe0f HomebrewDetector: failed to check outdated casks: " + result.error().description(),
            UpdateLogLevel::warning);
        return;
    }
    if (result->exitCode != 0) {
        log("\u26a0\ufe0f HomebrewDetector: brew outdated failed: " + trimWhitespace(result->standardError), UpdateLogLevel::warning);
        return;
    }
    const auto document = parseJson(replacingInvalidUTF8(result->standardOutput), 64 * 1024 * 1024);
    if (!document || !document->is_object()) return;
    const auto casks = document->find("casks");
    if (casks == document->end() || !isArrayOfObjects(*casks)) return;

    // Filled apart from the cache and moved in at the end, so readers see the old map or the
    // complete new one. The early returns above leave the old map in place.
    std::map<std::string, std::string> outdated;
    for (const auto& cask : *casks) {
        auto name = caskString(cask, "name");
        if (!name) name = caskString(cask, "token");
        if (!name) continue;
        if (const auto version = caskString(cask, "current_version")) {
            const std::string latest = textBeforeComma(*version);
            // Keys are normalized the same way as the name in isHomebrewCaskApp, which the lookup
            // there relies on. If two entries give the same key, the later one wins.
            outdated.insert_or_assign(normalizedHomebrewCacheToken(*name), latest);
            log("\U0001f37a HomebrewInventory: Found outdated cask '" + *name + "' -> latest=" + latest);
        }
    }
    std::lock_guard lock(mutex_);
    cachedOutdated_ = std::move(outdated);
}

// Clearing comes first, so if the outdated command then fails, the outdated map stays empty
// instead of showing old entries.
void HomebrewInventory::invalidateAndRefresh() {
    {
        std::lock_guard lock(mutex_);
        cachedTokens_.clear();
        cachedOutdated_.clear();
        lastRefresh_.reset();
    }
    refreshIfNeeded(true);
    refreshOutdated();
}

std::map<std::string, std::string> HomebrewInventory::outdatedCasks() const {
    std::lock_guard lock(mutex_);
    return cachedOutdated_;
}

}  // namespace tandrel

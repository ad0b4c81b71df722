#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/SingleFlight.h"
#include "process/ProcessRunner.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// One application of the outdated list the `mas` tool prints.
struct OutdatedInfo {
    std::optional<std::uint64_t> appStoreID;  // always present in entries read from `mas`
    std::string installedVersion;             // trimmed
    std::string latestVersion;                // trimmed

    bool operator==(const OutdatedInfo&) const = default;
};

// How the cache finds and runs `mas`.
struct MasToolConfiguration {
    // Where `mas` is right now (asked before every run), or none when it is not installed.
    std::function<std::optional<std::filesystem::path>()> locate;
    // The complete environment of every `mas` run.
    EnvironmentMap environment;

    // Looks for an executable "mas" in the Homebrew folders and this process's PATH (absolute
    // folders only), with this process's environment.
    static MasToolConfiguration standard();
    // Always this path (which may not exist), with the given environment.
    static MasToolConfiguration atPath(std::filesystem::path path, EnvironmentMap environment = {});
};

// What `mas` reports as outdated App Store applications, for the whole program. "mas outdated"
// runs at most once a minute for all callers together; callers arriving while a refresh runs wait
// for that refresh; an application the list does not know is asked for alone. Never fails and
// writes no log lines: a missing tool, a failed run or unreadable output give no entry.
//
// Safe from any thread. The lock guards the maps only and is never held while `mas` runs, so
// lookups of different applications overlap.
class MasOutdatedCache {
public:
    static constexpr double kRefreshIntervalSeconds = 60;
    static constexpr double kCommandTimeoutSeconds = 20;
    static constexpr std::int64_t kMaximumOutputBytes = 4 * 1024 * 1024;

    MasOutdatedCache(MasToolConfiguration tool, std::shared_ptr<ProcessRunning> processRunner, Clock& clock);
    MasOutdatedCache(const MasOutdatedCache&) = delete;
    MasOutdatedCache& operator=(const MasOutdatedCache&) = delete;

    // Empties the cache and stops a refresh that is running; the next lookup refreshes. A refresh
    // stopped this way stores nothing.
    void invalidate();

    // The entry of one application: from the list by App Store identifier, else from earlier
    // single answers by bundle identifier (any letter case), else by asking `mas` for this bundle.
    // A bundle `mas` does not know is asked for again next time.
    std::optional<OutdatedInfo> lookup(std::optional<std::uint64_t> appStoreID, std::string_view bundleIdentifier);

    // Refreshes when forced, never refreshed, or a minute has passed; joins a running refresh.
    void refreshIfNeeded(bool force);

    // Runs "mas outdated" and replaces the list (entries found for single bundles are kept). A
    // missing tool or a failed run empties both maps. Either way the refresh time is set.
    void refresh();

    // Asks `mas` about one bundle: the first entry it prints, or none.
    std::optional<OutdatedInfo> queryOutdatedByBundle(std::string_view bundleIdentifier);

    // "1001 Sample App (2.0 -> 2.1)": the leading number, and the versions around the first "->"
    // inside the last pair of parentheses. None for a line of another shape.
    static std::optional<OutdatedInfo> parseOutdatedLine(std::string_view line);

    // Looks for an executable named `name` in the absolute folders of a PATH text.
    static std::optional<std::filesystem::path> locateExecutable(std::string_view name, std::string_view path);

    // How many callers wait on a refresh in flight (tests let a refresh end only after that).
    std::size_t refreshJoinerCount() const { return refreshes_.totalJoinerCount(); }

private:
    void runRefresh(std::uint64_t generation, std::stop_token stop);
    // The standard output of a successful `mas` run (exit status 0), or none.
    std::optional<std::string> runMas(const std::filesystem::path& mas, std::vector<std::string> arguments,
                                      std::stop_token stop);

    const MasToolConfiguration tool_;
    const std::shared_ptr<ProcessRunning> processRunner_;
    Clock& clock_;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, OutdatedInfo> cachedByID_;
    std::map<std::string, OutdatedInfo> cachedByBundleID_;  // keyed by the lower-cased identifier
    std::optional<double> lastRefresh_;
    // The refresh in flight per generation, and the stop source of the current generation's
    // refreshes (replaced by invalidate()).
    SingleFlight<std::uint64_t, std::monostate> refreshes_;
    std::stop_source refreshStop_;
    // Moves on with every invalidate(); work begun under an older value stores nothing.
    std::uint64_t generation_ = 0;
};

}  // namespace tandrel

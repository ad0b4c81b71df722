#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/Clock.h"
#include "base/SingleFlight.h"
#include "base/Url.h"
#include "model/ArchitectureContext.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// What the cask index knows about the installed casks, by cask token.
struct HomebrewInstalledCasks {
    std::set<std::string> tokens;
    std::map<std::string, std::string> installedVersions;
    std::map<std::string, std::string> installedBundleVersions;
    std::map<std::string, std::string> catalogVersions;
    std::map<std::string, Url> homepages;

    bool operator==(const HomebrewInstalledCasks&) const = default;
};

// The part of the process-wide cask index the provider cache reads. Never fails: what the index
// cannot learn is simply absent. May block while the index loads.
class HomebrewInstalledCaskListing {
public:
    virtual ~HomebrewInstalledCaskListing() = default;
    virtual HomebrewInstalledCasks installedCasks(bool force) = 0;
};

// The shell text that starts brew: the command as it is when the shell reads it literally ("brew",
// "/opt/homebrew/bin/brew"), otherwise single-quoted; followed by a space and `arguments` when
// there are any.
std::string brewShellCommand(std::string_view brewPath, std::string_view arguments = {});

// A cask token as the outdated list and application names are matched: lower-cased, every ".app"
// removed, every " " replaced by "-", lower-cased again ("Foo App.app" gives "foo-app").
std::string normalizedHomebrewCacheToken(std::string_view token);

// The process-wide memory of what Homebrew says about the installed casks: a snapshot of the
// installed casks (from the cask index) and the outdated list (from `brew outdated`), each renewed
// lazily at most once an hour by one refresh in flight that every concurrent caller joins. The
// composition root creates one and hands it to every Homebrew provider it builds. Nothing is
// stored on disk, and no operation fails.
class HomebrewCache {
public:
    static constexpr double kFreshnessSeconds = 3600;
    static constexpr double kBrewTimeoutSeconds = 120;
    static constexpr std::string_view kOutdatedArguments = "outdated --cask --greedy --json=v2";

    struct Options {
        std::shared_ptr<HomebrewInstalledCaskListing> index;
        std::shared_ptr<Clock> clock;
        std::shared_ptr<ProcessRunning> processRunner;  // required
        // The brew command: "brew" (found through PATH) or an absolute path.
        std::string brewPath = "brew";
        // Stands for this process's environment; read at every run when absent.
        std::optional<EnvironmentMap> baseEnvironment;
        ArchitectureContext architectureContext = ArchitectureContext::current();
        // Runs the brew line in place of a shell of its own when present (the program's brew
        // runner, which finds brew through the locator and starts it without a shell).
        std::shared_ptr<ShellExecutor> shell;
    };

    explicit HomebrewCache(Options options);
    HomebrewCache(const HomebrewCache&) = delete;
    HomebrewCache& operator=(const HomebrewCache&) = delete;

    // Brings the installed snapshot up to date: nothing to do when it holds tokens and is younger
    // than an hour (unless forced); otherwise joins the refresh in flight (even when forced) or
    // runs one.
    void refresh(bool force);

    // The newest version Homebrew knows for an installed cask that is out of date: the outdated
    // list's entry for the token (whose keys are normalised tokens), else the index's catalogue
    // version when it is newer than the installed one. The token is used exactly as given. Reads
    // the outdated list again when it is older than an hour or empty.
    std::optional<std::string> latestVersion(const std::string& token);

    void setArchitectureContext(const ArchitectureContext& context);

    bool containsToken(const std::string& token) const;
    bool hasInstalledVersion(const std::string& token) const;
    std::optional<Url> homepage(const std::string& token) const;

    // The PATH a brew run sees for an inherited PATH: the Homebrew folders of the architecture put
    // in front (each one not already contained, the one added last first), with no empty element.
    static std::string brewSearchPath(std::string_view inheritedPath, CPUArchitecture hostArch);

    // The shell command line that runs brew with the given arguments.
    std::string brewCommandLine(std::string_view arguments) const;

    // How many callers wait on the installed-cask or the outdated-list refresh in flight (tests let
    // it end only after that).
    std::size_t installedRefreshJoinerCount() const { return installedRefresh_.joinerCount(); }
    std::size_t outdatedRefreshJoinerCount() const { return outdatedRefresh_.joinerCount(); }

    // Runs a command line through the shell with Homebrew's search path and switches. A failure to
    // run becomes exit code -1 with the failure's description on standard error.
    ShellResult runBrew(std::string_view commandLine, EnvironmentMap environment = {}) const;

private:
    void refreshInstalled(bool force);
    void refreshOutdated();
    std::optional<std::string> lookUp(const std::string& token) const;  // caller holds mutex_

    const Options options_;

    mutable std::mutex mutex_;
    ArchitectureContext architectureContext_;
    std::set<std::string> cachedTokens_;
    std::map<std::string, std::string> cachedVersions_;
    std::map<std::string, std::string> cachedLatestVersions_;
    std::map<std::string, std::string> cachedOutdated_;
    std::map<std::string, Url> cachedHomepages_;
    std::optional<double> lastRefresh_;
    std::optional<double> lastOutdatedCheck_;
    SingleFlightTask<> installedRefresh_;
    SingleFlightTask<> outdatedRefresh_;
};

}  // namespace tandrel

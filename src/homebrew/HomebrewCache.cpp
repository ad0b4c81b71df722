/*
 * Answers questions about installed Homebrew casks from lists held in memory. refresh replaces the
 * installed snapshot with what the index reports, while latestVersion renews a separate list of
 * outdated casks by running brew and reading its JSON. Each of the two has its own runner, so a
 * caller can join a refresh under way. mutex_ guards the lists, their ages and the architecture
 * context; it is released before the index or brew is asked, since the refreshes and runBrew take
 * it themselves.
 */
#include "homebrew/HomebrewCache.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Json.h"
#include "base/Text.h"
#include "model/VersionComparator.h"
#include "base/Log.h"
#include "base/RequiredDependency.h"

namespace tandrel {

namespace {

constexpr std::string_view kLogCategory = "HomebrewCache";

// Switches every brew run of this cache gets: no automatic `brew update`, no clean-up after
// installs, no analytics, no hints about environment variables.
constexpr std::string_view kBrewSwitches[] = {"HOMEBREW_NO_AUTO_UPDATE", "HOMEBREW_NO_INSTALL_CLEANUP",
                                              "HOMEBREW_NO_ANALYTICS", "HOMEBREW_NO_ENV_HINTS"};

constexpr std::string_view kIntelFolders[] = {"/usr/local/bin", "/usr/local/sbin"};

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again; shellWord relies on this. `from` must not be empty, or the loop would not end.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// One shell word: kept as it is when it holds only characters the shell reads literally,
// otherwise in single quotes.
std::string shellWord(std::string_view text) {
    const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789/._-+") == std::string_view::npos;
    if (plain) return std::string(text);
    // A quote inside closes the quoted part, is escaped, and opens it again: it's becomes
    // 'it'\''s'. Empty text becomes '', still one word.
    return "'" + replacingAll(std::string(text), "'", "'\\''") + "'";
}

}  // namespace

// Quotes the path alone; `arguments` is shell text already and goes in unchanged.
std::string brewShellCommand(std::string_view brewPath, std::string_view arguments) {
    std::string command = shellWord(brewPath);
    if (!arguments.empty()) command += " " + std::string(arguments);
    return command;
}

// "Visual Studio Code.app" becomes "visual-studio-code". refreshOutdated files its entries under
// this form and lookUp compares exactly, so a caller has to pass tokens in the same form to find
// them.
std::string normalizedHomebrewCacheToken(std::string_view token) {
    std::string text = toLower(token);
    text = replacingAll(std::move(text), ".app", "");
    text = replacingAll(std::move(text), " ", "-");
    return toLower(text);
}

// architectureContext_ is read from options_ because the parameter has been moved from by then;
// options_ must therefore be declared first.
HomebrewCache::HomebrewCache(Options options)
    : options_(std::move(options)), architectureContext_(options_.architectureContext) {
    requireDependency(options_.processRunner, "HomebrewCache", "process runner");
}

void HomebrewCache::refresh(bool force) {
    {
        std::lock_guard lock(mutex_);
        // An empty token list does not count as fresh. While a refresh runs, the call does not
        // return early either but goes on to join it.
        if (!force && !cachedTokens_.empty() && lastRefresh_ &&
            options_.clock->now() - *lastRefresh_ < kFreshnessSeconds && !installedRefresh_.isRunning()) {
            return;
        }
    }
    // A refresh already running (forced or not) is joined rather than a second one started.
    installedRefresh_.run([&] {
        try {
            refreshInstalled(force);
        } catch (...) {
            // The index reports no failures; anything unexpected leaves the snapshot as it was.
            writeLog("Installed cask refresh failed: " + currentExceptionText(), UpdateLogLevel::error, kLogCategory);
        }
    });
}

void HomebrewCache::refreshInstalled(bool force) {
    // The index is asked before the lock is taken, and a throw here leaves the old snapshot whole.
    // Without an index the snapshot becomes empty.
    HomebrewInstalledCasks casks = options_.index ? options_.index->installedCasks(force) : HomebrewInstalledCasks{};
    std::lock_guard lock(mutex_);
    cachedTokens_ = std::move(casks.tokens);
    cachedVersions_ = std::move(casks.installedVersions);
    cachedLatestVersions_ = std::move(casks.catalogVersions);
    cachedHomepages_ = std::move(casks.homepages);
    lastRefresh_ = options_.clock->now();
}

std::optional<std::string> HomebrewCache::latestVersion(const std::string& token) {
    {
        std::lock_guard lock(mutex_);
        // An empty list never counts as fresh: while nothing is outdated every look-up reads it again.
        if (!outdatedRefresh_.isRunning() && !cachedOutdated_.empty() && lastOutdatedCheck_ &&
            options_.clock->now() - *lastOutdatedCheck_ <= kFreshnessSeconds) {
            return lookUp(token);
        }
    }
    outdatedRefresh_.run([&] {
        try {
            refreshOutdated();
        } catch (...) {
            // Leaves the list and its age as they were.
            writeLog("Outdated cask list refresh failed: " + currentExceptionText(), UpdateLogLevel::error, kLogCategory);
        }
    });
    std::lock_guard lock(mutex_);
    return lookUp(token);
}

// The caller must hold mutex_. The outdated list wins; otherwise the catalogue version counts only
// if the installed one compares as older, so 1.2 installed against 1.3 gives 1.3, and equal
// versions give none.
std::optional<std::string> HomebrewCache::lookUp(const std::string& token) const {
    if (const auto outdated = cachedOutdated_.find(token); outdated != cachedOutdated_.end()) return outdated->second;
    const auto installed = cachedVersions_.find(token);
    const auto catalog = cachedLatestVersions_.find(token);
    if (installed != cachedVersions_.end() && catalog != cachedLatestVersions_.end() &&
        VersionComparator::compare(installed->second, catalog->second) == -1) {
        return catalog->second;
    }
    return std::nullopt;
}

// Builds the new list in local maps and puts it in place at the end. Each early return leaves the
// old list and its age alone, so a stale list is tried again at the next look-up.
void HomebrewCache::refreshOutdated() {
    const ShellResult result = runBrew(brewCommandLine(kOutdatedArguments));
    if (result.exitCode != 0) return;

    const std::string output = replacingInvalidUTF8(result.standardOutput);
    const auto parsed = parseJson(output, output.size());
    if (!parsed) {
        writeLog("The outdated cask list is not JSON: " + parsed.error().description(), UpdateLogLevel::warning,
                 kLogCategory);
        return;
    }
    const nlohmann::json& document = *parsed;
    if (!document.is_object()) return;
    const auto casks = document.find("casks");
    if (casks == document.end() || !casks->is_array()) return;
    // One element of the wrong type rejects the whole answer, whereas in the loop below a missing
    // token only skips that entry.
    for (const auto& cask : *casks) {
        if (!cask.is_object()) return;
    }

    std::map<std::string, std::string> outdated;
    std::map<std::string, Url> homepages;
    for (const auto& cask : *casks) {
        const auto token = cask.find("token");
        if (token == cask.end() || !token->is_string()) continue;
        const std::string key = normalizedHomebrewCacheToken(token->get<std::string>());
        if (const auto version = cask.find("current_version"); version != cask.end() && version->is_string()) {
            const std::string text = version->get<std::string>();
            outdated[key] = text.substr(0, text.find(','));
        }
        if (const auto homepage = cask.find("homepage"); homepage != cask.end() && homepage->is_string()) {
            if (auto url = Url::parse(homepage->get<std::string>())) homepages.insert_or_assign(key, std::move(*url));
        }
    }

    std::lock_guard lock(mutex_);
    // Homepages are merged, because this answer covers outdated casks only; the outdated list is
    // replaced, so that updated casks drop out of it.
    for (auto& [key, url] : homepages) cachedHomepages_.insert_or_assign(key, std::move(url));
    cachedOutdated_ = std::move(outdated);
    lastOutdatedCheck_ = options_.clock->now();
}

std::string HomebrewCache::brewSearchPath(std::string_view inheritedPath, CPUArchitecture hostArch) {
    if (hostArch != CPUArchitecture::x86_64) return homebrewSearchPath(inheritedPath);
    // Never an empty element: the shell would search it as the current folder.
    std::string path = withoutEmptyPathElements(inheritedPath);
    // Each folder goes in front, so the last one ends up first: "/usr/bin" becomes
    // "/usr/local/sbin:/usr/local/bin:/usr/bin".
    for (const std::string_view folder : kIntelFolders) {
        if (path.find(folder) != std::string::npos) continue;
        path = path.empty() ? std::string(folder) : std::string(folder) + ":" + path;
    }
    return path;
}

std::string HomebrewCache::brewCommandLine(std::string_view arguments) const {
    return brewShellCommand(options_.brewPath, arguments);
}

// An injected shell gets the switches but no computed PATH. When the executor returns an error
// instead of a result, it is reported as exit code -1 with the error's text, so callers need to
// test the exit code only.
ShellResult HomebrewCache::runBrew(std::string_view commandLine, EnvironmentMap environment) const {
    if (options_.shell) {
        for (const std::string_view key : kBrewSwitches) environment[std::string(key)] = "1";
        auto result = options_.shell->run(commandLine, environment);
        if (!result) return ShellResult{-1, {}, result.error().description()};
        return *result;
    }
    const EnvironmentMap base = options_.baseEnvironment ? *options_.baseEnvironment : currentProcessEnvironment();
    const auto inherited = base.find("PATH");
    CPUArchitecture hostArch;
    {
        // The lock covers just this copy, as setArchitectureContext may change the context
        // meanwhile; holding it during the run would block the look-ups.
        std::lock_guard lock(mutex_);
        hostArch = architectureContext_.hostArch;
    }
    environment["PATH"] = brewSearchPath(inherited == base.end() ? std::string_view() : inherited->second, hostArch);
    for (const std::string_view key : kBrewSwitches) environment[std::string(key)] = "1";

    DefaultShellExecutor executor(options_.processRunner, kBrewTimeoutSeconds, base);
    auto result = executor.run(commandLine, environment);
    if (!result) return ShellResult{-1, {}, result.error().description()};
    return *result;
}

// Affects brew runs that start later; one already under way keeps the architecture it copied.
void HomebrewCache::setArchitectureContext(const ArchitectureContext& context) {
    std::lock_guard lock(mutex_);
    architectureContext_ = context;
}

bool HomebrewCache::containsToken(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return cachedTokens_.contains(token);
}

bool HomebrewCache::hasInstalledVersion(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return cachedVersions_.contains(token);
}

// Returns a copy, so the result outlives a later replacement of the map.
std::optional<Url> HomebrewCache::homepage(const std::string& token) const {
    std::lock_guard lock(mutex_);
    if (const auto found = cachedHomepages_.find(token); found != cachedHomepages_.end()) return found->second;
    return std::nullopt;
}

}  // namespace tandrel

/*
 * Turns a few prefixes, a file-system root, a home folder and a PATH into the path of one
 * executable `brew`. The search, the Caskroom roots and the exported PATH all derive from the same
 * ordered prefix list, so they agree on precedence. The first executable candidate wins, and PATH
 * is tried only after the prefixes. A factory settles what a locator searches before handing it
 * out; afterwards only the record of the last logged result changes, under the mutex.
 */
#include "homebrew/BrewLocator.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/Log.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCategory = "Homebrew";

bool isExecutableFile(const fs::path& path) {
    struct stat status {};
    // stat follows symbolic links, so a linked `brew` is judged by its target. The regular-file
    // test is needed because a folder can pass the X_OK check as well.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

// `path` below `root` ("/" leaves it as it is).
fs::path under(const fs::path& root, const fs::path& path) {
    if (root.empty() || root == "/") return path;
    // Joining with an absolute path would discard `root`, so the leading slash is dropped first:
    // "/opt/homebrew" under "/tmp/r" becomes "/tmp/r/opt/homebrew".
    return root / path.relative_path();
}

}  // namespace

HomebrewLocations HomebrewLocations::standard(const fs::path& home, const fs::path& root) {
    HomebrewLocations locations;
    locations.prefixes = {under(root, "/opt/homebrew"), under(root, "/usr/local")};
    locations.root = root;
    locations.home = home;
    return locations;
}

HomebrewLocations HomebrewLocations::only(const fs::path& prefix) {
    HomebrewLocations locations;
    locations.prefixes = {prefix};
    // An empty root, together with the empty default home, keeps searchOrder() from adding the
    // Linux prefixes.
    locations.root.clear();
    locations.searchesPath = false;
    return locations;
}

std::vector<fs::path> HomebrewLocations::searchOrder() const {
    std::vector<fs::path> order = prefixes;
    if (!root.empty()) order.push_back(under(root, "/home/linuxbrew/.linuxbrew"));
    if (!home.empty()) order.push_back(home / ".linuxbrew");
    return order;
}

std::vector<fs::path> HomebrewLocations::caskroomRoots() const {
    std::vector<fs::path> roots;
    for (const auto& prefix : searchOrder()) roots.push_back(prefix / "Caskroom");
    return roots;
}

std::string HomebrewLocations::pathExport() const {
    std::string text = "export PATH=";
    for (const auto& prefix : searchOrder()) text += (prefix / "bin").string() + ":";
    return text + "$PATH; ";
}

BrewLocator::BrewLocator(HomebrewLocations locations, std::optional<EnvironmentMap> environment)
    : locations_(std::move(locations)), environment_(std::move(environment)) {}

std::shared_ptr<BrewLocator> BrewLocator::forPrefix(const fs::path& prefix) {
    return std::make_shared<BrewLocator>(HomebrewLocations::only(prefix), EnvironmentMap{});
}

std::shared_ptr<BrewLocator> BrewLocator::at(const fs::path& brew) {
    HomebrewLocations none;
    none.prefixes.clear();
    none.root.clear();
    none.searchesPath = false;
    auto locator = std::make_shared<BrewLocator>(std::move(none), EnvironmentMap{});
    // Set before the locator is handed out, because search() reads it without the lock.
    locator->only_ = brew;
    return locator;
}

std::optional<fs::path> BrewLocator::search() const {
    if (only_) return isExecutableFile(*only_) ? only_ : std::nullopt;
    for (const auto& prefix : locations_.searchOrder()) {
        const fs::path candidate = prefix / "bin" / "brew";
        if (isExecutableFile(candidate)) return candidate;
    }
    if (!locations_.searchesPath) return std::nullopt;
    const EnvironmentMap environment = environment_ ? *environment_ : currentProcessEnvironment();
    const auto path = environment.find("PATH");
    if (path == environment.end()) return std::nullopt;
    std::string_view rest = path->second;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view element = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Only absolute folders: an empty or relative element would search the current folder.
        if (element.empty() || element.front() != '/') continue;
        const fs::path candidate = fs::path(element) / "brew";
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<fs::path> BrewLocator::brewPath() const {
    std::optional<fs::path> found = search();
    // The search has already run without the lock, which guards only the record of what was
    // logged.
    std::lock_guard lock(mutex_);
    // lastLogged_ alone is not enough: a first search that finds nothing equals its initial empty
    // value and would go unlogged.
    if (!logged_ || lastLogged_ != found) {
        logged_ = true;
        lastLogged_ = found;
        if (found)
            writeLog("Using Homebrew at " + found->string(), UpdateLogLevel::info, kCategory);
        else
            writeLog("Homebrew was not found in its prefixes or on PATH", UpdateLogLevel::info, kCategory);
    }
    return found;
}

}  // namespace tandrel

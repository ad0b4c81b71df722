#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/ShellExecutor.h"

namespace tandrel {

// Where Homebrew may live. Searched in this order: the configured prefixes, then Linux
// Homebrew's shared prefix "<root>/home/linuxbrew/.linuxbrew" and the user's "<home>/.linuxbrew",
// then `brew` on the user's PATH. Each prefix gives the folder of `brew` (prefix/bin) and the
// Caskroom (prefix/Caskroom), so the brew path and the Caskroom roots are one setting.
struct HomebrewLocations {
    // macOS's two prefixes, searched first wherever they exist.
    std::vector<std::filesystem::path> prefixes = {"/opt/homebrew", "/usr/local"};
    // The file-system root the Linux Homebrew prefix lies under ("/" in the program).
    std::filesystem::path root = "/";
    // The user's home folder, for "~/.linuxbrew"; empty: not searched.
    std::filesystem::path home;
    // Whether `brew` on PATH is found when no prefix holds it.
    bool searchesPath = true;

    // The program's locations for the user whose home folder is `home`, under `root`: the
    // configured prefixes (macOS's two, under the same root).
    static HomebrewLocations standard(const std::filesystem::path& home, const std::filesystem::path& root = "/");
    // Only `prefix`: no Linux prefix, no PATH.
    static HomebrewLocations only(const std::filesystem::path& prefix);

    // Every prefix in search order (the configured ones, then Linux Homebrew's two).
    std::vector<std::filesystem::path> searchOrder() const;
    std::vector<std::filesystem::path> caskroomRoots() const;
    // "export PATH=<prefix>/bin:...:$PATH; ", put in front of a job's plain shell command.
    std::string pathExport() const;
};

// The one way the program finds `brew`: every Homebrew command (the package lists, the info
// reader, the preflight, the jobs, the helper's runs) asks it. Looks afresh at every call, so a
// Homebrew installed while the program runs is found; logs the path it chose once (again only
// when the choice changes). Any thread.
class BrewLocator {
public:
    // `environment` stands for this process's environment (its PATH), read at every call when absent.
    explicit BrewLocator(HomebrewLocations locations, std::optional<EnvironmentMap> environment = std::nullopt);

    // A locator that finds only the brew of `prefix` (prefix/bin/brew).
    static std::shared_ptr<BrewLocator> forPrefix(const std::filesystem::path& prefix);
    // A locator that finds only the executable `brew` (when it is one).
    static std::shared_ptr<BrewLocator> at(const std::filesystem::path& brew);

    // The executable `brew` found first; none when there is none.
    std::optional<std::filesystem::path> brewPath() const;
    const HomebrewLocations& locations() const { return locations_; }

private:
    std::optional<std::filesystem::path> search() const;

    const HomebrewLocations locations_;
    std::optional<std::filesystem::path> only_;
    const std::optional<EnvironmentMap> environment_;
    mutable std::mutex mutex_;
    mutable bool logged_ = false;
    mutable std::optional<std::filesystem::path> lastLogged_;
};

}  // namespace tandrel

#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Url.h"
#include "model/HomebrewOutdatedItem.h"

namespace tandrel {

// The rows of the text that "brew outdated --formula --verbose" or "brew outdated --cask --greedy
// --verbose" prints, sorted by name (case-insensitive, stable). A line "name (installed) < latest"
// (or "!=") gives the three texts; any other line gives its first word with no versions. Headings
// ("==>") give nothing, and a row whose name is not a valid Homebrew name is dropped and logged:
// it must never reach a command line.
std::vector<HomebrewOutdatedItem> parseOutdatedOutput(std::string_view output);

// The short version and the optional build of the application bundle at `bundle`, from its
// Info.plist in any property-list form; none when it cannot be read or has no short version.
std::optional<std::pair<std::string, std::optional<std::string>>> installedBundleVersions(
    const std::filesystem::path& bundle);

// Where the enrichment finds installed applications.
struct CaskApplicationLookup {
    // A bundle identifier to the installed application's bundle.
    std::function<std::optional<std::filesystem::path>(const std::string& bundleIdentifier)> applicationURLResolver;
    // An "app" artifact name ("Firefox.app") to the installed bundle.
    std::function<std::optional<std::filesystem::path>(const std::string& appName)> appArtifactURLResolver;
};

// What one "brew info --cask --json=v2" answer says about the listed casks, keyed by token.
struct CaskEnrichment {
    std::set<std::string> manualInstallerTokens;
    std::set<std::string> packageInstallerTokens;
    std::map<std::string, Url> homepages;
    std::set<std::string> locatedTokens;
    std::set<std::string> appStoreTokens;
    std::map<std::string, std::string> shortVersions;
    std::map<std::string, std::string> builds;
};

// The one command of an enrichment pass: "brew info --cask --json=v2 " and the rows' names joined
// by single spaces. Names that are not valid Homebrew names are left out (and logged); none when
// no name is left.
std::optional<std::string> caskInfoCommand(const std::vector<HomebrewOutdatedItem>& items);

// Reads the command's answer; none when it exited with another status than 0 or its output is not
// an object with a "casks" array of objects (the rows then stay as parsed).
std::optional<CaskEnrichment> readCaskEnrichment(int exitCode, std::string_view standardOutput,
                                                 const CaskApplicationLookup& lookup);

// The rows rebuilt with the enrichment: App Store copies dropped; the manual-installer, package
// and home-page marks set. A located cask with a read version stays only while that version is
// older than the row's latest version (then shown as the installed version).
std::vector<HomebrewOutdatedItem> applyCaskEnrichment(const std::vector<HomebrewOutdatedItem>& items,
                                                      const CaskEnrichment& enrichment);

// The application bundle named `appName` in the first of `folders` that holds it.
std::optional<std::filesystem::path> findApplicationInFolders(const std::vector<std::filesystem::path>& folders,
                                                               const std::string& appName);

}  // namespace tandrel

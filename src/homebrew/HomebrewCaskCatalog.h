#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "homebrew/HomebrewCaskInfo.h"

namespace tandrel {

// The catalogue half of the cask index: the seven maps built from Homebrew's cask catalogue and
// kept between runs in the index cache file. Keys and the two sets are lower-cased; tokens stored
// as values keep the catalogue's spelling; token lists are ascending and without repeats.
struct HomebrewCaskCatalog {
    // The first cask, in catalogue order, that names the bundle identifier (a full copy).
    std::map<std::string, HomebrewCaskInfo> bundleIdToToken;
    // Every cask that names the bundle identifier.
    std::map<std::string, std::vector<std::string>> bundleIdToTokens;
    // Every indexed cask by token; the last one wins for a repeated token.
    std::map<std::string, HomebrewCaskInfo> tokenToInfo;
    // The cask whose application could carry a bundle file name ("google chrome.app").
    std::map<std::string, std::string> candidateAppNameToToken;
    // Every cask that yields the name.
    std::map<std::string, std::vector<std::string>> candidateAppNameToTokens;
    // Casks that install through a package or whose removal removes packages, services or files.
    std::set<std::string> pkgBasedTokens;
    // Casks that install through an installer package.
    std::set<std::string> packageInstallerTokens;

    bool operator==(const HomebrewCaskCatalog&) const = default;

    // Indexes a catalogue array in one pass. Objects without a string token and version, and
    // disabled or deprecated casks, are left out. `macOSMajorVersion` picks the download
    // variation of the running release.
    static HomebrewCaskCatalog index(const nlohmann::json& casks, std::int64_t macOSMajorVersion);

    // The cache file's object: all seven maps, the sets as arrays.
    nlohmann::json cacheJson() const;

    enum class CacheProblem {
        undecodable,  // not the cache file's shape, or a record without token, version or bundleIds
        outdated,     // lacks the candidate-name maps or the package lists (written by an older index)
    };
    static std::expected<HomebrewCaskCatalog, CacheProblem> fromCacheJson(const nlohmann::json& object);
};

}  // namespace tandrel

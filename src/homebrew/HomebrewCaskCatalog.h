#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/JsonError.h"
#include "homebrew/HomebrewCaskInfo.h"

namespace tandrel {

// The catalogue half of the cask index: the seven maps built from Homebrew's cask catalogue and
// kept between runs in the index cache file. Keys and the two sets are lower-cased; tokens stored
// as values keep the catalogue's spelling; token lists are ascending and without repeats.
// A cask record is read-only and shared by the two maps that hold it; a change to a cask puts a
// new record in place of the old one, so a map still holding the old record keeps its answer.
struct HomebrewCaskCatalog {
    using Record = std::shared_ptr<const HomebrewCaskInfo>;

    // The first cask, in catalogue order, that names the bundle identifier.
    std::map<std::string, Record> bundleIdToToken;
    // Every cask that names the bundle identifier.
    std::map<std::string, std::vector<std::string>> bundleIdToTokens;
    // Every indexed cask by token; the last one wins for a repeated token.
    std::map<std::string, Record> tokenToInfo;
    // The cask whose application could carry a bundle file name ("google chrome.app").
    std::map<std::string, std::string> candidateAppNameToToken;
    // Every cask that yields the name.
    std::map<std::string, std::vector<std::string>> candidateAppNameToTokens;
    // Casks that install through a package or whose removal removes packages, services or files.
    std::set<std::string> pkgBasedTokens;
    // Casks that install through an installer package.
    std::set<std::string> packageInstallerTokens;

    // Compares the records, not where they are held.
    bool operator==(const HomebrewCaskCatalog& other) const;

    // Indexes a catalogue array in one pass. Objects without a string token and version, and
    // disabled or deprecated casks, are left out. `macOSMajorVersion` picks the download
    // variation of the running release.
    static HomebrewCaskCatalog index(const nlohmann::json& casks, std::int64_t macOSMajorVersion);

    // Indexes the catalogue's text as `index` does, reading it cask by cask so that only one
    // cask's document is held at a time. Fails on text over maxBytes, text that is not JSON and
    // a document that is not an array of objects.
    struct Read;
    static std::expected<Read, JsonError> read(std::string_view text, std::int64_t macOSMajorVersion,
                                               std::size_t maxBytes);

    // The cache file's object: all seven maps, the sets as arrays.
    nlohmann::json cacheJson() const;

    enum class CacheProblem {
        undecodable,  // not JSON, not the cache file's shape, or a record without token, version or bundleIds
        outdated,     // lacks the candidate-name maps or the package lists (written by an older index)
    };
    // Reads the cache file's text (at most maxBytes) straight into the maps, one entry at a time,
    // without building its whole document first.
    static std::expected<HomebrewCaskCatalog, CacheProblem> fromCacheText(std::string_view text, std::size_t maxBytes);
};

struct HomebrewCaskCatalog::Read {
    HomebrewCaskCatalog catalog;
    std::size_t caskCount = 0;  // the elements of the catalogue array
};

}  // namespace tandrel

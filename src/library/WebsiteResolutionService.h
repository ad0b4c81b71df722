#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Url.h"
#include "base/Uuid.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/AppWithUpdate.h"
#include "library/HomebrewCaskCatalogQuerying.h"

namespace tandrel {

// Finds a web site for an installed application, shown and opened from its row. Tries, in order:
// the home page its update source reported (0.95), the Homebrew catalogue's home page (0.9), the
// cask page of an adopted (0.6) or adoptable (0.5) cask, the cask page of the catalogue's token for
// the bundle identifier (0.45), and a ".com" address guessed from the name (0.3).
//
// Successful answers are kept in memory per installation identifier, about maxCacheSize of them:
// a miss that finds the cache full first evicts entries in bulk down to maxCacheSize - 1. Failed
// resolutions are not kept and are tried (and logged) again next time. Thread-safe; the lock is
// held only around the cache, never while the catalogue is asked, so resolutions run side by side
// (two of the same application may both miss and the later store wins).
class WebsiteResolutionService {
public:
    static constexpr std::size_t kDefaultMaxCacheSize = 500;
    // The host of the Homebrew catalogue's web pages; cask pages are https://<host>/cask/<token>.
    static constexpr std::string_view kHomebrewCaskPageHost = "formulae.brew.sh";

    // The catalogue may be null (no Homebrew lookups: steps 2 and 4 find nothing).
    explicit WebsiteResolutionService(HomebrewCaskCatalogQuerying* catalog,
                                      std::size_t maxCacheSize = kDefaultMaxCacheSize);

    // The cached answer for the installation's id, or a fresh resolution (stored when found).
    std::optional<ResolvedWebsite> resolve(const AppInstallation& installation,
                                           const std::optional<AppUpdateInfo>& updateInfo);

    // The five steps without the cache; the first answer wins.
    std::optional<ResolvedWebsite> resolveUncached(const AppInstallation& installation,
                                                   const std::optional<AppUpdateInfo>& updateInfo);

    // An https address whose host names no web search engine.
    static bool isAcceptableWebsiteURL(const Url& url);
    // An address on the App Store's web host or its lookup host.
    static bool isAppStorePageURL(const Url& url);
    // Lower-cased, without one trailing " for mac", " desktop", " app" and ".app" (tested in that
    // order), with every character that is not a letter or digit removed.
    static std::string normalizedAppName(std::string_view name);
    // https://formulae.brew.sh/cask/<token>; none for an empty token.
    static std::optional<Url> caskPageURL(std::string_view token);

    std::size_t cachedCount() const;
    // Puts an answer into the cache as a finished resolution would (for tests of the eviction).
    void storeForTesting(const Uuid& id, ResolvedWebsite website);

private:
    HomebrewCaskCatalogQuerying* catalog_;
    std::size_t maxCacheSize_;
    mutable std::mutex mutex_;
    std::unordered_map<Uuid, ResolvedWebsite> cache_;
};

}  // namespace tandrel

#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"
#include "homebrew/HomebrewCaskCatalog.h"
#include "model/HomebrewStatus.h"

namespace tandrel {

// The installed half of the cask index, as `brew list --cask` and `brew info` report it.
struct HomebrewInstalledCaskMaps {
    std::set<std::string> installedTokens;                      // lower-case
    std::map<std::string, std::string> installedVersions;       // token -> installed version
    std::map<std::string, std::string> installedBundleVersions;  // token -> bundle version
    std::map<std::string, std::string> appNameToOwnerToken;     // bundle file name as Homebrew writes it -> token

    bool operator==(const HomebrewInstalledCaskMaps&) const = default;
};

// Whether a token names a pre-release flavour of a cask: the whole token, or its last part after
// "@", ".", "_" or "-", is alpha, beta, rc, preview, experimental, dev, nightly, canary, snapshot,
// insiders or head, optionally followed by digits ("foo@beta", "foo-nightly", "foo@rc2").
bool isPrereleaseCaskToken(std::string_view token);

// The display name made from a token: its "-"-separated pieces with their first character
// upper-cased ("us" becomes "US"), joined by spaces.
std::string caskDisplayName(std::string_view token);

// The candidates among `tokens` that the catalogue knows, a pre-release token replaced by its base
// when the catalogue has one, without repeats, best match for the application name first.
std::vector<HomebrewAdoptionCandidate> adoptionCandidates(const HomebrewCaskCatalog& catalog,
                                                          const std::vector<std::string>& tokens,
                                                          const std::optional<std::string>& appName);

// The application's relation to Homebrew (never unknown): adopted when an installed cask owns the
// name or a matching cask is installed; else the matching catalogue casks.
HomebrewStatus matchHomebrewStatus(const HomebrewCaskCatalog& catalog, const HomebrewInstalledCaskMaps& installed,
                                   std::string_view bundleIdentifier, const std::optional<std::string>& appName);

// A home page lookup's answer and the debug lines that tell how it was found (or not), in order;
// no lines while debug lines are not written.
struct HomepageMatch {
    std::optional<Url> url;
    std::vector<std::string> debugLines;
};

// The catalogue home page of the bundle identifier's cask, else of the cask matched by the
// application name. Writes no log: its caller holds the catalogue's lock, and writes the lines
// once it has let the lock go, so that lookups of a whole library do not queue behind the log.
HomepageMatch matchHomepageURL(const HomebrewCaskCatalog& catalog, std::string_view bundleIdentifier,
                               const std::optional<std::string>& appName);

}  // namespace tandrel

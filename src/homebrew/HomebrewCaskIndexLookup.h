#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Url.h"
#include "model/ArchitectureContext.h"
#include "model/UpdateArtifactCandidate.h"

namespace tandrel {

// What the Homebrew provider asks of the process-wide cask index. Never fails: what the index
// does not know is absent. Calls may block while the index loads.
class HomebrewCaskIndexLookup {
public:
    virtual ~HomebrewCaskIndexLookup() = default;
    virtual bool isLoaded() = 0;
    virtual void ensureLoaded(bool force) = 0;
    // The catalogue version of the cask (the index lower-cases the token).
    virtual std::optional<std::string> latestVersion(const std::string& token) = 0;
    virtual std::optional<Url> homepageURLForToken(const std::string& token) = 0;
    // The cask's downloadable artifacts for this Mac.
    virtual std::vector<UpdateArtifactCandidate> architectureArtifact(const std::string& token) = 0;
    virtual std::optional<Url> downloadURL(const std::string& token, CPUArchitecture architecture) = 0;
    // Whether the (lower-cased) token is among the casks that install through a package installer.
    virtual bool installsPackage(const std::string& lowercasedToken) = 0;
    // Returns once no refresh under way still has to refresh this cask's facts (or `stop` is
    // requested): a check reads them after the refresh a check run started for them.
    virtual void waitUntilRefreshed(const std::string& token, std::stop_token stop) {
        (void)token;
        (void)stop;
    }
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string_view>

#include "library/GitHubRepositoryHint.h"

namespace tandrel {

// What discovery asks of the process-wide GitHub classification cache.
class GitHubClassificationCaching {
public:
    virtual ~GitHubClassificationCaching() = default;

    // The repository recorded for a bundle identifier while its entry is within the cache's
    // positive lifetime; none otherwise (also when the cache file cannot be read).
    virtual std::optional<GitHubRepositoryHint> cachedRepository(std::string_view bundleIdentifier) = 0;
};

}  // namespace tandrel

#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "library/GitHubClassificationCaching.h"
#include "library/GitHubRepositoryHint.h"

namespace tandrel {

// Which GitHub repository publishes an installed application, remembered across launches for 14
// days from the last time a release was found there. Positive entries only.
//
// File: "github-classification-v3.json" in the folder given at construction (Application
// Support/Tandrel): one JSON object keyed by bundle identifier (letter case kept), each value
// {"owner": text, "repo": text, "timestamp": seconds since 2001-01-01}. Read at most once per
// process (also when that read fails), rewritten atomically after every change; file problems are
// silent. One instance per process, shared; thread-safe.
class GitHubClassificationCache final : public GitHubClassificationCaching {
public:
    static constexpr std::string_view fileName = "github-classification-v3.json";
    static constexpr double positiveTTL = 1'209'600;  // 14 days
    // A timestamp further ahead than this (a skewed clock, an edited file) counts as expired.
    static constexpr double futureTolerance = 300;

    // `folder` is created (0700) when the file is written. `wallClock` gives seconds since 1970;
    // none: the system clock.
    explicit GitHubClassificationCache(std::filesystem::path folder, std::function<double()> wallClock = {});

    std::filesystem::path fileURL() const { return folder_ / fileName; }

    // The entry's pair while it is young enough; an expired entry is removed and the file rewritten.
    // An entry whose names cannot be placed into a request counts as none.
    std::optional<GitHubRepositoryHint> cachedRepository(std::string_view bundleIdentifier) override;
    // Stores or replaces the entry, stamped now, and saves.
    void recordRepository(std::string_view bundleIdentifier, const GitHubRepositoryHint& repository);
    // Removes the entry (if any) and saves.
    void forgetRepository(std::string_view bundleIdentifier);

private:
    struct Entry {
        GitHubRepositoryHint repository;
        double timestamp = 0;  // seconds since 1970
    };

    void loadLocked();
    void saveLocked() const;
    double now() const;

    const std::filesystem::path folder_;
    const std::function<double()> wallClock_;
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
    bool loaded_ = false;
};

}  // namespace tandrel

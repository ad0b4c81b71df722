#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "model/ReleaseNotesResult.h"

namespace tandrel {

// Release notes resolved during this process, by application, target version and source, kept for
// a day. Nothing is written to disk. Only version-matched results that carry a text or an address
// are kept; at most 300 entries, enforced when a store pushes past the bound. Thread-safe.
class ReleaseNotesCache {
public:
    static constexpr double kTimeToLive = 86'400;
    static constexpr std::size_t kMaxEntries = 300;

    struct CacheKey {
        std::string bundleId;
        std::optional<std::string> targetVersion;  // absent is a key of its own, apart from ""
        ReleaseNotesSourceType sourceType = ReleaseNotesSourceType::none;

        auto operator<=>(const CacheKey&) const = default;
        bool operator==(const CacheKey&) const = default;
    };

    struct CacheEntry {
        ReleaseNotesResult result;
        std::optional<Url> notesURL;
        std::optional<std::string> contentHash;
        double timestamp = 0;  // wall clock, seconds since 1970
    };

    // `now` gives the wall-clock time in seconds since 1970.
    explicit ReleaseNotesCache(std::function<double()> now = {});

    // The stored result while it is at most a day old; an older entry is removed.
    std::optional<ReleaseNotesResult> lookup(std::string_view bundleId, const std::optional<std::string>& targetVersion,
                                             ReleaseNotesSourceType sourceType);
    // Keeps a version-matched result with a text (any text) or, without one, with an address;
    // silently drops anything else.
    void store(std::string_view bundleId, const std::optional<std::string>& targetVersion,
               ReleaseNotesSourceType sourceType, const ReleaseNotesResult& result);

    std::size_t count() const;

    // SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal digits.
    static std::string contentHash(std::string_view text);

private:
    std::function<double()> now_;
    mutable std::mutex mutex_;
    std::map<CacheKey, CacheEntry> entries_;
};

}  // namespace tandrel

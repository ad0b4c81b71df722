/*
 * Keeps resolved release notes in one map behind one mutex. store decides what is worth keeping,
 * stamps it with the clock and, when the map grows past its bound, makes room; lookup judges age
 * on each read and removes an entry it finds too old. Expiry has no timer: an old entry stays, and
 * is counted by count, until a lookup of its key or an overfull store meets it.
 */
#include "releasenotes/ReleaseNotesCache.h"

#include <algorithm>
#include <vector>

#include "base/Crypto.h"
#include "base/Dates.h"

namespace tandrel {

ReleaseNotesCache::ReleaseNotesCache(std::function<double()> now)
    : now_(now ? std::move(now) : std::function<double()>([] { return nowSince1970(); })) {}

std::optional<ReleaseNotesResult> ReleaseNotesCache::lookup(std::string_view bundleId,
                                                            const std::optional<std::string>& targetVersion,
                                                            ReleaseNotesSourceType sourceType) {
    const CacheKey key{std::string(bundleId), targetVersion, sourceType};
    const double now = now_();
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    // An age of exactly 86,400 seconds is still fresh; at 86,401 the entry goes.
    if (now - found->second.timestamp <= kTimeToLive) return found->second.result;
    entries_.erase(found);
    return std::nullopt;
}

void ReleaseNotesCache::store(std::string_view bundleId, const std::optional<std::string>& targetVersion,
                              ReleaseNotesSourceType sourceType, const ReleaseNotesResult& result) {
    if (!result.versionMatched) return;
    std::optional<std::string> hash;
    if (result.notesText) {
        hash = contentHash(*result.notesText);
    } else if (!result.notesURL) {
        return;
    }
    CacheEntry entry{result, result.notesURL, std::move(hash), now_()};
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(CacheKey{std::string(bundleId), targetVersion, sourceType}, std::move(entry));
    if (entries_.size() <= kMaxEntries) return;

    const double now = now_();
    std::erase_if(entries_, [&](const auto& item) { return now - item.second.timestamp > kTimeToLive; });
    if (entries_.size() <= kMaxEntries) return;

    std::vector<std::map<CacheKey, CacheEntry>::iterator> byAge;
    byAge.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it) byAge.push_back(it);
    std::stable_sort(byAge.begin(), byAge.end(),
                     [](const auto& a, const auto& b) { return a->second.timestamp < b->second.timestamp; });
    // With 301 entries still in date, 301 / 5 = 60 of the oldest go and 241 stay. Erasing from a
    // map leaves the other saved iterators valid.
    const std::size_t removeCount = byAge.size() / 5;
    for (std::size_t i = 0; i < removeCount; ++i) entries_.erase(byAge[i]);
}

std::size_t ReleaseNotesCache::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string ReleaseNotesCache::contentHash(std::string_view text) {
    return sha256Hex(ByteView(text));
}

}  // namespace tandrel

#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "model/AppUpdateInfo.h"

namespace tandrel {

// The in-memory answer cache of a detection service: per key, an answer (an update, or "nothing")
// stamped with the time it was stored. An answer is served while its age is at most the lifetime; a
// store replaces the key's entry, then keeps only entries younger than the lifetime and at most
// `capacity` of them, newest first (equal stamps keep their order). Not thread-safe: the owning
// service guards it with its lock.
template <class Key>
class TimedAnswerCache {
public:
    TimedAnswerCache(double lifetime, std::size_t capacity) : lifetime_(lifetime), capacity_(capacity) {}

    // Nothing on a miss (no entry, or older than the lifetime); otherwise the stored answer.
    std::optional<std::optional<AppUpdateInfo>> lookup(const Key& key, double now) const {
        const auto found = entries_.find(key);
        if (found == entries_.end() || now - found->second.timestamp > lifetime_) return std::nullopt;
        return found->second.updateInfo;
    }

    void store(const Key& key, std::optional<AppUpdateInfo> info, double now) {
        entries_.insert_or_assign(key, Entry{now, std::move(info)});
        std::erase_if(entries_, [&](const auto& entry) { return !(now - entry.second.timestamp < lifetime_); });
        if (entries_.size() <= capacity_) return;
        std::vector<std::pair<Key, double>> byAge;
        for (const auto& [stored, entry] : entries_) byAge.emplace_back(stored, entry.timestamp);
        std::ranges::stable_sort(byAge, [](const auto& a, const auto& b) { return a.second > b.second; });
        for (std::size_t i = capacity_; i < byAge.size(); ++i) entries_.erase(byAge[i].first);
    }

    void erase(const Key& key) { entries_.erase(key); }

private:
    struct Entry {
        double timestamp = 0;  // seconds since 1970
        std::optional<AppUpdateInfo> updateInfo;
    };

    double lifetime_;
    std::size_t capacity_;
    std::map<Key, Entry> entries_;
};

}  // namespace tandrel

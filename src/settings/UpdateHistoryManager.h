#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "settings/UpdateHistoryEntry.h"

namespace tandrel {

// The history of finished updates with its retention. Thread-safe: every operation runs under one
// lock and none calls out of it.
class UpdateHistoryManager {
public:
    UpdateHistoryManager(std::vector<UpdateHistoryEntry> entries, int maxRetentionDays, double now);

    int maxRetentionDays() const { return maxRetentionDays_; }

    // Adds an entry unless one with the same dedupe key is held; then normalises as of `now`.
    void add(const UpdateHistoryEntry& entry, double now);

    // Normalises the held list as of `now`, keeps it, and returns the entries of the last `days`
    // calendar days, newest first.
    std::vector<UpdateHistoryEntry> entries(int days, double now);

    // Normalises the held list as of `now`, keeps it and returns it, newest first.
    std::vector<UpdateHistoryEntry> prune(double now);

    // Empties the history.
    void clear();

    // The held list with a number that grows with every change of it, taken together, so a
    // writer can tell an older snapshot from a newer one.
    struct Snapshot {
        std::vector<UpdateHistoryEntry> entries;
        std::uint64_t revision = 0;
    };
    Snapshot pruneSnapshot(double now);

private:
    void normalizeLocked(double now);

    mutable std::mutex mutex_;
    std::vector<UpdateHistoryEntry> entries_;
    int maxRetentionDays_;
    std::uint64_t revision_ = 0;
};

}  // namespace tandrel

#include "settings/UpdateHistoryManager.h"

#include <string>
#include <utility>

namespace tandrel {

UpdateHistoryManager::UpdateHistoryManager(std::vector<UpdateHistoryEntry> entries, int maxRetentionDays, double now)
    : entries_(UpdateHistoryEntry::normalize(entries, maxRetentionDays, now)), maxRetentionDays_(maxRetentionDays) {}

void UpdateHistoryManager::normalizeLocked(double now) {
    auto normalized = UpdateHistoryEntry::normalize(entries_, maxRetentionDays_, now);
    if (normalized != entries_) {
        entries_ = std::move(normalized);
        ++revision_;
    }
}

void UpdateHistoryManager::add(const UpdateHistoryEntry& entry, double now) {
    std::lock_guard lock(mutex_);
    const std::string key = entry.dedupeKey();
    for (const UpdateHistoryEntry& held : entries_)
        if (held.dedupeKey() == key) return;
    entries_.push_back(entry);
    ++revision_;
    normalizeLocked(now);
}

std::vector<UpdateHistoryEntry> UpdateHistoryManager::entries(int days, double now) {
    std::lock_guard lock(mutex_);
    normalizeLocked(now);
    const double cutoff = subtractCalendarDays(now, days);
    std::vector<UpdateHistoryEntry> recent;
    for (const UpdateHistoryEntry& entry : entries_)
        if (entry.updateDate >= cutoff) recent.push_back(entry);
    return recent;
}

std::vector<UpdateHistoryEntry> UpdateHistoryManager::prune(double now) { return pruneSnapshot(now).entries; }

UpdateHistoryManager::Snapshot UpdateHistoryManager::pruneSnapshot(double now) {
    std::lock_guard lock(mutex_);
    normalizeLocked(now);
    return Snapshot{entries_, revision_};
}

void UpdateHistoryManager::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    ++revision_;
}

}  // namespace tandrel

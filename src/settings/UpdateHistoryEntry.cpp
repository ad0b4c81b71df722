#include "settings/UpdateHistoryEntry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>

#include "base/Expected.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"

namespace tandrel {

namespace {

// A stored text as the history shows it: redacted, each line break one space.
std::string sanitized(std::string text) { return flattenNewlines(redactSensitiveText(text)); }

}  // namespace

std::string UpdateHistoryEntry::dedupeKey() const {
    std::string key(rawValue(kind));
    key += '|';
    key += toLower(trimWhitespace(bundleIdentifier));
    key += '|';
    key += fromVersion;
    key += '|';
    key += toVersion;
    key += '|';
    key += rawValue(sourceType);
    return key;
}

double subtractCalendarDays(double instant, int days) {
    if (!std::isfinite(instant)) return instant;
    const double whole = std::floor(instant);
    const double fraction = instant - whole;
    std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return instant;
    local.tm_mday -= days;
    local.tm_isdst = -1;
    errno = 0;
    const std::time_t moved = std::mktime(&local);
    if (moved == static_cast<std::time_t>(-1) && errno != 0) return instant;
    return static_cast<double>(moved) + fraction;
}

std::vector<UpdateHistoryEntry> UpdateHistoryEntry::normalize(const std::vector<UpdateHistoryEntry>& entries,
                                                              int days, double now) {
    const double cutoff = subtractCalendarDays(now, days);
    // One entry per key: the latest, the first met on equal dates.
    std::map<std::string, std::size_t> chosen;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!(entries[i].updateDate >= cutoff)) continue;
        auto [slot, inserted] = chosen.emplace(entries[i].dedupeKey(), i);
        if (!inserted && entries[i].updateDate > entries[slot->second].updateDate) slot->second = i;
    }
    std::vector<std::size_t> kept;
    kept.reserve(chosen.size());
    for (const auto& [key, index] : chosen) kept.push_back(index);
    std::sort(kept.begin(), kept.end());  // list order, so equal dates keep it below
    std::stable_sort(kept.begin(), kept.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].updateDate > entries[b].updateDate; });
    std::vector<UpdateHistoryEntry> result;
    result.reserve(kept.size());
    for (std::size_t index : kept) result.push_back(entries[index]);
    return result;
}

void UpdateHistoryEntry::toJson(JsonWriter& writer) const {
    writer.set("id", id);
    writer.set("appId", appId);
    writer.set("appName", appName);
    writer.set("bundleIdentifier", bundleIdentifier);
    writer.set("fromVersion", fromVersion);
    writer.set("toVersion", toVersion);
    writer.date("updateDate", updateDate);
    writer.set("sourceType", sourceType);
    writer.set("kind", kind);
    writer.set("versionTransition", versionTransition);
    writer.set("publisherMigrationReceipt", publisherMigrationReceipt);
    writer.set("unknownPromotionReceipt", unknownPromotionReceipt);
    writer.set("packageInstallationReceipt", packageInstallationReceipt);
}

std::expected<UpdateHistoryEntry, JsonError> UpdateHistoryEntry::fromJson(const JsonReader& reader) {
    UpdateHistoryEntry entry;
    TANDREL_TRY_SET(entry.id, reader.required<Uuid>("id"));
    TANDREL_TRY_SET(entry.appId, reader.required<Uuid>("appId"));
    TANDREL_TRY_ASSIGN(appName, reader.required<std::string>("appName"));
    TANDREL_TRY_ASSIGN(bundleIdentifier, reader.required<std::string>("bundleIdentifier"));
    TANDREL_TRY_ASSIGN(fromVersion, reader.required<std::string>("fromVersion"));
    TANDREL_TRY_ASSIGN(toVersion, reader.required<std::string>("toVersion"));
    TANDREL_TRY_SET(entry.updateDate, reader.date("updateDate"));
    TANDREL_TRY_SET(entry.sourceType, reader.required<AppSourceType>("sourceType"));
    TANDREL_TRY_ASSIGN(kind, reader.optional<UpdateHistoryKind>("kind"));
    TANDREL_TRY_SET(entry.versionTransition, reader.optional<UpdateVersionTransition>("versionTransition"));
    TANDREL_TRY_SET(entry.publisherMigrationReceipt,
                    reader.optional<PublisherMigrationReceipt>("publisherMigrationReceipt"));
    TANDREL_TRY_SET(entry.unknownPromotionReceipt, reader.optional<UnknownPromotionReceipt>("unknownPromotionReceipt"));
    TANDREL_TRY_SET(entry.packageInstallationReceipt,
                    reader.optional<PackageInstallationReceipt>("packageInstallationReceipt"));
    entry.appName = sanitized(std::move(appName));
    entry.bundleIdentifier = sanitized(std::move(bundleIdentifier));
    entry.fromVersion = sanitized(std::move(fromVersion));
    entry.toVersion = sanitized(std::move(toVersion));
    entry.kind = kind.value_or(UpdateHistoryKind::app);
    return entry;
}

}  // namespace tandrel

#include "settings/UpdateHistoryEntry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>

#include "base/Json.h"
#include "base/Text.h"

namespace tandrel {

namespace {

std::expected<std::optional<nlohmann::json>, JsonError> optionalObjectJson(const JsonReader& reader,
                                                                           std::string_view key) {
    const nlohmann::json* value = reader.find(key);
    if (value == nullptr) return std::optional<nlohmann::json>{};
    if (!value->is_object())
        return std::unexpected(json_detail::typeMismatch("Dictionary", *value, json_detail::joinPath(reader.path(), key)));
    return std::optional<nlohmann::json>(*value);
}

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
    auto id = reader.required<Uuid>("id");
    if (!id) return std::unexpected(id.error());
    auto appId = reader.required<Uuid>("appId");
    if (!appId) return std::unexpected(appId.error());
    auto appName = reader.required<std::string>("appName");
    if (!appName) return std::unexpected(appName.error());
    auto bundleIdentifier = reader.required<std::string>("bundleIdentifier");
    if (!bundleIdentifier) return std::unexpected(bundleIdentifier.error());
    auto fromVersion = reader.required<std::string>("fromVersion");
    if (!fromVersion) return std::unexpected(fromVersion.error());
    auto toVersion = reader.required<std::string>("toVersion");
    if (!toVersion) return std::unexpected(toVersion.error());
    auto updateDate = reader.date("updateDate");
    if (!updateDate) return std::unexpected(updateDate.error());
    auto sourceType = reader.required<AppSourceType>("sourceType");
    if (!sourceType) return std::unexpected(sourceType.error());
    auto kind = reader.required<UpdateHistoryKind>("kind");
    if (!kind) return std::unexpected(kind.error());
    auto transition = reader.optional<UpdateVersionTransition>("versionTransition");
    if (!transition) return std::unexpected(transition.error());
    auto publisher = optionalObjectJson(reader, "publisherMigrationReceipt");
    if (!publisher) return std::unexpected(publisher.error());
    auto promotion = optionalObjectJson(reader, "unknownPromotionReceipt");
    if (!promotion) return std::unexpected(promotion.error());
    auto package = optionalObjectJson(reader, "packageInstallationReceipt");
    if (!package) return std::unexpected(package.error());

    entry.id = *id;
    entry.appId = *appId;
    entry.appName = std::move(*appName);
    entry.bundleIdentifier = std::move(*bundleIdentifier);
    entry.fromVersion = std::move(*fromVersion);
    entry.toVersion = std::move(*toVersion);
    entry.updateDate = *updateDate;
    entry.sourceType = *sourceType;
    entry.kind = *kind;
    entry.versionTransition = *transition;
    entry.publisherMigrationReceipt = std::move(*publisher);
    entry.unknownPromotionReceipt = std::move(*promotion);
    entry.packageInstallationReceipt = std::move(*package);
    return entry;
}

}  // namespace tandrel

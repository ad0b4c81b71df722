#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Json.h"
#include "base/Uuid.h"
#include "model/AppSourceType.h"
#include "model/VersionComparator.h"

namespace tandrel {

enum class UpdateHistoryKind { app, formula, cask };

template <>
struct JsonEnumCases<UpdateHistoryKind> {
    static constexpr std::string_view typeName = "UpdateHistoryKind";
    static constexpr std::array cases = {
        std::pair{UpdateHistoryKind::app, std::string_view("app")},
        std::pair{UpdateHistoryKind::formula, std::string_view("formula")},
        std::pair{UpdateHistoryKind::cask, std::string_view("cask")},
    };
};

inline std::string_view rawValue(UpdateHistoryKind kind) { return enumRawValue(kind); }

// One finished update, as the update history keeps it. Instants are seconds since 1970; the JSON
// form writes them as seconds since 2001 (keys equal to the field names, absent optionals left out).
//
// The three receipts are kept as the JSON objects their owners write (publisher migration,
// unknown-source promotion, package installation), so the history stores and returns them
// unchanged.
struct UpdateHistoryEntry {
    Uuid id;
    Uuid appId;
    std::string appName;
    std::string bundleIdentifier;
    std::string fromVersion;
    std::string toVersion;
    double updateDate = 0;
    AppSourceType sourceType = AppSourceType::unknown;
    UpdateHistoryKind kind = UpdateHistoryKind::app;
    std::optional<UpdateVersionTransition> versionTransition;
    std::optional<nlohmann::json> publisherMigrationReceipt;
    std::optional<nlohmann::json> unknownPromotionReceipt;
    std::optional<nlohmann::json> packageInstallationReceipt;

    bool operator==(const UpdateHistoryEntry&) const = default;

    // kind | trimmed lower-cased bundle identifier | fromVersion | toVersion | source type.
    // Two entries with equal keys describe the same update.
    std::string dedupeKey() const;

    // Keeps the entries dated at or after `now` minus `days` calendar days (local calendar), one
    // per dedupe key (the latest; on equal dates the first met), newest first.
    static std::vector<UpdateHistoryEntry> normalize(const std::vector<UpdateHistoryEntry>& entries, int days,
                                                     double now);

    void toJson(JsonWriter& writer) const;
    static std::expected<UpdateHistoryEntry, JsonError> fromJson(const JsonReader& reader);
};

// `instant` moved back by `days` calendar days in the local calendar and time zone (the wall-clock
// time of day is kept across daylight-saving changes); `instant` itself when that date cannot be
// formed.
double subtractCalendarDays(double instant, int days);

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

#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Json.h"
#include "base/Uuid.h"
#include "model/AppSourceType.h"
#include "model/PackageInstallationReceipt.h"
#include "model/PublisherMigrationReceipt.h"
#include "model/UnknownPromotionReceipt.h"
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
// form writes them as seconds since 2001 (keys equal to the field names, absent optionals left out,
// the receipts nested objects of their own fields).
//
// Reading stored data: the eight keys from "id" to "sourceType" are required; a missing or null
// "kind" reads as an application entry; a null optional counts as missing; the four texts are
// redacted and made one line (entries built in memory and written are not).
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
    std::optional<PublisherMigrationReceipt> publisherMigrationReceipt;
    std::optional<UnknownPromotionReceipt> unknownPromotionReceipt;
    std::optional<PackageInstallationReceipt> packageInstallationReceipt;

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

}  // namespace tandrel

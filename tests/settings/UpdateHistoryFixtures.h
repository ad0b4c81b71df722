/*
 * Supplies a fixed current time, the length of a day and a ready-made update entry, so history
 * tests can place entries by age, as in kNow - 5 * kDay.
 */
#pragma once

#include <string>
#include <utility>

#include "settings/UpdateHistoryEntry.h"

namespace tandrel::history_fixtures {

inline constexpr double kDay = 86400;
inline constexpr double kNow = 1'750'000'000;  // June 2025

// A finished update of "App" with fresh identifiers.
inline UpdateHistoryEntry entry(std::string bundleIdentifier, std::string from, std::string to, double date,
                                AppSourceType source = AppSourceType::sparkle) {
    UpdateHistoryEntry e;
    // New on each call, so two entries for the same update still carry different identifiers.
    e.id = Uuid::random();
    e.appId = Uuid::random();
    e.appName = "App";
    e.bundleIdentifier = std::move(bundleIdentifier);
    e.fromVersion = std::move(from);
    e.toVersion = std::move(to);
    e.updateDate = date;
    e.sourceType = source;
    return e;
}

}  // namespace tandrel::history_fixtures

/*
 * Defines the receipt as plain data with its JSON conversion and the table that names its states.
 * A newly built receipt starts as pending with two fresh random UUIDs, and fromJson replaces them
 * with the stored ones. Fields that may be unknown are optional; the others are required when
 * reading.
 */
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Uuid.h"

namespace tandrel {

// The record a self-update hand-over and the relaunched program exchange: one JSON file per
// transaction, ISO-8601 dates, keys sorted.
struct SelfUpdateLaunchReceipt {
    // A new state also needs an entry in the JsonEnumCases table below, which pairs states with
    // their stored names.
    enum class Status { pending, relauncherReady, acknowledged, healthy, rolledBack, recoveryFailed };

    std::int64_t schemaVersion = 1;
    Uuid transactionID = Uuid::random();
    Uuid acknowledgementNonce = Uuid::random();
    Status status = Status::pending;
    double createdAt = 0;
    std::optional<double> acknowledgedAt;
    std::optional<std::string> launchedVersion;
    std::optional<std::string> launchedBuild;
    std::optional<std::int64_t> launchedProcessIdentifier;
    std::string targetPath;
    std::string backupPath;
    std::string expectedVersion;
    std::string expectedBuild;
    double backupRetainUntil = 0;
    std::optional<double> healthCompletedAt;
    std::optional<std::string> failureReason;

    // Compares every field, the dates as exact doubles, so two receipts differ even when a date is
    // off by a tiny fraction.
    bool operator==(const SelfUpdateLaunchReceipt&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<SelfUpdateLaunchReceipt, JsonError> fromJson(const JsonReader& reader);
};

template <>
struct JsonEnumCases<SelfUpdateLaunchReceipt::Status> {
    using S = SelfUpdateLaunchReceipt::Status;
    static constexpr std::string_view typeName = "SelfUpdateLaunchReceipt.Status";
    // These names are what a receipt file holds; changing one makes receipts already on disk
    // unreadable.
    static constexpr std::array cases = {
        std::pair{S::pending, std::string_view("pending")},
        std::pair{S::relauncherReady, std::string_view("relauncherReady")},
        std::pair{S::acknowledged, std::string_view("acknowledged")},
        std::pair{S::healthy, std::string_view("healthy")},
        std::pair{S::rolledBack, std::string_view("rolledBack")},
        std::pair{S::recoveryFailed, std::string_view("recoveryFailed")},
    };
};

}  // namespace tandrel

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"

namespace tandrel {

class UserDefaults;

enum class UpdateScheduleFailureClass { offline, sourceUnavailable, cancelled };

template <>
struct JsonEnumCases<UpdateScheduleFailureClass> {
    static constexpr std::string_view typeName = "UpdateScheduleFailureClass";
    static constexpr std::array cases = {
        std::pair{UpdateScheduleFailureClass::offline, std::string_view("offline")},
        std::pair{UpdateScheduleFailureClass::sourceUnavailable, std::string_view("sourceUnavailable")},
        std::pair{UpdateScheduleFailureClass::cancelled, std::string_view("cancelled")},
    };
};

// The background scheduler's durable record: when checks were attempted and succeeded, the
// windows the two timers were armed for, the generation bookkeeping that gives each missed window
// exactly one catch-up run, and the retry back-off. Times are seconds since 1970 in memory and
// seconds since 2001-01-01 in the stored JSON.
struct PersistedUpdateScheduleState {
    static constexpr std::string_view defaultsKey = "updateScheduleState.v1";

    std::int64_t schemaVersion = 1;
    std::optional<std::string> scheduleFingerprint;
    std::optional<double> lastAttemptedAt;
    std::optional<std::string> lastAttemptReason;
    std::optional<double> lastSuccessfulAt;
    std::optional<double> nextEligibleAt;
    std::int64_t nextScheduleGeneration = 0;
    std::optional<std::int64_t> pendingCatchUpGeneration;
    std::optional<std::int64_t> completedCatchUpGeneration;
    std::optional<std::string> autoInstallScheduleFingerprint;
    std::optional<double> nextAutoInstallEligibleAt;
    std::int64_t nextAutoInstallGeneration = 0;
    std::optional<std::int64_t> pendingAutoInstallCatchUpGeneration;
    std::optional<std::int64_t> completedAutoInstallCatchUpGeneration;
    std::optional<double> retryBackoffUntil;
    std::int64_t retryFailureCount = 0;
    std::optional<UpdateScheduleFailureClass> lastFailureClass;
    std::optional<std::string> lastFailureReason;

    bool operator==(const PersistedUpdateScheduleState&) const = default;

    static std::expected<PersistedUpdateScheduleState, JsonError> fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    // The stored record, or a fresh one when nothing usable is stored. Writes nothing.
    static PersistedUpdateScheduleState load(const UserDefaults& defaults, std::string_view key = defaultsKey);
    // Replaces the stored record; an encoding or write failure leaves the store as it was. False
    // only when the store refused the write (a record that cannot be encoded is skipped silently).
    bool save(UserDefaults& defaults, std::string_view key = defaultsKey) const;
    // The same record handed to the store's writer thread, for a caller that must not wait for the
    // disk: the store holds it at once, the file follows, and `onFailure` hears of a failed write.
    void saveInBackground(UserDefaults& defaults, std::function<void()> onFailure,
                          std::string_view key = defaultsKey) const;

private:
    std::optional<std::string> encoded() const;
};

}  // namespace tandrel

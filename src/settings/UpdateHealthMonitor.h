#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "settings/UpdateTrace.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

// What happened to update checks and update transactions.
enum class UpdateHealthMetric {
    sourceCheckSucceeded,
    sourceCheckFailed,
    transactionStarted,
    transactionSucceeded,
    transactionFailed,
    transactionCancelled,
    userActionRequired,
    rollbackSucceeded,
    recoveryRequired,
};

template <>
struct JsonEnumCases<UpdateHealthMetric> {
    static constexpr std::string_view typeName = "UpdateHealthMetric";
    static constexpr std::array cases = {
        std::pair{UpdateHealthMetric::sourceCheckSucceeded, std::string_view("sourceCheckSucceeded")},
        std::pair{UpdateHealthMetric::sourceCheckFailed, std::string_view("sourceCheckFailed")},
        std::pair{UpdateHealthMetric::transactionStarted, std::string_view("transactionStarted")},
        std::pair{UpdateHealthMetric::transactionSucceeded, std::string_view("transactionSucceeded")},
        std::pair{UpdateHealthMetric::transactionFailed, std::string_view("transactionFailed")},
        std::pair{UpdateHealthMetric::transactionCancelled, std::string_view("transactionCancelled")},
        std::pair{UpdateHealthMetric::userActionRequired, std::string_view("userActionRequired")},
        std::pair{UpdateHealthMetric::rollbackSucceeded, std::string_view("rollbackSucceeded")},
        std::pair{UpdateHealthMetric::recoveryRequired, std::string_view("recoveryRequired")},
    };
};

// Every metric in declaration order (the order of the report).
inline constexpr std::array<UpdateHealthMetric, 9> kAllUpdateHealthMetrics = {
    UpdateHealthMetric::sourceCheckSucceeded, UpdateHealthMetric::sourceCheckFailed,
    UpdateHealthMetric::transactionStarted,   UpdateHealthMetric::transactionSucceeded,
    UpdateHealthMetric::transactionFailed,    UpdateHealthMetric::transactionCancelled,
    UpdateHealthMetric::userActionRequired,   UpdateHealthMetric::rollbackSucceeded,
    UpdateHealthMetric::recoveryRequired,
};

inline std::string_view rawValue(UpdateHealthMetric metric) { return enumRawValue(metric); }
inline std::optional<UpdateHealthMetric> updateHealthMetricFromRaw(std::string_view raw) {
    return enumFromRawValue<UpdateHealthMetric>(raw);
}

struct UpdateHealthEvent {
    UpdateHealthMetric metric = UpdateHealthMetric::sourceCheckSucceeded;
    std::optional<std::string> source;  // redacted and on one line
    std::optional<std::string> detail;  // redacted and on one line
    double occurredAt = 0;              // seconds since 1970

    bool operator==(const UpdateHealthEvent&) const = default;
};

struct UpdateHealthSnapshot {
    // Only metrics recorded at least once.
    std::map<UpdateHealthMetric, std::int64_t> counters;
    // The kept events, oldest first.
    std::vector<UpdateHealthEvent> recentEvents;

    bool operator==(const UpdateHealthSnapshot&) const = default;
};

// Counts update-check and transaction outcomes since launch and keeps the 100 newest events.
// Nothing is stored on disk. Callable from any thread; the lock is held only for the count, the
// append and the trim, never while calling out.
class UpdateHealthMonitor {
public:
    static constexpr std::size_t maxRecentEvents = 100;

    UpdateHealthMonitor() = default;

    // `source` and `detail` are redacted and made one line before they are kept; an absent text
    // stays absent and an empty one empty.
    void record(UpdateHealthMetric metric, std::optional<std::string_view> source,
                std::optional<std::string_view> detail, double occurredAt);

    // Counters and events read together.
    UpdateHealthSnapshot snapshot() const;

private:
    mutable std::mutex mutex_;
    std::map<UpdateHealthMetric, std::int64_t> counters_;
    std::deque<UpdateHealthEvent> recentEvents_;
};

// Everything the diagnostics report shows, taken at one moment.
struct UpdateDiagnosticsSnapshot {
    double generatedAt = 0;  // seconds since 1970
    std::string bundleIdentifier;
    std::string appVersion;
    std::string build;
    std::string macOSVersion;
    ArchitectureContext architectureContext;
    std::vector<UpdateTrace> traces;
    UpdateHealthSnapshot health;

    bool operator==(const UpdateDiagnosticsSnapshot&) const = default;

    // The report text: lines joined by "\n", no line feed after the last.
    std::string report() const;
};

}  // namespace tandrel

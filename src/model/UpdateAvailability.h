#pragma once

#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"

namespace tandrel {

struct AppInstallation;
struct AppUpdateInfo;

// The status of one row of the application list. Built from its raw value (any other text gives
// none); compared by it.
enum class AppStatus { upToDate, updateAvailable, incompatible, error, unknown };

template <>
struct JsonEnumCases<AppStatus> {
    static constexpr std::string_view typeName = "AppStatus";
    static constexpr std::array cases = {
        std::pair{AppStatus::upToDate, std::string_view("up_to_date")},
        std::pair{AppStatus::updateAvailable, std::string_view("update_available")},
        std::pair{AppStatus::incompatible, std::string_view("incompatible")},
        std::pair{AppStatus::error, std::string_view("error")},
        std::pair{AppStatus::unknown, std::string_view("unknown")},
    };
};

inline constexpr std::array<AppStatus, 5> kAllAppStatuses = {AppStatus::upToDate, AppStatus::updateAvailable,
                                                             AppStatus::incompatible, AppStatus::error,
                                                             AppStatus::unknown};

inline std::string_view rawValue(AppStatus status) { return enumRawValue(status); }
inline std::optional<AppStatus> appStatusFromRaw(std::string_view raw) { return enumFromRawValue<AppStatus>(raw); }
// "Up to Date", "Update Available", "Incompatible", "Error", "Unknown".
std::string_view displayName(AppStatus status);

// The availability rule's answer; the flag is true exactly when the status is updateAvailable.
struct AvailabilityResult {
    AppStatus status = AppStatus::unknown;
    bool isUpdateAvailable = false;
    bool operator==(const AvailabilityResult&) const = default;
};

// Helpers of the availability rule (AppUpdateInfo::evaluateAvailability).

struct ParenthesizedBuild {
    std::string version;
    std::optional<std::string> build;
    bool operator==(const ParenthesizedBuild&) const = default;
};
// "1.2.3 (456)" gives "1.2.3" and "456": the first "(digits)" is cut out and both sides trimmed.
ParenthesizedBuild splitParenthesizedBuild(std::string_view text);

// Whether an installed build is written in the same numbering scheme as a candidate version: both
// have at least two dotted pieces, piece counts differ by at most one, and both or neither are
// date-numbered (first component 10000 or more).
bool areComparableVersionSchemes(std::string_view installedBuild, std::string_view candidateVersion);

// Two integers (optional sign, ASCII digits, 64-bit) compare by value; anything else by a
// locale-independent comparison in which runs of digits compare by numeric value. No trimming.
// less means the first is lower.
std::strong_ordering compareBuildNumbers(std::string_view first, std::string_view second);

// Same marketing version and a higher build.
bool hasNewerBuildForSameVersion(const AppUpdateInfo& candidate, const AppInstallation& installation);

// The core decision of the availability rule.
bool isCandidateNewerThanInstalled(const std::vector<std::string>& comparisonVersions,
                                   const AppUpdateInfo& candidate, const AppInstallation& installation,
                                   std::string_view candidateVersion,
                                   const std::optional<std::string>& candidateBuild);

}  // namespace tandrel

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/AppSourceType.h"
#include "model/AppWithUpdate.h"
#include "model/ReleaseNotesResult.h"
#include "model/UpdateAvailability.h"

namespace tandrel {

// How dates are written in the detail pane: a locale ("" is the user's time locale) and a time
// zone (none: the system's). Tests pin both.
struct DetailDateFormatting {
    std::string locale;
    std::optional<std::string> timeZoneId;
};

// The flat, comparable view of one row that every part of the detail pane reads. Holds copies
// only; two presentations built from equal rows are equal. Built on demand, never stored.
struct AppUpgradeDetailPresentation {
    std::string appName;
    std::string bundleIdentifier;
    std::string installedVersion;
    std::optional<std::string> latestVersion;  // trimmed; none without a usable offered update
    AppStatus status = AppStatus::unknown;
    UpdateCandidateFreshness candidateFreshness;
    AppSourceType sourceType = AppSourceType::unknown;
    std::optional<double> publishedDate;  // seconds since 1970
    std::optional<std::string> releaseNotesTargetVersion;
    std::optional<std::string> releaseNotesText;  // trimmed, none when empty
    std::optional<Url> releaseNotesURL;
    bool releaseNotesVersionMatched = true;
    std::optional<std::string> updateActionLabel;
    std::optional<std::filesystem::path> installLocation;  // always filled by `make`
    ReleaseNotesSourceMetadata sourceMetadata;

    bool operator==(const AppUpgradeDetailPresentation&) const = default;

    // Pure: copies, trims, parses the payload's URLs and store identifier, compares two versions.
    static AppUpgradeDetailPresentation make(const AppWithUpdate& row);

    // "Last checked <date>", "<failure kind> · checked <date>" or "Checked just now"; the date in
    // the locale's abbreviated date and short time styles.
    static std::string freshnessText(const UpdateCandidateFreshness& freshness,
                                     const DetailDateFormatting& formatting = {});
};

// "Installed 1.0", "Latest 1.2" or "1.0 → 1.2". Not localised.
std::string versionTransitionLabel(std::string_view installedVersion, const std::optional<std::string>& latestVersion);

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Url.h"
#include "base/Uuid.h"
#include "model/HomebrewOutdatedItem.h"

namespace tandrel {

// Which kind of Homebrew package an upgrade job works on.
enum class HomebrewOutdatedKind { formula, cask };

// What a Homebrew terminal job does; the first four are the upgrade types.
enum class BrewJobType { upgradeFormula, upgradeAllFormulae, upgradeCask, upgradeAllCasks, adoptCask, adoptAllCasks, custom };

// "Upgrade Formula", "Upgrade All Formulae", "Upgrade Cask", "Upgrade All Casks", "Adopt with Homebrew",
// "Adopt All with Homebrew", "Custom Command".
std::string_view title(BrewJobType type);
// The package kind of an upgrade type; none for the other types.
std::optional<HomebrewOutdatedKind> packageKind(BrewJobType type);

// Where a job stands; queued, running and needsPermission count as open.
enum class BrewJobStatus { queued, running, success, failed, needsPermission, cancelled, skipped };
constexpr bool isOpen(BrewJobStatus status) {
    return status == BrewJobStatus::queued || status == BrewJobStatus::running ||
           status == BrewJobStatus::needsPermission;
}

// What the result views offer after a job's outcome.
enum class BrewJobFollowUp { retry, instructions, apps, attention, none };

// One version transition of a formula (or cask) a job makes.
struct PendingFormulaUpdate {
    std::string name;
    std::string fromVersion;
    std::string toVersion;

    bool operator==(const PendingFormulaUpdate&) const = default;
};

// One application an adoption job brings under Homebrew.
struct PendingHomebrewAdoption {
    std::string name;
    std::string bundleIdentifier;
    std::string installLocation;  // the bundle's path (stored as its absolute file URL text)
    bool wasIgnored = false;

    bool operator==(const PendingHomebrewAdoption&) const = default;
};

// One Homebrew terminal job. Times are seconds since 1970.
struct BrewJob {
    Uuid id;
    BrewJobType type = BrewJobType::custom;
    std::vector<std::string> targets;
    std::string command;
    BrewJobStatus status = BrewJobStatus::queued;
    double createdAt = 0;
    std::optional<double> startedAt;
    std::optional<double> finishedAt;
    std::optional<std::int32_t> exitCode;
    std::optional<std::string> outcomeDetail;
    std::string logFileName;
    std::vector<PendingFormulaUpdate> pendingFormulaUpdates;
    std::vector<PendingHomebrewAdoption> pendingAdoptions;
    std::optional<std::map<std::string, std::string>> extraEnv;
    std::optional<Uuid> batchID;
    std::optional<PendingFormulaUpdate> expectedPackageUpdate;
    std::optional<Url> packageHomepage;
    std::optional<BrewJobFollowUp> followUp;

    bool operator==(const BrewJob&) const = default;

    // Queued, running or waiting for the user's permission; every other status is final.
    bool isActive() const { return isOpen(status); }
    // The label of a package row that has this job ("Queued", "Upgrading", "Updated", ...), translated.
    std::string rowStatusLabel() const;
    // The outdated item a single-package upgrade job stands for; none for other jobs.
    std::optional<HomebrewOutdatedItem> outdatedItem() const;

    // A queued job with a fresh identifier, its log file named after it, created at `now`.
    static BrewJob queued(BrewJobType type, std::vector<std::string> targets, std::string command, double now);
};

// Whether a text is a Homebrew formula name or cask token, optionally tap-qualified ("user/tap/foo"):
// parts that begin with a letter or digit and hold only letters, digits and "._+@-". The one rule
// for every name that becomes an argument of brew, formula or cask.
bool isValidHomebrewPackageName(std::string_view name);
// Whether the whole text is a plain cask token (no tap) that cannot read as an option or carry a
// line break: a letter or digit, then letters, digits and "._@+-". Only such a token names a
// folder (a Caskroom entry) or goes to a reader of Homebrew's files.
bool isSafeCaskToken(std::string_view token);

// The stored texts of the enumerations ("upgradeCask", "needsPermission", "retry", ...).
std::string_view rawValue(BrewJobType type);
std::string_view rawValue(BrewJobStatus status);
std::string_view rawValue(BrewJobFollowUp followUp);

// The one-line summary of a batch's jobs ("2 updated · 1 up to date", "1 of 2 finished · 1 upgrading"),
// translated; "Preparing upgrades…" for no jobs.
std::string batchSummaryText(const std::vector<BrewJob>& jobs);

// The job history file's form: a JSON array of jobs, newest first, dates as seconds since 2001.
std::string encodeBrewJobs(const std::vector<BrewJob>& jobs);
// Strict: one element that cannot be read makes the whole history unreadable (the error names it).
std::expected<std::vector<BrewJob>, std::string> decodeBrewJobs(std::string_view text);

}  // namespace tandrel

/*
 * Takes a check run from a list of application rows to published results: it orders the rows, runs
 * their provider checks, merges and publishes the answers, announces updates and decides what may
 * install unattended. partitionApps comes first, because performChecks takes the pointers it makes
 * and mergeResults takes the whole partition, whose shared list must stay alive while those
 * pointers are used. mergeResults ends in announceApplied, which works on the published rows, not
 * the merged ones. For the automatic decision, nextInstallSlot finds a slot and
 * isInsideInstallWindow measures its distance from now. No state is kept between calls; settings
 * come from the input snapshot.
 */
#include "engine/UpdateCheckWorkflow.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include "engine/UpdateCheckCoordinator.h"
#include "engine/UpdateResultMerger.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/UpdateLicenseReview.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/NotificationManager.h"

namespace tandrel {

// Compares equal to a decision with no candidates and the formula flag off. A run that passes the
// gates but finds no candidates can still differ from it through that flag.
const UpdateAutoInstallDecision UpdateAutoInstallDecision::none{};

namespace UpdateCheckWorkflow {

namespace {

bool showsAvailableUpdate(const AppWithUpdate& row) { return row.status() == AppStatus::updateAvailable; }

// A row must pass every test here to be installed without asking. The early tests also guard the
// later ones: updateInfo is known to be present before it is dereferenced.
bool isCandidate(const AppWithUpdate& row, const UpdateCheckWorkflowInput& input) {
    if (input.ignoredIds.contains(row.id())) return false;
    if (!row.baseIsUpdateAvailable || !row.updateInfo) return false;
    if (row.candidateOutsideInstalledEdition()) return false;
    const AppUpdateInfo& info = *row.updateInfo;
    if (UpdateLicenseReview::evaluate(row.installation, info)) return false;
    // The action comes from the candidate's provider, while the source type further down comes
    // from the installed application's provider; the two identifiers are read from different
    // places and need not match.
    switch (UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload).kind()) {
        case UpdateAction::Kind::appStore:
        case UpdateAction::Kind::runHomebrewCommand:
        case UpdateAction::Kind::downloadAndInstall:
            break;
        default:
            return false;  // a website, the application's own updater or a manual step needs the user
    }
    if (info.archMigrationNeedsConfirmation()) return false;
    const AppSourceType type =
        UpdateSourceAdapterRegistry::sourceType(row.installation.providerIdentifier, AppSourceType::unknown);
    // Under this policy a Cellar row answers to the formula toggle alone: with
    // autoUpgradeHomebrewFormulae on and autoInstallUpdates off it is still a candidate. Both
    // conditions are needed; otherwise autoInstallUpdates decides.
    const bool formulaToggle = UpdateSourceAdapterRegistry::autoInstallPolicy(type) ==
                                   UpdateSourceAutoInstallPolicy::cellarAppUsesFormulaAutoUpgradeToggle &&
                               row.isCellarApp;
    return formulaToggle ? input.autoUpgradeHomebrewFormulae : input.autoInstallUpdates;
}

// The first instant after `start` whose local time is hour:minute (a skipped time moves to the
// next existing one, a repeated time takes the first), on a day that `dayMatches`.
std::optional<double> nextMatchingDate(double start, int hour, int minute,
                                       const std::function<bool(const icu::Calendar&)>& dayMatches) {
    // Each day's instant is built from calendar fields, not by adding 86400 seconds, so
    // hour:minute stays the local time across a daylight-saving change.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status)) return std::nullopt;
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    // ICU counts in milliseconds, while this function takes and returns seconds.
    calendar->setTime(start * 1000.0, status);
    const int year = calendar->get(UCAL_YEAR, status);
    const int month = calendar->get(UCAL_MONTH, status);
    const int day = calendar->get(UCAL_DATE, status);
    // One test covers the calls above, because ICU leaves an earlier failure in status and later
    // calls do not clear it.
    if (U_FAILURE(status)) return std::nullopt;
    // 40 days cover the first given weekday of the next month.
    for (int offset = 0; offset <= 40; ++offset) {
        // Drops the fields left from the previous pass or from the start time, milliseconds
        // included, so that the instant falls exactly on the minute.
        calendar->clear();
        // The day may run past the end of the month; the lenient calendar rolls it over, so 31
        // January with offset 1 is day 32 and becomes 1 February.
        calendar->set(year, month, day + offset, hour, minute, 0);
        const UDate instant = calendar->getTime(status);
        if (U_FAILURE(status)) return std::nullopt;
        // Sets the calendar to the resolved instant, so that dayMatches reads the real weekday and
        // date, not an overflowing day such as 32.
        calendar->setTime(instant, status);
        // Offset 0 is the start's own day, so its time may already have passed. The comparison is
        // strict: an instant equal to start is not accepted.
        if (instant / 1000.0 > start && dayMatches(*calendar)) return instant / 1000.0;
    }
    return std::nullopt;
}

}  // namespace

Partition partitionApps(std::shared_ptr<const std::vector<AppWithUpdate>> apps, const std::set<Uuid>& ignoredIds) {
    Partition partition;
    if (!apps) return partition;
    std::vector<std::pair<std::size_t, const AppWithUpdate*>> scored;
    for (const AppWithUpdate& row : *apps) {
        if (ignoredIds.contains(row.id())) {
            partition.ignored.push_back(row);
            continue;
        }
        // Positions count only the rows that are not ignored, so ignored rows leave no gaps in the
        // scores.
        const std::size_t position = scored.size();
        // A row with an update at position 3 scores 3 and a row without one at position 0 scores
        // 1000, so the first is checked earlier. Position 1000 with an update ties with that
        // second row, and the stable sort then keeps list order.
        scored.emplace_back(position + (showsAvailableUpdate(row) ? 0 : 1000), &row);
    }
    std::ranges::stable_sort(scored, {}, &std::pair<std::size_t, const AppWithUpdate*>::first);
    partition.toCheck.reserve(scored.size());
    for (const auto& [score, row] : scored) partition.toCheck.push_back(row);
    // Moving the shared pointer hands over ownership without moving the rows, so the pointers in
    // toCheck stay valid for as long as the partition holds the list.
    partition.rows = std::move(apps);
    return partition;
}

// Tokens keep the check order and are not deduplicated; rows without a cask token add nothing.
std::vector<std::string> caskTokensToCheck(const std::vector<const AppWithUpdate*>& toCheck) {
    std::vector<std::string> tokens;
    for (const AppWithUpdate* row : toCheck)
        if (auto token = row->installation.homebrewStatus.caskToken()) tokens.push_back(std::move(*token));
    return tokens;
}

std::optional<std::vector<AppWithUpdate>> performChecks(const UpdateCheckWorkflowInput& input,
                                                        const std::vector<const AppWithUpdate*>& toCheck,
                                                        CaskFactsRefreshing* caskFacts, Clock& clock, WorkerPool& pool,
                                                        std::stop_token stop,
                                                        const std::function<void(AppWithUpdate)>& handOff) {
    const auto interval = PerformanceSignposts::beginInterval("checkForUpdates.performChecks");
    const std::vector<std::string> tokens = caskTokensToCheck(toCheck);
    if (stop.stop_requested()) return std::nullopt;  // the interval is dropped unended
    // Must come before the checks, since a check that reads a cask's facts waits for this refresh.
    // A null caskFacts skips it.
    if (caskFacts) caskFacts->startRefreshingCaskInfos(tokens, stop);

    // 5 rows get 5 workers and 300 rows get 20. No rows give zero workers, and the run answers an
    // empty list, which is distinct from the none of a stopped run.
    const std::size_t workers = std::min(toCheck.size(), UpdateCheckCoordinator::maximumConcurrentChecks);
    // Once `stop` is requested no check starts and the run waits for none still under way.
    std::vector<AppWithUpdate> checked =
        UpdateCheckCoordinator::runCheckWorkers(workers, toCheck, input.providerCheckContext,
                                                input.knownCaskRevisionBundleIDs, clock, pool,
                                                UpdateCheckCoordinator::checkTimeoutSeconds, stop, handOff);
    PerformanceSignposts::endInterval(interval);
    // A stop during the checks discards even the rows that were finished. Rows already given to
    // handOff stay with the caller.
    if (stop.stop_requested()) return std::nullopt;
    return checked;
}

MergeOutcome mergeResults(UpdateCheckWorkflowInput input, std::vector<AppWithUpdate> checked, Partition partition,
                          NotificationManager* notifications,
                          CheckReleaseNotesWork* releaseNotes,
                          const std::function<std::shared_ptr<const std::vector<AppWithUpdate>>(
                              std::vector<AppWithUpdate>)>& applyApps,
                          const std::function<void(const std::map<Uuid, ReleaseNotesResult>&)>& applyResolvedNotes,
                          const std::function<std::vector<AppWithUpdate>()>& currentAppsSnapshot, double now) {
    // Websites and ids are copied out first, because the merge takes currentApps away and the
    // partition is emptied around it. Checked rows come back without a website, so the merge needs
    // this map to restore it.
    std::map<Uuid, ResolvedWebsite> websites;
    for (const AppWithUpdate& row : input.currentApps)
        if (row.resolvedWebsite) websites.emplace(row.id(), *row.resolvedWebsite);
    std::set<Uuid> toCheckIds;
    for (const AppWithUpdate* row : partition.toCheck) toCheckIds.insert(row->id());
    // The pointers are dropped once their ids are taken; from here only the ids tell which rows
    // were checked.
    partition.toCheck = {};

    const auto interval = PerformanceSignposts::beginInterval("checkForUpdates.mergeResults");
    std::vector<AppWithUpdate> merged =
        UpdateResultMerger::merge(std::exchange(input.currentApps, {}), std::move(checked), partition.ignored,
                                  partition.skipped, toCheckIds, websites, input.knownCaskRevisionBundleIDs);
    PerformanceSignposts::endInterval(interval);
    // Releases the partition's rows and its share of the original list before the merged rows are
    // published, so they are not held through applyApps.
    partition = {};

    // input.currentApps is already empty here; the steps that follow read only the ids, reason and
    // settings left in the input. applyApps runs before announceApplied is entered.
    return announceApplied(input, applyApps(std::move(merged)), notifications, releaseNotes, applyResolvedNotes,
                           currentAppsSnapshot, now);
}

MergeOutcome announceApplied(const UpdateCheckWorkflowInput& input,
                             std::shared_ptr<const std::vector<AppWithUpdate>> appliedRows,
                             NotificationManager* notifications, CheckReleaseNotesWork* releaseNotes,
                             const std::function<void(const std::map<Uuid, ReleaseNotesResult>&)>& applyResolvedNotes,
                             const std::function<std::vector<AppWithUpdate>()>& currentAppsSnapshot, double now) {
    MergeOutcome outcome;
    outcome.applied = std::move(appliedRows);
    // applyApps must have returned a list, as the pointer is dereferenced unchecked. The outcome
    // keeps that list alive for this reference and for the caller.
    const std::vector<AppWithUpdate>& applied = *outcome.applied;
    announceUpdates(input, applied, notifications);
    if (releaseNotes) releaseNotes->start(applied, applyResolvedNotes, currentAppsSnapshot);
    outcome.decision = autoInstallDecision(input, applied, now);
    return outcome;
}

void announceUpdates(const UpdateCheckWorkflowInput& input, const std::vector<AppWithUpdate>& applied,
                     NotificationManager* notifications) {
    writeLog("Updated " + std::to_string(applied.size()) + " apps with update info", UpdateLogLevel::info,
             logCategory);
    // Cellar rows are left out of the count, although autoInstallDecision may still pick them as
    // candidates.
    const auto announced = std::ranges::count_if(applied, [&](const AppWithUpdate& row) {
        return row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition() &&
               !input.ignoredIds.contains(row.id()) && !row.isCellarApp;
    });
    if (announced > 0 && notifications) notifications->notifyUpdatesAvailable(announced);
}

UpdateAutoInstallDecision autoInstallDecision(const UpdateCheckWorkflowInput& input,
                                              const std::vector<AppWithUpdate>& applied, double now) {
    const std::optional<std::string>& reason = input.currentUpdateCheckReason;
    // A run without a reason, such as one started directly, never installs by itself.
    if (!reason || !reason->starts_with("auto.")) return UpdateAutoInstallDecision::none;
    // The window is computed only for a custom schedule and a reason other than the schedule's
    // own, which skips the window test.
    const bool inside = *reason == "auto.install-schedule" || !input.useCustomInstallSchedule ||
                        isInsideInstallWindow(input, now);
    if (!inside || !input.activeOperationsIsEmpty) return UpdateAutoInstallDecision::none;

    UpdateAutoInstallDecision decision;
    for (const AppWithUpdate& row : applied)
        if (isCandidate(row, input)) decision.candidates.push_back(row);
    // Set from the toggle alone, even when no row became a candidate.
    decision.shouldStartFormulaAutoUpgrade = input.autoUpgradeHomebrewFormulae;
    return decision;
}

std::optional<double> nextInstallSlot(const UpdateCheckWorkflowInput& input, double now) {
    // The search starts just over one window back, so a slot that began up to 900 s ago is still
    // found. The extra millisecond keeps a slot exactly 900 s old, since nextMatchingDate accepts
    // only instants after its start.
    const double start = now - (installWindowSeconds + 0.001);
    // All three values are checked for every interval, so an invalid day gives no slot even on a
    // daily schedule. The check also makes the narrowing to int below lossless.
    if (input.autoInstallHour < 0 || input.autoInstallHour > 23 || input.autoInstallMinute < 0 ||
        input.autoInstallMinute > 59 || input.autoInstallDay < 1 || input.autoInstallDay > 7)
        return std::nullopt;
    const int hour = static_cast<int>(input.autoInstallHour);
    const int minute = static_cast<int>(input.autoInstallMinute);
    const int weekday = static_cast<int>(input.autoInstallDay);
    const auto anyDay = [](const icu::Calendar&) { return true; };
    // ICU numbers weekdays from 1 for Sunday to 7 for Saturday, the same range as autoInstallDay;
    // its default of 2 is Monday.
    const auto onWeekday = [weekday](const icu::Calendar& calendar) {
        UErrorCode status = U_ZERO_ERROR;
        return calendar.get(UCAL_DAY_OF_WEEK, status) == weekday && U_SUCCESS(status);
    };
    const auto onFirstWeekdayOfMonth = [onWeekday](const icu::Calendar& calendar) {
        UErrorCode status = U_ZERO_ERROR;
        // A weekday falls exactly once within the first seven days of a month, so this matches its
        // first occurrence.
        return onWeekday(calendar) && calendar.get(UCAL_DATE, status) <= 7 && U_SUCCESS(status);
    };

    const double interval = input.autoInstallInterval;
    if (interval == 3600 || interval == 14400 || interval == 43200) {
        const int step = static_cast<int>(interval / 3600);
        std::optional<double> earliest;
        for (int slotHour = 0; slotHour < 24; ++slotHour) {
            // Keeps the hours that lie a whole number of steps from the chosen hour: for hour 9
            // and step 4 these are 1, 5, 9, 13, 17 and 21. Adding 24 keeps the dividend positive
            // when slotHour is below hour.
            if ((24 - hour + slotHour) % step != 0) continue;
            const auto found = nextMatchingDate(start, slotHour, minute, anyDay);
            // Each slot hour yields its own next instant, perhaps tomorrow's, so the smallest is
            // kept rather than the first found.
            if (found && (!earliest || *found < *earliest)) earliest = found;
        }
        return earliest;
    }
    if (interval == 86400) return nextMatchingDate(start, hour, minute, anyDay);
    if (interval == 604800) return nextMatchingDate(start, hour, minute, onWeekday);
    if (interval == 2592000) return nextMatchingDate(start, hour, minute, onFirstWeekdayOfMonth);
    return std::nullopt;
}

bool isInsideInstallWindow(const UpdateCheckWorkflowInput& input, double now) {
    const std::optional<double> slot = nextInstallSlot(input, now);
    if (!slot) return false;
    // Negative once the slot has passed. For a daily 9:00 slot, 9:10 gives -600 and is inside; at
    // 9:16 the search has moved on to tomorrow's slot, 85440 s away, and is outside.
    const double distance = *slot - now;
    return distance >= -installWindowSeconds && distance <= installWindowSeconds;
}

}  // namespace UpdateCheckWorkflow

}  // namespace tandrel

/*
 * Turns the announcement of a finished Homebrew job into update history entries, and works out
 * which casks a job upgraded. A subscription passes each announcement to the handler, which checks
 * its contents and hands a copy of the updates to the worker pool. The pool task builds the
 * entries in list order and goes back to the main thread to store each one, so the preferences
 * store is touched only there. The cask scope is a separate calculation on the job alone.
 */
#include "homebrew/BrewJobHistoryRecorder.h"

#include <utility>

#include "base/Dates.h"
#include "base/Log.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"
#include "settings/PreferencesStore.h"
#include "settings/UpdateHistoryEntry.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "BrewJobHistoryRecorder";

std::string cleaned(std::string_view text) { return flattenNewlines(redactSensitiveText(text)); }

}  // namespace

// Targets are trimmed, lower-cased and collected in a set, so " Firefox ", "firefox" and "" give
// the single token "firefox".
CaskUpgradeScope completedCaskUpgradeScope(const BrewJob& job) {
    if (job.status != BrewJobStatus::success ||
        (job.type != BrewJobType::upgradeCask && job.type != BrewJobType::upgradeAllCasks))
        return {};
    std::set<std::string> tokens;
    for (const std::string& target : job.targets) {
        std::string token = toLower(trimWhitespace(target));
        if (!token.empty()) tokens.insert(std::move(token));
    }
    // Only an upgrade-all job may read an empty list as every cask. A single-cask job without
    // usable targets falls through to none, and an upgrade-all job that names casks is limited to
    // those.
    if (job.type == BrewJobType::upgradeAllCasks && tokens.empty()) return {CaskUpgradeScope::Kind::allCasks, {}};
    if (!tokens.empty()) return {CaskUpgradeScope::Kind::tokens, std::move(tokens)};
    return {};
}

namespace BrewJobHistoryRecorder {

BrewJobFinishedNotifications::Subscription startObserving(BrewJobFinishedNotifications& notifications,
                                                          Services services) {
    writeLog("Setting up brew job completion observer", UpdateLogLevel::debug, kCategory);
    return notifications.subscribe(
        [services = std::move(services)](const BrewJobFinishedNotification& notification) {
            handleJobFinished(notification, services);
        });
}

void handleJobFinished(const BrewJobFinishedNotification& notification, const Services& services) {
    // "nil" marks an absent userInfo in the log; a present but empty one leaves the text empty.
    std::string keys = "nil";
    if (notification.userInfo) {
        keys.clear();
        for (const auto& [key, value] : *notification.userInfo) keys += (keys.empty() ? "" : ", ") + key;
    }
    writeLog([&] { return "Received didFinishBrewJob notification, userInfo keys: " + keys; }, UpdateLogLevel::debug, kCategory);

    const std::vector<PendingFormulaUpdate>* updates = nullptr;
    if (notification.userInfo) {
        if (const auto found = notification.userInfo->find("pendingFormulaUpdates"); found != notification.userInfo->end())
            updates = std::any_cast<std::vector<PendingFormulaUpdate>>(&found->second);
    }
    // The pointer form of any_cast gives null for an empty or differently typed value instead of
    // throwing, so one test below covers missing and mistyped contents.
    const BrewJob* job = std::any_cast<BrewJob>(&notification.object);
    if (!updates || !job || job->status != BrewJobStatus::success || updates->empty()) {
        writeLog("No pendingFormulaUpdates in notification or empty", UpdateLogLevel::debug, kCategory);
        return;
    }
    writeLog("Recording " + std::to_string(updates->size()) + " formula update(s) to history", UpdateLogLevel::info,
             kCategory);
    // The task takes copies because the notification is only borrowed for this call and may be
    // gone when the pool gets to it.
    services.pool->submit([list = *updates, services] { recordFormulaUpdates(list, services); });
}

void recordFormulaUpdates(const std::vector<PendingFormulaUpdate>& updates, const Services& services) {
    const std::function<double()> now = services.wallClock ? services.wallClock : std::function<double()>(nowSince1970);
    for (const PendingFormulaUpdate& update : updates) {
        writeLog([&] { return "Recording formula history: " + update.name + " " + update.fromVersion + " -> " + update.toVersion; },
                 UpdateLogLevel::debug, kCategory);
        UpdateHistoryEntry entry;
        entry.id = Uuid::random();
        // A formula has no application identifier to reuse, so the entry is recognised by its name
        // and by a bundle identifier such as "homebrew.formula.wget".
        entry.appId = Uuid::random();
        entry.appName = cleaned(update.name);
        entry.bundleIdentifier = cleaned("homebrew.formula." + update.name);
        entry.fromVersion = cleaned(update.fromVersion);
        entry.toVersion = cleaned(update.toVersion);
        entry.updateDate = now();
        entry.sourceType = AppSourceType::homebrew;
        entry.kind = UpdateHistoryKind::formula;
        // Capturing the entry by reference relies on invoke returning only after the main thread
        // has run the task; a mere post would outlive this loop pass.
        services.main->invoke([&] { services.preferencesStore->addUpdateHistoryEntry(entry); });
    }
}

}  // namespace BrewJobHistoryRecorder

}  // namespace tandrel

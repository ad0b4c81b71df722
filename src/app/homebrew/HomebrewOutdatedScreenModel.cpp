/*
 * Decides what the outdated-package screens show and offer, as functions that keep no state
 * between calls. Open jobs and packages in preparation are first reduced to a set of busy names.
 * Selecting all and the context menu take that set as an argument, so it has to be recomputed when
 * jobs or preparations change. Other functions turn a row or a finished job into its texts and the
 * one action offered. Where several conditions hold at once, the order of the tests decides which
 * wins.
 */
#include "app/homebrew/HomebrewOutdatedScreenModel.h"

#include <algorithm>

#include "base/LocaleFormats.h"
#include "app/homebrew/TerminalPanelModel.h"
#include "base/Text.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "settings/Localization.h"

namespace tandrel::HomebrewOutdatedScreenModel {

// Loading and error need an empty list, so a refresh or a failed reload with rows present keeps
// showing them. Items that are all filtered out give the empty state.
ListState listState(bool isLoading, bool hasItems, bool hasErrorMessage, bool hasVisibleItems) {
    if (isLoading && !hasItems) return ListState::loading;
    if (hasErrorMessage && !hasItems) return ListState::error;
    if (!hasVisibleItems) return ListState::empty;
    return ListState::list;
}

bool jobCountsFor(const BrewJob& job, HomebrewOutdatedKind kind, const std::string& name,
                  const std::optional<Uuid>& activeJobId) {
    // A job type without a package kind gives an empty optional, which equals no kind, so such
    // jobs are ruled out here.
    if (packageKind(job.type) != kind) return false;
    // The job named by activeJobId counts even when its own status no longer says active.
    if (!job.isActive() && !(activeJobId && *activeJobId == job.id)) return false;
    // Empty targets stand for the whole kind, so such a job makes each visible package of that
    // kind busy.
    return job.targets.empty() || std::ranges::find(job.targets, name) != job.targets.end();
}

std::set<std::string> busyPackageNames(const std::vector<HomebrewOutdatedItem>& visible, HomebrewOutdatedKind kind,
                                       const std::set<BrewPackageID>& preparing, const std::vector<BrewJob>& jobs,
                                       const std::optional<Uuid>& activeJobId) {
    std::set<std::string> busy;
    for (const auto& item : visible) {
        // Preparation is tested as well as the jobs, so a package is already busy before any job
        // names it.
        if (preparing.contains(BrewPackageID{kind, item.name}) ||
            std::ranges::any_of(jobs, [&](const BrewJob& job) { return jobCountsFor(job, kind, item.name, activeJobId); }))
            busy.insert(item.name);
    }
    return busy;
}

std::vector<HomebrewOutdatedItem> selectedItems(const std::vector<HomebrewOutdatedItem>& visible,
                                                const std::set<std::string>& selection) {
    std::vector<HomebrewOutdatedItem> result;
    for (const auto& item : visible)
        if (selection.contains(item.name)) result.push_back(item);
    return result;
}

std::set<std::string> selectAll(const std::vector<HomebrewOutdatedItem>& visible, const std::set<std::string>& busy) {
    std::set<std::string> result;
    for (const auto& item : visible)
        if (!busy.contains(item.name)) result.insert(item.name);
    return result;
}

bool shouldShowSelectionGuide(const GuideConditions& c) {
    return !c.hasSeenSelectionGuide && c.hasCompletedOnboarding && c.visibleItems >= 2 && !c.isLoading &&
           !c.anyPreparing && !c.anyOpenJob && !c.anySheetShown;
}

std::optional<TandrelShortcutActions> selectionShortcutActions(const std::vector<HomebrewOutdatedItem>& selected,
                                                               const ItemsAction& upgrade, const ItemsAction& copy) {
    if (selected.empty()) return std::nullopt;
    TandrelShortcutActions set;
    set.labels["updateSelected"] = localized("Upgrade Selected Packages");
    // The actions hold their own copies of the selected rows and the callbacks. They stay valid
    // after the caller's list is gone, but don't follow a later selection; that takes a new set.
    set.actions["updateSelected"] = [upgrade, selected] { upgrade(selected); };
    set.actions["copyName"] = [copy, selected] { copy(selected); };
    return set;
}

InfoBody infoBody(bool isLoadingInfo, bool hasInfo, bool hasError) {
    if (isLoadingInfo) return InfoBody::loading;
    if (hasInfo) return InfoBody::info;
    if (hasError) return InfoBody::error;
    return InfoBody::nothing;
}

// Besides the manual-installer mark, a vendor policy found for the name is enough. The
// package-installer mark feeds that lookup, so the answer can change once a row has been enriched.
bool needsInstructions(const HomebrewOutdatedItem& item) {
    return item.isManualInstaller ||
           HomebrewVendorUpdatePolicy::lookup(item.name, item.hasDirectPackageInstaller).has_value();
}

std::optional<RowStatus> rowStatus(bool preparing, const std::optional<BrewJob>& job) {
    // Preparing wins over any job, so an earlier failure of the same package isn't shown while a
    // new attempt is being set up.
    if (preparing) return RowStatus{"", localized("Preparing"), false};
    if (!job) return std::nullopt;
    // A job that ended in success gives no status line; failed and cancelled ones stay visible.
    if (!job->isActive() && job->status != BrewJobStatus::failed && job->status != BrewJobStatus::cancelled)
        return std::nullopt;
    return RowStatus{TerminalPanelModel::statusSymbol(*job, false), job->rowStatusLabel(),
                     job->status == BrewJobStatus::failed};
}

std::optional<std::string> versionLine(const HomebrewOutdatedItem& item) {
    // Rows parsed from a bare name have neither version and so get no line.
    if (!item.installedVersion || !item.latestVersion) return std::nullopt;
    return *item.installedVersion + " \u2192 " + *item.latestVersion;
}

ContextMenu contextMenu(const HomebrewOutdatedItem& row, const std::set<std::string>& selection,
                        const std::vector<HomebrewOutdatedItem>& visible, const std::set<std::string>& busy) {
    ContextMenu menu;
    menu.targets = HomebrewUpgradeCoordinator::contextMenuTargets(row.name, selection, visible);
    menu.upgradeTitle = menu.targets.size() <= 1
                            ? localized("Upgrade")
                            : localized("Upgrade Selected (") + formatCount(std::int64_t(menu.targets.size())) + ")";
    // One target that isn't busy is enough: with three targets and two busy, the item stays
    // enabled. The targets still include the busy ones, and an empty target list disables it.
    menu.upgradeEnabled = std::ranges::any_of(menu.targets, [&](const auto& t) { return !busy.contains(t.name); });
    // Asked of the clicked row alone, even when the menu targets several.
    menu.offersInstructions = needsInstructions(row);
    menu.copyTitle = menu.targets.size() <= 1 ? localized("Copy name") : localized("Copy names");
    return menu;
}

std::string copiedNames(const std::vector<HomebrewOutdatedItem>& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.name);
    return joinedText(names, "\n");
}

ResultRow resultRow(const BrewJob& job, const std::set<BrewPackageID>& preparing, bool packageHasOpenJob) {
    ResultRow row;
    row.targets = joinedText(job.targets, ", ");
    row.symbol = TerminalPanelModel::statusSymbol(job, false);
    row.green = job.status == BrewJobStatus::success;
    row.label = job.rowStatusLabel();
    row.detail = job.outcomeDetail;
    const auto item = job.outdatedItem();
    // The order sets the priority. An active job can only be cancelled, and a job without an item
    // offers nothing. A follow-up to the applications or instructions beats retry, so a failed job
    // with the apps follow-up opens the applications. A successful job without a follow-up keeps
    // the default of no action.
    if (job.isActive()) {
        row.action = ResultRow::Action::cancel;
    } else if (!item) {
        row.action = ResultRow::Action::none;
    } else if (job.followUp == BrewJobFollowUp::apps) {
        row.action = ResultRow::Action::openApps;
    } else if (job.followUp == BrewJobFollowUp::instructions) {
        row.action = ResultRow::Action::openInstructions;
    } else if (job.status == BrewJobStatus::failed || job.status == BrewJobStatus::cancelled ||
               job.followUp == BrewJobFollowUp::retry) {
        row.action = ResultRow::Action::retry;
        const auto kind = packageKind(job.type);
        // Retry is disabled while the package is being prepared or has an open job, which keeps a
        // second upgrade from being started beside the first.
        row.actionEnabled = !(kind && preparing.contains(BrewPackageID{*kind, item->name})) && !packageHasOpenJob;
    }
    return row;
}

CombinedState combinedState(const CombinedInputs& in) {
    // A batch in the history counts as content even with no rows left, so its results stay on
    // screen. With 0 formulae, a formulae batch and casks still loading, the state is
    // formulaeOnly, not loading.
    const bool formulaeContent = in.formulae > 0 || in.formulaeBatch;
    const bool casksContent = in.casks > 0 || in.casksBatch;
    const bool anyContent = formulaeContent || casksContent;
    if ((in.formulaeLoading || in.casksLoading) && !anyContent) return CombinedState::loading;
    if (combinedError(in) && !anyContent) return CombinedState::error;
    if (!anyContent) return CombinedState::allCaughtUp;
    if (formulaeContent && casksContent) return CombinedState::bothKinds;
    return formulaeContent ? CombinedState::formulaeOnly : CombinedState::casksOnly;
}

std::optional<std::string> combinedError(const CombinedInputs& in) {
    return in.formulaeError ? in.formulaeError : in.casksError;
}

}  // namespace tandrel::HomebrewOutdatedScreenModel

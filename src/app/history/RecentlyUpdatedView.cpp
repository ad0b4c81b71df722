/*
 * Holds the state behind the update history list and derives what is shown from it on request. A
 * load reads the entries from the preferences at once, then hands the wait for cask names to a
 * background task, whose result is posted back to the main thread and ends the loading state. A
 * generation counter ties each result to the load that started it. Tabs, groups and titles are
 * computed from the stored entries, and listeners learn of state changes through the changed
 * signal.
 */
#include "app/history/RecentlyUpdatedView.h"

#include <algorithm>

#include "base/Dates.h"
#include "base/MainExecutor.h"
#include "base/RequiredDependency.h"
#include "engine/ScheduleCalendar.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

UpdateHistoryKind historyKind(RecentlyUpdatedTab tab) {
    switch (tab) {
        case RecentlyUpdatedTab::apps: return UpdateHistoryKind::app;
        case RecentlyUpdatedTab::formulae: return UpdateHistoryKind::formula;
        case RecentlyUpdatedTab::casks: return UpdateHistoryKind::cask;
    }
    // Reached only by a value outside the enumeration.
    return UpdateHistoryKind::app;
}

// The constructor is private, so make_shared can't reach it. Shared ownership is required because
// loadHistory calls weak_from_this.
std::shared_ptr<RecentlyUpdatedView> RecentlyUpdatedView::make(Dependencies dependencies) {
    return std::shared_ptr<RecentlyUpdatedView>(new RecentlyUpdatedView(std::move(dependencies)));
}

// The calendar reads the moved-into member, not the emptied parameter, which relies on
// dependencies_ being declared before calendar_.
RecentlyUpdatedView::RecentlyUpdatedView(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      calendar_(std::make_unique<ScheduleCalendar>(dependencies_.timeZoneId, dependencies_.localeId)) {
    // An empty function is passed as null, since the member itself always has an address.
    requireDependency(dependencies_.runInBackground ? &dependencies_.runInBackground : nullptr, "RecentlyUpdatedView",
                      "runInBackground");
}

// Defined here because unique_ptr needs the complete ScheduleCalendar, which the header only
// declares.
RecentlyUpdatedView::~RecentlyUpdatedView() = default;

double RecentlyUpdatedView::now() const { return dependencies_.now ? dependencies_.now() : nowSince1970(); }

void RecentlyUpdatedView::setSelectedTab(RecentlyUpdatedTab tab) {
    if (tab == selectedTab_) return;
    selectedTab_ = tab;
    changed.emit();
}

void RecentlyUpdatedView::appear() {
    if (didLoad_) return;
    // Set before loading, so another call returns at once even while the first load still runs.
    didLoad_ = true;
    loadHistory();
}

void RecentlyUpdatedView::loadHistory() {
    // Makes the results of earlier loads stale.
    const std::uint64_t generation = ++loadGeneration_;
    isLoading_ = true;
    historyEntries_ = dependencies_.preferences.recentUpdateHistory(kHistoryDays);
    changed.emit();
    std::weak_ptr<RecentlyUpdatedView> weak = weak_from_this();
    // The task holds the view only weakly, so a running wait doesn't keep it alive. The cask index
    // and the executor are held by pointer and reference and must outlive the task.
    dependencies_.runInBackground([weak, generation, casks = dependencies_.caskNames, &main = dependencies_.main] {
        std::map<std::string, std::string> names;
        if (casks) {
            if (!casks->isLoaded()) casks->ensureLoaded(false);
            names = caskAppNamesFrom(casks->tokenToAppNames());
        }
        // Without mutable the captured map would be const and the move below would copy it.
        main.post([weak, generation, names = std::move(names)]() mutable {
            if (const auto self = weak.lock()) self->finishLoad(generation, std::move(names));
        });
    });
}

void RecentlyUpdatedView::finishLoad(std::uint64_t generation, std::map<std::string, std::string> caskAppNames) {
    // Only the newest load ends the loading state (Clear History may start one while another runs).
    if (generation != loadGeneration_) return;
    caskAppNames_ = std::move(caskAppNames);
    isLoading_ = false;
    changed.emit();
}

void RecentlyUpdatedView::clearHistory() {
    // Must come before the load, which reads the entries back from the preferences.
    dependencies_.preferences.clearUpdateHistory();
    loadHistory();
}

std::vector<UpdateHistoryEntry> RecentlyUpdatedView::filteredEntries() const {
    const UpdateHistoryKind kind = historyKind(selectedTab_);
    std::vector<UpdateHistoryEntry> entries;
    for (const UpdateHistoryEntry& entry : historyEntries_) {
        if (entry.kind == kind) entries.push_back(entry);
    }
    return entries;
}

std::vector<HistoryGroup> RecentlyUpdatedView::groupedEntries() const {
    std::vector<HistoryGroup> groups;
    // Iterates over a copy, so moving entries out leaves historyEntries_ intact.
    for (UpdateHistoryEntry& entry : filteredEntries()) {
        // If the calendar gives no day start, the entry's own time serves as the group's date.
        const double day = calendar_->startOfDay(entry.updateDate).value_or(entry.updateDate);
        // Exact comparison of doubles works because entries of one day share the same computed
        // start.
        auto group = std::ranges::find_if(groups, [day](const HistoryGroup& g) { return g.date == day; });
        if (group == groups.end()) group = groups.insert(groups.end(), HistoryGroup{Uuid::random(), day, {}});
        group->entries.push_back(std::move(entry));
    }
    for (HistoryGroup& group : groups) {
        std::ranges::stable_sort(group.entries, [](const UpdateHistoryEntry& a, const UpdateHistoryEntry& b) {
            return a.updateDate > b.updateDate;
        });
    }
    std::ranges::stable_sort(groups, [](const HistoryGroup& a, const HistoryGroup& b) { return a.date > b.date; });
    return groups;
}

std::string RecentlyUpdatedView::dayTitle(const HistoryGroup& group) const {
    const double current = now();
    const auto day = calendar_->yearMonthDay(group.date);
    const auto today = calendar_->yearMonthDay(current);
    // A date the calendar can't convert equals nothing, not even another such date.
    const auto sameDay = [](const auto& a, const auto& b) {
        return a && b && a->year == b->year && a->month == b->month && a->day == b->day;
    };
    if (sameDay(day, today)) return "Today";
    // Steps back through the calendar rather than by 86,400 seconds, as a day with a clock change
    // is shorter or longer.
    if (const auto before = calendar_->addingDays(current, -1); before && sameDay(day, calendar_->yearMonthDay(*before)))
        return "Yesterday";
    std::optional<std::string_view> timeZone;
    if (!dependencies_.timeZoneId.empty()) timeZone = dependencies_.timeZoneId;
    return formatDateWithStyles(group.date, DateFormatStyle::longStyle, DateFormatStyle::none, dependencies_.localeId,
                                timeZone);
}

RecentlyUpdatedView::Content RecentlyUpdatedView::content() const {
    if (isLoading_) return Content::loading;
    const UpdateHistoryKind kind = historyKind(selectedTab_);
    // Entries of other kinds don't count, so one tab can be empty while another has groups.
    const bool any = std::ranges::any_of(historyEntries_, [kind](const UpdateHistoryEntry& e) { return e.kind == kind; });
    return any ? Content::groups : Content::empty;
}

// The texts spell out the 30 days; a change of kHistoryDays has to be repeated here.
RecentlyUpdatedView::EmptyState RecentlyUpdatedView::emptyState(RecentlyUpdatedTab tab) {
    switch (tab) {
        case RecentlyUpdatedTab::apps:
            return {"No Recent App Updates", "clock.badge.checkmark",
                    "App updates completed in the last 30 days will appear here."};
        case RecentlyUpdatedTab::formulae:
            return {"No Recent Formula Updates", "testtube.2",
                    "Homebrew formula upgrades in the last 30 days will appear here."};
        case RecentlyUpdatedTab::casks:
            return {"No Recent Cask Updates", "shippingbox.fill",
                    "Homebrew cask upgrades in the last 30 days will appear here."};
    }
    return emptyState(RecentlyUpdatedTab::apps);
}

std::map<std::string, std::string> RecentlyUpdatedView::caskAppNamesFrom(
    const std::map<std::string, std::vector<std::string>>& tokenToAppNames) {
    std::map<std::string, std::string> names;
    for (const auto& [token, appNames] : tokenToAppNames) {
        // For a token with "Foo.app" and "Bar.app" only "Foo.app" is kept; a token without names
        // gets no entry.
        if (!appNames.empty()) names.emplace(token, appNames.front());
    }
    return names;
}

}  // namespace tandrel

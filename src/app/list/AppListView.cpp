/*
 * Turns the engine's applications into the filtered, searched and sorted rows of the list, and
 * derives from them what the screen shows and which row is selected. A changed input raises a
 * generation number, a worker derives the rows from a copy of the inputs, and the main thread
 * takes the result in only while that number still stands. When the engine tells exactly which
 * rows it replaced, the stored rows are patched on the main thread instead. The rows are pointers
 * into a shared list, so a result holds that list as its source. followListedRows then compares
 * the listed ids with the last ones and repairs the selection.
 */
#include "app/list/AppListView.h"

#include <algorithm>
#include <functional>
#include <span>
#include <unordered_set>
#include <utility>

#include "app/list/AllAppsMasterListView.h"
#include "app/list/AppWorkspace.h"
#include "base/Clock.h"
#include "base/DebounceTimer.h"
#include "base/MainExecutor.h"
#include "base/Text.h"
#include "base/WorkerPool.h"
#include "engine/AppFilterEngine.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "settings/Localization.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

// Provider identifiers of the known sources (the unknown-source fallback's own excluded).
bool isSelfManaged(const AppWithUpdate& row) {
    const auto& identifier = row.installation.providerIdentifier;
    if (!identifier) return false;
    for (const auto& descriptor : UpdateSourceAdapterRegistry::adapterDescriptors()) {
        // The first descriptor with this identifier decides, so the search ends here either way.
        if (descriptor.providerIdentifier == identifier) return descriptor.sourceType != AppSourceType::unknown;
    }
    return false;
}

bool keptByFilter(const AppWithUpdate& row, AppFilter filter, const std::set<Uuid>& ignoredAppIds) {
    switch (filter) {
        case AppFilter::all: return true;
        // A row without update info is not called up to date, as nothing is known of its latest
        // version. One whose candidate lies outside the installed edition is, since hasUpdate
        // refuses that candidate.
        case AppFilter::upToDate: return row.updateInfo.has_value() && !AppListView::hasUpdate(row);
        case AppFilter::ignored: return ignoredAppIds.contains(row.installation.id);
        case AppFilter::updatesApps: return AppListView::hasUpdate(row) && !row.isCellarApp;
        case AppFilter::updatesCommandLine: return AppListView::hasUpdate(row) && row.isCellarApp;
        case AppFilter::libraryApps: return !row.isCellarApp;
        case AppFilter::libraryCommandLine: return row.isCellarApp;
        case AppFilter::recentlyUpdated:
        case AppFilter::homebrewOutdatedCasks:
        case AppFilter::homebrewOutdatedFormulae:
        // content() gives these four filters a view of their own, so the derivation lists no rows
        // for them.
        case AppFilter::homebrewPackages: return false;
        case AppFilter::appStore:
        case AppFilter::sparkle:
        case AppFilter::homebrew:
        case AppFilter::homebrewAdoptable:
        case AppFilter::github:
        case AppFilter::custom:
        case AppFilter::unknown: return AppFilterEngine::matchesSourceFilter(row, filter);
    }
    return false;
}

// Lower-cased and composed, so that canonically equivalent spellings find each other and case is
// folded, while accents are kept ("cafe" never finds "Café").
std::string searchForm(std::string_view text) {
    // Plain ASCII is already composed.
    return isAscii(text) ? toLower(text) : toNFC(toLower(text));
}

// "  Final Cut " becomes the tokens "final" and "cut". Blank text gives no tokens, and keptRow
// then leaves the names alone.
std::vector<std::string> searchTokens(std::string_view searchText) {
    if (std::string trimmed = trimWhitespace(searchText); !trimmed.empty()) return splitOnWhitespace(searchForm(trimmed));
    return {};
}

// Whether a derivation keeps the row: the filter, self-managed rows hidden, ignored rows dropped
// (except under `ignored`), every search token in the name.
bool keptRow(const AppWithUpdate& row, AppFilter filter, const std::vector<std::string>& tokens,
             bool hideSelfManagedApps, const std::set<Uuid>& ignoredAppIds) {
    if (!keptByFilter(row, filter, ignoredAppIds)) return false;
    if (hideSelfManagedApps && !isSelfManaged(row)) return false;
    if (filter != AppFilter::ignored && ignoredAppIds.contains(row.installation.id)) return false;
    if (!tokens.empty()) {
        // The name goes through the same folding as the tokens, without which the plain substring
        // test would miss differences of case. It is folded only during a search, since this runs
        // for each row of the list.
        const std::string name = searchForm(row.installation.name);
        // Tokens match anywhere in the name and in any order: "cut fin" finds "Final Cut Pro".
        if (!std::ranges::all_of(tokens, [&](const std::string& token) { return name.contains(token); })) return false;
    }
    return true;
}

// Shared, so that a patch that moves no row can hand the same table on to the next result.
std::shared_ptr<const AppListView::RowPositions> positionsById(const std::vector<const AppWithUpdate*>& rows) {
    return std::make_shared<const AppListView::RowPositions>(rows);
}

}  // namespace

// A hash table with open addressing: an id starts at its hash and walks forward to the next free
// slot, wrapping round at the end. The table is filled once here, and nothing is removed from it,
// so find() may stop at the first empty slot.
AppListView::RowPositions::RowPositions(const std::vector<const AppWithUpdate*>& rows) {
    // The size is a power of two, so that the mask can replace a division, and at least twice the
    // number of rows, so that empty slots always remain to end a search. 8 rows get 16 slots; 20
    // rows need 40 and get 64.
    std::size_t size = 16;
    while (size < rows.size() * 2) size *= 2;
    slots_.resize(size);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Uuid& id = rows[i]->installation.id;
        for (std::size_t at = std::hash<Uuid>{}(id) & mask;; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (slot.position == kEmpty) {
                slot = {id, std::uint32_t(i)};
                ++size_;
                break;
            }
            // A repeated id keeps the position of its first row, and size_ counts it once.
            if (slot.id == id) break;
        }
    }
}

std::optional<std::size_t> AppListView::RowPositions::find(const Uuid& id) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<Uuid>{}(id) & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        // An empty slot proves the id absent, because the constructor would have used that slot
        // for it. At most half the slots are taken, so the loop reaches one.
        if (slot.position == kEmpty) return std::nullopt;
        if (slot.id == id) return slot.position;
    }
}

// The position found counts within `apps`, the sorted rows, and not within the source list. A
// result derived from no list has no lookup and finds nothing. The pointer is good as long as the
// source list lives.
const AppWithUpdate* AppListView::DerivedApps::find(const Uuid& id) const {
    if (!lookup) return nullptr;
    const auto found = lookup->find(id);
    return found ? apps[*found] : nullptr;
}

// Compares the content of the rows, not the pointers, so results made from two different lists can
// be equal. The source, statuses and lookup are left out.
bool AppListView::DerivedApps::operator==(const DerivedApps& other) const {
    return sortOption == other.sortOption &&
           std::ranges::equal(apps, other.apps, [](const AppWithUpdate* a, const AppWithUpdate* b) { return *a == *b; });
}

// The same test as AllAppsMasterRowView::hasVisibleUpdate, so that the updates filters and the
// arrow in the row agree.
bool AppListView::hasUpdate(const AppWithUpdate& row) {
    return row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition();
}

namespace {

// The derivation, keeping its rows from an order in `sorted` of the same list when there is one.
AppListView::DerivedApps derive(std::shared_ptr<const std::vector<AppWithUpdate>> apps, AppFilter filter,
                                std::string_view searchText, SortOption sortOption, const UpdateDates& updateDates,
                                bool hideSelfManagedApps, const std::set<Uuid>& ignoredAppIds,
                                std::span<const std::shared_ptr<const AppListView::SortedRows>> sorted) {
    AppListView::DerivedApps result;
    result.sortOption = sortOption;
    // Without a list the result keeps only the sort option; its source and lookup stay null, which
    // the callers have to test for.
    if (!apps) return result;
    // The result takes a share of the list before any pointer into it is made, so the rows stay
    // valid after the caller lets go.
    result.source = std::move(apps);
    const std::vector<AppWithUpdate>& source = *result.source;

    const std::vector<std::string> tokens = searchTokens(searchText);
    const auto kept = [&](const AppWithUpdate& row) {
        return keptRow(row, filter, tokens, hideSelfManagedApps, ignoredAppIds);
    };
    std::vector<const AppWithUpdate*>& rows = result.apps;
    rows.reserve(source.size());
    // An order can be reused only for the very same list, compared by pointer, and the same
    // option. The update dates count only for lastUpdated, so a new date does not discard an order
    // by another option.
    const auto known = std::ranges::find_if(sorted, [&](const auto& order) {
        return order && order->source == result.source && order->sortOption == sortOption &&
               (sortOption != SortOption::lastUpdated || order->updateDates == updateDates);
    });
    if (known != sorted.end()) {
        const AppListView::SortedRows& order = **known;
        // The statuses run parallel to the rows; when the sizes differ they cannot be matched by
        // index, and each kept row is asked instead.
        const bool statuses = order.statuses.size() == order.rows.size();
        result.statuses.reserve(source.size());
        for (std::size_t i = 0; i < order.rows.size(); ++i)
            if (kept(*order.rows[i])) {
                rows.push_back(order.rows[i]);
                result.statuses.push_back(statuses ? order.statuses[i] : order.rows[i]->status());
            }
        // Passed on with the result, so that keepSortedRows still holds this order for the next
        // derivation.
        result.sorted = *known;
    } else {
        std::vector<char> keeps(source.size());
        std::size_t count = 0;
        // Each row is tested once and the answer stored, since the name test is costly and both
        // branches below need it. The assignment yields 1 or 0, which makes the sum the number of
        // kept rows.
        for (std::size_t i = 0; i < source.size(); ++i) count += std::size_t(keeps[i] = kept(source[i]));
        // With 100 rows, 50 kept ones lead to sorting the whole list, while 49 lead to sorting
        // only those.
        if (count * 2 >= source.size()) {
            // Most rows are listed: the whole list is sorted (about the same work) and its order
            // kept for the next derivation over it.
            auto order = std::make_shared<AppListView::SortedRows>();
            order->source = result.source;
            order->sortOption = sortOption;
            // The dates are copied only for the option whose reuse test reads them.
            if (sortOption == SortOption::lastUpdated) order->updateDates = updateDates;
            order->rows.reserve(source.size());
            for (const AppWithUpdate& row : source) order->rows.push_back(&row);
            AppRowOrder::sortRows(order->rows, sortOption, updateDates, /*updateFirst=*/true, &order->statuses);
            result.statuses.reserve(count);
            for (std::size_t i = 0; i < order->rows.size(); ++i)
                if (keeps[std::size_t(order->rows[i] - source.data())]) {
                    rows.push_back(order->rows[i]);
                    result.statuses.push_back(order->statuses[i]);
                }
            result.sorted = std::move(order);
        } else {
            for (std::size_t i = 0; i < source.size(); ++i)
                if (keeps[i]) rows.push_back(&source[i]);
            // Only the few kept rows are sorted. `sorted` stays null, because an order that lacks
            // rows could not serve another filter or search.
            AppRowOrder::sortRows(rows, sortOption, updateDates, /*updateFirst=*/true, &result.statuses);
        }
    }
    // Built last, as it records the final positions.
    result.lookup = positionsById(rows);
    return result;
}

}  // namespace

AppListView::DerivedApps AppListView::deriveApps(std::shared_ptr<const std::vector<AppWithUpdate>> apps,
                                                 AppFilter filter, std::string_view searchText, SortOption sortOption,
                                                 const UpdateDates& updateDates, bool hideSelfManagedApps,
                                                 const std::set<Uuid>& ignoredAppIds) {
    // No known orders are passed, so this form sorts afresh at each call.
    return derive(std::move(apps), filter, searchText, sortOption, updateDates, hideSelfManagedApps, ignoredAppIds, {});
}

AppListView::DerivedApps AppListView::deriveApps(const std::vector<AppWithUpdate>& apps, AppFilter filter,
                                                 std::string_view searchText, SortOption sortOption,
                                                 const UpdateDates& updateDates, bool hideSelfManagedApps,
                                                 const std::set<Uuid>& ignoredAppIds) {
    // The rows are copied into a list that the result shares, since pointers into the caller's
    // vector could outlive it.
    return deriveApps(std::make_shared<const std::vector<AppWithUpdate>>(apps), filter, searchText, sortOption,
                      updateDates, hideSelfManagedApps, ignoredAppIds);
}

// Runs on a worker for the live list, and so reads nothing but `inputs`. Besides the rows, it
// relates them to the list shown before, which saves the main thread that comparison.
AppListView::DerivedApps AppListView::deriveApps(const Inputs& inputs) {
    DerivedApps result = derive(inputs.apps, inputs.filter, inputs.searchText, inputs.sortOption, inputs.updateDates,
                                inputs.hideSelfManagedApps, inputs.ignoredAppIds, inputs.sortedRows);
    if (inputs.previousApps && inputs.apps && inputs.previousApps != inputs.apps) {
        const std::vector<AppWithUpdate>& before = *inputs.previousApps;
        std::unordered_map<Uuid, std::size_t> positions;
        positions.reserve(before.size());
        // emplace keeps the first position when an id occurs twice, as RowPositions does.
        for (std::size_t i = 0; i < before.size(); ++i) positions.emplace(before[i].installation.id, i);
        const std::vector<AppWithUpdate>& after = *inputs.apps;
        // Only the listed rows are asked for.
        result.unchanged = std::make_shared<const UnchangedRows>(UnchangedRows::matched(
            inputs.previousApps, inputs.apps,
            [&](std::size_t i) { return result.lookup->contains(after[i].installation.id); },
            [&](const Uuid& id) -> std::optional<std::size_t> {
                const auto found = positions.find(id);
                return found == positions.end() ? std::nullopt : std::optional(found->second);
            }));
    }
    return result;
}

std::shared_ptr<const UnchangedRows> AppListView::unchangedSince(const DerivedApps& before, const DerivedApps& after) {
    // Without both lists no row can be called unchanged, so an empty relation is returned rather
    // than null.
    if (!before.source || !after.source) return std::make_shared<const UnchangedRows>();
    if (before.source == after.source) return std::make_shared<const UnchangedRows>(UnchangedRows::sameList(after.source));
    // The worker or a patch has already related exactly these two lists, so nothing needs
    // comparing here.
    if (after.unchanged && after.unchanged->relates(before.source, after.source)) return after.unchanged;
    // Made from another list than `before`'s: the listed rows are looked for in the rows `before`
    // lists.
    const AppWithUpdate* const base = before.source->data();
    return std::make_shared<const UnchangedRows>(UnchangedRows::matched(
        before.source, after.source,
        [&](std::size_t i) { return after.lookup && after.lookup->contains((*after.source)[i].installation.id); },
        [&](const Uuid& id) -> std::optional<std::size_t> {
            // The distance from the start of the list is the position in `before`'s source, which
            // the relation is expressed in, and not the position among the sorted rows.
            const AppWithUpdate* found = before.find(id);
            return found ? std::optional(std::size_t(found - base)) : std::nullopt;
        }));
}

bool AppListView::appPrecedes(const AppWithUpdate& a, const AppWithUpdate& b, SortOption sortOption,
                              const UpdateDates& updateDates) {
    // derive() sorts with updates first as well. patchStoredRows depends on this agreement when it
    // places a row by binary search in rows that derive() has sorted.
    return AppRowOrder::precedes(a, b, sortOption, updateDates, /*updateFirst=*/true);
}

UpdateDates AppListView::latestUpdateDates(const std::vector<UpdateHistoryEntry>& history) {
    UpdateDates dates;
    for (const UpdateHistoryEntry& entry : history) {
        auto [at, inserted] = dates.emplace(entry.appId, entry.updateDate);
        // The history may come in any order: for one application with entries of day 3, day 9 and
        // day 5, day 9 is kept.
        if (!inserted && entry.updateDate > at->second) at->second = entry.updateDate;
    }
    return dates;
}

bool AppListView::hasSearchText(std::string_view searchText) { return !trimWhitespace(searchText).empty(); }

// Gathers the values that the drawing of the list depends on. The rows themselves are represented
// by rowsRevision_, so two keys can be compared without walking the rows.
AppListView::ListSectionKey AppListView::listSectionKey(const DerivedApps& rows, bool derivedBeforeFirstResult) const {
    const auto& settings = preferences_.settings();
    ListSectionKey key;
    // Rows derived before the first stored result belong to no revision, so the key does not claim
    // one.
    if (!derivedBeforeFirstResult) key.rowsRevision = rowsRevision_;
    key.sortOption = rows.sortOption;
    key.otherSourceStyle = otherSourceStyle();
    key.iconSize = settings.appListIconSize;
    key.showArchitectureBadge = settings.showArchitectureBadge;
    key.showUpToDateDots = settings.showUpToDateDots;
    key.textScale = settings.textScale;
    // Holds and failed updates come from the engine and not from the derived rows, so they can
    // change while rowsRevision_ stays, and need entries of their own.
    key.recoveryHoldsRevision = recoveryHoldsRevision_;
    key.failedUpdates = failedUpdates();
    return key;
}

std::set<Uuid> AppListView::failedUpdates() const {
    std::map<Uuid, UpdateOperationState> latest;
    // Later operations overwrite earlier ones of the same application. A failed update followed by
    // a running retry therefore does not count as failed, though the failed one may still be
    // listed.
    for (const AppListOperation& operation : engine_.activeOperations()) latest[operation.installationId] = operation.state;
    std::set<Uuid> failed;
    for (const auto& [installationId, state] : latest)
        if (state == UpdateOperationState::failed) failed.insert(installationId);
    return failed;
}

// The sort option starts the hash, and each id is mixed into the result so far, so the order of
// the ids counts and not just which ones there are. During a search the ids are left out, and the
// identity stays the same while typing narrows the rows.
std::size_t AppListView::listIdentity(SortOption sortOption, const std::vector<Uuid>& displayOrder,
                                      bool hasSearchText) {
    std::size_t hash = std::hash<std::string_view>{}(rawValue(sortOption));
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    if (!hasSearchText)
        for (const Uuid& id : displayOrder) mix(std::hash<Uuid>{}(id));
    return hash;
}

// With rows A, B and C, a selection of B stays, while a selection of D, or none at all, becomes A.
// An empty list selects nothing.
std::optional<Uuid> AppListView::repairedSelection(const std::optional<Uuid>& selected, const std::vector<Uuid>& ids) {
    if (selected && std::ranges::find(ids, *selected) != ids.end()) return selected;
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

AppListView::Content AppListView::content(bool hasCompletedInitialScan, bool engineHasApps, AppFilter filter,
                                          bool hasRows, bool hasSearchText, bool isSearchActive) {
    // Scanning is shown only while there is nothing to list; rows already known to the engine are
    // shown even before the first scan has ended.
    if (!hasCompletedInitialScan && !engineHasApps) return Content::scanning;
    // These filters have a view of their own and keep it even without rows, so they are settled
    // before the test for emptiness.
    switch (filter) {
        case AppFilter::recentlyUpdated: return Content::recentlyUpdated;
        case AppFilter::homebrewOutdatedCasks: return Content::homebrewOutdatedCasks;
        case AppFilter::homebrewOutdatedFormulae: return Content::homebrewOutdatedFormulae;
        case AppFilter::homebrewPackages:
        case AppFilter::libraryCommandLine: return Content::homebrewPackages;
        case AppFilter::updatesCommandLine: return Content::updatesCommandLine;
        default: break;
    }
    // With a search under way the columns stay although no row matches, and the empty content does
    // not take the place of the search.
    if (!hasRows && !hasSearchText && !isSearchActive) return Content::emptyContent;
    return Content::columns;
}

AppListView::EmptyContent AppListView::emptyContent(bool engineHasApps, AppFilter filter, bool refreshing,
                                                    std::size_t failedChecks) {
    // Comes first, because a statement about one category would mislead while no application is
    // known at all.
    if (!engineHasApps) return EmptyContent::emptyState;
    if (filter == AppFilter::updatesApps || filter == AppFilter::updatesCommandLine) {
        // While a refresh runs, neither "caught up" nor "failed" is settled, so this goes before
        // both.
        if (refreshing) return EmptyContent::updatesRefreshing;
        // Failed checks are told only under updatesApps; the command-line updates report
        // allCaughtUp whatever the count is.
        return failedChecks > 0 && filter == AppFilter::updatesApps ? EmptyContent::checksFailed
                                                                    : EmptyContent::allCaughtUp;
    }
    return EmptyContent::emptyCategory;
}

std::size_t AppListView::failedCheckCount(const std::vector<AppWithUpdate>& apps) {
    return std::size_t(std::ranges::count_if(apps, [](const AppWithUpdate& row) { return row.checkFailure.has_value(); }));
}

// Collects one consistent picture for a draw without changing any state. `selected` points either
// into the source of `rows` or into the engine's own list, so a Screen must not be kept beyond a
// change of either.
AppListView::Screen AppListView::screen(const DerivedApps& rows) const {
    Screen screen;
    const AppFilter filter = appState_.filter();
    const auto phase = engine_.refreshPhase();
    screen.searchText = appState_.searchText();
    screen.hasSearchText = hasSearchText(screen.searchText);
    // A first scan that an error stopped (start-up recovery keeping update work paused) is not
    // "scanning": the empty content says what stopped it.
    const bool scanStopped = !phase && engine_.errorMessage().has_value();
    screen.content = content(engine_.hasCompletedInitialScan() || scanStopped, !engine_.apps().empty(), filter,
                             !rows.apps.empty(), screen.hasSearchText, appState_.isSearchActive());
    screen.title = title(filter);
    if (phase) screen.refreshStatus = refreshStatusText(*phase);
    screen.rowCount = rows.apps.size();
    screen.searchShown = appState_.isSearchActive();
    // An empty list without search text gets no such title; emptyContent explains that case.
    if (rows.apps.empty() && screen.hasSearchText)
        screen.noResultsTitle = localized("No Results for") + " \u201C" + screen.searchText + "\u201D";

    // The selection may name an application that is not among these rows; find() then gives null,
    // and the operation test below gets its turn.
    const std::optional<Uuid> selection = effectiveSelection(rows);
    screen.selected = selection ? rows.find(*selection) : nullptr;
    // An application the user updated stays shown while its row is away from this list (a bundle
    // being replaced, the Updates list it left once up to date): the pane tells how the update
    // ended until the user picks another application.
    if (!screen.selected && selection && hasOperation(*selection)) {
        const auto& apps = engine_.apps();
        // A linear search of the engine's whole list, reached only while an updated application's
        // row is missing here.
        const auto found = std::ranges::find_if(apps, [&](const AppWithUpdate& row) { return row.installation.id == *selection; });
        if (found != apps.end()) screen.selected = &*found;
    }
    screen.detail = screen.selected     ? Screen::Detail::row
                    : rows.apps.empty() ? Screen::Detail::emptyContent
                                        : Screen::Detail::selectPrompt;

    // The failed checks are told only by the empty content, which is shown only when no row is
    // listed; with rows listed they are not counted, so that a render (a run's end, a selection)
    // does not walk every row of a large library.
    if (rows.apps.empty()) screen.failedChecks = failedCheckCount(engine_.apps());
    screen.emptyContent = emptyContent(!engine_.apps().empty(), filter, phase.has_value(), screen.failedChecks);
    const auto error = engine_.errorMessage();
    // Joins the values the empty content is built from, so that comparing one string tells whether
    // it changed. -1 stands for no refresh running. The error text comes last, where a bar inside
    // it cannot be taken for a separator.
    screen.emptyContentKey = std::to_string(int(screen.emptyContent)) + "|" + std::to_string(screen.failedChecks) + "|" +
                             std::string(rawValue(filter)) + "|" + std::to_string(phase ? int(*phase) : -1) + "|" +
                             error.value_or("");
    return screen;
}

void AppListView::followListedRows(const DerivedApps& rows, bool listed) {
    // Rows that are not on screen must not move the selection, and they leave the remembered ids
    // alone.
    if (!listed) return;
    // The stored rows already followed (a render for anything else, such as a key before its
    // derivation's result): the listed ids are theirs.
    if (derivedApps_ && &rows == &*derivedApps_ && listedIds_ && listedRevision_ == rowsRevision_) return;
    // Rows replaced where they stood leave the listed ids as they were.
    if (derivedApps_ && &rows == &*derivedApps_ && listedIds_ && listedRevision_ &&
        patchSince(*listedRevision_) && patchSince(*listedRevision_)->inPlace) {
        // Only the revision moves on. Without this, patchSince would find nothing at the next
        // patch, and the ids would be gathered and compared again.
        listedRevision_ = rowsRevision_;
        return;
    }
    // Rows other than the stored ones have no revision, so the next call cannot take the short way
    // out and compares ids.
    listedRevision_ = derivedApps_ && &rows == &*derivedApps_ ? std::optional(rowsRevision_) : std::nullopt;
    std::vector<Uuid> ids;
    ids.reserve(rows.apps.size());
    for (const AppWithUpdate* row : rows.apps) ids.push_back(row->installation.id);
    // The comparison includes the order. The first list is only remembered, with no repair, unless
    // the user has changed a filter, sort or search since.
    if ((listedIds_ && *listedIds_ != ids) || userChangedList_) {
        // Stored before the repair, because a new selection comes back through the appState_
        // subscription, which emits `changed` and may lead to another draw.
        listedIds_ = ids;
        repairSelection(ids);
    } else {
        listedIds_ = std::move(ids);
    }
}

// ---- the live list ----

AppListView::AppListView(Dependencies dependencies)
    : engine_(dependencies.engine),
      appState_(dependencies.appState),
      preferences_(dependencies.preferences),
      workspace_(dependencies.workspace),
      main_(dependencies.main),
      clock_(dependencies.clock),
      pool_(dependencies.pool),
      running_(std::make_shared<Running>(Running{this})) {
    // Callbacks that can run late hold `running_` and not the view itself; its pointer is null
    // once the view is gone. The generation is read when the timer fires, so it is that of the
    // last key typed.
    debounce_ = std::make_unique<DebounceTimer>(clock_, main_, searchDebounce, [running = running_] {
        if (running->view) running->view->startDerivation(running->view->generation_);
    });
    subscriptions_.push_back(engine_.didChange.subscribe([this](AppListEngine::Field field) {
        if (field == AppListEngine::Field::apps) {
            // A successful patch has already emitted `changed`. Otherwise the derivation emits it
            // when its result arrives, and the old rows stay until then.
            if (!patchStoredRows()) scheduleDerivation(false);
        } else {
            // Counted, so that listSectionKey changes although the rows do not.
            if (field == AppListEngine::Field::recoveryHolds) ++recoveryHoldsRevision_;
            changed.emit();
        }
    }));
    subscriptions_.push_back(appState_.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::filter || field == AppState::Field::sortOption) {
            // Tells repairSelection that the next listed rows are the user's choice, so that a
            // running update no longer holds the selection.
            userChangedList_ = true;
            scheduleDerivation(false);
            // Emitted at once, so that the title and filter follow without waiting for the worker;
            // the rows come with a later emit.
            changed.emit();
        } else if (field == AppState::Field::searchText) {
            userChangedList_ = true;
            scheduleDerivation(true);
            changed.emit();
        } else if (field == AppState::Field::focusSearchTick) {
            setSearchIsFocused(true);
        } else if (field == AppState::Field::searchFieldShouldFocus || field == AppState::Field::isSearchActive) {
            // A focus request reaches the field once its row is shown, and is used up there.
            if (appState_.searchFieldShouldFocus() && appState_.isSearchActive()) {
                setSearchIsFocused(true);
                // Clearing the request can call this handler again; the test above then fails, so
                // it does not loop.
                appState_.setSearchFieldShouldFocus(false);
            }
            changed.emit();
        } else if (field == AppState::Field::selectedAppId) {
            changed.emit();
        }
    }));
    subscriptions_.push_back(preferences_.didChange.subscribe([this, running = running_](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::hideSelfManagedApps || field == PreferencesStore::Field::ignoredAppIds) {
            // Both settings decide which rows are kept, so the rows have to be derived again.
            scheduleDerivation(false);
        } else if (field == PreferencesStore::Field::updateHistoryRevision) {
            // Posted, so that the history is read after the current notification has ended.
            main_.post([running] {
                if (running->view) running->view->loadUpdateHistory();
            });
        } else if (field == PreferencesStore::Field::textScale || field == PreferencesStore::Field::appListIconSize || field == PreferencesStore::Field::showArchitectureBadge ||
                   field == PreferencesStore::Field::showUpToDateDots || field == PreferencesStore::Field::appearanceMode) {
            // These settings change only how rows are drawn, so no derivation is needed.
            changed.emit();
        }
    }));
}

AppListView::~AppListView() {
    // Cleared first: tasks already posted, or still on the pool, find null and leave the view
    // alone. They keep the Running object alive themselves.
    running_->view = nullptr;
    subscriptions_.clear();
    debounce_.reset();
}

// If the history brings dates, it asks for a second derivation. The first one's posted task then
// finds a newer generation and does nothing.
void AppListView::start() {
    scheduleDerivation(false);
    loadUpdateHistory();
}

AppListView::Inputs AppListView::currentInputs() const {
    const auto& settings = preferences_.settings();
    // The list taken by the last derivation is used again until scheduleDerivation drops it, since
    // sharedApps() may copy all rows. Typing in the search field therefore costs no new copy.
    auto apps = appsSnapshot_ ? appsSnapshot_ : engine_.sharedApps();
    return Inputs{std::move(apps),        appState_.filter(),     appState_.searchText(),
                  appState_.sortOption(), updateHistoryByAppId_, settings.hideSelfManagedApps,
                  settings.ignoredAppIds};
}

// Before the first result this derives on the calling thread and stores nothing, so each call does
// the whole work again.
AppListView::DerivedApps AppListView::rows() const {
    if (derivedApps_) return *derivedApps_;
    return deriveApps(currentInputs());
}

// Goes by the sections, because they group the rows and can show them in another order than
// `rows.apps`. The statuses are passed along so that the rows need not be asked again.
std::vector<Uuid> AppListView::displayOrder(const DerivedApps& rows) const {
    std::vector<Uuid> order;
    order.reserve(rows.apps.size());
    const auto sections = AllAppsMasterListView::sections(
        rows.apps, rows.sortOption,
        otherSourceStyle() ? AllAppsMasterSectionStyle::otherSourceBreakdown : AllAppsMasterSectionStyle::standard,
        rows.statuses);
    for (const auto& section : sections)
        for (const AppWithUpdate* row : section.apps) order.push_back(row->installation.id);
    return order;
}

std::optional<Uuid> AppListView::effectiveSelection(const DerivedApps& rows) const {
    if (appState_.selectedAppId()) return appState_.selectedAppId();
    if (rows.apps.empty()) return std::nullopt;
    return rows.apps.front()->installation.id;
}

void AppListView::scheduleDerivation(bool debounced) {
    // Raised for a debounced request too, so that a derivation still running for the older text is
    // dropped when it arrives.
    const std::uint64_t generation = ++generation_;
    // For a profiler, the way from an input to its rows: asked for, started on the pool, derived,
    // taken in on the main thread (then the list's list.rowsApplied).
    PerformanceSignposts::event("list.derivationAsked");
    if (debounced) {
        debounce_->schedule();
        return;
    }
    // This derivation reads the current search text as well, so the waiting timer has nothing left
    // to do.
    debounce_->cancel();
    // The engine's rows may have changed, so the next currentInputs() must fetch them again.
    appsSnapshot_.reset();
    // Posting merges requests made in one go. If three changes raise the generation from 5 to 8,
    // the tasks for 6 and 7 find themselves outdated and only the one for 8 derives.
    main_.post([running = running_, generation] {
        if (running->view && running->view->generation_ == generation) running->view->startDerivation(generation);
    });
}

void AppListView::startDerivation(std::uint64_t generation) {
    if (generation != generation_) return;
    MainExecutor* main = &main_;
    Inputs inputs = currentInputs();
    // Set only when the list differs, because for the same list unchangedSince answers without a
    // comparison.
    if (derivedApps_ && derivedApps_->source != inputs.apps) inputs.previousApps = derivedApps_->source;
    inputs.sortedRows = sortedRows_;
    appsSnapshot_ = inputs.apps;
    PerformanceSignposts::event("list.derivationQueued");
    // The task owns its inputs and only carries `running` along; the view pointer in it is read on
    // the main thread, where the destructor clears it. The executor is reached by address and has
    // to outlive the task.
    pool_.submit([inputs = std::move(inputs), main, running = running_, generation]() mutable {
        const auto interval = PerformanceSignposts::beginInterval("list.derive");
        DerivedApps result = deriveApps(inputs);
        PerformanceSignposts::endInterval(interval);
        main->post([running, generation, result = std::move(result)]() mutable {
            AppListView* view = running->view;
            if (!view || view->generation_ != generation) return;  // a newer request took over
            PerformanceSignposts::event("list.derivationReceived");
            // Called before the result is moved from, as it reads `sorted` and `source`.
            view->keepSortedRows(result);
            view->derivedApps_ = std::move(result);
            // Marks the stored rows as matching the current inputs, which patchStoredRows
            // requires.
            view->storedGeneration_ = generation;
            // A full result may differ anywhere, so the last patch must not be offered as the way
            // to it.
            view->lastPatch_.reset();
            ++view->rowsRevision_;
            view->changed.emit();
        });
    });
}

void AppListView::keepSortedRows(const DerivedApps& result) {
    // Orders of another list are of no more use.
    std::erase_if(sortedRows_, [&](const auto& order) {
        // The order being replaced goes as well, which leaves at most one per sort option. An
        // order that was reused is removed here and added again below.
        return order->source != result.source || (result.sorted && order->sortOption == result.sorted->sortOption);
    });
    if (result.sorted) sortedRows_.push_back(result.sorted);
}

// Answers only when the patch is the single step from `revision` to now. A patch from 7 to 8 is
// returned for 7 while the revision is 8, but no longer at 9. The pointer holds until the next
// patch or full result.
const AppListView::RowsPatch* AppListView::patchSince(std::uint64_t revision) const {
    if (!lastPatch_ || lastPatch_->from != revision || rowsRevision_ != revision + 1) return nullptr;
    return &*lastPatch_;
}

// Every return of false comes before a member is changed, so the caller can fall back on a full
// derivation with the stored rows intact.
bool AppListView::patchStoredRows() {
    // Only a stored result of the current inputs, taken from the rows just before this change.
    const std::optional<ReplacedRows>& replaced = engine_.replacedRows();
    if (!replaced || !derivedApps_ || storedGeneration_ != generation_ || !derivedApps_->source) return false;
    std::shared_ptr<const std::vector<AppWithUpdate>> apps = engine_.sharedApps();
    const std::vector<AppWithUpdate>& before = *derivedApps_->source;
    if (!apps || apps->size() != before.size()) return false;
    std::vector<std::size_t> positions;
    positions.reserve(replaced->size());
    for (const auto& [position, old] : *replaced) positions.push_back(position);
    // Every other position holds the row it held: the same application with the same content.
    std::optional<UnchangedRows> unchanged = UnchangedRows::replaced(derivedApps_->source, apps, positions);
    if (!unchanged) return false;
    // Used for the filter, search, sort and dates. Its `apps` may still be the earlier snapshot,
    // so the rows are taken from `apps` above.
    const Inputs inputs = currentInputs();
    const std::vector<std::string> tokens = searchTokens(inputs.searchText);
    const auto kept = [&](const AppWithUpdate& row) {
        return keptRow(row, inputs.filter, tokens, inputs.hideSelfManagedApps, inputs.ignoredAppIds);
    };
    const AllAppsMasterSectionStyle style =
        otherSourceStyle() ? AllAppsMasterSectionStyle::otherSourceBreakdown : AllAppsMasterSectionStyle::standard;

    // The same rows, pointing into the new list (every position holds the same application).
    DerivedApps patched;
    patched.sortOption = derivedApps_->sortOption;
    patched.apps.reserve(derivedApps_->apps.size());
    // A row's offset in the old list is carried over: a pointer to position 4 there becomes one to
    // position 4 of the new list.
    for (const AppWithUpdate* row : derivedApps_->apps) patched.apps.push_back(&(*apps)[std::size_t(row - before.data())]);
    std::vector<Uuid> ids;                        // listed now
    std::vector<const AppWithUpdate*> listed;     // the same rows
    std::unordered_set<Uuid> moving;              // listed before or now
    bool inPlace = true;
    for (const auto& [position, old] : *replaced) {
        const AppWithUpdate& row = (*apps)[position];
        const bool shown = kept(row);
        // The old row is judged by the current inputs, which are those the stored rows were
        // derived with, as the generations are equal.
        const bool wasShown = kept(old);
        if (shown || wasShown) moving.insert(row.id());
        if (shown) {
            ids.push_back(row.id());
            listed.push_back(&row);
        }
        if (shown != wasShown) inPlace = false;  // the row joins or leaves the list
        if (!shown || !wasShown) continue;
        const auto at = derivedApps_->lookup ? derivedApps_->lookup->find(row.id()) : std::nullopt;
        // A row that should have been listed is missing from the stored rows, so they cannot serve
        // as a base.
        if (!at) return false;
        // In place when it keeps its section and stands strictly between its neighbours.
        const std::size_t i = *at;
        // The neighbours come from `patched.apps` and so already have their new content, which
        // matters when adjacent rows change together.
        if (!AllAppsMasterListView::sameSection(old, row, patched.sortOption, style) ||
            (i > 0 && !appPrecedes(*patched.apps[i - 1], row, patched.sortOption, inputs.updateDates)) ||
            (i + 1 < patched.apps.size() &&
             !appPrecedes(row, *patched.apps[i + 1], patched.sortOption, inputs.updateDates)))
            inPlace = false;
    }
    if (!inPlace) {
        // The unchanged rows keep their order; each replaced row still listed goes where the order
        // puts it. A row whose order is a tie with another is derived again as a whole.
        std::erase_if(patched.apps, [&](const AppWithUpdate* row) { return moving.contains(row->id()); });
        const auto precedes = [&](const AppWithUpdate* a, const AppWithUpdate* b) {
            return appPrecedes(*a, *b, patched.sortOption, inputs.updateDates);
        };
        for (const AppWithUpdate* row : listed) {
            // The remaining rows are still sorted, and so is the list after each insertion, which
            // the binary search needs. With A, C and D listed, B finds C, precedes it and goes in
            // before it. A row equal to C finds C too but does not precede it, and the patch is
            // given up.
            const auto at = std::ranges::lower_bound(patched.apps, row, precedes);
            if (at != patched.apps.end() && !precedes(row, *at)) return false;
            patched.apps.insert(at, row);
        }
        // Removing and inserting shifts positions, so the old table no longer fits.
        patched.lookup = positionsById(patched.apps);
    } else {
        // The same ids stand at the same positions, so the table is shared.
        patched.lookup = derivedApps_->lookup;
    }
    // `statuses` and `sorted` stay empty in a patched result, since they described the rows before
    // the change; displayOrder then has each row asked for its status.
    patched.source = apps;
    patched.unchanged = std::make_shared<const UnchangedRows>(std::move(*unchanged));
    // Lets go of the old result, so `before` may refer to a freed list from here on.
    derivedApps_ = std::move(patched);
    sortedRows_.clear();  // orders of the rows before the batch (and they would keep those rows)
    // The next derivation, such as one for a search, starts from the rows just stored.
    appsSnapshot_ = std::move(apps);
    // Records the revision before it is raised, because patchSince looks a patch up by the
    // revision it started from.
    lastPatch_ = RowsPatch{rowsRevision_, std::move(ids), inPlace};
    ++rowsRevision_;
    changed.emit();
    return true;
}

void AppListView::loadUpdateHistory() {
    UpdateDates dates = latestUpdateDates(preferences_.allUpdateHistory());
    const bool moved = dates != updateHistoryByAppId_;
    updateHistoryByAppId_ = std::move(dates);
    // Only moved dates can affect the sort by last update, so an equal map saves a derivation.
    if (moved) scheduleDerivation(false);
    changed.emit();
}

// Counts an operation in any state, a finished or failed one included, for as long as the engine
// lists it.
bool AppListView::hasOperation(const Uuid& installationId) const {
    const auto operations = engine_.activeOperations();
    return std::ranges::any_of(operations,
                               [&](const AppListOperation& operation) { return operation.installationId == installationId; });
}

void AppListView::repairSelection(const std::vector<Uuid>& ids) {
    // An application the user is updating keeps the selection while its row is away (its bundle
    // being replaced, a filter it leaves once up to date): the pane never puts another
    // application's Update button where the pressed one was. Its operation stays in the engine's
    // list until it is dismissed. A list the user changed (a filter, a sort, a search) is theirs:
    // the selection follows it as for any other row.
    const bool userChangedList = std::exchange(userChangedList_, false);
    // The flag has been used up above even when this returns early, so one change by the user
    // frees the selection for one repair only.
    if (const auto selected = appState_.selectedAppId();
        !userChangedList && selected && std::ranges::find(ids, *selected) == ids.end() && hasOperation(*selected))
        return;
    const auto repaired = repairedSelection(appState_.selectedAppId(), ids);
    // Written only when it differs, so that a selection that stays causes no further notification.
    if (repaired != appState_.selectedAppId()) appState_.setSelectedAppId(repaired);
}

void AppListView::setSearchIsFocused(bool focused) {
    // An equal value ends here without an emit, so repeated focus reports from the field cause no
    // redraws.
    if (searchIsFocused_ == focused) return;
    searchIsFocused_ = focused;
    changed.emit();
}

// The setters report through appState_, so the rows follow the new text after the debounce delay,
// and the list counts as changed by the user.
void AppListView::dismissSearch() {
    appState_.setIsSearchActive(false);
    appState_.setSearchText("");
    setSearchIsFocused(false);
}

void AppListView::clearPendingMigrationApp() {
    if (!pendingMigrationApp_) return;
    pendingMigrationApp_.reset();
    changed.emit();
}

}  // namespace tandrel

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/list/AppListEngine.h"
#include "app/list/AppRowOrder.h"
#include "app/list/UnchangedRows.h"
#include "app/main/TandrelShortcutActions.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "settings/UpdateHistoryEntry.h"
#include "settings/AppState.h"

namespace tandrel {

class AppWorkspace;
class Clock;
class DebounceTimer;
class MainExecutor;
class PreferencesStore;
class WorkerPool;

// The application list beside the sidebar, as plain state and behaviour: it turns the engine's rows
// into the visible rows for the filter, search text and sort order (off the main thread, newest
// request wins), keeps the newest update date of every application, keeps the selection on a
// visible row, and offers the actions on a row. The widgets draw what it says and call it back.
// Main thread only, except the pure functions, which run anywhere.
class AppListView {
public:
    // One derivation result: the visible rows in order, and the same rows by installation id. Rows
    // are large, so the result copies none: it points into the list it was derived from, which it
    // shares and which nobody changes. A copy of a result is cheap and stays valid on any thread.
    // The position of each installation in a list of rows: one flat table (one allocation), so
    // that a result dropped on the main thread frees it at once. The first of equal ids counts.
    class RowPositions {
    public:
        explicit RowPositions(const std::vector<const AppWithUpdate*>& rows);
        std::optional<std::size_t> find(const Uuid& id) const;
        bool contains(const Uuid& id) const { return find(id).has_value(); }
        std::size_t size() const { return size_; }  // distinct ids

    private:
        static constexpr std::uint32_t kEmpty = UINT32_MAX;
        struct Slot {
            Uuid id;
            std::uint32_t position = kEmpty;
        };
        std::vector<Slot> slots_;  // open addressing, linear probing; a power of two long
        std::size_t size_ = 0;
    };

    // Every row of a list in one order, before the filter and the search: the order of any subset
    // is this order's, so a derivation over the same list, order and dates keeps the rows it
    // wants from it rather than sorting again (a search keystroke, a filter or an order chosen
    // again). Shared and never changed.
    struct SortedRows {
        std::shared_ptr<const std::vector<AppWithUpdate>> source;
        SortOption sortOption = SortOption::name;
        UpdateDates updateDates;  // the dates the order read (lastUpdated only; else empty)
        std::vector<const AppWithUpdate*> rows;
        std::vector<AppStatus> statuses;  // each row's status, in the same order
    };

    struct DerivedApps {
        std::shared_ptr<const std::vector<AppWithUpdate>> source;
        std::vector<const AppWithUpdate*> apps;  // into *source, in display order
        // Each listed row's status, in the same order, as the derivation read it (empty: not
        // worked out, as after a check batch was taken in; each row is asked then).
        std::vector<AppStatus> statuses;
        // id → position in `apps`; shared, so that a copy of the result (the list keeps one) and a
        // batch taken in where its rows stood cost no new index.
        std::shared_ptr<const RowPositions> lookup;
        SortOption sortOption = SortOption::name;      // the order `apps` is in
        // Which rows of the list the stored result was derived from are unchanged in *source, when
        // *source is another list (a check run's end, a check batch taken in): worked out with the
        // derivation or the patch, so that the list finds its unchanged rows without comparing them.
        std::shared_ptr<const UnchangedRows> unchanged;
        // The whole of *source in this result's order, when the derivation sorted it (or reused it).
        std::shared_ptr<const SortedRows> sorted;

        const AppWithUpdate* find(const Uuid& id) const;
        // The same order option and equal rows in the same order (wherever they are stored).
        bool operator==(const DerivedApps& other) const;
    };

    // The seven inputs of a derivation, taken on the main thread; the rows as one shared snapshot.
    struct Inputs {
        std::shared_ptr<const std::vector<AppWithUpdate>> apps;
        AppFilter filter = AppFilter::all;
        std::string searchText;
        SortOption sortOption = SortOption::name;
        UpdateDates updateDates;
        bool hideSelfManagedApps = false;
        std::set<Uuid> ignoredAppIds;
        // The rows the stored result was derived from, when they are another list than `apps`.
        std::shared_ptr<const std::vector<AppWithUpdate>> previousApps = {};
        // Orders of `apps` worked out before, to keep rows from instead of sorting again.
        std::vector<std::shared_ptr<const SortedRows>> sortedRows = {};
    };

    // ---- pure ----

    // Filter, hide self-managed rows, drop ignored rows (except under `ignored`), search, sort.
    static DerivedApps deriveApps(std::shared_ptr<const std::vector<AppWithUpdate>> apps, AppFilter filter,
                                  std::string_view searchText, SortOption sortOption, const UpdateDates& updateDates,
                                  bool hideSelfManagedApps, const std::set<Uuid>& ignoredAppIds);
    // The same over a copy of `apps`.
    static DerivedApps deriveApps(const std::vector<AppWithUpdate>& apps, AppFilter filter, std::string_view searchText,
                                  SortOption sortOption, const UpdateDates& updateDates, bool hideSelfManagedApps,
                                  const std::set<Uuid>& ignoredAppIds);
    static DerivedApps deriveApps(const Inputs& inputs);
    // Which rows of `before` are unchanged in `after`: every row when both are of one list, else
    // what `after` was given when it was made from `before`'s list, else the listed rows of
    // `after` found in `before` and compared.
    static std::shared_ptr<const UnchangedRows> unchangedSince(const DerivedApps& before, const DerivedApps& after);
    // Rows with an available update first, then the option's order (see AppRowOrder).
    static bool appPrecedes(const AppWithUpdate& a, const AppWithUpdate& b, SortOption sortOption,
                            const UpdateDates& updateDates);
    // baseIsUpdateAvailable and the candidate belongs to the installed edition.
    static bool hasUpdate(const AppWithUpdate& row);
    // The newest updateDate per application of the history.
    static UpdateDates latestUpdateDates(const std::vector<UpdateHistoryEntry>& history);
    // The search text is not empty once white space and line breaks are trimmed.
    static bool hasSearchText(std::string_view searchText);
    // One hash of the sort option and, only without search text, the ids in display order.
    static std::size_t listIdentity(SortOption sortOption, const std::vector<Uuid>& displayOrder, bool hasSearchText);
    // The kept selection, else the first id, else none.
    static std::optional<Uuid> repairedSelection(const std::optional<Uuid>& selected, const std::vector<Uuid>& ids);

    // What fills the list's area.
    enum class Content {
        scanning,  // "Scanning for apps…"
        recentlyUpdated,
        homebrewOutdatedCasks,
        homebrewOutdatedFormulae,
        homebrewPackages,  // also libraryCommandLine
        updatesCommandLine,
        emptyContent,
        columns,
    };
    static Content content(bool hasCompletedInitialScan, bool engineHasApps, AppFilter filter, bool hasRows,
                           bool hasSearchText, bool isSearchActive);

    // The placeholder for a filter without matching rows.
    // The update filters are caught up only when no row's last check failed (`failedChecks` rows).
    enum class EmptyContent { emptyState, updatesRefreshing, allCaughtUp, checksFailed, emptyCategory };
    static EmptyContent emptyContent(bool engineHasApps, AppFilter filter, bool refreshing, std::size_t failedChecks = 0);
    // The rows whose last check failed in every source that handles them.
    static std::size_t failedCheckCount(const std::vector<AppWithUpdate>& apps);

    // ---- the live list ----

    struct Dependencies {
        AppListEngine& engine;
        AppState& appState;
        PreferencesStore& preferences;
        AppWorkspace& workspace;
        MainExecutor& main;
        Clock& clock;      // the debounce of the search text runs on it
        WorkerPool& pool;  // derivations run here
    };

    // Debounce of search-text changes, in seconds.
    static constexpr double searchDebounce = 0.05;

    explicit AppListView(Dependencies dependencies);
    ~AppListView();
    AppListView(const AppListView&) = delete;
    AppListView& operator=(const AppListView&) = delete;

    // The view came on screen: derive now and load the update history.
    void start();

    // Told after any state the widgets draw has changed (rows, history, pending migration, focus).
    Signal<> changed;

    // The stored result, or (before the first one) a derivation of the current inputs.
    DerivedApps rows() const;
    bool hasStoredResult() const { return derivedApps_.has_value(); }
    // The stored result without a copy; only while hasStoredResult().
    const DerivedApps& storedRows() const { return *derivedApps_; }
    // Moves on whenever a derivation result is stored, so a view can tell that what it drew is
    // still current.
    std::uint64_t rowsRevision() const { return rowsRevision_; }
    // When the stored result at `revision` became the current one by a check batch taken in without
    // a derivation: the rows it replaced that are listed now, and whether each kept its place and
    // section (none joined or left the list).
    struct RowsPatch {
        std::uint64_t from = 0;
        std::vector<Uuid> ids;
        bool inPlace = true;
    };
    const RowsPatch* patchSince(std::uint64_t revision) const;
    Inputs currentInputs() const;
    const UpdateDates& updateHistoryByAppId() const { return updateHistoryByAppId_; }
    // The ids in the order the sectioned list shows them.
    std::vector<Uuid> displayOrder(const DerivedApps& rows) const;
    std::optional<Uuid> effectiveSelection(const DerivedApps& rows) const;
    bool otherSourceStyle() const { return appState_.filter() == AppFilter::unknown; }

    // What the list widget draws for `rows` and the current state, decided here so that the widget
    // only draws it.
    struct Screen {
        Content content = Content::columns;
        std::string title;                         // the filter's title, in the header
        std::optional<std::string> refreshStatus;  // while refreshing: the spinner's text (no count)
        std::size_t rowCount = 0;
        bool searchShown = false;
        std::string searchText;
        bool hasSearchText = false;
        std::optional<std::string> noResultsTitle;  // a search that finds nothing: "No Results for “…”"
        enum class Detail { row, emptyContent, selectPrompt };
        Detail detail = Detail::selectPrompt;
        const AppWithUpdate* selected = nullptr;  // Detail::row: the row in `rows`
        // The placeholder of an empty filter (list area and detail column), and a key that changes
        // whenever what it shows changes.
        EmptyContent emptyContent = EmptyContent::emptyState;
        std::size_t failedChecks = 0;  // counted only when no row is listed
        std::string emptyContentKey;
    };
    Screen screen(const DerivedApps& rows) const;
    // After a new set of listed rows (not on the first sight of them): the selection stays on one
    // of them.
    void followListedRows(const DerivedApps& rows, bool listed);

    // Cancels the running derivation and starts a new one (after 50 ms when debounced; only a
    // debounced one may reuse the rows the previous derivation took).
    void scheduleDerivation(bool debounced);
    // Refreshes the newest update dates from the history; new dates are derived again, since the
    // order by last update reads them.
    void loadUpdateHistory();
    // Keeps the selection on one of the new ids.
    void repairSelection(const std::vector<Uuid>& ids);
    // Whether the engine holds an update operation of the installation (running, or finished and
    // not yet dismissed).
    bool hasOperation(const Uuid& installationId) const;

    bool searchIsFocused() const { return searchIsFocused_; }
    void setSearchIsFocused(bool focused);
    // Closes the search row: no text, not active, no focus.
    void dismissSearch();

    // ---- row and selection actions ----

    struct MenuItem {
        std::string title;  // empty for a divider
        std::string symbol;
        std::function<void()> action;
        bool isDivider() const { return title.empty(); }
    };

    // What the sectioned list is drawn from: a new result (or rows derived before the first one),
    // the sort, the section style and the row settings. The list is sectioned again only when this
    // changes; a selection, focus or search text change leaves it as it is until its rows come.
    struct ListSectionKey {
        std::optional<std::uint64_t> rowsRevision;  // none: rows derived before the first result
        SortOption sortOption = SortOption::name;
        bool otherSourceStyle = false;
        double iconSize = 0;
        bool showArchitectureBadge = false;
        bool showUpToDateDots = false;
        double textScale = 0;
        std::uint64_t recoveryHoldsRevision = 0;  // the rows say which applications wait for recovery
        std::set<Uuid> failedUpdates;
        bool operator==(const ListSectionKey&) const = default;
    };
    ListSectionKey listSectionKey(const DerivedApps& rows, bool derivedBeforeFirstResult) const;
    // The installations whose latest listed update operation failed.
    std::set<Uuid> failedUpdates() const;

    // Whether the menus must hear of the selection's shortcuts again: another set of actions (by
    // their ids, in order) or none where there were some, or the other way round.
    static bool shortcutActionsChanged(const std::optional<TandrelShortcutActions>& before,
                                       const std::optional<TandrelShortcutActions>& after);

    // The selection's shortcut actions; none without a row, under the filters that show other views,
    // or while the architecture-migration confirmation is pending.
    std::optional<TandrelShortcutActions> selectionShortcutActions(const std::optional<AppWithUpdate>& selected,
                                                                   AppFilter filter) const;
    std::vector<MenuItem> rowContextMenu(const AppWithUpdate& row) const;
    // "Update with Tandrel" / "Switch to Native arm64 Build" / "Update", with its symbol.
    static std::pair<std::string, std::string> updateMenuLabel(const AppWithUpdate& row);

    void openSelected(const AppWithUpdate& row);
    void revealSelected(const AppWithUpdate& row);
    void revealInFinder(const AppWithUpdate& row);
    void copyInstallPath(const AppWithUpdate& row);
    void checkSelected(const AppWithUpdate& row);
    void toggleIgnoreSelected(const AppWithUpdate& row);
    void ignoreApp(const AppWithUpdate& row);
    void restoreApp(const AppWithUpdate& row);
    void skipVersion(const AppWithUpdate& row, const std::string& version);
    void requestUpdate(const AppWithUpdate& row);
    void cancelOperation(const Uuid& operationId);
    void startScan();
    void rescanAction();

    // The row waiting for the architecture-migration confirmation.
    const std::optional<AppWithUpdate>& pendingMigrationApp() const { return pendingMigrationApp_; }
    // The sheet was dismissed (confirmed or not).
    void clearPendingMigrationApp();

private:
    // Whether the list still exists; posted tasks, worker results and published actions check it
    // on the main thread.
    struct Running {
        AppListView* view = nullptr;
    };
    void startDerivation(std::uint64_t generation);
    // Keeps the result's order of its rows (if it has one) beside the others of the same rows.
    void keepSortedRows(const DerivedApps& result);
    // A check batch that replaced rows where they stood: the stored result takes the new rows in
    // place, or each moved, added or dropped where the order puts it. False: derive again.
    bool patchStoredRows();

    AppListEngine& engine_;
    AppState& appState_;
    PreferencesStore& preferences_;
    AppWorkspace& workspace_;
    MainExecutor& main_;
    Clock& clock_;
    WorkerPool& pool_;

    std::optional<DerivedApps> derivedApps_;
    // The engine's rows as the last derivation took them. A search-text change (the frequent,
    // debounced request) derives over them again rather than copying every row on the main thread
    // once more; any other request (an "apps" change of the engine among them) takes them afresh.
    std::shared_ptr<const std::vector<AppWithUpdate>> appsSnapshot_;
    // The orders of the rows the stored result was derived from, one per sort option met since.
    std::vector<std::shared_ptr<const SortedRows>> sortedRows_;
    UpdateDates updateHistoryByAppId_;
    std::optional<AppWithUpdate> pendingMigrationApp_;
    std::optional<std::vector<Uuid>> listedIds_;
    bool searchIsFocused_ = false;
    bool userChangedList_ = false;  // a filter, sort or search change not yet followed by the selection

    // The derivation that may store its result; every schedule moves it on.
    std::shared_ptr<Running> running_;
    std::uint64_t generation_ = 0;
    std::uint64_t rowsRevision_ = 0;
    std::uint64_t storedGeneration_ = 0;  // the request the stored result answers
    std::optional<RowsPatch> lastPatch_;
    std::optional<std::uint64_t> listedRevision_;  // the stored result listedIds_ was taken from
    std::unique_ptr<DebounceTimer> debounce_;

    std::vector<SignalSubscription> subscriptions_;
    std::uint64_t recoveryHoldsRevision_ = 0;
};

}  // namespace tandrel

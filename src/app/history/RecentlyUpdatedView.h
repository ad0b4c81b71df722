#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "settings/UpdateHistoryEntry.h"

namespace tandrel {

class MainExecutor;
class PreferencesStore;
class ScheduleCalendar;

// The three tabs of the history, in the order of the history kinds they show.
enum class RecentlyUpdatedTab { apps, formulae, casks };

template <>
struct JsonEnumCases<RecentlyUpdatedTab> {
    static constexpr std::string_view typeName = "RecentlyUpdatedTab";
    static constexpr std::array cases = {
        std::pair{RecentlyUpdatedTab::apps, std::string_view("Apps")},
        std::pair{RecentlyUpdatedTab::formulae, std::string_view("Formulae")},
        std::pair{RecentlyUpdatedTab::casks, std::string_view("Casks")},
    };
};

// "Apps", "Formulae", "Casks": also the picker's titles.
inline std::string_view rawValue(RecentlyUpdatedTab tab) { return enumRawValue(tab); }
// Exactly the three raw values, letter case counting.
inline std::optional<RecentlyUpdatedTab> recentlyUpdatedTab(std::string_view raw) {
    return enumFromRawValue<RecentlyUpdatedTab>(raw);
}
// The history kind a tab shows.
UpdateHistoryKind historyKind(RecentlyUpdatedTab tab);

// One day of the list: its entries of the selected tab, newest first.
struct HistoryGroup {
    Uuid id;            // new each time the groups are computed
    double date = 0;    // the start of the calendar day, seconds since 1970
    std::vector<UpdateHistoryEntry> entries;
};

// The names of the applications that Homebrew casks install, as the process's cask index holds
// them. isLoaded and tokenToAppNames answer at once; ensureLoaded may block (off the main thread).
class HistoryCaskNames {
public:
    virtual ~HistoryCaskNames() = default;
    virtual bool isLoaded() = 0;
    virtual void ensureLoaded(bool force) = 0;
    virtual std::map<std::string, std::vector<std::string>> tokenToAppNames() = 0;
};

// The history of the last 30 days as plain state and behaviour: three tabs (applications, formulae,
// casks), each tab's entries grouped by calendar day, newest day and newest entry first, and
// "Clear History". The history is loaded once per lifetime of the view (its first appearance) and
// again after Clear History; the cask names are read with every load. State lives on the main
// thread; the cask index is waited for on a background thread. Create with make().
class RecentlyUpdatedView : public std::enable_shared_from_this<RecentlyUpdatedView> {
public:
    static constexpr int kHistoryDays = 30;

    struct Dependencies {
        MainExecutor& main;
        PreferencesStore& preferences;
        // The cask index; none: no cask names (cask icons fall back).
        HistoryCaskNames* caskNames = nullptr;
        // Runs the wait for the cask index on a background thread.
        std::function<void(std::function<void()>)> runInBackground;
        // Seconds since 1970 (empty: the system clock).
        std::function<double()> now;
        // The calendar's time zone and the date format's locale (empty: the system's).
        std::string timeZoneId;
        std::string localeId;
    };

    struct EmptyState {
        std::string_view title;
        std::string_view symbol;
        std::string_view description;
    };

    enum class Content { loading, groups, empty };

    static std::shared_ptr<RecentlyUpdatedView> make(Dependencies dependencies);
    ~RecentlyUpdatedView();
    RecentlyUpdatedView(const RecentlyUpdatedView&) = delete;
    RecentlyUpdatedView& operator=(const RecentlyUpdatedView&) = delete;

    // ---- state (main thread) ----
    const std::vector<UpdateHistoryEntry>& historyEntries() const { return historyEntries_; }
    bool isLoading() const { return isLoading_; }
    RecentlyUpdatedTab selectedTab() const { return selectedTab_; }
    // Switching tabs loads nothing.
    void setSelectedTab(RecentlyUpdatedTab tab);
    const std::map<std::string, std::string>& caskAppNames() const { return caskAppNames_; }
    bool didLoad() const { return didLoad_; }

    // ---- operations (main thread) ----
    // The first-appearance task: loads the history unless it has been loaded before.
    void appear();
    // Reads the history of the last 30 days and the cask names; loading until both are in.
    void loadHistory();
    // Empties the whole history (stored as an empty list) and loads again. No confirmation.
    void clearHistory();

    // ---- derived (main thread) ----
    // The entries of the selected tab's kind, in stored order.
    std::vector<UpdateHistoryEntry> filteredEntries() const;
    // filteredEntries by calendar day: days newest first, entries in a day newest first (entries of
    // equal date keep their stored order).
    std::vector<HistoryGroup> groupedEntries() const;
    // "Today", "Yesterday", or the day in the locale's long date style.
    std::string dayTitle(const HistoryGroup& group) const;
    Content content() const;
    double now() const;
    const std::string& localeId() const { return dependencies_.localeId; }
    const std::string& timeZoneId() const { return dependencies_.timeZoneId; }

    static EmptyState emptyState(RecentlyUpdatedTab tab);
    // Each token with at least one name, mapped to the first name exactly as the index holds it.
    static std::map<std::string, std::string> caskAppNamesFrom(const std::map<std::string, std::vector<std::string>>& tokenToAppNames);

    // Emitted on the main thread after the state changed.
    Signal<> changed;

    // The texts of the view.
    static constexpr std::string_view kTitle = "Recently Updated";
    static constexpr std::string_view kSubtitle = "Updates from the last 30 days";
    static constexpr std::string_view kLoadingText = "Loading history...";
    static constexpr std::string_view kClearHistory = "Clear History";

private:
    explicit RecentlyUpdatedView(Dependencies dependencies);
    void finishLoad(std::uint64_t generation, std::map<std::string, std::string> caskAppNames);

    Dependencies dependencies_;
    std::unique_ptr<ScheduleCalendar> calendar_;
    std::vector<UpdateHistoryEntry> historyEntries_;
    bool isLoading_ = true;
    RecentlyUpdatedTab selectedTab_ = RecentlyUpdatedTab::apps;
    std::map<std::string, std::string> caskAppNames_;
    bool didLoad_ = false;
    std::uint64_t loadGeneration_ = 0;
};

}  // namespace tandrel

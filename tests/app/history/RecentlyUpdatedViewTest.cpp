#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "app/ListFakes.h"
#include "app/history/RecentlyUpdatedView.h"
#include "app/history/UpdateHistoryCard.h"
#include "engine/ScheduleCalendar.h"

namespace tandrel {
namespace {

constexpr const char* kZone = "Europe/Berlin";

// The cask index as the view sees it; counts its loads.
struct FakeCaskNames final : HistoryCaskNames {
    bool loaded = false;
    int loads = 0;
    std::map<std::string, std::vector<std::string>> names;
    bool isLoaded() override { return loaded; }
    void ensureLoaded(bool force) override {
        EXPECT_FALSE(force);
        ++loads;
        loaded = true;
    }
    std::map<std::string, std::vector<std::string>> tokenToAppNames() override { return names; }
};

// The history view over a real settings store whose clock stands at 2025-06-15 17:06:40 in Berlin;
// background work waits in `jobs` until the test runs it.
struct HistoryFixture : ::testing::Test {
    test::ListServices services;
    ScheduleCalendar calendar{kZone, "en_US"};
    FakeCaskNames casks;
    std::deque<std::function<void()>> jobs;
    std::shared_ptr<RecentlyUpdatedView> view = RecentlyUpdatedView::make(
        {services.main, *services.preferences, &casks, [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
         [] { return 1.75e9; }, kZone, "en_US"});

    double at(int month, int day, int hour, int minute) const {
        return *calendar.dateFrom({2025, month, day}, hour, minute, 0);
    }
    void add(const std::string& name, double date, UpdateHistoryKind kind = UpdateHistoryKind::app) {
        UpdateHistoryEntry entry;
        entry.id = Uuid::random();
        entry.appId = Uuid::random();
        entry.appName = name;
        entry.bundleIdentifier = "com.example." + name;
        entry.fromVersion = "1.0";
        entry.toVersion = "1.1";
        entry.updateDate = date;
        entry.sourceType = AppSourceType::sparkle;
        entry.kind = kind;
        services.preferences->addUpdateHistoryEntry(entry);
    }
    void finishLoads() {
        while (!jobs.empty()) {
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
        services.main.runPending();
    }
    static std::vector<std::string> names(const HistoryGroup& group) {
        std::vector<std::string> out;
        for (const auto& entry : group.entries) out.push_back(entry.appName);
        return out;
    }
};

TEST_F(HistoryFixture, GroupsByDayNewestFirstWithTodayYesterdayAndLongDates) {
    add("Late", at(6, 14, 23, 59));
    add("Midnight", at(6, 15, 0, 1));
    add("Nine", at(6, 15, 9, 0));
    add("Two", at(6, 15, 14, 0));
    add("Eleven", at(6, 15, 11, 0));
    add("Old", at(5, 26, 12, 0));
    add("wget", at(6, 15, 10, 0), UpdateHistoryKind::formula);

    EXPECT_TRUE(view->isLoading());
    EXPECT_EQ(view->content(), RecentlyUpdatedView::Content::loading);
    view->appear();
    EXPECT_TRUE(view->isLoading());  // until the cask names are in
    finishLoads();
    EXPECT_FALSE(view->isLoading());
    EXPECT_EQ(view->content(), RecentlyUpdatedView::Content::groups);

    const std::vector<HistoryGroup> groups = view->groupedEntries();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(view->dayTitle(groups[0]), "Today");
    EXPECT_EQ(names(groups[0]), (std::vector<std::string>{"Two", "Eleven", "Nine", "Midnight"}));
    EXPECT_EQ(groups[0].date, at(6, 15, 0, 0));
    EXPECT_EQ(view->dayTitle(groups[1]), "Yesterday");
    EXPECT_EQ(names(groups[1]), std::vector<std::string>{"Late"});
    EXPECT_EQ(view->dayTitle(groups[2]), "May 26, 2025");
    EXPECT_EQ(names(groups[2]), std::vector<std::string>{"Old"});
    EXPECT_NE(view->groupedEntries()[0].id, groups[0].id);  // new identities every time

    view->setSelectedTab(RecentlyUpdatedTab::formulae);
    const auto formulae = view->groupedEntries();
    ASSERT_EQ(formulae.size(), 1u);
    EXPECT_EQ(names(formulae[0]), std::vector<std::string>{"wget"});
    view->setSelectedTab(RecentlyUpdatedTab::casks);
    EXPECT_EQ(view->content(), RecentlyUpdatedView::Content::empty);
    EXPECT_EQ(RecentlyUpdatedView::emptyState(RecentlyUpdatedTab::casks).title, "No Recent Cask Updates");
    EXPECT_TRUE(jobs.empty());  // switching tabs loads nothing
}

TEST_F(HistoryFixture, EntriesOfTheSameMomentKeepTheirStoredOrder) {
    add("First", at(6, 15, 9, 0));
    add("Second", at(6, 15, 9, 0));
    view->appear();
    finishLoads();
    const auto stored = view->historyEntries();
    const auto groups = view->groupedEntries();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].entries[0].id, stored[0].id);
    EXPECT_EQ(groups[0].entries[1].id, stored[1].id);
}

TEST_F(HistoryFixture, LoadsOnceAndReadsTheCaskNames) {
    casks.names = {{"empty-cask", {}}, {"bar", {"Bar.app", "Bar Helper.app"}}, {"foo", {"Foo"}}};
    view->appear();
    view->appear();
    EXPECT_EQ(jobs.size(), 1u);
    finishLoads();
    EXPECT_EQ(casks.loads, 1);
    EXPECT_EQ(view->caskAppNames(),
              (std::map<std::string, std::string>{{"bar", "Bar.app"}, {"foo", "Foo"}}));
    view->appear();
    EXPECT_TRUE(jobs.empty());

    // A loaded index is not asked to load again.
    view->loadHistory();
    finishLoads();
    EXPECT_EQ(casks.loads, 1);
}

TEST_F(HistoryFixture, ClearHistoryStoresAnEmptyListAndEmptiesEveryTab) {
    add("App", at(6, 15, 9, 0));
    add("wget", at(6, 15, 10, 0), UpdateHistoryKind::formula);
    add("cask", at(6, 15, 10, 0), UpdateHistoryKind::cask);
    view->appear();
    finishLoads();
    ASSERT_EQ(view->historyEntries().size(), 3u);
    const auto revision = services.preferences->updateHistoryRevision();

    view->clearHistory();
    EXPECT_TRUE(view->isLoading());
    finishLoads();
    EXPECT_FALSE(view->isLoading());
    EXPECT_TRUE(view->historyEntries().empty());
    EXPECT_EQ(services.preferences->updateHistoryRevision(), revision + 1);
    const auto stored = services.defaults.dataForKey("updateHistory");
    ASSERT_TRUE(stored);
    EXPECT_EQ(nlohmann::json::parse(*stored), nlohmann::json::array());
    for (RecentlyUpdatedTab tab : {RecentlyUpdatedTab::apps, RecentlyUpdatedTab::formulae, RecentlyUpdatedTab::casks}) {
        view->setSelectedTab(tab);
        EXPECT_EQ(view->content(), RecentlyUpdatedView::Content::empty);
    }
}

TEST(RecentlyUpdatedTab, RawValuesAndEmptyStates) {
    EXPECT_EQ(rawValue(RecentlyUpdatedTab::formulae), "Formulae");
    EXPECT_EQ(recentlyUpdatedTab("Casks"), RecentlyUpdatedTab::casks);
    EXPECT_EQ(recentlyUpdatedTab("apps"), std::nullopt);
    const auto apps = RecentlyUpdatedView::emptyState(RecentlyUpdatedTab::apps);
    EXPECT_EQ(apps.title, "No Recent App Updates");
    EXPECT_EQ(apps.symbol, "clock.badge.checkmark");
    const auto formulae = RecentlyUpdatedView::emptyState(RecentlyUpdatedTab::formulae);
    EXPECT_EQ(formulae.symbol, "testtube.2");
    EXPECT_EQ(formulae.description, "Homebrew formula upgrades in the last 30 days will appear here.");
}

TEST(UpdateHistoryCard, ShowsVersionsAsStoredAndTheSourceBadge) {
    UpdateHistoryEntry entry;
    entry.appName = "Quill";
    entry.fromVersion = "1.9.2";
    entry.toVersion = "1.9.2";  // a same-version revision
    entry.updateDate = 1.75e9 - 2 * 3600;
    entry.sourceType = AppSourceType::unknown;
    const auto card = UpdateHistoryCardContent::of(entry, 1.75e9, "en_US", "UTC");
    EXPECT_EQ(card.fromVersion, "1.9.2");
    EXPECT_EQ(card.toVersion, "1.9.2");
    EXPECT_EQ(card.sourceTitle, "Other");
    EXPECT_EQ(card.sourceSymbol, "questionmark.circle.fill");
    EXPECT_EQ(card.relativeTime, "2 hours ago");
    EXPECT_EQ(card.clockTime.rfind("1:06", 0), 0u) << card.clockTime;  // 13:06 UTC
    EXPECT_EQ(historySourceSymbol(AppSourceType::homebrew), "cup.and.saucer.fill");
}

}  // namespace
}  // namespace tandrel

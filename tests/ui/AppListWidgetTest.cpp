#include "ui/list/AppListWidget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <QComboBox>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QAccessible>
#include <QActionGroup>
#include <QTest>

#include "app/ListFakes.h"
#include "app/list/AllAppsMasterRowView.h"
#include "library/AppIconCache.h"
#include "ui/list/AllAppsMasterListWidget.h"
#include "ui/list/AllAppsRowDelegate.h"
#include "ui/list/AppIconProvider.h"
#include "ui/list/HomebrewAdoptionChoiceDialog.h"
#include "ui/list/ListStatusWidgets.h"
#include "ui/list/LiquidGlassSearchField.h"
#include "ThemeSwitch.h"

namespace tandrel {
namespace {

using test::listRow;
using test::withBrew;
using test::withUpdate;

// The list widget over fake engine and workspace, on the manual clock and main executor.
struct AppListWidgetTest : ::testing::Test {
    test::ListServices services;
    AppIconCache icons{[](const std::filesystem::path&) { return AppIconImage{}; }};
    std::unique_ptr<AppListWidget> widget;

    void make(std::vector<AppWithUpdate> rows, AppFilter filter = AppFilter::all) {
        services.engine.rows = std::move(rows);
        services.appState.setFilter(filter);
        widget = std::make_unique<AppListWidget>(AppListWidget::Dependencies{
            {services.engine, services.appState, *services.preferences, services.workspace, services.main,
             services.clock, services.pool},
            icons,
            [](std::size_t) { return std::size_t(0); }});
        widget->resize(1000, 700);
        widget->show();
        widget->start();
        settle();
    }

    // Runs the main thread's queue until the stored rows are those of the current inputs.
    void settle() {
        AppListView& view = widget->view();
        ASSERT_TRUE(services.main.runUntil([&] {
            return view.hasStoredResult() && view.rows() == AppListView::deriveApps(view.currentInputs());
        }));
        services.main.runPending();
    }

    AllAppsListModel& model() { return widget->masterList()->listModel(); }

    // Header titles and row names in model order; headers in brackets.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (int row = 0; row < model().rowCount(); ++row) {
            const std::string text = model().index(row).data().toString().toStdString();
            out.push_back(model().kind(row) == AllAppsListModel::Kind::header ? "[" + text + "]" : text);
        }
        return out;
    }

    ~AppListWidgetTest() override {
        if (widget) widget->icons().waitForLoads();
        widget.reset();
    }
};

// 12 generated applications: every third has an update.
std::vector<AppWithUpdate> generated() {
    std::vector<AppWithUpdate> rows;
    const char* names[] = {"Kilo", "alpha", "Juliet", "Bravo", "India", "charlie", "Hotel", "Delta", "Golf", "echo",
                           "Foxtrot", "Lima"};
    for (int i = 0; i < 12; ++i) {
        AppWithUpdate row = listRow(names[i], i % 2 ? "sparkle" : "github");
        rows.push_back(i % 3 == 0 ? withUpdate(row) : row);
    }
    return rows;
}

TEST_F(AppListWidgetTest, ModelSectionsRowsAndColumnsFromAGeneratedList) {
    make(generated());
    EXPECT_EQ(widget->content(), AppListView::Content::columns);
    EXPECT_EQ(shown(), (std::vector<std::string>{"[Updates (4)]", "Bravo", "echo", "Hotel", "Kilo", "[Installed (8)]",
                                                 "alpha", "charlie", "Delta", "Foxtrot", "Golf", "India", "Juliet",
                                                 "Lima"}));
    // Headers carry no selection; rows do.
    EXPECT_FALSE(model().flags(model().index(0)) & Qt::ItemIsSelectable);
    EXPECT_TRUE(model().flags(model().index(1)) & Qt::ItemIsSelectable);
    auto* count = widget->findChild<QLabel*>(QStringLiteral("listHeader.count"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->text(), QStringLiteral("12"));
    EXPECT_EQ(widget->findChild<QLabel*>(QStringLiteral("listHeader.title"))->text(), QStringLiteral("All Apps"));

    // The sort option regroups the sections; the Sort menu marks it, and only it.
    services.appState.setSortOption(SortOption::source);
    settle();
    QMenu* sortMenu = widget->findChild<QToolButton*>(QStringLiteral("listHeader.sort"))->menu();
    ASSERT_NE(sortMenu, nullptr);
    std::vector<std::string> marked;
    for (QAction* action : sortMenu->actions())
        if (action->isChecked()) marked.push_back(action->objectName().toStdString());
    EXPECT_EQ(marked, std::vector<std::string>{"sort.source"});
    EXPECT_TRUE(sortMenu->actions().front()->actionGroup() && sortMenu->actions().front()->actionGroup()->isExclusive());
    EXPECT_TRUE(sortMenu->styleSheet().isEmpty() && sortMenu->parentWidget() != widget->findChild<QToolButton*>(QStringLiteral("listHeader.sort")));
    EXPECT_EQ(shown()[5], "[Installed Apps \u2014 GitHub (4)]");
    EXPECT_EQ(shown()[10], "[Installed Apps \u2014 Sparkle (4)]");

    // Selecting a row selects the application; the detail column follows.
    widget->masterList()->setCurrentIndex(model().index(model().rowOf(services.engine.rows[9].installation.id)));
    ASSERT_TRUE(services.appState.selectedAppId().has_value());
    ASSERT_TRUE(widget->selectedRow().has_value());
    EXPECT_EQ(widget->selectedRow()->installation.name, "echo");
    ASSERT_TRUE(widget->selectionShortcuts().has_value());
    EXPECT_TRUE(widget->selectionShortcuts()->has("updateSelected"));

    // From 800 points the detail column exists; below it the list takes the width.
    EXPECT_TRUE(widget->detailColumnShown());
    widget->resize(800, 700);
    EXPECT_TRUE(widget->detailColumnShown());
    widget->resize(799, 700);
    EXPECT_FALSE(widget->detailColumnShown());

    // Ignoring the selected row moves the selection to the first remaining row.
    const Uuid echo = *services.appState.selectedAppId();
    services.preferences->ignoreApp(echo, IgnoredAppMetadata{"echo", "", "/Applications/echo.app"});
    settle();
    EXPECT_NE(services.appState.selectedAppId(), echo);
    EXPECT_EQ(model().rowCount(), 14);  // 11 rows under three headers
}

// A check batch that replaces rows where they stand redraws those rows at once, with no new
// derivation; a row that changes section, or joins the Updates view, moves at once too. Either way the list shows what a whole
// derivation of the same rows shows, down to each row's values.
TEST_F(AppListWidgetTest, CheckBatchesShowWhatAWholeDerivationShows) {
    const std::pair<SortOption, AppFilter> cases[] = {
        {SortOption::name, AppFilter::all}, {SortOption::status, AppFilter::all}, {SortOption::name, AppFilter::updatesApps}};
    for (const auto& [sort, filter] : cases) {
        SCOPED_TRACE(std::string(rawValue(sort)) + " " + std::string(rawValue(filter)));
        services.appState.setSortOption(sort);
        make(generated(), filter);
        const auto matchesWholeDerivation = [&] {
            const AppListView::DerivedApps whole = AppListView::deriveApps(widget->view().currentInputs());
            std::vector<std::string> names;
            std::vector<AppWithUpdate> rows;
            for (const AllAppsSection& section :
                 AllAppsMasterListView::sections(whole.apps, sort, AllAppsMasterSectionStyle::standard)) {
                names.push_back("[" + section.title.value_or("") + "]");
                for (const AppWithUpdate* row : section.apps) {
                    names.push_back(row->installation.name);
                    rows.push_back(*row);
                }
            }
            std::vector<AppWithUpdate> drawn;
            for (int row = 0; row < model().rowCount(); ++row)
                if (const AllAppsMasterRowView* view = model().rowView(row)) drawn.push_back(view->app);
            EXPECT_EQ(shown(), names);
            EXPECT_TRUE(drawn == rows);
        };
        const auto at = [&](const std::string& name) {
            return std::size_t(std::ranges::find(services.engine.rows, name,
                                                 [](const AppWithUpdate& row) { return row.installation.name; }) -
                               services.engine.rows.begin());
        };
        int resets = 0;
        QObject::connect(&model(), &QAbstractItemModel::modelReset, widget.get(), [&] { ++resets; });

        // Newer candidates for two rows with updates and a new check of an up-to-date one: drawn
        // before any queued work runs, in place.
        AppWithUpdate golf = services.engine.rows[at("Golf")];
        golf.updateInfo->latestVersion = "1.0.1";
        services.engine.replaceRows({{at("Bravo"), withUpdate(services.engine.rows[at("Bravo")], "3.0")},
                                     {at("Kilo"), withUpdate(services.engine.rows[at("Kilo")], "4.0")},
                                     {at("Golf"), golf}});
        const int bravo = model().rowOf(services.engine.rows[at("Bravo")].installation.id);
        ASSERT_GE(bravo, 0);
        EXPECT_EQ(model().rowView(bravo)->app.updateInfo->latestVersion, "3.0");
        matchesWholeDerivation();
        EXPECT_EQ(resets, 0);

        // The user selects Hotel, whose row moves down when rows join the section above it.
        const Uuid hotel = services.engine.rows[at("Hotel")].installation.id;
        QListView& list = *widget->masterList();
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualRect(model().index(model().rowOf(hotel))).center());
        ASSERT_EQ(services.appState.selectedAppId(), hotel);
        QWidget* updatesHeader = list.indexWidget(model().index(0));
        ASSERT_NE(updatesHeader, nullptr);

        // An update found for an up-to-date row moves it into the updates section, also at once.
        services.engine.replaceRows({{at("alpha"), withUpdate(services.engine.rows[at("alpha")])},
                                     {at("Lima"), withUpdate(services.engine.rows[at("Lima")], "7.0")}});
        matchesWholeDerivation();
        // Told as rows that moved: the selection stays on Hotel's row and the header keeps its widget.
        EXPECT_EQ(resets, 0);
        EXPECT_EQ(list.currentIndex().row(), model().rowOf(hotel));
        EXPECT_TRUE(list.selectionModel()->isSelected(model().index(model().rowOf(hotel))));
        EXPECT_EQ(list.indexWidget(model().index(0)), updatesHeader);
        ASSERT_NE(updatesHeader->findChild<QLabel*>(QStringLiteral("section.title")), nullptr);
        EXPECT_EQ(updatesHeader->findChild<QLabel*>(QStringLiteral("section.title"))->text(), QStringLiteral("Updates (6)"));
        settle();
        matchesWholeDerivation();
        EXPECT_EQ(services.appState.selectedAppId(), hotel);
        EXPECT_EQ(shown()[0], "[Updates (6)]");
        EXPECT_EQ(shown()[1], "alpha");

        // Then a batch in place again, after the moved list.
        services.engine.replaceRows({{at("echo"), withUpdate(services.engine.rows[at("echo")], "5.0")}});
        EXPECT_EQ(model().rowView(model().rowOf(services.engine.rows[at("echo")].installation.id))
                      ->app.updateInfo->latestVersion,
                  "5.0");
        settle();
        matchesWholeDerivation();
        widget->icons().waitForLoads();
        widget.reset();
    }
}

// A sort change, a search and a whole new list (a check run's end) change only the rows that
// changed: the model is never reset, the selection and the section headers' widgets stay on their
// rows, every unchanged row keeps the view it had, and each change lists what a whole derivation
// lists.
// Starting or clearing a search text scrolls the list to the top at once (its identity changes),
// without making the list again before the search's rows are derived; typing on keeps the scroll
// position.
TEST_F(AppListWidgetTest, StartingOrClearingASearchScrollsToTheTopAtOnceAndLeavesTheRowsToTheSearch) {
    // Each search below lists other rows, so that its derivation is seen to arrive.
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < 50; ++i) rows.push_back(listRow("App" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) rows.push_back(listRow("Apex" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) rows.push_back(listRow("Zed" + std::to_string(i)));
    make(std::move(rows));
    QScrollBar& scroll = *widget->masterList()->verticalScrollBar();
    ASSERT_GT(scroll.maximum(), 0);
    // The selection on the last row every search below lists, so that showing it moves nothing.
    services.appState.setSelectedAppId(services.engine.rows[49].installation.id);
    services.appState.setIsSearchActive(true);
    services.main.runPending();
    // Types the text with the list scrolled to the bottom; where the list is before the rows come.
    const auto type = [&](const char* text) {
        scroll.setValue(scroll.maximum());
        services.engine.recoveryHoldQuestions = 0;
        services.appState.setSearchText(text);
        services.main.runPending();
        EXPECT_EQ(services.engine.recoveryHoldQuestions, 0) << "the list was made again before its rows came";
        return scroll.value();
    };
    const auto derived = [&] {
        ASSERT_TRUE(services.clock.waitForSleepers(1));
        services.clock.advance(AppListView::searchDebounce);
        settle();
    };
    EXPECT_EQ(type("ap"), 0);
    derived();
    EXPECT_EQ(model().rowCount(), 60 + 1);
    EXPECT_EQ(type("app"), scroll.maximum());
    derived();
    EXPECT_EQ(model().rowCount(), 50 + 1);
    EXPECT_EQ(scroll.value(), scroll.maximum());
    EXPECT_EQ(type(""), 0);
    derived();
    EXPECT_EQ(model().rowCount(), 80 + 1);
}

TEST_F(AppListWidgetTest, SortSearchAndANewListChangeOnlyTheRowsThatChanged) {
    services.engine.sharesRows = true;
    make(generated());
    QListView& list = *widget->masterList();
    const auto matchesWholeDerivation = [&] {
        const AppListView::DerivedApps whole = AppListView::deriveApps(widget->view().currentInputs());
        std::vector<std::string> names;
        for (const AllAppsSection& section :
             AllAppsMasterListView::sections(whole.apps, whole.sortOption, AllAppsMasterSectionStyle::standard)) {
            names.push_back("[" + section.title.value_or("") + "]");
            for (const AppWithUpdate* row : section.apps) names.push_back(row->installation.name);
        }
        EXPECT_EQ(shown(), names);
    };
    const auto idOf = [&](const std::string& name) {
        return std::ranges::find(services.engine.rows, name, [](const AppWithUpdate& row) { return row.installation.name; })
            ->installation.id;
    };
    const auto viewOf = [&](const Uuid& id) { return model().rowView(model().rowOf(id)); };
    int resets = 0;
    int changedRows = 0;
    QObject::connect(&model(), &QAbstractItemModel::modelReset, widget.get(), [&] { ++resets; });
    QObject::connect(&model(), &QAbstractItemModel::dataChanged, widget.get(),
                     [&](const QModelIndex& from, const QModelIndex& to) { changedRows += to.row() - from.row() + 1; });
    const Uuid golf = idOf("Golf");
    const Uuid bravo = idOf("Bravo");
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualRect(model().index(model().rowOf(golf))).center());
    ASSERT_EQ(services.appState.selectedAppId(), golf);
    QWidget* updatesHeader = list.indexWidget(model().index(0));
    ASSERT_NE(updatesHeader, nullptr);
    const AllAppsMasterRowView* golfView = viewOf(golf);
    const AllAppsMasterRowView* bravoView = viewOf(bravo);
    const auto stillSelected = [&](const Uuid& id) {
        EXPECT_EQ(list.currentIndex().row(), model().rowOf(id));
        EXPECT_TRUE(list.selectionModel()->isSelected(model().index(model().rowOf(id))));
    };

    // By status: other sections, the same views, the selection on Golf and the pinned header's widget kept.
    services.appState.setSortOption(SortOption::status);
    settle();
    matchesWholeDerivation();
    stillSelected(golf);
    EXPECT_EQ(list.indexWidget(model().index(0)), updatesHeader);
    EXPECT_EQ(viewOf(golf), golfView);
    EXPECT_EQ(viewOf(bravo), bravoView);
    services.appState.setSortOption(SortOption::name);
    settle();
    matchesWholeDerivation();

    // A search that narrows the list and one that widens it again.
    services.appState.setIsSearchActive(true);
    for (const char* text : {"o", "lf", ""}) {
        SCOPED_TRACE(text);
        services.appState.setSearchText(text);
        ASSERT_TRUE(services.clock.waitForSleepers(1));
        services.clock.advance(AppListView::searchDebounce);
        settle();
        matchesWholeDerivation();
        stillSelected(golf);
        EXPECT_EQ(viewOf(golf), golfView);
    }
    EXPECT_EQ(changedRows, 0);
    // (The search for "lf" listed no update: the pinned section came back with a widget of its own.)
    updatesHeader = list.indexWidget(model().index(0));

    // The run's end: a whole new list in which one row has a newer candidate and one row found an
    // update. Only those two are made again; the others keep their views where they stand.
    std::vector<AppWithUpdate> merged = services.engine.rows;
    const auto at = [&](const std::string& name) {
        return std::size_t(std::ranges::find(merged, name, [](const AppWithUpdate& row) { return row.installation.name; }) -
                           merged.begin());
    };
    merged[at("Bravo")] = withUpdate(merged[at("Bravo")], "3.0");
    merged[at("alpha")] = withUpdate(merged[at("alpha")]);
    std::map<Uuid, const AllAppsMasterRowView*> before;
    for (int row = 0; row < model().rowCount(); ++row)
        if (const AllAppsMasterRowView* view = model().rowView(row)) before.emplace(view->app.installation.id, view);
    services.engine.setRows(std::move(merged));
    settle();
    matchesWholeDerivation();
    stillSelected(golf);
    EXPECT_EQ(list.indexWidget(model().index(0)), updatesHeader);
    EXPECT_EQ(viewOf(bravo)->app.updateInfo->latestVersion, "3.0");
    std::size_t kept = 0;
    for (const auto& [id, view] : before) kept += viewOf(id) == view;
    EXPECT_EQ(kept, before.size() - 2);
    EXPECT_EQ(resets, 0);

    // In place: the one row that changed is the one told changed.
    changedRows = 0;
    merged = services.engine.rows;
    merged[at("Bravo")] = withUpdate(merged[at("Bravo")], "3.1");
    services.engine.setRows(std::move(merged));
    settle();
    EXPECT_EQ(changedRows, 1);
    EXPECT_EQ(viewOf(bravo)->app.updateInfo->latestVersion, "3.1");
    EXPECT_EQ(resets, 0);
}

// Every row is as high as the list's icon size and text scale make it, measured again when either
// changes (the heights are kept between layouts, not read from each row).
TEST_F(AppListWidgetTest, RowHeightsFollowTheIconSizeAndTextScale) {
    make(generated());
    QListView& list = *widget->masterList();
    const auto heights = [&] {
        list.doItemsLayout();
        std::set<std::pair<int, int>> seen;  // kind, height
        for (int row = 0; row < model().rowCount(); ++row)
            seen.emplace(int(model().kind(row)), list.visualRect(model().index(row)).height());
        return seen;
    };
    const auto expected = [&](double textScale, double iconSize) {
        return std::set<std::pair<int, int>>{
            {int(AllAppsListModel::Kind::header), AllAppsRowDelegate::headerHeight(textScale)},
            {int(AllAppsListModel::Kind::app), AllAppsRowDelegate::rowHeight(textScale, iconSize)}};
    };
    EXPECT_EQ(heights(), expected(1.0, 32));
    services.preferences->setAppListIconSize(64);
    settle();
    EXPECT_EQ(heights(), expected(1.0, 64));
    services.preferences->setTextScale(1.5);
    settle();
    EXPECT_EQ(heights(), expected(1.5, 64));
    ASSERT_NE(AllAppsRowDelegate::rowHeight(1.0, 32), AllAppsRowDelegate::rowHeight(1.5, 64));

    // A new application font (the desktop's) is measured again too.
    const QFont before = QApplication::font();
    const auto measuredBefore = expected(1.5, 64);
    for (const QString& family : QFontDatabase::families()) {
        QFont other = before;
        other.setFamily(family);
        QApplication::setFont(other);
        if (expected(1.5, 64) == measuredBefore) continue;
        settle();
        const auto measured = heights();
        const auto expectedOther = expected(1.5, 64);
        QApplication::setFont(before);
        EXPECT_EQ(measured, expectedOther) << family.toStdString();
        return;
    }
    QApplication::setFont(before);
    GTEST_SKIP() << "no installed font family measures other than the application font";
}

// A delegate that has drawn rows before draws a row exactly as one that never drew anything: a row
// whose texts changed shows its new texts, one drawn narrower is cut again, and a new text scale
// lays its texts out anew.
TEST(AllAppsRowDelegateTest, ARepaintedRowDrawsWhatAFreshDelegateDraws) {
    AppIconCache cache{[](const std::filesystem::path&) { return AppIconImage{}; }};
    AppIconProvider icons(cache);
    const auto paint = [](const AllAppsRowDelegate& delegate, const AllAppsMasterRowView& row, int width) {
        QImage image(width, 60, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        delegate.paintRow(painter, QRectF(0, 0, width, 60), row, false);
        return image;
    };
    const auto rowView = [](const std::string& name, const std::string& version, double textScale) {
        AllAppsMasterRowView row;
        row.app = test::withUpdate(test::listRow(name, "sparkle", "com.example." + name), version);
        row.textScale = textScale;
        return row;
    };
    AllAppsRowDelegate used(icons);
    const AllAppsMasterRowView first = rowView("Alpha", "2.0", 1.0);
    const AllAppsMasterRowView renamed = rowView("A much longer application name", "3.1", 1.0);
    const AllAppsMasterRowView scaled = rowView("A much longer application name", "3.1", 1.5);
    const QImage firstImage = paint(used, first, 400);
    struct Case {
        const char* what;
        const AllAppsMasterRowView* row;
        int width;
    } cases[] = {{"new texts", &renamed, 400}, {"cut narrower", &renamed, 180}, {"cut narrower still", &renamed, 150},
                 {"wider again", &renamed, 400}, {"a larger text scale", &scaled, 400}, {"the first row", &first, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AllAppsRowDelegate fresh(icons);
        const QImage drawn = paint(used, *c.row, c.width);
        EXPECT_TRUE(drawn == paint(fresh, *c.row, c.width));
        if (c.row != &first) {
            EXPECT_FALSE(drawn == paint(fresh, first, c.width));
        }
    }
    EXPECT_TRUE(paint(used, first, 400) == firstImage);
}

// Switching the theme while the window is open recolours every text at once: the header, its count,
// the section titles and the detail column, without waiting for a rebuild.
TEST_F(AppListWidgetTest, ALiveThemeSwitchRecoloursEveryText) {
    test::LiveTheme theme;
    make(generated());
    widget->masterList()->setCurrentIndex(model().index(model().rowOf(services.engine.rows[9].installation.id)));
    services.main.runPending();
    QApplication::processEvents();
    test::expectEveryTextReadsOn(*widget, false);
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR"))
        widget->grab().save(QString::fromUtf8(folder) + "/theme-live-before-light.png");

    theme.set(true);
    test::expectEveryTextReadsOn(*widget, true);
    for (const char* name : {"listHeader.title", "listHeader.count"}) {
        auto* label = widget->findChild<QLabel*>(QString::fromUtf8(name));
        ASSERT_NE(label, nullptr);
        EXPECT_GT(label->palette().color(QPalette::WindowText).lightness(), 128) << name;
    }
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR"))
        widget->grab().save(QString::fromUtf8(folder) + "/theme-live-after-dark.png");

    theme.set(false);
    test::expectEveryTextReadsOn(*widget, false);
}

// The marks beside a row's name explain themselves: as the row's tooltip, and to assistive tools,
// which read the list through the accessibility interface (a licence mark's update is a major one).
TEST_F(AppListWidgetTest, TheRowMarksExplainThemselvesInTheTooltipAndToAssistiveTools) {
    std::vector<AppWithUpdate> rows = generated();
    rows[1].newerInstalledEdition = rows[2].installation;
    rows[3].newerInstalledEdition = rows[2].installation;  // Bravo has an update, too
    make(rows);
    const QModelIndex kept = model().index(model().rowOf(rows[1].installation.id));
    EXPECT_EQ(kept.data(Qt::ToolTipRole).toString(), QStringLiteral("Newer edition already installed; this copy is retained."));
    EXPECT_TRUE(model().index(model().rowOf(rows[2].installation.id)).data(Qt::ToolTipRole).toString().isEmpty());

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(widget->masterList());
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    const auto spoken = [&](const AppWithUpdate& row) {
        QAccessibleInterface* cell = list->tableInterface()->cellAt(model().rowOf(row.installation.id), 0);
        EXPECT_NE(cell, nullptr);
        if (!cell) return std::pair<QString, QString>{};
        return std::pair{cell->text(QAccessible::Name), cell->text(QAccessible::Description)};
    };
    struct Case {
        const AppWithUpdate& row;
        QString description;
    };
    const Case cases[] = {
        {rows[1], QStringLiteral("Newer edition already installed")},
        {rows[0], QStringLiteral("Check license before updating")},
        {rows[3], QStringLiteral("Check license before updating, Newer edition already installed")},
        {rows[2], QString()},
    };
    for (const Case& c : cases) {
        const auto [name, description] = spoken(c.row);
        EXPECT_EQ(name.toStdString(), c.row.installation.name);
        EXPECT_EQ(description.toStdString(), c.description.toStdString()) << c.row.installation.name;
    }
}

TEST_F(AppListWidgetTest, SearchFieldTextReachesTheDerivationAfterTheDebounce) {
    make(generated());
    services.appState.setIsSearchActive(true);
    services.main.runPending();
    LiquidGlassSearchField* field = widget->searchField();
    ASSERT_TRUE(field->isVisibleTo(widget.get()));
    // The first letter shows the clear button and moves nothing: the field keeps its height and
    // the list under it stays in place (neither laid out nor painted again).
    const auto listTop = [&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return widget->masterList()->mapTo(widget.get(), QPoint()).y();
    };
    const int emptyTop = listTop();
    const int emptyHeight = field->height();

    QTest::keyClicks(field->lineEdit(), QStringLiteral("ECH"));
    EXPECT_EQ(services.appState.searchText(), "ECH");
    EXPECT_EQ(listTop(), emptyTop);
    EXPECT_EQ(field->height(), emptyHeight);
    EXPECT_EQ(model().rowCount(), 14);  // nothing derived before the 50 ms pause
    ASSERT_TRUE(services.clock.waitForSleepers(1));
    services.clock.advance(AppListView::searchDebounce);
    ASSERT_TRUE(services.main.runUntil([&] { return model().rowCount() == 2; }));
    EXPECT_EQ(shown(), (std::vector<std::string>{"[Updates (1)]", "echo"}));

    // Nothing found: the no-results view, and the detail column shows the filter's empty content.
    QTest::keyClicks(field->lineEdit(), QStringLiteral("zz"));
    ASSERT_TRUE(services.clock.waitForSleepers(1));
    services.clock.advance(AppListView::searchDebounce);
    ASSERT_TRUE(services.main.runUntil([&] { return model().rowCount() == 0; }));
    EXPECT_EQ(widget->currentListArea()->objectName(), QStringLiteral("noResults"));
    EXPECT_EQ(widget->currentDetail()->objectName(), QStringLiteral("emptyCategory"));

    // Escape clears the text first, then closes the search row.
    QTest::keyClick(field->lineEdit(), Qt::Key_Escape);
    EXPECT_EQ(services.appState.searchText(), "");
    EXPECT_TRUE(services.appState.isSearchActive());
    QTest::keyClick(field->lineEdit(), Qt::Key_Escape);
    EXPECT_FALSE(services.appState.isSearchActive());
}

// A search typed and cleared from the keyboard: the list starts again at its top when the text
// goes (its identity changes), and once the whole list's rows are back the selected row is
// scrolled into view; a search typed again before they come leaves the list where it is.
TEST_F(AppListWidgetTest, ClearingASearchScrollsTheSelectedRowIntoView) {
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(listRow("App" + std::to_string(100 + i)));
    rows.push_back(listRow("Zed"));
    make(std::move(rows));
    QListView& list = *widget->masterList();
    ASSERT_GT(list.verticalScrollBar()->maximum(), 0);
    const Uuid chosen = services.engine.rows[45].installation.id;  // App145, far down the list
    const auto selectedRowShown = [&] {
        const QModelIndex index = model().index(model().rowOf(chosen));
        return index.isValid() && list.viewport()->rect().contains(list.visualRect(index));
    };
    services.appState.setIsSearchActive(true);
    services.main.runPending();
    QLineEdit* edit = widget->searchField()->lineEdit();
    const auto derived = [&] {
        ASSERT_TRUE(services.clock.waitForSleepers(1));
        services.clock.advance(AppListView::searchDebounce);
        settle();
    };
    // Searched for and picked.
    QTest::keyClicks(edit, QStringLiteral("145"));
    derived();
    ASSERT_EQ(model().rowCount(), 2);
    services.appState.setSelectedAppId(chosen);
    settle();
    // Cleared with Backspace: at the top at once, the selection in view when the rows come.
    for (int i = 0; i < 3; ++i) QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(services.appState.searchText(), "");
    services.main.runPending();
    EXPECT_EQ(list.verticalScrollBar()->value(), 0);
    derived();
    EXPECT_EQ(model().rowCount(), 61 + 1);
    EXPECT_EQ(services.appState.selectedAppId(), chosen);
    EXPECT_TRUE(selectedRowShown());
    EXPECT_GT(list.verticalScrollBar()->value(), 0);
    // Escape clears the text the same way.
    list.scrollToTop();
    QTest::keyClicks(edit, QStringLiteral("App"));
    derived();
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_EQ(services.appState.searchText(), "");
    derived();
    EXPECT_TRUE(selectedRowShown());
}

// A search that leaves the selected row out hands the selection to the first row it keeps: the
// detail column goes from one application to the other, never through the "Select an App" prompt
// (which would lay the column out and paint it twice per keystroke).
TEST_F(AppListWidgetTest, ASearchWithoutTheSelectedRowShowsTheNextRowWithoutThePromptBetween) {
    make({listRow("Atlas"), listRow("Beacon"), listRow("Bolt")});
    services.appState.setSelectedAppId(services.engine.rows[0].installation.id);
    settle();
    ASSERT_EQ(widget->selectedRow()->installation.name, "Atlas");
    std::vector<std::string> shownRows;
    QObject::connect(widget.get(), &AppListWidget::selectedRowChanged, widget.get(), [&] {
        shownRows.push_back(widget->selectedRow() ? widget->selectedRow()->installation.name : "(prompt)");
    });
    std::vector<std::string> detailColumns;
    auto* column = widget->findChild<QStackedWidget*>(QStringLiteral("detailColumn"));
    ASSERT_NE(column, nullptr);
    QObject::connect(column, &QStackedWidget::currentChanged, widget.get(),
                     [&] { detailColumns.push_back(column->currentWidget()->objectName().toStdString()); });

    services.appState.setSearchText("B");
    services.main.runPending();
    ASSERT_TRUE(services.clock.waitForSleepers(1));
    services.clock.advance(AppListView::searchDebounce);
    settle();
    ASSERT_TRUE(widget->selectedRow());
    EXPECT_EQ(widget->selectedRow()->installation.name, "Beacon");
    EXPECT_EQ(shownRows, std::vector<std::string>{"Beacon"});
    EXPECT_EQ(detailColumns, std::vector<std::string>{});
}

// A scroll under a pointer that stays where it is moves the hover to the row now under it, as a
// move of the mouse would; once the pointer has left the rows, a scroll enters none.
TEST_F(AppListWidgetTest, AScrollUnderAStillPointerHoversTheRowNowUnderIt) {
    std::vector<AppWithUpdate> rows;
    for (int i = 0; i < 60; ++i) rows.push_back(listRow("App" + std::to_string(100 + i)));
    make(std::move(rows));
    QListView& list = *widget->masterList();
    ASSERT_GT(list.verticalScrollBar()->maximum(), 0);
    std::vector<int> entered;
    QObject::connect(&list, &QAbstractItemView::entered, [&](const QModelIndex& index) { entered.push_back(index.row()); });
    QTest::mouseMove(list.viewport(), QPoint(list.viewport()->width() / 2, list.viewport()->height() / 2));
    ASSERT_FALSE(entered.empty()) << "the pointer over a row enters it";
    const int before = entered.back();
    const int rowHeight = list.visualRect(model().index(before)).height();
    ASSERT_GT(rowHeight, 0);

    // Five rows further down (rows of one height, no header among them): the row five below.
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->value() + 5 * rowHeight);
    EXPECT_EQ(entered.back(), before + 5);

    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(list.viewport(), &leave);
    entered.clear();
    list.verticalScrollBar()->setValue(list.verticalScrollBar()->value() + 3 * rowHeight);
    EXPECT_TRUE(entered.empty());
}

TEST_F(AppListWidgetTest, SectionButtonsReachTheBulkActions) {
    const AppWithUpdate one = withBrew(listRow("Uno"), HomebrewStatus::eligibleForAdoption("uno", "1.1"));
    const AppWithUpdate two = withBrew(listRow("Dos"), HomebrewStatus::eligibleForAdoption("dos", "2.0"));
    const AppWithUpdate update = withUpdate(listRow("Tres", "sparkle"));
    make({one, two, update});
    ASSERT_EQ(shown(), (std::vector<std::string>{"[Updates (1)]", "Tres", "[Installed (2)]", "Dos", "Uno"}));

    // Update All: the pinned section's rows, as one batch.
    AllAppsMasterListWidget* list = widget->masterList();
    ASSERT_NE(list->updateAllButton(0), nullptr);
    EXPECT_EQ(list->updateAllButton(2), nullptr);
    list->updateAllButton(0)->click();
    ASSERT_EQ(services.engine.updateAllCalls.size(), 1u);
    EXPECT_EQ(test::names(services.engine.updateAllCalls[0]), (std::vector<std::string>{"Tres"}));

    // Adopt All: the confirmation names the count; confirming hands the section to the engine.
    EXPECT_EQ(list->adoptAllButton(0), nullptr);
    ASSERT_NE(list->adoptAllButton(2), nullptr);
    list->adoptAllButton(2)->click();
    QMessageBox* confirmation = list->confirmationDialog();
    ASSERT_NE(confirmation, nullptr);
    EXPECT_EQ(confirmation->text(), QStringLiteral("Adopt 2 apps with Homebrew?"));
    confirmation->findChild<QPushButton*>(QStringLiteral("confirm.adopt"))->click();
    ASSERT_EQ(services.engine.adoptions.size(), 1u);
    EXPECT_EQ(services.engine.adoptions[0].installations.size(), 2u);
    EXPECT_TRUE(services.engine.adoptions[0].tokens.empty());
    EXPECT_EQ(list->adoptAllButton(2)->text(), QStringLiteral("Adopting"));
    EXPECT_FALSE(list->adoptAllButton(2)->isEnabled());

    // A refusal: the alert shows the engine's sentence; OK clears it and Adopt All works again.
    services.engine.adoptions[0].done(std::string("This app is not eligible for Homebrew adoption"));
    QMessageBox* alert = list->failureAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), QStringLiteral("Homebrew Adoption Failed"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("This app is not eligible for Homebrew adoption"));
    alert->buttons().front()->click();
    EXPECT_FALSE(list->bulkActions().bulkAdoptionError().has_value());
    EXPECT_TRUE(list->adoptAllButton(2)->isEnabled());
}

// A sort that changes the sections hands the header of a section that is gone to a new one: the
// same widget shows the new title, and its buttons act on the section it shows now.
TEST_F(AppListWidgetTest, AHeaderOfAGoneSectionShowsTheNewOne) {
    const AppWithUpdate one = withBrew(listRow("Uno"), HomebrewStatus::eligibleForAdoption("uno", "1.1"));
    const AppWithUpdate two = withBrew(test::withStatus(listRow("Dos"), AppStatus::unknown),
                                       HomebrewStatus::eligibleForAdoption("dos", "2.0"));
    make({one, two, withUpdate(listRow("Tres", "sparkle"))});
    ASSERT_EQ(shown(), (std::vector<std::string>{"[Updates (1)]", "Tres", "[Installed (2)]", "Dos", "Uno"}));
    AllAppsMasterListWidget* list = widget->masterList();
    QWidget* installed = list->indexWidget(model().index(2));
    ASSERT_NE(installed, nullptr);

    services.appState.setSortOption(SortOption::status);
    settle();
    const std::vector<std::string> sections = shown();
    ASSERT_EQ(sections, (std::vector<std::string>{"[Updates (1)]", "Tres", "[Installed Apps — Unknown (1)]", "Dos",
                                                   "[Installed Apps — Up to Date (1)]", "Uno"}));
    EXPECT_EQ(list->indexWidget(model().index(2)), installed);
    EXPECT_EQ(installed->findChild<QLabel*>(QStringLiteral("section.title"))->text(),
              QString::fromStdString(sections[2].substr(1, sections[2].size() - 2)));
    ASSERT_NE(list->indexWidget(model().index(4)), nullptr);
    EXPECT_NE(list->indexWidget(model().index(4)), installed);

    ASSERT_NE(list->adoptAllButton(2), nullptr);

    // A sort to fewer sections and back, and a search that leaves one section and is cleared: the
    // sections come back with the header widgets they had, showing their own titles and actions.
    const std::set<QWidget*> made = {list->indexWidget(model().index(0)), installed, list->indexWidget(model().index(4))};
    const auto headersShown = [&](const std::vector<std::string>& expected) {
        QCoreApplication::processEvents();  // the list lays itself out, letting go of the gone headers
        ASSERT_EQ(shown(), expected);
        for (int row = 0; row < model().rowCount(); ++row) {
            if (model().kind(row) != AllAppsListModel::Kind::header) continue;
            QWidget* header = list->indexWidget(model().index(row));
            ASSERT_NE(header, nullptr);
            EXPECT_TRUE(made.contains(header)) << "a new widget for " << expected[std::size_t(row)];
            EXPECT_FALSE(header->isHidden());
            EXPECT_EQ("[" + header->findChild<QLabel*>(QStringLiteral("section.title"))->text().toStdString() + "]",
                      expected[std::size_t(row)]);
        }
    };
    services.appState.setSortOption(SortOption::name);
    settle();
    headersShown({"[Updates (1)]", "Tres", "[Installed (2)]", "Dos", "Uno"});
    services.appState.setSortOption(SortOption::status);
    settle();
    headersShown(sections);
    services.appState.setIsSearchActive(true);
    services.appState.setSearchText("uno");
    ASSERT_TRUE(services.clock.waitForSleepers(1));
    services.clock.advance(AppListView::searchDebounce);
    settle();
    headersShown({"[Installed Apps — Up to Date (1)]", "Uno"});
    services.appState.setSearchText("");
    ASSERT_TRUE(services.clock.waitForSleepers(1));
    services.clock.advance(AppListView::searchDebounce);
    settle();
    headersShown(sections);

    list->adoptAllButton(2)->click();
    ASSERT_NE(list->confirmationDialog(), nullptr);
    EXPECT_EQ(list->confirmationDialog()->text(), QStringLiteral("Adopt 1 apps with Homebrew?"));
}

TEST_F(AppListWidgetTest, SeveralCasksOpenTheChoiceSheetAndCancelLeavesNothing) {
    HomebrewAdoptionCandidate first;
    first.caskToken = "viewer";
    first.caskVersion = "3.0";
    HomebrewAdoptionCandidate second;
    second.caskToken = "viewer-beta";
    const AppWithUpdate several =
        withBrew(listRow("Viewer"), HomebrewStatus::multipleAdoptionCandidates({first, second}));
    const AppWithUpdate single = withBrew(listRow("Notes"), HomebrewStatus::eligibleForAdoption("notes", "1"));
    make({several, single});
    AllAppsMasterListWidget* list = widget->masterList();

    list->adoptAllButton(0)->click();
    HomebrewAdoptionChoiceDialog* sheet = list->choiceDialog();
    ASSERT_NE(sheet, nullptr);
    auto boxes = sheet->findChildren<QComboBox*>();
    ASSERT_EQ(boxes.size(), 1);  // only the application with several casks is asked about
    EXPECT_EQ(boxes[0]->itemText(0), QStringLiteral("viewer 3.0"));
    EXPECT_EQ(boxes[0]->itemText(1), QStringLiteral("viewer-beta"));
    boxes[0]->setCurrentIndex(1);
    sheet->findChild<QPushButton*>(QStringLiteral("choice.adopt"))->click();
    ASSERT_EQ(services.engine.adoptions.size(), 1u);
    EXPECT_EQ(services.engine.adoptions[0].installations.size(), 2u);
    EXPECT_EQ(services.engine.adoptions[0].tokens,
              (std::map<Uuid, std::string>{{several.installation.id, "viewer-beta"}}));
    services.engine.adoptions[0].done(std::nullopt);

    // Closing the sheet another way is a cancel: nothing stays pending, nothing is sent.
    list->adoptAllButton(0)->click();
    ASSERT_NE(list->choiceDialog(), nullptr);
    list->choiceDialog()->reject();
    EXPECT_TRUE(list->bulkActions().pendingBulkAdoptionChoiceApps().empty());
    EXPECT_EQ(services.engine.adoptions.size(), 1u);
}

// A failed update marks its row (red dot, "FAILED") for as long as the failed operation is listed;
// the next attempt's operation takes the mark away.
TEST_F(AppListWidgetTest, AFailedUpdateMarksItsRowUntilTheNextAttempt) {
    make({withUpdate(listRow("Atlas", "sparkle")), withUpdate(listRow("Beacon", "sparkle"))});
    const auto rowNamed = [&](const std::string& name) -> const AllAppsMasterRowView* {
        for (int row = 0; row < model().rowCount(); ++row)
            if (const auto* view = model().rowView(row); view && view->app.installation.name == name) return view;
        return nullptr;
    };
    const Uuid atlas = services.engine.rows[0].installation.id;
    ASSERT_FALSE(rowNamed("Atlas")->lastUpdateFailed);
    const auto publish = [&](std::vector<AppListOperation> operations) {
        services.engine.operations = std::move(operations);
        services.engine.didChange.emit(AppListEngine::Field::activeOperations);
        settle();
    };
    publish({{Uuid::random(), atlas, UpdateOperationState::failed}});
    ASSERT_TRUE(rowNamed("Atlas"));
    EXPECT_TRUE(rowNamed("Atlas")->lastUpdateFailed);
    EXPECT_EQ(rowNamed("Atlas")->statusDot(), AllAppsMasterRowView::DotColor::red);
    EXPECT_FALSE(rowNamed("Beacon")->lastUpdateFailed);
    publish({{Uuid::random(), atlas, UpdateOperationState::failed}, {Uuid::random(), atlas, UpdateOperationState::downloading}});
    EXPECT_FALSE(rowNamed("Atlas")->lastUpdateFailed);
}

// The application the user updates keeps the selection while its row leaves the list and comes
// back (its bundle replaced), so the pane never shows another application's Update button where
// the pressed one was.
TEST_F(AppListWidgetTest, TheSelectionStaysOnTheApplicationBeingUpdated) {
    make({withUpdate(listRow("Atlas", "sparkle")), withUpdate(listRow("Beacon", "sparkle"))}, AppFilter::updatesApps);
    const AppWithUpdate beacon = services.engine.rows[1];
    services.appState.setSelectedAppId(beacon.installation.id);
    settle();
    ASSERT_TRUE(widget->selectedRow());
    ASSERT_EQ(widget->selectedRow()->installation.name, "Beacon");
    services.engine.operations = {{Uuid::random(), beacon.installation.id, UpdateOperationState::committing}};
    services.engine.didChange.emit(AppListEngine::Field::activeOperations);
    settle();
    // The bundle is away for a moment: its row goes, then returns.
    services.engine.setRows({services.engine.rows[0]});
    settle();
    EXPECT_EQ(services.appState.selectedAppId(), beacon.installation.id);
    EXPECT_FALSE(widget->selectedRow() && widget->selectedRow()->installation.name == "Atlas");
    services.engine.setRows({services.engine.rows[0], beacon});
    settle();
    ASSERT_TRUE(widget->selectedRow());
    EXPECT_EQ(widget->selectedRow()->installation.name, "Beacon");
}

// A finished update leaves its application shown, now up to date, though its row left the Updates
// list; a filter the user picks afterwards moves the selection as for any other row.
TEST_F(AppListWidgetTest, AFinishedUpdateStaysShownUntilTheUserPicksAnother) {
    make({withUpdate(listRow("Atlas", "sparkle")), withUpdate(listRow("Beacon", "sparkle"))}, AppFilter::updatesApps);
    AppWithUpdate beacon = services.engine.rows[1];
    services.appState.setSelectedAppId(beacon.installation.id);
    settle();
    ASSERT_EQ(widget->selectedRow()->installation.name, "Beacon");
    services.engine.operations = {{Uuid::random(), beacon.installation.id, UpdateOperationState::completed}};
    services.engine.didChange.emit(AppListEngine::Field::activeOperations);
    beacon.updateInfo = test::makeCandidate("1.0");
    beacon.baseStatus = AppStatus::upToDate;
    beacon.baseIsUpdateAvailable = false;
    services.engine.setRows({services.engine.rows[0], beacon});
    settle();
    EXPECT_EQ(services.appState.selectedAppId(), beacon.installation.id);
    ASSERT_TRUE(widget->selectedRow()) << "the pane says \"Select an App\"";
    EXPECT_EQ(widget->selectedRow()->installation.name, "Beacon");
    EXPECT_EQ(widget->selectedRow()->baseStatus, AppStatus::upToDate);

    // The user's own search, which Beacon is not in: the selection follows the list.
    services.appState.setSearchText("Atlas");
    settle();
    services.clock.advance(AppListView::searchDebounce);
    EXPECT_TRUE(services.main.runUntil([&] {
        settle();
        return services.appState.selectedAppId() == services.engine.rows[0].installation.id;
    }));
    ASSERT_TRUE(widget->selectedRow());
    EXPECT_EQ(widget->selectedRow()->installation.name, "Atlas");
}

TEST_F(AppListWidgetTest, ContextMenuAndPlaceholders) {
    make({withUpdate(listRow("Atlas", "sparkle"))});
    QMenu* menu = widget->masterList()->makeContextMenu(1);
    ASSERT_NE(menu, nullptr);
    QStringList titles;
    for (QAction* action : menu->actions()) titles << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(titles, (QStringList{"Update", "Skip Version 2.0", "Check for Update", "-", "Open", "Show in Folder",
                                   "Ignore", "Copy Install Path"}));
    menu->actions().at(7)->trigger();
    EXPECT_EQ(services.workspace.calls, (std::vector<std::string>{"copy /Applications/Atlas.app"}));
    delete menu;

    // An Updates filter without rows: all caught up, with the rescan button.
    services.appState.setFilter(AppFilter::upToDate);
    settle();
    EXPECT_EQ(widget->content(), AppListView::Content::emptyContent);
    auto* empty = widget->findChild<EmptyCategoryWidget*>();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("title"))->text(), QStringLiteral("No Apps in Up to Date"));
    EXPECT_NE(empty->findChild<QWidget*>(QStringLiteral("placeholder.tray")), nullptr);  // the tray, not a box glyph
    EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("placeholder.symbol")), nullptr);
    services.appState.setFilter(AppFilter::updatesApps);
    services.preferences->ignoreApp(services.engine.rows[0].installation.id, IgnoredAppMetadata{});
    settle();
    auto* caughtUp = widget->findChild<AllCaughtUpWidget*>();
    ASSERT_NE(caughtUp, nullptr);
    caughtUp->findChild<QPushButton*>(QStringLiteral("scanForUpdates"))->click();
    EXPECT_EQ(services.engine.calls.back(), "scanForApps false");

    // No applications at all: the empty state with the engine's error and the scan button.
    services.engine.error = "Scan folder missing";
    services.engine.setRows({});
    ASSERT_TRUE(services.main.runUntil([&] { return widget->findChild<QWidget*>(QStringLiteral("noAppsFound")); }));
    auto* none = widget->findChild<QWidget*>(QStringLiteral("noAppsFound"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->findChild<QLabel*>(QStringLiteral("error"))->text(), QStringLiteral("Error: Scan folder missing"));
    // The sentence names the button by the label it carries.
    auto* scan = none->findChild<QPushButton*>(QStringLiteral("scanForApps"));
    EXPECT_TRUE(none->findChild<QLabel*>(QStringLiteral("description"))->text().contains("'" + scan->text() + "'"));
    scan->click();
    EXPECT_EQ(services.engine.calls.back(), "scanForApps true");
}

}  // namespace
}  // namespace tandrel

// The "Updates" panel and the "Recently Updated" pane in the main window, drawn by Qt: what each
// row shows, Clear Completed, the history's day sections and tabs. With TANDREL_PROGRESS_SHOTS
// naming a folder, pictures of both in light and dark are taken (scripts/progress-screenshots.sh).
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QDir>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleFactory>
#include <QToolButton>

#include "app/history/RecentlyUpdatedView.h"
#include "app/progress/UpdateProgressView.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/ScheduleCalendar.h"
#include "settings/DisplaySettings.h"
#include "support/ModelFixtures.h"
#include "ui/MainWindowFixture.h"
#include "ui/design/TDPalette.h"
#include "ui/history/RecentlyUpdatedWidget.h"

#include <QPointer>
#include <QTimer>
#include "ui/history/UpdateHistoryCardWidget.h"
#include "ui/list/AppListWidget.h"
#include "ui/main/MainWindowFrame.h"
#include "ui/progress/UpdateProgressWidget.h"
#include "ui/shell/QtDisplayEffects.h"

namespace tandrel {
namespace {

using S = UpdateOperationState;

// A generated application icon: a rounded square in the hue with the name's first letter, as PNG.
std::string iconPng(const std::string& name) {
    // Both sides are 128 pixels, and the square drawn below leaves a margin of 6 on every side: 6
    // + 116 + 6 = 128.
    QImage image(128, 128, QImage::Format_ARGB32_Premultiplied);
    // QImage leaves new pixels uninitialised, so the corners outside the rounded square would hold
    // garbage without this fill.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The remainder gives a hue from 0 to 359, the range fromHsv accepts, so a name keeps its
    // colour throughout a run. The hash may differ between standard libraries, so no check should
    // rest on the exact colour.
    const int hue = int(std::hash<std::string>{}(name) % 360);
    QLinearGradient gradient(0, 0, 0, 128);
    gradient.setColorAt(0, QColor::fromHsv(hue, 120, 250));
    gradient.setColorAt(1, QColor::fromHsv(hue, 220, 190));
    QPainterPath square;
    square.addRoundedRect(QRectF(6, 6, 116, 116), 26, 26);
    painter.fillPath(square, gradient);
    painter.setPen(Qt::white);
    QFont font = painter.font();
    // A size in pixels, not points, keeps the letter at half the picture's height whatever the
    // screen's resolution.
    font.setPixelSize(64);
    font.setBold(true);
    painter.setFont(font);
    // substr takes one byte, not one character, so a name should begin with an ASCII letter. An
    // empty name draws no letter.
    painter.drawText(QRectF(0, 0, 128, 128), Qt::AlignCenter, QString::fromStdString(name.substr(0, 1)).toUpper());
    // Ended by hand, because the painter would otherwise stay active on the image while it is
    // saved below.
    painter.end();
    QByteArray bytes;
    // The buffer writes into bytes without owning it, so bytes is declared first and outlives it.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    // The copy goes by length, so the zero bytes inside a PNG survive in the std::string.
    return bytes.toStdString();
}

// Builds an operation by setting its state, progress and size directly, without running an update,
// so a test can put a row at any point. Progress is a fraction from 0 to 1, and bytes is the size
// of the whole download.
std::shared_ptr<ActiveUpdateOperation> operation(const std::string& name, const std::string& installed,
                                                 const std::string& latest, S state, double progress = 0,
                                                 std::int64_t bytes = 0) {
    // Letters and digits stay, in lower case, and the rest is dropped: "Pixel Forge" gives
    // com.example.pixelforge, while the path keeps the space.
    std::string slug;
    for (char c : name)
        if (std::isalnum(static_cast<unsigned char>(c))) slug += char(std::tolower(static_cast<unsigned char>(c)));
    // makeInstallation is given versions, identifier and path here; the name and icon are filled
    // in afterwards, before the operation is made from the installation.
    AppInstallation installation =
        test::makeInstallation(installed, std::nullopt, "com.example." + slug, "/Applications/" + name + ".app");
    installation.name = name;
    installation.iconData = iconPng(name);
    // The random identity keeps two operations apart even when their application and versions are
    // equal.
    auto made = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation, latest);
    made->setState(state);
    made->setProgress(progress);
    made->setTotalDownloadBytes(bytes);
    return made;
}

// The five operations of the panel's picture: running at 45 % of 1.5 GB, queued, failed,
// waiting for the user, completed.
std::vector<std::shared_ptr<ActiveUpdateOperation>> fiveOperations() {
    // 0.4567 is 45.67 %, and the test expects "45%", so the value also tells cutting off from
    // rounding, which would give 46%. The size reads 1.5 GB in units of 1000; in units of 1024 it
    // would be about 1.4.
    auto running = operation("Pixel Forge", "5.0.2", "5.1.3", S::running, 0.4567, 1'500'000'000);
    running->log("Downloading Pixel Forge 5.1.3", LogLevel::info);
    auto queued = operation("Quill", "1.8", "1.9.2", S::queued);
    auto failed = operation("Beacon", "3.1", "3.2.1", S::failed);
    // Gives the failed row a log line that must not appear. Without it, the test's list of log
    // texts would say nothing about the failure taking the log's place.
    failed->log("Download started", LogLevel::info);
    failed->setFailurePresentation(UpdateFailurePresentation{
        "update.downloadFailed", "Download failed", "The download of Beacon 3.2.1 was cut off before it ended.", {}});
    auto userAction = operation("Orbit Mail", "7.0.4", "7.1.0", S::requiresUserAction);
    userAction->setUserActionRequirement(UpdateUserActionRequirement{
        "update.requiresUserAction.vendorUpdater", UpdateUserActionKind::vendorUpdater, "Update with Orbit Mail's own updater",
        "Orbit Mail installs its updates itself after it starts.", "Open Orbit Mail", std::nullopt});
    auto completed = operation("Tally", "7.3", "7.4", S::completed, 1);
    completed->log("Update completed successfully", LogLevel::success);
    return {running, queued, failed, userAction, completed};
}

// Searches the whole subtree and takes hidden labels too, so a match shows that a label exists,
// not that it can be seen. A label counts until it is destroyed, which is why callers settle the
// window after a change. The texts come in the order Qt walks the children, and callers compare
// that with the order of the rows.
QStringList labelTexts(QWidget* root, const QString& name) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>(name)) texts << label->text();
    return texts;
}

// Opens the panel through the app state's flag instead of building the widget, so the window's own
// wiring is tested too. The result is null when there is no sheet or it has another class; callers
// assert on it before use.
UpdateProgressWidget* openPanel(test::MainWindowFixture& f) {
    f.appState.setShowUpdateProgress(true);
    f.settle();
    return qobject_cast<UpdateProgressWidget*>(f.window->frame().updateProgressSheet());
}

TEST(UpdateProgressWidget, ShowsEachOperationAndClearsTheFinishedOnes) {
    test::MainWindowFixture f;
    // The test keeps the shared pointers, so that it can change the operations the engine was
    // given and later compare them by identity.
    const auto operations = fiveOperations();
    f.harness.engine->setActiveOperations(operations);
    f.window->show();
    UpdateProgressWidget* panel = openPanel(f);
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("Updates"));
    EXPECT_EQ(panel->findChildren<QWidget*>(QStringLiteral("updateProgress.row")).size(), 5);
    // Five rows give two texts: the failed, waiting and completed rows have no percent label.
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.percent")), (QStringList{"45%", "Queued"}));
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.size")), QStringList{"1.5 GB"});
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.errorCode")), QStringList{"Error code: update.downloadFailed"});
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.outcomeCode")),
              QStringList{"Outcome code: update.requiresUserAction.vendorUpdater"});
    // The waiting operation's requirement has the label "Open Orbit Mail" but an empty last field,
    // and the row is expected to offer no button for it.
    EXPECT_TRUE(panel->findChildren<QPushButton*>(QStringLiteral("updateRow.publisherAction")).isEmpty());
    // The running and the queued row can be cancelled; the other three cannot.
    EXPECT_EQ(panel->findChildren<QPushButton*>(QStringLiteral("updateRow.cancel")).size(), 2);
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.versions")).front(), QStringLiteral("5.0.2 \u2192 5.1.3"));
    // In the order of the operations: running, queued, failed, waiting for the user, completed.
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.badgeText")),
              (QStringList{"Update Available", "Unknown", "Error", "Update Available", "Up to Date"}));
    // The failed row shows its failure, not its log line; the completed one its last line.
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.log")),
              (QStringList{"Downloading Pixel Forge 5.1.3", "Update completed successfully"}));

    // At 0.99 the running row says it is finishing and still offers Cancel.
    operations[0]->setProgress(0.99);
    f.settle();
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.finishingText")), QStringList{"Finishing up\u2026"});
    // The running row gave "45%" before. Its percent label is now gone, which leaves the queued
    // row's text alone.
    EXPECT_EQ(labelTexts(panel, QStringLiteral("updateRow.percent")), QStringList{"Queued"});
    EXPECT_EQ(panel->findChildren<QPushButton*>(QStringLiteral("updateRow.cancel")).size(), 2);

    // click() does nothing on a disabled button, so the test stops here rather than failing later
    // for a less clear reason.
    ASSERT_TRUE(panel->clearCompletedButton()->isEnabled());
    panel->clearCompletedButton()->click();
    f.settle();
    // Failed, waiting for the user and completed are all cleared, so 5 operations become 2. The
    // running and the queued one must stay the same objects in the same order.
    ASSERT_EQ(f.harness.engine->activeOperations().size(), 2u);
    EXPECT_EQ(f.harness.engine->activeOperations()[0], operations[0]);
    EXPECT_EQ(f.harness.engine->activeOperations()[1], operations[1]);
    EXPECT_EQ(panel->findChildren<QWidget*>(QStringLiteral("updateProgress.row")).size(), 2);
    EXPECT_FALSE(panel->clearCompletedButton()->isEnabled());

    // An operation that finishes enables the button at once.
    operations[1]->setState(S::cancelled);
    f.settle();
    // Cancelled counts as finished too, although the other operation is still running.
    EXPECT_TRUE(panel->clearCompletedButton()->isEnabled());
    // The button is already enabled by the cancelled operation, so the click needs no settle
    // first. Clearing must go by the states at that moment and take both operations.
    operations[0]->setState(S::completed);
    panel->clearCompletedButton()->click();
    f.settle();
    // With no rows left, the panel shows its label for an empty list instead.
    EXPECT_NE(panel->findChild<QLabel*>(QStringLiteral("updateProgress.empty")), nullptr);
    EXPECT_FALSE(panel->clearCompletedButton()->isEnabled());
}

// A history of the last days in the settings store, as finished updates leave it.
// Applications in the library (so the list is past its first scan), with icons.
std::vector<AppWithUpdate> libraryRows() {
    std::vector<AppWithUpdate> rows;
    for (const char* name : {"Pixel Forge", "Northwind Notes", "Harbor VPN", "Visual Studio Code", "Cobalt IDE"}) {
        AppWithUpdate row;
        // The identifiers contain "library.", so they differ from those addHistory gives its
        // entries; the long history further down uses one of them exactly, space included.
        row.installation = test::makeInstallation("1.0", std::nullopt, "com.example.library." + std::string(name),
                                                  "/Applications/" + std::string(name) + ".app");
        row.installation.name = name;
        row.installation.iconData = iconPng(name);
        row.baseStatus = AppStatus::upToDate;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Stores seven entries: five applications, one cask and one formula. The caller passes now, in
// seconds since 1970, so that the ages all count from one moment.
void addHistory(PreferencesStore& preferences, double now) {
    struct Item {
        const char* name;
        const char* from;
        const char* to;
        // Fractions are allowed: 0.5 is half an hour, and 24 * 6 is six days.
        double hoursAgo;
        AppSourceType source;
        UpdateHistoryKind kind;
    };
    // The ages run from half an hour to twelve days, so the entries spread over several days.
    // Where the youngest ones fall depends on the time of day the test runs.
    const Item items[] = {
        {"Pixel Forge", "5.0.2", "5.1.3", 0.5, AppSourceType::sparkle, UpdateHistoryKind::app},
        {"Northwind Notes", "2.3.1", "2.4.0", 3, AppSourceType::github, UpdateHistoryKind::app},
        {"Harbor VPN", "3.1.9", "3.2.0", 26, AppSourceType::appStore, UpdateHistoryKind::app},
        {"visual-studio-code", "1.95.0", "1.96.1", 27, AppSourceType::homebrew, UpdateHistoryKind::cask},
        {"Cobalt IDE", "2024.1", "2024.2", 24 * 6, AppSourceType::custom, UpdateHistoryKind::app},
        {"Driftwood", "3.3", "3.3", 24 * 12, AppSourceType::unknown, UpdateHistoryKind::app},
        {"wget", "1.24.4", "1.25.0", 2, AppSourceType::homebrew, UpdateHistoryKind::formula},
    };
    for (const Item& item : items) {
        UpdateHistoryEntry entry;
        entry.id = Uuid::random();
        entry.appId = Uuid::random();
        entry.appName = item.name;
        // Applications get an identifier made from the name with its spaces; the cask and the
        // formula get none.
        entry.bundleIdentifier = item.kind == UpdateHistoryKind::app ? "com.example." + std::string(item.name) : "";
        entry.fromVersion = item.from;
        entry.toVersion = item.to;
        // Hours become seconds: the entry of 26 hours ago is dated 93,600 seconds before now.
        entry.updateDate = now - item.hoursAgo * 3600;
        entry.sourceType = item.source;
        entry.kind = item.kind;
        preferences.addUpdateHistoryEntry(entry);
    }
}

// Choosing the filter makes the list build its pane, which is then waited for until its history
// has loaded. Returns null when no pane of this class appears.
RecentlyUpdatedWidget* showHistory(test::MainWindowFixture& f) {
    f.appState.setFilter(AppFilter::recentlyUpdated);
    f.settle();
    auto* pane = dynamic_cast<RecentlyUpdatedWidget*>(f.window->appList()->recentlyUpdatedPane());
    if (!pane) return nullptr;
    // An EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. The predicate turns Qt's events itself, so that they run while
    // the main executor is being waited on.
    EXPECT_TRUE(f.harness.main.runUntil([&] {
        QApplication::processEvents();
        return !pane->view().isLoading();
    }));
    f.settle();
    return pane;
}

// The sample history beside the library, in a window large enough for its cards.
RecentlyUpdatedWidget* showSampleHistory(test::MainWindowFixture& f) {
    // History and library are both in place before the pane is built, so its first load already
    // finds them.
    addHistory(*f.harness.preferences, nowSince1970());
    f.harness.engine->applyApps(libraryRows());
    f.window->resize(1320, 820);
    f.window->show();
    return showHistory(f);
}

TEST(RecentlyUpdatedWidget, TheFilterShowsTheHistoryByDayAndTab) {
    test::MainWindowFixture f;
    RecentlyUpdatedWidget* pane = showSampleHistory(f);
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isVisible());
    EXPECT_EQ(labelTexts(pane, QStringLiteral("history.title")), QStringList{"Recently Updated"});
    const QStringList days = labelTexts(pane, QStringLiteral("history.day"));
    // The number of day headings is left open: the entry of 3 hours ago belongs to yesterday when
    // the test runs before three in the morning.
    ASSERT_FALSE(days.isEmpty());
    // The five application entries; the cask and the formula are under tabs of their own.
    EXPECT_EQ(labelTexts(pane, QStringLiteral("history.name")).size(), 5);
    EXPECT_TRUE(labelTexts(pane, QStringLiteral("history.sourceTitle")).contains(QStringLiteral("Other")));

    pane->findChild<QToolButton*>(QStringLiteral("history.tab.Formulae"))->click();
    f.settle();
    EXPECT_EQ(labelTexts(pane, QStringLiteral("history.name")), QStringList{"wget"});

    pane->findChild<QPushButton*>(QStringLiteral("history.clear"))->click();
    ASSERT_TRUE(f.harness.main.runUntil([&] {
        QApplication::processEvents();
        return !pane->view().isLoading();
    }));
    f.settle();
    // The title is worded for the open tab, so clearing must also have left Formulae selected.
    EXPECT_EQ(labelTexts(pane, QStringLiteral("history.emptyTitle")), QStringList{"No Recent Formula Updates"});

    // Another filter removes the pane; choosing it again makes a new one.
    f.appState.setFilter(AppFilter::all);
    f.settle();
    // The pane is gone from the list, so the pointer from above must not be used after this.
    EXPECT_EQ(f.window->appList()->recentlyUpdatedPane(), nullptr);
}

// While shown, the list is drawn again on a clock, so that each card's time stays relative to the
// current moment; hidden, it is not.
TEST(RecentlyUpdatedWidget, TheCardsAreDrawnAgainAsTimePasses) {
    test::MainWindowFixture f;
    RecentlyUpdatedWidget* pane = showSampleHistory(f);
    ASSERT_NE(pane, nullptr);
    QTimer* tick = pane->timesRefresh();
    ASSERT_TRUE(tick->isActive());
    // In milliseconds, so the cards are drawn again once a minute.
    EXPECT_EQ(tick->interval(), 60 * 1000);
    // A card's name label goes with the card when the list is drawn again.
    const QPointer<QLabel> drawn = pane->findChild<QLabel*>(QStringLiteral("history.name"));
    // QPointer turns null when its label is destroyed, which is how the test notices a redraw. If
    // no label were found, it would be null from the start and the loop below would prove nothing.
    ASSERT_FALSE(drawn.isNull());
    // At an interval of 0 the timer fires as soon as Qt has no other events to handle, so the test
    // need not wait a minute.
    tick->setInterval(0);
    // The tick is Qt's timer: Qt's events run it.
    for (int i = 0; i < 10000 && !drawn.isNull(); ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
    // The loop stops after 10000 turns at the latest, so a list that is not drawn again fails here
    // instead of hanging the run.
    ASSERT_TRUE(drawn.isNull());
    // The redraw replaces the cards without losing or doubling any.
    EXPECT_EQ(labelTexts(pane, QStringLiteral("history.name")).size(), 5);
    pane->hide();
    EXPECT_FALSE(tick->isActive());
}

// A long history builds its cards at once and looks for their icons only as they come into view.
TEST(RecentlyUpdatedWidget, CardsGetTheirIconsAsTheyScrollIntoView) {
    test::MainWindowFixture f;
    const double now = nowSince1970();
    for (int i = 0; i < 40; ++i) {
        UpdateHistoryEntry entry;
        entry.id = Uuid::random();
        entry.appId = Uuid::random();
        entry.appName = "Pixel Forge";
        entry.bundleIdentifier = "com.example.library.Pixel Forge";
        entry.fromVersion = "5.0." + std::to_string(i);
        entry.toVersion = "5.0." + std::to_string(i + 1);
        // The entries are ten minutes apart: i = 0 is 600 seconds old and i = 39 is 24,000
        // seconds, or 6 hours 40 minutes.
        entry.updateDate = now - (i + 1) * 600;
        entry.sourceType = AppSourceType::sparkle;
        entry.kind = UpdateHistoryKind::app;
        f.harness.preferences->addUpdateHistoryEntry(entry);
    }
    f.harness.engine->applyApps(libraryRows());
    // Low enough that most of the 40 cards lie below the visible part of the list.
    f.window->resize(1100, 600);
    f.window->show();
    RecentlyUpdatedWidget* pane = showHistory(f);
    ASSERT_NE(pane, nullptr);
    std::vector<UpdateHistoryCardWidget*> cards;  // in layout order
    // findChildren for the card's own class would need that class to have Q_OBJECT; dynamic_cast
    // over all widgets works without it.
    for (QWidget* child : pane->findChildren<QWidget*>())
        if (auto* card = dynamic_cast<UpdateHistoryCardWidget*>(child)) cards.push_back(card);
    // Must hold before front() and back(), which are undefined on an empty vector.
    ASSERT_EQ(cards.size(), 40u);
    EXPECT_TRUE(cards.front()->hasIcon());
    EXPECT_FALSE(cards.back()->hasIcon());
    // A loose bound, since the number of visible cards depends on fonts and layout: up to 14 of
    // the 40 may have their icon by now.
    EXPECT_GT(pane->cardsWithoutIcon(), 25u);

    auto* scroll = pane->findChild<QScrollArea*>(QStringLiteral("history.list"));
    // Jumps straight to the end, which brings the last card into view.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    f.settle();
    EXPECT_TRUE(cards.back()->hasIcon());
}

// ---- pictures ----

void applyAppearance(bool dark) {
    // The mode, TDPalette and Qt's palette are set together, since changing one alone could mix
    // light and dark in a picture. All three belong to the whole process, not to one window.
    setCurrentAppearanceMode(dark ? AppearanceMode::dark : AppearanceMode::light);
    TDPalette::setApplicationIsDark(dark);
    QApplication::setPalette(QtDisplayEffects::paletteFor(dark));
}

TEST(ProgressScreenshots, PanelAndHistoryLightAndDark) {
    const char* folder = std::getenv("TANDREL_PROGRESS_SHOTS");
    // An empty value counts as not set.
    if (!folder || !*folder) GTEST_SKIP() << "set TANDREL_PROGRESS_SHOTS to a folder to take the pictures";
    QDir().mkpath(QString::fromUtf8(folder));
    if (!QIcon::themeSearchPaths().contains(QStringLiteral("/usr/share/icons")))
        QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << QStringLiteral("/usr/share/icons"));
    // An empty name or hicolor, the common fallback, means that no real icon theme was chosen; a
    // theme picked elsewhere is kept.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == QStringLiteral("hicolor"))
        QIcon::setThemeName(QStringLiteral("Adwaita"));
    // Fusion looks the same on every platform and takes its colours from the palette, so the dark
    // pictures really turn dark.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const auto path = [folder](const char* file) { return QDir(QString::fromUtf8(folder)).filePath(QString::fromLatin1(file)); };

    for (bool dark : {false, true}) {
        // Set before the window is built, so that its widgets start out in these colours.
        applyAppearance(dark);
        // A new fixture for each appearance, so the history and operations of the light round do
        // not add to those of the dark one.
        test::MainWindowFixture f;
        addHistory(*f.harness.preferences, nowSince1970());
        f.harness.engine->applyApps(libraryRows());
        auto operations = fiveOperations();
        auto finishing = operation("Kite Terminal", "0.14.2", "0.15.0", S::running, 0.99);
        // Goes in second place, so the picture has six rows with the finishing one right under the
        // running one.
        operations.insert(operations.begin() + 1, finishing);
        f.harness.engine->setActiveOperations(operations);
        f.window->resize(1320, 820);
        f.window->show();
        QApplication::setActiveWindow(f.window.get());

        RecentlyUpdatedWidget* pane = showHistory(f);
        ASSERT_NE(pane, nullptr);
        // grab() has the widget paint itself into a pixmap, so it works without a visible screen.
        EXPECT_TRUE(f.window->grab().save(path(dark ? "recently-updated-dark.png" : "recently-updated-light.png")));
        pane->findChild<QToolButton*>(QStringLiteral("history.tab.Casks"))->click();
        f.settle();
        EXPECT_TRUE(f.window->grab().save(path(dark ? "recently-updated-casks-dark.png" : "recently-updated-casks-light.png")));

        UpdateProgressWidget* panel = openPanel(f);
        ASSERT_NE(panel, nullptr);
        panel->resize(720, 760);
        f.settle();
        EXPECT_TRUE(panel->grab().save(path(dark ? "update-progress-dark.png" : "update-progress-light.png")));
        // Closes the panel before the fixture goes.
        panel->reject();
        f.settle();
    }
    // Back to light, because later tests in this process share the appearance.
    applyAppearance(false);
}

}  // namespace
}  // namespace tandrel

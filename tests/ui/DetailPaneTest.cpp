/*
 * Drives the detail pane the way a user would: a fake engine is given rows and operations, the
 * pane is shown, and widgets found by object name are clicked and read. What a click achieves is
 * checked in the calls that the fake engine and workspace record. The pane can replace its widgets
 * when its state changes, so the tests let events run after an action and then look the widgets up
 * again. An operation must be in the engine before the row is shown.
 */
#include "ui/detail/AppUpgradeDetailPane.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "app/detail/DetailFakes.h"
#include "ui/detail/ArchitectureMigrationSheetDialog.h"
#include "ui/detail/DetailWidgets.h"

namespace tandrel {
namespace {

// The last path part of each address is what the migration sheet lists as the file name.
constexpr const char* kNative = "https://downloads.example.com/atlas-arm64.zip";
constexpr const char* kIntel = "https://downloads.example.com/atlas-x86_64.zip";

// Searches all descendants and returns null unless both the object name and the type T match.
template <class T>
T* child(QWidget& root, const char* name) {
    return root.findChild<T*>(QString::fromLatin1(name));
}

// Handling one event can post others, such as a layout after a rebuild, so the queue is run three
// times.
void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Members are built in this order and destroyed in reverse: the pane holds on to the engine and
// services, so it must come after them. The locale and time zone are fixed so that the pane's
// texts don't depend on the machine.
struct DetailPaneUi : ::testing::Test {
    test::DetailServices services;
    test::FakeDetailEngine& engine = services.detailEngine;
    AppUpgradeDetailPane pane{engine, *services.preferences, services.workspace, nullptr, {}, {"en_US", "UTC"}};

    // The engine gets the row before the pane does, so the two agree when the pane looks. The size
    // goes back to 620 x 700 on each call, so a test that wants another width must resize
    // afterwards.
    void show(const AppWithUpdate& row) {
        engine.setRows({row});
        pane.resize(620, 700);
        pane.show();
        pane.setApp(row);
        settle();
    }
};

TEST_F(DetailPaneUi, MigrationSheetKeepIntelHandsTheApprovedRow) {
    // The download address starts out as the native build, with the Intel one as fallback. Keeping
    // Intel therefore has to change the row and not just pass it on.
    AppWithUpdate row = test::providerRow("Atlas", "1.0", "2.0", "sparkle",
                                          {{"archMigrationRequiresConfirmation", "true"},
                                           {"archMigrationSelectedURL", kNative},
                                           {"archMigrationFallbackURL", kIntel},
                                           {"downloadURL", kNative}});
    // An installed copy with these slices is what makes the sheet's first fact read "Intel".
    row = test::withSlices(row, BinarySlices{false, true});
    show(row);
    auto* primary = child<QAbstractButton>(pane, "detail.primary");
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(primary->text(), QStringLiteral("Switch"));

    // Escape closes the sheet and asks nothing of the engine.
    QTest::mouseClick(primary, Qt::LeftButton);
    settle();
    // The click has returned while the sheet is open, so the sheet must not run an event loop of
    // its own: that would hold the test at the click.
    auto* sheet = pane.findChild<ArchitectureMigrationSheetDialog*>(QStringLiteral("detail.migrationSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(child<QLabel>(*sheet, "migration.title")->text(), QStringLiteral("Switch to the Native arm64 Build?"));
    // The facts in order: the installed architecture, the new one, the file chosen and the
    // fallback file.
    QStringList facts;
    for (int i = 0; i < 4; ++i) facts << child<QLabel>(*sheet, QString("migration.fact.%1").arg(i).toLatin1())->text();
    EXPECT_EQ(facts, (QStringList{"Intel", "arm64", "atlas-arm64.zip", "atlas-x86_64.zip"}));
    QTest::keyClick(sheet, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_FALSE(pane.model().actions().pendingMigrationApp());

    // The button is looked up again because the pane may have been laid out anew since the sheet
    // closed.
    QTest::mouseClick(child<QAbstractButton>(pane, "detail.primary"), Qt::LeftButton);
    settle();
    sheet = pane.findChild<ArchitectureMigrationSheetDialog*>(QStringLiteral("detail.migrationSheet"));
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(child<QPushButton>(*sheet, "migration.keepIntel"), Qt::LeftButton);
    settle();
    // Fatal on a wrong count, because the next lines index the first entry.
    ASSERT_EQ(engine.updated.size(), 1u);
    EXPECT_EQ(engine.updated[0].updateInfo->payloadValue("archMigrationApproved"), "true");
    // The address was kNative when the row was shown; the choice replaced it with the fallback and
    // marked the row as approved.
    EXPECT_EQ(engine.updated[0].updateInfo->payloadValue("downloadURL"), kIntel);
}

TEST_F(DetailPaneUi, RunningUpdateShowsProgressAndCancelReachesTheEngine) {
    const AppWithUpdate row = test::withUpdate(test::listRow("Atlas"));
    // A fraction of 0.42 shows as 420 on the bar, which counts in thousandths, and as 42% in the
    // label.
    DetailOperation running = test::operation(row, UpdateOperationState::running, 0.42);
    running.formattedTotalSize = "350 MB";
    engine.operations = {running};
    show(row);
    EXPECT_NE(child<QWidget>(pane, "detail.updating"), nullptr);
    EXPECT_EQ(child<QProgressBar>(pane, "progress.bar")->value(), 420);
    EXPECT_EQ(child<QLabel>(pane, "progress.percent")->text(), QStringLiteral("42%"));
    EXPECT_EQ(child<QLabel>(pane, "progress.size")->text(), QStringLiteral("350 MB"));
    QTest::mouseClick(child<QAbstractButton>(pane, "progress.cancel"), Qt::LeftButton);
    // Comparing the whole list also shows that the pane asked the engine for nothing else.
    EXPECT_EQ(engine.calls, std::vector<std::string>{"cancel " + running.id.text()});
}

// A short name stays on one line beside the actions when the header has room for both, at the
// pane's usual widths; only a name longer than the room wraps (onto at most two lines).
TEST_F(DetailPaneUi, TheHeaderKeepsAShortNameOnOneLine) {
    for (const int width : {620, 520}) {
        const AppWithUpdate row = test::withUpdate(test::listRow("Pixel Forge"));
        show(row);
        // Comes after show(), which sets the width back to 620.
        pane.resize(width, 700);
        settle();
        auto* name = child<QLabel>(pane, "detail.name");
        ASSERT_NE(name, nullptr);
        // Less than two line spacings of height means a single line. The width check then makes
        // sure that this line isn't squeezed below what the text needs.
        const int line = QFontMetrics(name->font()).lineSpacing();
        EXPECT_LT(name->height(), 2 * line) << width;
        EXPECT_GE(name->width(), QFontMetrics(name->font()).horizontalAdvance(name->text())) << width;
    }
    const AppWithUpdate longName =
        test::withUpdate(test::listRow("Pixel Forge Studio Professional Edition with Extras for Teams"));
    show(longName);
    pane.resize(520, 700);
    settle();
    auto* name = child<QLabel>(pane, "detail.name");
    EXPECT_GE(name->height(), 2 * QFontMetrics(name->font()).lineSpacing());
}

// A name of 120 characters and a check's error of any length, at the pane's narrower width: the
// name takes two whole lines (nothing clipped above or below), the second ending in an ellipsis;
// the error line ends in one inside the row; each gives the whole text in its tooltip.
TEST_F(DetailPaneUi, ALongNameAndALongErrorLineAreShortenedWithAnEllipsis) {
    const std::string longName =
        "Northwind Notes for Teams and Enterprise Collaboration Suite, Professional Edition with Extras 2026 (Universal)";
    // Guards the premise: a shorter name might fit into two lines and leave nothing to shorten.
    ASSERT_GE(longName.size(), 110u);
    AppWithUpdate row = test::listRow(longName + " Beta");
    row.updateInfo.reset();  // the check reached no source: the row tells its reason
    row.checkFailure = CandidateRefreshFailure{
        CandidateRefreshFailureKind::sourceUnavailable,
        "Network error: The server could not be found. (Could not resolve host: updates.northwind-notes.example.com "
        "while fetching https://updates.northwind-notes.example.com/appcast/enterprise/universal/stable.xml)",
        std::nullopt};
    show(row);
    pane.resize(520, 700);
    // The shortened text depends on the width that the layout gives, and setting a text can start
    // another layout, so events are run twice before measuring.
    settle();
    settle();

    auto* name = child<DetailTextLabel>(pane, "detail.name");
    ASSERT_NE(name, nullptr);
    const QFontMetrics metrics(name->font());
    // The label puts the line break into its own text, so splitting there gives the lines as
    // drawn.
    const QStringList lines = name->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << name->text().toStdString();
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << name->text().toStdString();
    // contentsRect() leaves out the label's margins, so each line is held to the room it really
    // has.
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), name->contentsRect().width());
    EXPECT_GE(name->contentsRect().height(), 2 * metrics.lineSpacing()) << "the name is clipped";
    EXPECT_EQ(name->toolTip().toStdString(), longName + " Beta");
    // For the name, text() holds the shortened form and fullText() the original.
    EXPECT_EQ(name->fullText().toStdString(), longName + " Beta");

    auto* error = child<DetailSymbolLabel>(pane, "fact.freshness");
    ASSERT_NE(error, nullptr);
    // Here it is the other way round from the name: text() keeps the whole message and shownText()
    // is the shortened one.
    const QString shown = error->shownText();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // Without its closing ellipsis, the shown text must be an exact beginning of the whole
    // message.
    EXPECT_TRUE(error->text().startsWith(shown.chopped(1))) << shown.toStdString();
    // The label's rectangle in its parent's coordinates. right() is the last column inside it, so
    // the limit is the parent's width less one.
    const QRect inRow(error->mapTo(error->parentWidget(), QPoint()), error->size());
    EXPECT_LE(inRow.right(), error->parentWidget()->width() - 1) << "the error line runs past its row";

    // A short name keeps its own text and no tooltip.
    show(test::withUpdate(test::listRow("Pixel Forge")));
    EXPECT_EQ(child<DetailTextLabel>(pane, "detail.name")->text(), QStringLiteral("Pixel Forge"));
    EXPECT_TRUE(child<DetailTextLabel>(pane, "detail.name")->toolTip().isEmpty());
    // Saves a picture of the long name only when the variable names a folder. The folder must
    // exist, because save() doesn't create it and a failed save fails the test.
    if (const char* folder = std::getenv("TANDREL_DETAIL_SHOTS")) {
        show(row);
        pane.resize(520, 700);
        settle();
        settle();
        EXPECT_TRUE(pane.grab().save(QString::fromUtf8(folder) + QStringLiteral("/detail-long-name.png")));
    }
}

TEST_F(DetailPaneUi, FailedUpdateOffersRetryDismissAndCopyError) {
    const AppWithUpdate row = test::withUpdate(test::listRow("Atlas"));
    DetailOperation failed = test::operation(row, UpdateOperationState::failed);
    // The visible reason joins the third and fourth texts with a space, while the copy button
    // takes the third alone.
    failed.failurePresentation = UpdateFailurePresentation{"E", "T", "The download was cut off.", "Try again later."};
    engine.operations = {failed};
    show(row);
    EXPECT_EQ(child<DetailSymbolLabel>(pane, "progress.label")->text(), QStringLiteral("Update Failed"));
    // The reason shows without a click: under the status row, and as the label's tooltip.
    auto* reason = child<QLabel>(pane, "detail.failureReason");
    ASSERT_NE(reason, nullptr);
    EXPECT_TRUE(reason->isVisible());
    EXPECT_EQ(reason->text(), QStringLiteral("The download was cut off. Try again later."));
    EXPECT_EQ(child<DetailSymbolLabel>(pane, "progress.label")->toolTip(),
              QStringLiteral("Update Failed: The download was cut off. Try again later."));
    // Both buttons belong to the same layout, so they are clicked without running events in
    // between. The engine must record the two calls in this order.
    QTest::mouseClick(child<QAbstractButton>(pane, "progress.retry"), Qt::LeftButton);
    QTest::mouseClick(child<QAbstractButton>(pane, "progress.dismiss"), Qt::LeftButton);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"performUpdate Atlas", "dismiss " + failed.id.text()}));

    // The window at the screen's right edge: the reason still opens inside the screen.
    const QRect screen = pane.screen()->availableGeometry();
    // Puts the window's last column on the screen's last column, as right() is inclusive: on a
    // screen 1920 wide starting at 0, a frame of 620 goes to 1919 - 620 + 1 = 1300 and covers 1300
    // to 1919.
    pane.move(screen.right() - pane.frameGeometry().width() + 1, screen.top());
    settle();
    QTest::mouseClick(child<DetailSymbolLabel>(pane, "progress.label"), Qt::LeftButton);
    settle();
    auto* details = pane.findChild<QWidget*>(QStringLiteral("progress.errorDetails"));
    ASSERT_NE(details, nullptr);
    // The popover is its own window, so its frame is in screen coordinates and can be compared
    // with the screen directly.
    EXPECT_TRUE(screen.contains(details->frameGeometry())) << "popover off the screen";
    auto* copy = pane.findChild<QPushButton*>(QStringLiteral("progress.copyError"));
    ASSERT_NE(copy, nullptr);
    QTest::mouseClick(copy, Qt::LeftButton);
    // Through the workspace the list uses too.
    EXPECT_EQ(services.workspace.calls, (std::vector<std::string>{"copy The download was cut off."}));
}

TEST_F(DetailPaneUi, LicenceCardMinimisesToTheRowButton) {
    AppWithUpdate row = test::withUpdate(test::listRow("Atlas", "sparkle"), "2.0");
    row.updateInfo->providerIdentifier = "sparkle";
    show(row);
    auto* card = child<QWidget>(pane, "detail.licenseCard");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(child<QLabel>(pane, "license.notice")->text(),
              QStringLiteral("This update is excluded from automatic and bulk installs. Review it individually."));
    EXPECT_EQ(child<DetailSymbolLabel>(pane, "detail.statusBadge")->text(), QStringLiteral("Update Available"));
    QTest::mouseClick(child<QAbstractButton>(pane, "license.minimize"), Qt::LeftButton);
    settle();
    // The card and the row's button take turns: minimising removes the card and brings the button
    // that restores it.
    EXPECT_EQ(child<QWidget>(pane, "detail.licenseCard"), nullptr);
    auto* restore = child<QAbstractButton>(pane, "detail.showLicenseWarning");
    ASSERT_NE(restore, nullptr);
    // The effect is there only while the fade runs, so this has to be checked soon after the
    // click.
    EXPECT_NE(restore->graphicsEffect(), nullptr);  // fading in
    QTest::mouseClick(restore, Qt::LeftButton);
    settle();
    ASSERT_NE(child<QWidget>(pane, "detail.licenseCard"), nullptr);
    EXPECT_NE(child<QWidget>(pane, "detail.licenseCard")->graphicsEffect(), nullptr);

    // Without motion the card leaves and returns at once.
    pane.setReduceMotion(true);
    // The same pane and card as before, so the setting must apply to the next change without
    // showing the row again.
    QTest::mouseClick(child<QAbstractButton>(pane, "license.minimize"), Qt::LeftButton);
    settle();
    EXPECT_EQ(child<QWidget>(pane, "detail.showLicenseWarning")->graphicsEffect(), nullptr);
}

TEST_F(DetailPaneUi, AdoptionDialogNamesTheCask) {
    AppWithUpdate row = test::listRow("Foo");
    // The cask's token, foo, turns up in the tooltip and in the command that the dialog quotes.
    row.installation.homebrewStatus = HomebrewStatus::eligibleForAdoption("foo", "1.0");
    show(row);
    auto* adopt = child<QAbstractButton>(pane, "detail.adopt");
    ASSERT_NE(adopt, nullptr);
    EXPECT_EQ(adopt->toolTip(), QStringLiteral("Adopt Foo with Homebrew cask 'foo'"));
    QTest::mouseClick(adopt, Qt::LeftButton);
    settle();
    auto* box = pane.findChild<QMessageBox*>(QStringLiteral("detail.adoptionConfirmation"));
    ASSERT_NE(box, nullptr);
    // The question is the box's text, the explanation below it.
    EXPECT_EQ(box->text(), QStringLiteral("Adopt with Homebrew?"));
    // Only the beginning is compared, up to the point where the command has been named.
    EXPECT_TRUE(box->informativeText().startsWith(
        QStringLiteral("Tandrel will queue `brew install --cask --adopt foo`, open Terminal progress, ")));
    // Found by its text, since the order of a message box's buttons differs between platforms.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == QStringLiteral("Adopt with Homebrew")) button->click();
    }
    settle();
    ASSERT_EQ(engine.adoptions.size(), 1u);
    // The request carries no tokens of its own, although the dialog named the cask.
    EXPECT_TRUE(engine.adoptions[0].tokens.empty());
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// A rescan that finds a newer edition beside the shown application brings the editions card at
// once, without selecting the application again; losing it removes the card.
// A change of the engine's rows lays the pane out again only when the shown row changed: another
// row's change (every batch of a check run) keeps the pane's widgets; a new version of the shown
// row is shown.
TEST_F(DetailPaneUi, TheShownRowIsLaidOutAgainOnlyWhenItChanges) {
    const AppWithUpdate shown = test::withUpdate(test::listRow("Atlas"), "2.0");
    show(shown);
    const AppWithUpdate other = test::listRow("Beacon");
    // Kept as a mark of the present layout: a rebuild would make a new label, so the same pointer
    // later means that the widgets were left alone.
    auto* name = child<QLabel>(pane, "detail.name");
    ASSERT_NE(name, nullptr);

    engine.setRows({shown, other});
    settle();
    // The second change touches a row that the engine already had, where the first one only added
    // it.
    engine.setRows({shown, test::withUpdate(other, "3.0")});
    settle();
    // Widgets given to deleteLater() can still be found until this event is delivered. Sending it
    // now makes the lookup see the current layout only.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(child<QLabel>(pane, "detail.name"), name) << "the pane was laid out again for another row";

    engine.setRows({test::withUpdate(shown, "2.5"), other});
    settle();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // All label texts in one string, so the check doesn't depend on which label shows the version.
    // The old version must be gone too, which holds only after the replaced labels are really
    // deleted.
    QStringList texts;
    for (QLabel* label : pane.findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.join('|').contains(QStringLiteral("2.5"))) << texts.join('|').toStdString();
    EXPECT_FALSE(texts.join('|').contains(QStringLiteral("2.0"))) << texts.join('|').toStdString();
}

TEST_F(DetailPaneUi, EditionsCardFollowsARescanOfTheShownApplication) {
    int made = 0;
    // Counts its calls and returns a label without a parent. The pane has to take it into its own
    // widget tree, or the lookups by name below wouldn't find it.
    pane.setEditionsNoteFactory([&](const AppWithUpdate&, const AppInstallation& newer) -> QWidget* {
        ++made;
        auto* note = new QLabel(QString::fromStdString(newer.currentVersion));
        note->setObjectName(QStringLiteral("editionsNote"));
        return note;
    });
    const AppWithUpdate row = test::listRow("Tableau 2024.1");
    show(row);
    EXPECT_EQ(pane.findChild<QLabel*>(QStringLiteral("editionsNote")), nullptr);

    AppWithUpdate rescanned = row;
    rescanned.newerInstalledEdition = test::makeInstallation("2025.1", std::nullopt, "com.example.tableau",
                                                             "/Applications/Tableau 2025.1.app");
    // The engine's rows change first, then the pane gets the same row, so that both hold the newer
    // edition when the pane refreshes.
    engine.setRows({rescanned});
    pane.setApp(rescanned);
    pane.refreshNow();
    settle();
    auto* note = pane.findChild<QLabel*>(QStringLiteral("editionsNote"));
    ASSERT_NE(note, nullptr);
    // isVisibleTo() asks whether the note would show whenever the pane does, so the state of the
    // window itself doesn't matter.
    EXPECT_TRUE(note->isVisibleTo(&pane));
    // One call in all: the first show, without a newer edition, made no note, and the three calls
    // of the rescan together made just one.
    EXPECT_EQ(made, 1);

    // The original row has no newer edition, so the same sequence must now take the card away.
    engine.setRows({row});
    pane.setApp(row);
    pane.refreshNow();
    settle();
    // The removed note may only be waiting for deletion, so that is carried out before the check
    // that nothing is found.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(pane.findChild<QLabel*>(QStringLiteral("editionsNote")), nullptr);
}

}  // namespace
}  // namespace tandrel

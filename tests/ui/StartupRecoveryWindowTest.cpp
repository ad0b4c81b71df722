// Start-up recovery that cannot move a file holds that application's updates (and only its), and
// the main window says why (alert, list row, detail header): the real coordinator over the real
// journal, its moves refused as an unreachable helper refuses them. TANDREL_DETAIL_SHOTS names a folder for a picture of the window
// (startup-recovery-paused.png, scripts/detail-screenshots.sh).
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <functional>

#include "helper/WardkeepRepairRequiredError.h"
#include "model/InstalledAppFingerprint.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "trust/StrictAppleCodeInspector.h"
#include "ui/MainWindowFixture.h"
#include "ui/list/AllAppsListModel.h"
#include "ui/list/AllAppsMasterListWidget.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

class RefusingMutator final : public RecoveryFileMutating {
public:
    std::expected<void, RecoveryFileOperationError> moveItem(const fs::path&, const fs::path&) override { return refused(); }
    std::expected<void, RecoveryFileOperationError> removeItem(const fs::path&, const std::optional<fs::path>&) override {
        return refused();
    }

private:
    static std::unexpected<RecoveryFileOperationError> refused() {
        return std::unexpected(RecoveryFileOperationError{WardkeepRepairRequiredError{false}.description()});
    }
};

TEST(StartupRecoveryWindow, ARecoveryThatCannotMoveAFileHoldsItsApplicationAndTheWindowSaysWhy) {
    test::TempDir dir;
    const fs::path applications = dir / "Applications";
    // The update was cut off after the original was moved to its backup: nothing at the target.
    const fs::path backup = test::BundleBuilder(applications).name("Foo").folderName(".Foo.tandrel-last-known-good.app")
                                .bundleIdentifier("com.example.foo").version("1.0").write();
    DurableUpdateTransactionJournal journal(dir / "Application Support/UpdateTransactions/v1");
    UpdateTransactionRecord record;
    record.operationID = Uuid::random();
    record.source = SourceIdentifier::sparkle();
    record.candidateID = Uuid::random();
    record.candidateFingerprint = {std::string(64, 'c')};
    record.targetPath = (applications / "Foo.app").string();
    record.originalFingerprint = *InstalledAppFingerprint::capture(backup);
    record.originalFingerprint.canonicalPath = record.targetPath;
    record.expectedIdentity = {"com.example.foo", std::nullopt, "2.0", std::nullopt};
    record.phase = DurableTransactionPhase::originalBackedUp;
    record.backupPath = backup.string();
    record.startedAt = record.updatedAt = 1.7e9;
    ASSERT_TRUE(journal.save(record).has_value());

    SecurityStrictAppleCodeInspector inspector{CodeSigningAnchors()};
    DefaultRecoveredApplicationValidator validator(inspector);
    RefusingMutator mutator;
    auto coordinator = std::make_shared<StartupRecoveryCoordinator>(journal, mutator, validator, [] { return 1.7e9; });
    test::MainWindowFixture f(true, [&](UpdateEngine::Dependencies& d) { d.startupRecoveryCoordinator = coordinator; });
    MainWindow& window = *f.window;
    window.resize(1100, 700);
    window.show();

    bool done = false;
    f.harness.engine->runStartupRecovery([&] { done = true; });
    ASSERT_TRUE(f.harness.main.runUntil([&] { return done; }, std::chrono::seconds(60)));
    f.settle();

    const std::string message =
        "Update recovery needs attention for Foo. Tandrel preserved its recovery record and last-known-good backup and "
        "paused updates of Foo. Repair Tandrel's secure helper, then relaunch Tandrel to retry recovery.";
    EXPECT_EQ(f.harness.engine->recoveryNotice(), message);
    // Only a journal that cannot be read pauses everything; this record holds its own application.
    EXPECT_TRUE(f.harness.engine->permitsNewUpdateWork());
    AppInstallation foo;
    foo.installLocation = applications / "Foo.app";
    EXPECT_EQ(f.harness.engine->recoveryHold(foo), message);
    AppInstallation other;
    other.installLocation = applications / "Other.app";
    EXPECT_EQ(f.harness.engine->recoveryHold(other), std::nullopt);
    EXPECT_TRUE(journal.verifyEnvelope(record.operationID).has_value());  // kept for the next launch
    EXPECT_TRUE(fs::exists(backup));
    // The message stands in the alert over the window.
    std::vector<QWidget*> showing;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (QLabel* label : top->findChildren<QLabel*>()) {
            if (label->isVisible() &&
                label->text().toStdString().find("Update recovery needs attention for Foo") != std::string::npos)
                showing.push_back(label->window());
        }
    }
    QWidget* alert = nullptr;
    for (QWidget* top : showing) {
        if (top != &window) alert = top;
    }
    ASSERT_NE(alert, nullptr) << "no alert over the window";
    // Its heading does not call the update interrupted: it speaks of the last session's updates.
    auto* box = qobject_cast<QMessageBox*>(alert);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Updates from the last session"));

    // The list row of a held application says so, with the reason as its tooltip; a hold that
    // comes later (an update that failed in this session) reaches a row already drawn.
    AppWithUpdate fooRow = test::withUpdate(test::listRow("Foo", "sparkle", "com.example.foo"));
    fooRow.installation.installLocation = foo.installLocation;
    AppWithUpdate otherRow = test::withUpdate(test::listRow("Other", "sparkle", "com.example.other"));
    otherRow.installation.installLocation = other.installLocation;
    // The list is derived on the worker pool: wait for the rows.
    const auto waitFor = [&](const std::function<bool()>& shown) {
        return f.harness.main.runUntil([&] {
            QApplication::processEvents();
            return shown();
        }, std::chrono::seconds(30));
    };
    f.harness.engine->applyApps({fooRow, otherRow});
    AllAppsListModel& list = window.appList()->masterList()->listModel();
    ASSERT_TRUE(waitFor([&] { return list.rowOf(fooRow.installation.id) >= 0 && list.rowOf(otherRow.installation.id) >= 0; }));
    f.settle();
    const auto rowShows = [&](const AppWithUpdate& app) -> std::pair<std::optional<std::string>, std::string> {
        const int row = list.rowOf(app.installation.id);
        if (row < 0) return {std::string("no row"), ""};
        return {list.rowView(row)->recoveryStatus(), list.index(row).data(Qt::ToolTipRole).toString().toStdString()};
    };
    EXPECT_EQ(rowShows(fooRow), std::make_pair(std::optional<std::string>("Needs recovery"), message));
    EXPECT_EQ(rowShows(otherRow).first, std::nullopt);
    // Foo's detail, shown first: Update disabled, the reason beside it.
    ASSERT_TRUE(waitFor([&] { return window.findChild<QLabel*>(QStringLiteral("detail.recoveryHold")) != nullptr; }));
    auto* update = window.findChild<QAbstractButton*>(QStringLiteral("detail.primary"));
    ASSERT_NE(update, nullptr);
    EXPECT_FALSE(update->isEnabled());
    EXPECT_EQ(window.findChild<QLabel*>(QStringLiteral("detail.recoveryHold"))->text().toStdString(), message);

    if (const char* folder = std::getenv("TANDREL_DETAIL_SHOTS"); folder && *folder) {
        QDir().mkpath(QString::fromUtf8(folder));
        const QString path = QDir(QString::fromUtf8(folder)).filePath(QStringLiteral("startup-recovery-paused.png"));
        // The window with its window-modal alert where the desktop places it, over the centre.
        QPixmap picture = window.grab();
        if (alert) {
            const QPixmap box = alert->grab();
            QPainter painter(&picture);
            painter.drawPixmap((picture.width() - box.width()) / 2, (picture.height() - box.height()) / 3, box);
        }
        EXPECT_TRUE(picture.save(path)) << path.toStdString();
    }

    f.harness.engine->holdForRecovery(other.installLocation.string(), "Other needs recovery.");
    waitFor([&] { return rowShows(otherRow).first.has_value(); });
    EXPECT_EQ(rowShows(otherRow), std::make_pair(std::optional<std::string>("Needs recovery"), std::string("Other needs recovery.")));
}

// What recovery kept for the user (a quarantined record) is acknowledged when the alert that
// tells it opens over the window, not when the engine takes it.
TEST(StartupRecoveryWindow, AQuarantineIsAcknowledgedWhenTheWindowShowsItsNotice) {
    auto recovery = std::make_shared<test::FakeStartupRecovery>();
    StartupRecoveryNotice notice;
    notice.kind = StartupRecoveryNotice::Kind::quarantined;
    notice.message = "Tandrel could not read the recovery record x.json and moved it to /q/x.json.";
    notice.quarantinedFile = "/q/x.json";
    recovery->setNotices({notice});
    test::MainWindowFixture f(true, [&](UpdateEngine::Dependencies& d) { d.startupRecoveryCoordinator = recovery; });
    bool done = false;
    f.harness.engine->runStartupRecovery([&] { done = true; });
    ASSERT_TRUE(f.harness.main.runUntil([&] { return done; }, std::chrono::seconds(60)));
    EXPECT_EQ(recovery->shownNotices(), std::vector<StartupRecoveryNotice>{}) << "told before any window showed it";

    f.window->show();
    ASSERT_TRUE(f.harness.main.runUntil(
        [&] {
            QCoreApplication::processEvents();
            return !recovery->shownNotices().empty();
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(recovery->shownNotices(), std::vector<StartupRecoveryNotice>{notice});
    bool alertShows = false;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible()) alertShows = box->informativeText().toStdString() == notice.message;
    EXPECT_TRUE(alertShows);
}

}  // namespace
}  // namespace tandrel

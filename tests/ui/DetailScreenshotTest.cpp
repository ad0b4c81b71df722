// Pictures of the detail pane in the main window for five rows: an update available, an update
// running, an update failed, a candidate that needs a refresh and an update the stopped helper
// could not take. Runs only when
// TANDREL_DETAIL_SHOTS names a folder (scripts/detail-screenshots.sh); the real window and engine
// are used, the rows and operations are set on the engine as a check run and the execution
// coordinator would set them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>

#include "engine/ActiveUpdateOperation.h"
#include "helper/SystemdDaemonService.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "model/UpdateFailure.h"
#include "support/TempDir.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"
#include "ui/MainWindowFixture.h"
#include "ui/main/MainWindow.h"

namespace tandrel {
namespace {

AppWithUpdate shotRow(const std::string& name, const std::string& bundle, const std::string& installed,
                      const std::string& latest) {
    AppWithUpdate row;
    row.installation = test::makeInstallation(installed, std::nullopt, bundle, "/Applications/" + name + ".app", "sparkle");
    row.installation.name = name;
    InstalledAppIdentity identity;
    identity.bundlePath = row.installation.installLocation;
    identity.bundleIdentifier = bundle;
    identity.detectedBinaryArchitectures = BinarySlices{true, true};
    row.installation.identity = identity;
    row.updateInfo = test::makeCandidate(latest, std::nullopt, "sparkle",
                                         {{"downloadURL", "https://downloads.example.com/" + bundle + "-universal.zip"},
                                          {"downloadSize", "48200000"}});
    row.updateInfo->appInstallationId = row.installation.id;
    row.updateInfo->downloadURL = Url::parse("https://downloads.example.com/" + bundle + "-universal.zip");
    row.updateInfo->releaseNotes = "Faster start-up.\nA new export panel.\nFixes for large libraries.";
    row.baseStatus = AppStatus::updateAvailable;
    row.baseIsUpdateAvailable = true;
    row.resolvedWebsite = ResolvedWebsite{*Url::parse("https://" + bundle.substr(bundle.rfind('.') + 1) + ".example.com"),
                                          ResolvedWebsite::SourceType::sparkleFeed, 1};
    return row;
}

TEST(DetailScreenshots, UpdateAvailableRunningFailedAndStale) {
    const char* folder = std::getenv("TANDREL_DETAIL_SHOTS");
    if (!folder || !*folder) GTEST_SKIP() << "set TANDREL_DETAIL_SHOTS to a folder to take the pictures";
    QDir().mkpath(QString::fromUtf8(folder));

    test::MainWindowFixture f;
    test::EngineHarness& harness = f.harness;
    MainWindow& window = *f.window;
    const AppWithUpdate available = shotRow("Northwind Notes", "com.example.northwind", "2.3.1", "3.0.0");
    const AppWithUpdate running = shotRow("Pixel Forge", "com.example.pixelforge", "5.0.2", "5.1.3");
    const AppWithUpdate failed = shotRow("Quill", "com.example.quill", "1.8", "1.9.2");
    const AppWithUpdate helperStopped = shotRow("Tessellate", "com.example.tessellate", "1.2.0", "1.3.0");
    AppWithUpdate stale = shotRow("Cartograph", "com.example.cartograph", "0.9.7", "1.0.0");
    CachedUpdateInfoProvenance provenance;
    provenance.createdAt = 1796131200;  // 2026-12-01 14:40 UTC
    stale.updateInfoOrigin = UpdateInfoOrigin::stale(
        provenance, {CandidateRefreshFailureKind::timedOut, "The feed did not answer within 30 seconds.", std::nullopt});
    const AppWithUpdate helperMissing = shotRow("Lantern", "com.example.lantern", "3.1", "3.2");
    harness.engine->applyApps({available, running, failed, stale, helperStopped, helperMissing});

    auto runningOperation = std::make_shared<ActiveUpdateOperation>(Uuid::random(), running.installation);
    runningOperation->setState(UpdateOperationState::running);
    runningOperation->setProgress(0.42);
    runningOperation->setTotalDownloadBytes(350'000'000);
    auto failedOperation = std::make_shared<ActiveUpdateOperation>(Uuid::random(), failed.installation);
    failedOperation->setState(UpdateOperationState::failed);
    failedOperation->setFailurePresentation(UpdateFailurePresentation{
        "download", "Download failed", "The download of Quill 1.9.2 was cut off.", "Check the connection and retry."});
    // An update into a root-owned folder while the installed helper is not running (no systemd):
    // the failure as the helper check reports it, with the command that starts the helper.
    test::TempDir system;
    SystemdDaemonService::Setup setup;
    setup.unitFolder = system.path();
    setup.systemdRuntimeFolder = system.path() / "no-systemd";
    setup.systemctl = system.path() / "no-systemctl";
    setup.bundle = "/Applications/Tandrel.app";
    SystemdDaemonService service(setup);
    const WardkeepRepairRequiredError notRunning{
        .notRunning = true, .reason = service.serviceManagerMissing(true).value_or(std::string())};
    const ClassifiedError stopped(ProtectedUpdatePreflightError{notRunning});
    auto stoppedOperation = std::make_shared<ActiveUpdateOperation>(Uuid::random(), helperStopped.installation);
    stoppedOperation->setState(UpdateOperationState::failed);
    stoppedOperation->setFailurePresentation(UpdateFailure{stopped.category(), stopped.description(), {}}.presentation());
    // The same where the helper was never installed and nothing here can install it as a service:
    // what an administrator types instead.
    const WardkeepRepairRequiredError notSetUp{
        .notInstalled = true, .cannotInstallHere = true, .reason = service.serviceManagerMissing(false).value_or(std::string())};
    const ClassifiedError missing(ProtectedUpdatePreflightError{notSetUp});
    auto missingOperation = std::make_shared<ActiveUpdateOperation>(Uuid::random(), helperMissing.installation);
    missingOperation->setState(UpdateOperationState::failed);
    missingOperation->setFailurePresentation(UpdateFailure{missing.category(), missing.description(), {}}.presentation());
    harness.engine->setActiveOperations({runningOperation, failedOperation, stoppedOperation, missingOperation});

    window.resize(1320, 820);
    window.show();
    QApplication::setActiveWindow(&window);
    const std::vector<std::pair<const AppWithUpdate*, const char*>> shots = {
        {&available, "detail-update-available.png"},
        {&running, "detail-update-running.png"},
        {&failed, "detail-update-failed.png"},
        {&stale, "detail-update-stale.png"},
        {&helperStopped, "detail-update-helper-not-running.png"},
        {&helperMissing, "detail-update-helper-not-set-up.png"},
    };
    for (const auto& [row, file] : shots) {
        window.selectApp(row->id());
        f.settle();
        const QString path = QDir(QString::fromUtf8(folder)).filePath(QString::fromLatin1(file));
        EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    }
}

}  // namespace
}  // namespace tandrel

// The Advanced section offscreen: Homebrew found at its probe paths, the mas row saying that the App
// Store is not available here, the helper rows against the real helper client
// talking to a helper on a socket in a temporary folder, and the diagnostic export.
#include <gtest/gtest.h>

#include <QClipboard>
#include <algorithm>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <fstream>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "base/WorkerPool.h"
#include "helper/FakeWardkeepServer.h"
#include "helper/SystemdDaemonService.h"
#include "support/SystemdStandIn.h"
#include "helper/WardkeepClient.h"
#include "shared/WardkeepUnits.h"
#include "process/ProcessRunner.h"
#include "process/ShellExecutor.h"
#include "settings/UpdateHealthMonitor.h"
#include "ui/CommandFieldChecks.h"
#include "ui/design/CommandField.h"
#include "ui/preferences/AdvancedSection.h"
#include "ui/preferences/PreferencesFixture.h"

namespace tandrel {
namespace {

using test::FakeWardkeepServer;

// The helper client's maintenance with a repair that the test decides.
class ScriptedRepairHelper final : public HelperMaintenance {
public:
    explicit ScriptedRepairHelper(WardkeepClient& client) : real_(client) {}
    std::expected<void, std::string> verifyConnection(double timeout) override { return real_.verifyConnection(timeout); }
    std::optional<std::string> queryHelperVersion(double timeout) override { return real_.queryHelperVersion(timeout); }
    std::optional<std::string> repairHelper() override {
        ++repairs;
        if (realRepair) return real_.repairHelper();
        return repairError;
    }
    bool registrationRequiresApproval() const override { return requiresApproval; }
    DependencyStatus unreachableStatus() override { return real_.unreachableStatus(); }

    WardkeepHelperMaintenance real_;
    std::optional<std::string> repairError;
    bool realRepair = false;  // the client's own repair runs
    bool requiresApproval = false;
    std::atomic<int> repairs{0};
};

struct AdvancedFixture : test::PreferencesFixture {
    std::optional<WorkerPool> workers{std::in_place, 4};
    std::filesystem::path homebrewBin = dir / "homebrew" / "bin";
    std::filesystem::path localBin = dir / "local" / "bin";
    std::optional<FakeWardkeepServer> server{std::in_place, dir / "wardkeep.sock"};
    std::unique_ptr<WardkeepClient> client;
    std::unique_ptr<ScriptedRepairHelper> helper;
    UpdateHealthMonitor health;
    int homebrewRequests = 0;
    int loginItemsOpened = 0;
    std::optional<std::filesystem::path> destination;
    std::vector<std::filesystem::path> jobLogs;
    std::unique_ptr<AdvancedSection> section;

    explicit AdvancedFixture(std::shared_ptr<WardkeepDaemonService> daemon = nullptr,
                             const std::function<void(WardkeepRegistrationEnvironment&)>& registration = {}) {
        std::filesystem::create_directories(homebrewBin);
        std::filesystem::create_directories(localBin);
        WardkeepClientConfiguration configuration;
        configuration.socketPath = dir / "wardkeep.sock";
        configuration.expectedPeerUid = ::getuid();
        configuration.registration.isTestHost = true;
        configuration.registration.daemon = std::move(daemon);
        if (registration) registration(configuration.registration);
        client = std::make_unique<WardkeepClient>(configuration, clock);
        helper = std::make_unique<ScriptedRepairHelper>(*client);
    }
    ~AdvancedFixture() {
        section.reset();
        // The background checks use the helper client: they end before it goes.
        joinWhileTheClockMoves(workers);
    }

    std::function<std::string()> keyStoreCaption;

    AdvancedSection& open() {
        AdvancedServices services{main, *workers, clock};
        services.brewProbes = {homebrewBin / "brew", localBin / "brew"};
        services.requestHomebrewInstallation = [this] { ++homebrewRequests; };
        services.helper = helper.get();
        services.openLoginItemsSettings = [this] { ++loginItemsOpened; };
        services.logSources.healthMonitor = &health;
        services.logSources.recentJobLogs = [this](int) { return jobLogs; };
        services.chooseExportDestination = [this](QWidget*) { return destination; };
        services.keyStoreCaption = keyStoreCaption;
        section = std::make_unique<AdvancedSection>(std::move(services));
        section->show();
        return *section;
    }
    // Runs the main thread and moves the manual clock while something sleeps on it, until `done`.
    // Where the helper answers, the clock stays: a reply that takes a while on a loaded machine
    // must not turn into a timeout.
    bool driveUntil(const std::function<bool()>& done, bool moveClock = true) {
        for (int i = 0; i < 3000; ++i) {
            settle();
            if (done()) return true;
            if (moveClock && clock.sleeperCount() > 0) clock.advance(0.5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool settled() const {
        using K = DependencyStatus::Kind;
        return section->brewStatus().kind != K::checking && section->masStatus().kind != K::checking &&
               section->helperStatus().kind != K::checking && section->helperStatus().kind != K::installing &&
               section->masStatus().kind != K::installing;
    }
    std::string subtitle(GlassRow* row) const { return row->subtitleText()->text(); }
    void tool(const std::filesystem::path& path, const std::string& script) {
        dir.write(std::filesystem::relative(path, dir.path()), "#!/bin/sh\n" + script);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
};

TEST(AdvancedSection, TheCacheKeyRowSaysWhichStoreHoldsTheKey) {
    AdvancedFixture f;
    f.keyStoreCaption = [] { return std::string("The cache key is kept in the desktop keyring."); };
    AdvancedSection& section = f.open();
    ASSERT_NE(section.keyStoreRow(), nullptr);
    ASSERT_TRUE(f.driveUntil([&] {
        return section.keyStoreRow()->subtitleText()->text() == "The cache key is kept in the desktop keyring.";
    }));
    EXPECT_EQ(section.keyStoreRow()->labelText()->text(), "Cache key");
    EXPECT_TRUE(section.keyStoreRow()->isVisible());
}

TEST(AdvancedSection, ToolsAreFoundAtTheirProbePathsOnly) {
    struct Case {
        bool brewAtSecondPath;
        std::string brew, brewButton;
    };
    const std::vector<Case> cases = {
        {true, "Installed \u2014 enables Homebrew cask updates", "Installed"},
        {false, "Required for Homebrew cask updates", "Install"},
    };
    for (const Case& c : cases) {
        AdvancedFixture f;
        if (c.brewAtSecondPath) f.tool(f.localBin / "brew", "exit 0\n");
        AdvancedSection& section = f.open();
        ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
        EXPECT_EQ(f.subtitle(section.brewRow()), c.brew);
        EXPECT_EQ(section.brewButton()->text().toStdString(), c.brewButton);
        EXPECT_EQ(section.brewButton()->isEnabled(), !c.brewAtSecondPath);
        EXPECT_EQ(f.subtitle(section.masRow()),
                  "The App Store is not available on Linux, so there are no App Store updates to install.");
        // No App Store here: nothing to install.
        EXPECT_FALSE(section.masButton()->isVisibleTo(&section));
    }
}

TEST(AdvancedSection, InstallingHomebrewRecordsTheJobAndRunsNothing) {
    AdvancedFixture f;
    AdvancedSection& section = f.open();
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    section.brewButton()->click();
    EXPECT_EQ(f.homebrewRequests, 1);
    EXPECT_EQ(f.subtitle(section.brewRow()),
              "Install from brew.sh, then return here. Tandrel did not run a command or request a password.");
    EXPECT_EQ(section.brewButton()->text(), "Retry");
    // Homebrew installed meanwhile: the row changes only when the section is shown again.
    f.tool(f.homebrewBin / "brew", "exit 0\n");
    f.settle();
    EXPECT_EQ(section.brewStatus().kind, DependencyStatus::Kind::failed);
    section.refreshStatuses();
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    EXPECT_EQ(section.brewStatus().kind, DependencyStatus::Kind::installed);
}

TEST(AdvancedSection, TheHelperRowFollowsWhatTheHelperAnswers) {
    struct Case {
        std::optional<std::string> version;  // none: no helper listens
        std::string caption, button;
        bool enabled, menu;
    };
    const std::vector<Case> cases = {
        {"15", "Installed \u2014 protected updates use the signed helper", "Installed", false, true},
        {"14", "Update available \u2014 click Re-install to apply fixes", "Update", true, false},
        {std::nullopt, "Not installed \u2014 required for protected updates; Tandrel never handles your password", "Install",
         true, false},
    };
    // Install and Update install the helper; a refusal says so in the program's words, its reason after.
    const std::string refused = "Tandrel's helper could not be installed. Reason: \u201CAn administrator did not approve "
                                "the helper's installation.\u201D Resolve that, then choose Retry.";
    for (const Case& c : cases) {
        AdvancedFixture f;
        if (c.version)
            f.server->setVersion(*c.version);
        else
            f.server.reset();
        AdvancedSection& section = f.open();
        ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }, !c.version));
        EXPECT_EQ(f.subtitle(section.helperRow()), c.caption);
        EXPECT_EQ(section.helperButton()->text().toStdString(), c.button);
        EXPECT_EQ(section.helperButton()->isEnabled(), c.enabled);
        EXPECT_EQ(section.helperMenu()->isVisibleTo(&section), c.menu);
        if (!c.enabled) continue;
        f.helper->repairError = "An administrator did not approve the helper's installation.";
        section.helperButton()->click();
        ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
        EXPECT_EQ(f.subtitle(section.helperRow()), refused);
        EXPECT_EQ(section.helperButton()->text(), "Retry");
    }
}

// A helper that does not answer: the row says why, in this system's words, the real cause first,
// with the command that helps; it offers Repair for an installed helper and nothing where no copy
// could install one. The registration is the real systemd service over folders of the test.
TEST(AdvancedSection, TheHelperRowSaysWhyTheHelperDoesNotAnswer) {
    struct Case {
        const char* what;
        bool systemd, pkexec, units;
        std::string activeAnswer;  // what systemctl is-active says
        std::vector<std::string> caption;  // in this order
        std::string button;
        bool enabled, repairs;
        std::string command = {};  // the start command offered to select and copy; empty: none
        bool ownCopy = false;  // a signed copy in the user's own Applications folder runs
    };
    // The client's own repair, refused here (this copy is no installed one), in the program's words.
    const std::string notRepaired =
        "Tandrel's helper could not be repaired. Reason: \u201COpen the installed, signed copy of Tandrel in /Applications "
        "to set up the helper. Preview builds cannot change its registration. " + std::string(kDevelopmentBuildAdvice) +
        "\u201D Resolve that, then choose Retry.";
    const std::string installer = "/Applications/Tandrel.app/" + std::string(kEmbeddedInstallerRelativePath);
    // The helper is started by the installer's root-code copy, never the bundle's.
    const std::string rootCodeInstaller = std::string(kWardkeepRootCodeFolder) + "/" + std::string(kRootCodeInstallerName);
    const std::vector<Case> cases{
        // What this copy cannot do itself, an administrator does from a terminal: the sentence says
        // so and points to the commands, which stand apart to copy.
        {"no systemd, never installed", false, true, false, "active",
         {"Not installed. This system does not run systemd as PID 1", "cannot install its helper",
          "An administrator installs it with the first command below", "starts it by hand with the second command below"},
         "Install", false, false, "sudo " + installer + " install /Applications/Tandrel.app\nsudo " + rootCodeInstaller + " start"},
        // Nothing a repair could do starts it: the button checks again, the command stands apart.
        {"no systemd, installed", false, false, true, "active",
         {"Installed, not running. This system does not run systemd as PID 1", "by hand with the command below"}, "Check Again",
         true, false, "sudo " + rootCodeInstaller + " start"},
        {"no pkexec", true, false, false, "active",
         {"Not installed.", "pkexec, which is not installed", "installs pkexec with the first command below",
          "from a terminal with the second command below"},
         "Install", false, false, "sudo apt install pkexec\nsudo " + installer + " install /Applications/Tandrel.app"},
        {"not the installed copy", true, true, false, "active",
         {"Not installed.", "not from /Applications", "run the command below in Tandrel's source folder"}, "Install", false,
         false, "sudo ./scripts/install.sh"},
        {"installed, enabled, silent", true, true, true, "active", {"Installed, not running.", "journalctl -u"}, "Repair\u2026",
         true, true},
        {"installed, failed", true, true, true, "failed", {"Needs repair."}, "Repair\u2026", true, true},
        // Told before the button could ask an administrator for a password it would refuse.
        {"the user's own copy", true, true, false, "active",
         {"Not installed.", "in your own Applications folder", "system-wide Applications folder"}, "Install",
         false, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::SystemdStandIn systemd({c.systemd, c.pkexec, c.units, c.activeAnswer});
        const test::TempDir machine;
        AdvancedFixture f(systemd.service(), [&](WardkeepRegistrationEnvironment& registration) {
            if (!c.ownCopy) return;
            registration.isTestHost = false;
            registration.homeDirectory = machine.path() / "home";
            registration.mainBundle = registration.homeDirectory / "Applications" / "Tandrel.app";
            registration.systemApplications = machine.path() / "Applications";
            registration.checkCodeIdentity = [](const std::filesystem::path&, std::string_view) {
                return std::expected<std::int32_t, std::int32_t>(0);  // signed by the publisher
            };
        });
        f.server.reset();
        AdvancedSection& section = f.open();
        ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
        const std::string caption = f.subtitle(section.helperRow());
        std::size_t at = 0;
        for (const std::string& part : c.caption) {
            const std::size_t found = caption.find(part, at);
            EXPECT_NE(found, std::string::npos) << "\"" << part << "\" in " << caption;
            if (found != std::string::npos) at = found + part.size();
        }
        for (const char* foreign : {"macOS", "status -", "Gatekeeper", "uarantine", "Login Items", "Finder"})
            EXPECT_EQ(caption.find(foreign), std::string::npos) << caption;
        EXPECT_EQ(section.helperButton()->text().toStdString(), c.button);
        EXPECT_EQ(section.helperButton()->isEnabled(), c.enabled);
        EXPECT_EQ(section.helperCommandField()->isVisibleTo(&section), !c.command.empty());
        if (!c.command.empty()) {
            EXPECT_EQ(section.helperCommandField()->command().toStdString(), c.command);
            for (const std::string& line : {c.command.substr(0, c.command.find('\n'))})
                EXPECT_EQ(caption.find("\"" + line + "\""), std::string::npos) << caption;
        }
        // Nothing says the helper cannot be had while it tells how to set it up.
        EXPECT_EQ(caption.find("Cannot be installed here"), std::string::npos) << caption;
        EXPECT_EQ(caption.find("(in Tandrel"), std::string::npos) << caption;
        if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
            std::string file = std::string("advanced-helper-") + c.what + ".png";
            std::ranges::replace(file, ' ', '-');
            std::erase(file, ',');
            std::erase(file, '\'');
            // The first drawing at the pane's width lays the commands out; the second shows them so.
            section.resize(500, section.sizeHint().height());
            f.settle();
            (void)section.grab();
            f.settle();
            section.resize(500, section.sizeHint().height());
            f.settle();
            EXPECT_TRUE(section.grab().save(QString::fromUtf8(folder) + "/" + QString::fromStdString(file)));
        }
        // A press of the button repairs only where a repair can help.
        f.helper->realRepair = true;
        QTest::mouseClick(section.helperButton(), Qt::LeftButton);
        ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
        EXPECT_EQ(f.helper->repairs.load(), c.repairs ? 1 : 0);
        if (c.repairs) {
            EXPECT_EQ(f.subtitle(section.helperRow()), notRepaired);
        }
    }
}

// The command that starts a helper that is not running can be selected and copied with the
// keyboard, or copied whole with its button.
TEST(AdvancedSection, TheStartCommandCanBeSelectedAndCopied) {
    const test::SystemdStandIn systemd({.systemd = false, .pkexec = false, .units = true});
    AdvancedFixture f(systemd.service());
    f.server.reset();
    AdvancedSection& section = f.open();
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    const QString startCommand = QString::fromStdString("sudo " + std::string(kWardkeepRootCodeFolder) + "/" +
                                                        std::string(kRootCodeInstallerName) + " start");
    CommandField* command = section.helperCommandField();
    QPlainTextEdit* field = command->textField();
    ASSERT_EQ(command->command(), startCommand);
    EXPECT_TRUE(field->isReadOnly());
    // The field shows the command whole, on as many lines as a narrow Preferences pane asks for,
    // broken only at its spaces; copying still gives it as one line.
    section.resize(400, section.sizeHint().height());
    f.settle();
    test::expectWrappedOnlyAtSpaces(*command, startCommand, 2);

    QGuiApplication::clipboard()->clear();
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), startCommand);
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
        section.resize(680, section.sizeHint().height());
        f.settle();
        EXPECT_TRUE(section.grab().save(QString::fromUtf8(folder) + QStringLiteral("/helper-advanced-not-running.png")));
    }

    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(command->copyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), startCommand);

    // The state's sentence can be taken too: a double click selects it, Ctrl+C copies it.
    TokenText* caption = section.helperRow()->subtitleText();
    ASSERT_NE(caption, nullptr);
    QGuiApplication::clipboard()->clear();
    QTest::mouseDClick(caption, Qt::LeftButton);
    EXPECT_TRUE(caption->isSelected());
    QTest::keyClick(caption, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), caption->text());
    EXPECT_NE(caption->text().find("Installed, not running."), std::string::npos);
}

TEST(AdvancedSection, AHelperThatNeverAnswersCountsAsNotInstalledAfterFiveSeconds) {
    AdvancedFixture f;
    f.server->setHandler([](const WardkeepRequest&) { return FakeWardkeepServer::Answer{FakeWardkeepServer::Action::hold, {}}; });
    AdvancedSection& section = f.open();
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    EXPECT_EQ(section.helperStatus().kind, DependencyStatus::Kind::notInstalled);
}

TEST(AdvancedSection, ARepairWhoseHelperStaysSilentFailsAndAnApprovalOpensTheLoginItems) {
    AdvancedFixture f;
    AdvancedSection& section = f.open();
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    ASSERT_EQ(section.helperStatus().kind, DependencyStatus::Kind::installed);

    // "Repair…": registered, then the helper answers nothing for eight checks.
    f.server->setHandler([](const WardkeepRequest&) { return FakeWardkeepServer::Answer{FakeWardkeepServer::Action::hold, {}}; });
    f.client->invalidateConnection();
    f.helper->requiresApproval = true;
    section.startHelperRepair();
    EXPECT_EQ(f.subtitle(section.helperRow()), "Installing...");
    EXPECT_FALSE(section.helperMenu()->isVisibleTo(&section));
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    EXPECT_EQ(f.helper->repairs.load(), 1);
    EXPECT_EQ(f.subtitle(section.helperRow()), std::string(kHelperSilentAfterRepair));
    EXPECT_TRUE(section.helperNeedsApproval());
    EXPECT_EQ(section.helperButton()->text(), "Open Autostart Settings");
    section.helperButton()->click();
    EXPECT_EQ(f.loginItemsOpened, 1);
    EXPECT_EQ(f.helper->repairs.load(), 1);

    // Back to the front: the flag is cleared and the helper checked again.
    f.server->setHandler({});
    f.client->invalidateConnection();
    section.recheckHelperOnActivation();
    EXPECT_FALSE(section.helperNeedsApproval());
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    EXPECT_EQ(section.helperStatus().kind, DependencyStatus::Kind::installed);

    // A refused repair says what failed, the client's reason after it; Retry repairs again.
    f.helper->requiresApproval = false;
    f.helper->repairError = "Authorization failed (-60006)";
    section.startHelperRepair();
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    const std::string refused = "Tandrel's helper could not be repaired. Reason: \u201CAuthorization failed (-60006)\u201D. "
                                "Resolve that, then choose Retry.";
    EXPECT_EQ(f.subtitle(section.helperRow()), refused);
    EXPECT_EQ(section.helperButton()->text(), "Retry");
    section.helperButton()->click();
    ASSERT_TRUE(f.driveUntil([&] { return f.settled(); }));
    EXPECT_EQ(f.helper->repairs.load(), 3);
    EXPECT_EQ(f.subtitle(section.helperRow()), refused);
}

TEST(AdvancedSection, TheExportWritesARedactedFileWithTheJobLogsAndReportsWhereItCannot) {
    AdvancedFixture f;
    f.jobLogs = {f.dir.write("jobs/JOB.log", "brew upgrade --cask example\npassword=hunter2\n")};
    AdvancedSection& section = f.open();
    EXPECT_EQ(f.subtitle(section.exportRow()), "Creates a redacted diagnostic file");

    section.exportButton()->click();  // cancelled: nothing changes
    EXPECT_EQ(section.exportStatus().kind, ExportStatus::Kind::idle);

    f.destination = f.dir / "out" / "tandrel-logs.txt";
    std::filesystem::create_directories(f.dir / "out");
    section.exportButton()->click();
    EXPECT_FALSE(section.exportButton()->isEnabled());
    EXPECT_EQ(f.subtitle(section.exportRow()), "Preparing logs without blocking Tandrel\u2026");
    ASSERT_TRUE(f.driveUntil([&] { return section.exportStatus().kind != ExportStatus::Kind::exporting; }));
    EXPECT_EQ(f.subtitle(section.exportRow()), "Saved tandrel-logs.txt");
    std::ifstream in(*f.destination);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("----- BEGIN JOB.log -----"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("hunter2"), std::string::npos);

    f.destination = f.dir / "missing" / "tandrel-logs.txt";
    section.exportButton()->click();
    ASSERT_TRUE(f.driveUntil([&] { return section.exportStatus().kind != ExportStatus::Kind::exporting; }));
    EXPECT_EQ(f.subtitle(section.exportRow()), "Export failed: Could not write to the selected location.");
}

TEST(AdvancedSectionModel, ExportFailuresLoseTheirUserPaths) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cannot open /Users/robin/Desktop/x.txt, stopped", "cannot open [redacted path], stopped"},
        {"cannot open /home/robin/x.txt; no space", "cannot open [redacted path]; no space"},
        {"abc/tmp/file stays", "abc/tmp/file stays"},
        {"/var/folders/zz/T/export", "[redacted path]"},
        {"/opt/tools/x stays", "/opt/tools/x stays"},
    };
    for (const auto& [message, shown] : cases) EXPECT_EQ(redactedExportFailure(message), shown) << message;
}

}  // namespace
}  // namespace tandrel

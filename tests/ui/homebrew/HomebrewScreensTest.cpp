// The Homebrew screens on Qt's platform: the terminal panel with a two-cask batch (rows, summary,
// results, "View details"), the brew info view's links (only web addresses open), the outdated
// list's selection and the combined view's tabs; and, when TANDREL_HOMEBREW_SHOTS names a
// folder, their pictures in light and dark.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "app/AppWorkspace.h"
#include "app/MainWindowCommands.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "base/Files.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "platform/UserDefaults.h"
#include "process/ProcessRunner.h"
#include "settings/AppState.h"
#include "settings/DisplaySettings.h"
#include "support/FakeBrew.h"
#include "support/TempDir.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/BrewInfoWidget.h"
#include "ui/homebrew/HomebrewCombinedOutdatedWidget.h"
#include "ui/homebrew/HomebrewOutdatedWidget.h"
#include "ui/homebrew/HomebrewPackagesWidget.h"
#include "ui/homebrew/TerminalLogWidget.h"
#include "ui/homebrew/TerminalPanelWidget.h"
#include "ui/shell/QtDisplayEffects.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Kind = HomebrewOutdatedKind;

struct RecordingWorkspace final : AppWorkspace {
    std::vector<std::string> opened;
    void open(const fs::path& bundle) override { opened.push_back(bundle.string()); }
    void reveal(const fs::path&) override {}
    void copyText(const std::string&) override {}
    bool openURL(const Url& url) override {
        opened.push_back(url.absoluteString());
        return true;
    }
};

constexpr std::string_view kInfo =
    "==> wget: stable 1.21.4 (bottled), HEAD\nInternet file retriever\nhttps://www.gnu.org/software/wget/\n"
    "Installed\n/opt/homebrew/Cellar/wget/1.21.3 (91 files, 4.4MB) *\n"
    "From: file:///opt/homebrew/Library/Taps/homebrew/wget.rb\nLicense: GPL-3.0-or-later\n==> Dependencies\n"
    "Build: pkg-config ✔\nRequired: libidn2 ✔, openssl@3 ✔, gettext ✔, libunistring ✔\n==> Analytics\n"
    "install: 12,345 (30 days)\n";

struct Screens : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    test::FakeBrew brew{dir / "homebrew", dir / "Applications"};
    std::shared_ptr<DefaultShellExecutor> shell = std::make_shared<DefaultShellExecutor>(
        std::make_shared<ProcessRunner>(), 60,
        EnvironmentMap{{"PATH", (dir / "homebrew" / "bin").string() + ":/usr/bin:/bin"}});
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    AppState appState{defaults};
    ShortcutActionHub hub;
    RecordingWorkspace workspace;
    std::unique_ptr<BrewJobManager> jobs;
    WorkerPool pool{3};
    std::unique_ptr<HomebrewUpgradeCoordinator> upgrades;
    std::unique_ptr<HomebrewOutdatedPackagesViewModel> formulae, casks;
    std::unique_ptr<HomebrewPackagesViewModel> packages;

    Screens() {
        BrewJobManager::Options o;
        o.main = &main;
        o.baseDirectory = dir / "support";
        o.automaticallyRunsJobs = false;
        o.storeTerminalPanelMinimized = [this](bool minimized) { (void)defaults.setBool("terminalPanelMinimized", minimized); };
        jobs = std::make_unique<BrewJobManager>(std::move(o));
        upgrades = std::make_unique<HomebrewUpgradeCoordinator>(HomebrewUpgradeCoordinator::Options{
            jobs.get(), &main, &pool,
            [](const HomebrewOutdatedItem& item, Kind, std::stop_token) {
                return std::expected<PreparedBrewUpgrade, BrewPreflightError>(
                    PreparedBrewUpgrade{item, BrewUpgradeDisposition::ready(), std::nullopt});
            },
            {}, {}});
        auto model = [&](Kind kind) {
            HomebrewOutdatedPackagesViewModel::Options m;
            m.main = &main;
            m.pool = &pool;
            m.shell = shell;
            m.observedKind = kind;
            m.notifications = &jobs->didFinishBrewJob;
            m.coordinator = upgrades.get();
            m.workspace = &workspace;
            return std::make_unique<HomebrewOutdatedPackagesViewModel>(std::move(m));
        };
        formulae = model(Kind::formula);
        casks = model(Kind::cask);
        packages = std::make_unique<HomebrewPackagesViewModel>(HomebrewPackagesViewModel::Options{&main, &pool, shell});
        brew.setAnswer("outdated --formula --verbose",
                       "wget (1.21.3) < 1.21.4\ngit (2.43.0) < 2.44.0\nlibpng (1.6.40) < 1.6.43\nnode (21.5.0) < 21.6.1\n");
        brew.setAnswer("outdated --cask --greedy --verbose", "firefox (123.0) != 124.0\nvisual-studio-code (1.85.1) != 1.86.0\n");
        brew.setAnswer("info --cask --json=v2 firefox visual-studio-code", "{}");
        brew.setAnswer("info --formula wget", std::string(kInfo));
        brew.setAnswer("list --formula", "git\nlibpng\nnode\nopenssl@3\nwget\n");
        brew.setAnswer("list --cask", "firefox\nvisual-studio-code\n");
    }

    void settle(const std::function<bool()>& until = [] { return false; }, int ms = 300) {
        main.runUntil([&] {
            QApplication::processEvents();
            return until();
        }, std::chrono::milliseconds(ms));
        QApplication::processEvents();
    }
    void load() {
        bool a = false, b = false;
        formulae->loadOutdatedFormulae(true, [&] { a = true; });
        casks->loadOutdatedCasks(true, [&] { b = true; });
        settle([&] { return a && b; }, 30000);
    }
    // A two-cask batch: one updated, one still upgrading, with their logs.
    Uuid seedBatch() {
        const Uuid batch = Uuid::random();
        auto add = [&](std::string token, BrewJobStatus status, std::string log) {
            BrewJob job = BrewJob::queued(BrewJobType::upgradeCask, {token},
                                          "brew upgrade --cask --force --greedy " + token, 1000);
            job.status = status;
            job.batchID = batch;
            job.followUp = status == BrewJobStatus::success ? std::optional(BrewJobFollowUp::none) : std::nullopt;
            EXPECT_TRUE(createPrivateFolder(jobs->logsDirectory()));
            EXPECT_TRUE(atomicWrite(jobs->logsDirectory() / job.logFileName, log));
            jobs->insertJobAtFront(job);
            return job.id;
        };
        add("firefox", BrewJobStatus::success,
            "==> Upgrading firefox\n123.0 -> 124.0\n\u26A0\uFE0F Warning: firefox is running\n"
            "\U0001F37A  firefox was successfully upgraded!\n");
        add("visual-studio-code", BrewJobStatus::running,
            "==> Upgrading visual-studio-code\n1.85.1 -> 1.86.0\n==> Downloading https://update.code.visualstudio.com/\n"
            "Error: x\n");
        jobs->setPresentedBatchID(batch);
        jobs->setTerminalVisible(true);
        return batch;
    }
};

TEST_F(Screens, TerminalPanelShowsTheBatchAndItsResults) {
    seedBatch();
    TerminalPanelWidget panel({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool});
    panel.resize(900, 300);
    panel.show();
    settle([&] { return !panel.log().logText().empty(); }, 10000);
    auto* list = panel.findChild<QListWidget*>();
    ASSERT_EQ(list->count(), 2);
    EXPECT_TRUE(list->item(0)->text().startsWith("Upgrade Cask"));
    EXPECT_TRUE(list->item(0)->text().endsWith("visual-studio-code"));
    // Nothing selected: the newest job's log; the panel's state has the header summary.
    const auto labels = panel.findChildren<QLabel*>();
    EXPECT_TRUE(std::ranges::any_of(labels, [](QLabel* l) { return l->text() == "1 of 2 finished · 1 upgrading"; }));
    EXPECT_NE(panel.log().toPlainText().indexOf("Error: x"), -1);
    ASSERT_TRUE(hub.terminal());
    EXPECT_TRUE(hub.terminal()->has("copyLog"));

    // The second job's log: the warning sign is not drawn, but "Copy" copies it.
    panel.selectJob(jobs->jobs()[1].id);
    settle([&] { return panel.log().logText().find("firefox was") != std::string::npos; }, 10000);
    EXPECT_NE(panel.log().toPlainText().indexOf("\nWarning: firefox is running"), -1);
    hub.terminal()->run("copyLog");
    EXPECT_NE(QApplication::clipboard()->text().indexOf(QString::fromUtf8("\u26A0\uFE0F Warning")), -1);

    (void)defaults.setBool("terminalPanelMinimized", true);
    panel.showResults();
    settle();
    auto* results = panel.findChild<QDialog*>(QStringLiteral("brewUpgradeResults"));
    ASSERT_NE(results, nullptr);
    QPushButton* details = nullptr;
    for (auto* button : results->findChildren<QPushButton*>())
        if (button->text() == "View details") details = button;
    ASSERT_NE(details, nullptr);
    details->click();
    settle();
    EXPECT_FALSE(defaults.boolForKey("terminalPanelMinimized"));  // showJob expands the panel
    EXPECT_TRUE(jobs->selectedJobRequest());
}

TEST_F(Screens, TheLogKeepsAppendingWithoutRedrawingWhatIsShown) {
    TerminalLogWidget log;
    log.setLogText("a\nb\n");
    log.setLogText("a\nb\nc\n");
    EXPECT_EQ(log.toPlainText(), "a\nb\nc\n");
    log.setLogText("other\n");
    EXPECT_EQ(log.toPlainText(), "other\n");
    std::string big;
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
    log.setLogText(big);
    EXPECT_GT(log.pendingLines(), 0u);  // drawn over several turns of the event loop
    log.setLogText(big + "more\n");     // more output while the first text is still being drawn
    settle([&] { return log.pendingLines() == 0; }, 10000);
    EXPECT_EQ(log.toPlainText().toStdString(), big + "more\n");
}

TEST_F(Screens, BrewInfoOpensOnlyWebAddressesAndCopiesTheInstallCommand) {
    BrewInfoWidget info("wget", "formula", std::string(kInfo), &workspace);
    auto* source = info.findChild<QLabel*>(QStringLiteral("source"));
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->text(), "file:///opt/homebrew/Library/Taps/homebrew/wget.rb");
    EXPECT_EQ(source->textFormat(), Qt::PlainText);  // shown, never a link
    for (auto* button : info.findChildren<QPushButton*>())
        if (button->text() == "Homepage") button->click();
    EXPECT_EQ(workspace.opened, std::vector<std::string>{"https://www.gnu.org/software/wget/"});
    info.findChild<QPushButton*>(QStringLiteral("copyInstall"))->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "brew install --formula wget");
}

TEST_F(Screens, OutdatedListSelectionAndCombinedTabs) {
    load();
    HomebrewCombinedOutdatedWidget combined({*formulae, *casks, *packages, *jobs, *upgrades, appState, defaults, &workspace});
    combined.resize(1000, 600);
    combined.show();
    settle();
    ASSERT_TRUE(combined.tabs()->isVisible());
    EXPECT_EQ(combined.tabs()->tabText(0), "Formulae (4)");
    EXPECT_EQ(combined.tabs()->tabText(1), "Casks (2)");
    combined.embeddedList()->setSelection({"wget", "git"});
    EXPECT_EQ(combined.embeddedList()->selection().size(), 2u);
    combined.tabs()->setCurrentIndex(1);
    settle();
    EXPECT_TRUE(combined.embeddedList()->selection().empty());  // a fresh list for the other kind
    // A search that hides a selected package drops it from the selection.
    combined.embeddedList()->setSelection({"firefox", "visual-studio-code"});
    appState.setSearchText("fire");
    settle();
    EXPECT_EQ(combined.embeddedList()->selection(), std::set<std::string>{"firefox"});
}

// ---- pictures ----

void applyAppearance(bool dark) {
    setCurrentAppearanceMode(dark ? AppearanceMode::dark : AppearanceMode::light);
    TDPalette::setApplicationIsDark(dark);
    QApplication::setPalette(QtDisplayEffects::paletteFor(dark));
}

TEST_F(Screens, PicturesLightAndDark) {
    const char* folder = std::getenv("TANDREL_HOMEBREW_SHOTS");
    if (!folder || !*folder) GTEST_SKIP() << "set TANDREL_HOMEBREW_SHOTS to a folder to take the pictures";
    const QString out = QString::fromUtf8(folder);
    load();
    seedBatch();
    bool listed = false;
    packages->loadPackages(true, [&] { listed = true; });
    settle([&] { return listed; }, 30000);
    for (const bool dark : {false, true}) {
        applyAppearance(dark);
        const QString suffix = dark ? "-dark.png" : "-light.png";
        HomebrewOutdatedWidget outdated({Kind::formula, *formulae, *packages, *jobs, *upgrades, appState, defaults,
                                         &workspace, false});
        outdated.resize(1000, 560);
        outdated.show();
        outdated.setSelection({"wget", "git"});
        settle();
        EXPECT_TRUE(outdated.grab().save(out + "/homebrew-outdated-selected" + suffix));
        outdated.setSelection({"wget"});
        settle([&] { return packages->packageInfo().has_value(); }, 10000);
        settle();
        EXPECT_TRUE(outdated.grab().save(out + "/homebrew-outdated-detail" + suffix));

        TerminalPanelWidget panel({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool});
        panel.resize(1000, 300);
        panel.setMaximumPanelHeight(400);
        panel.show();
        settle([&] { return !panel.log().logText().empty(); }, 10000);
        settle();
        EXPECT_TRUE(panel.grab().save(out + "/terminal-running" + suffix));
        if (!dark) {
            // The running job ends (cancelled here): its row and the summary follow.
            jobs->cancelJob(jobs->jobs().front().id);
            settle([&] { return !jobs->jobs().front().isActive(); }, 10000);
        }
        panel.selectJob(jobs->jobs().back().id);
        settle([&] { return panel.log().logText().find("firefox was") != std::string::npos; }, 10000);
        settle();
        EXPECT_TRUE(panel.grab().save(out + "/terminal-ended" + suffix));
        BrewInfoWidget info("wget", "formula", std::string(kInfo), &workspace);
        info.resize(640, 700);
        info.show();
        settle();
        EXPECT_TRUE(info.grab().save(out + "/brew-info" + suffix));

        HomebrewPackagesWidget installed(*packages, &workspace);
        installed.resize(1000, 560);
        installed.show();
        settle();
        installed.list()->setCurrentRow(4);  // wget
        settle([&] { return packages->packageInfo().has_value(); }, 10000);
        settle();
        EXPECT_TRUE(installed.grab().save(out + "/homebrew-installed" + suffix));
    }
    applyAppearance(false);
}

}  // namespace
}  // namespace tandrel

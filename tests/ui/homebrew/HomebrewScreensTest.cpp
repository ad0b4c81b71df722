// The Homebrew screens on Qt's platform: the terminal panel with a two-cask batch (rows, summary,
// results, "View details"), the brew info view's links (only web addresses open), the outdated
// list's selection and the combined view's tabs; and, when TANDREL_HOMEBREW_SHOTS names a
// folder, their pictures in light and dark.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QMainWindow>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QMessageBox>

#include "app/list/AppWorkspace.h"
#include "app/main/MainWindowCommands.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "base/Files.h"
#include "homebrew/BrewCommandLineExecutor.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/BrewLocator.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "platform/UserDefaults.h"
#include "process/ProcessRunner.h"
#include "settings/AppState.h"
#include "settings/DisplaySettings.h"
#include "ui/design/TDComponentTokens.h"
#include "support/FakeBrew.h"
#include "support/TempDir.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/BrewInfoWidget.h"
#include "ui/homebrew/BrewUpgradeResultsWidget.h"
#include "ui/homebrew/HomebrewScreens.h"
#include "ui/homebrew/HomebrewCombinedOutdatedWidget.h"
#include "ui/homebrew/HomebrewOutdatedWidget.h"
#include "ui/homebrew/HomebrewPackagesWidget.h"
#include "ui/homebrew/QtBrewUpgradeReviewSheet.h"
#include "ui/homebrew/TerminalLogWidget.h"

#include <QTextBlock>
#include "ui/homebrew/TerminalPanelWidget.h"
#include "ui/homebrew/StatusSymbol.h"
#include "ui/ThemeSwitch.h"
#include "base/Clock.h"
#include "settings/PreferencesStore.h"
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

// A label shows something visible: a pixmap with a drawn pixel, or text whose every character its
// font has.
bool drawsSomething(const QLabel& label) {
    if (!label.pixmap().isNull()) {
        const QImage image = label.pixmap().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y).alpha() > 0) return true;
        return false;
    }
    if (label.text().isEmpty()) return false;
    const QFontMetrics metrics(label.font());
    for (const char32_t codePoint : label.text().toUcs4())
        if (!metrics.inFontUcs4(codePoint)) return false;
    return true;
}

struct Screens : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    test::FakeBrew brew{dir / "homebrew", dir / "Applications"};
    std::shared_ptr<DefaultShellExecutor> shell = std::make_shared<DefaultShellExecutor>(
        std::make_shared<ProcessRunner>(), 60,
        EnvironmentMap{{"PATH", (dir / "homebrew" / "bin").string() + ":/usr/bin:/bin"}});
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    AppState appState{defaults};
    ManualClock clock;
    PreferencesStore preferences{defaults, main, clock, {}};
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
    // The panel along the bottom of a 900 x 600 window, as the main window holds it, shown.
    TerminalPanelWidget* panelAtTheBottomOf(QWidget& window) {
        auto* column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addStretch(1);
        auto* panel = new TerminalPanelWidget({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool, preferences});
        column->addWidget(panel);
        panel->setMaximumPanelHeight(400);
        window.resize(900, 600);
        window.show();
        settle();
        return panel;
    }
    // The panel at the bottom of `window` with its opening finished, its minimise spring and
    // its minimise button (either null when the panel lacks it).
    struct MinimisablePanel {
        TerminalPanelWidget* panel = nullptr;
        QVariantAnimation* spring = nullptr;
        QToolButton* minimize = nullptr;
    };
    MinimisablePanel minimisablePanelAtTheBottomOf(QWidget& window) {
        MinimisablePanel parts;
        parts.panel = panelAtTheBottomOf(window);
        auto* transition = parts.panel->findChild<QVariantAnimation*>(QStringLiteral("terminalCardTransition"));
        if (transition->state() == QAbstractAnimation::Running) transition->setCurrentTime(transition->duration());
        parts.spring = parts.panel->findChild<QVariantAnimation*>(QStringLiteral("terminalMinimizeSpring"));
        for (auto* button : parts.panel->findChildren<QToolButton*>())
            if (button->accessibleName() == "Minimize terminal panel") parts.minimize = button;
        return parts;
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
    TerminalPanelWidget panel({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool, preferences});
    panel.resize(900, 300);
    panel.show();
    settle([&] { return !panel.log().logText().empty(); }, 10000);
    auto* list = panel.findChild<QListWidget*>();
    ASSERT_EQ(list->count(), 2);
    auto* first = list->itemWidget(list->item(0));
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("title"))->text(), "Upgrade Cask");
    EXPECT_EQ(first->findChild<QLabel*>(QStringLiteral("targets"))->text(), "visual-studio-code");
    // The running job's row turns its spinner; the finished one has none.
    EXPECT_NE(first->findChild<QWidget*>(QStringLiteral("jobProgress")), nullptr);
    EXPECT_EQ(list->itemWidget(list->item(1))->findChild<QWidget*>(QStringLiteral("jobProgress")), nullptr);
    // Nothing selected: the newest job's log; the panel's state has the header summary.
    const auto labels = panel.findChildren<QLabel*>();
    EXPECT_TRUE(std::ranges::any_of(labels, [](QLabel* l) { return l->text() == "1 of 2 finished · 1 upgrading"; }));
    EXPECT_NE(panel.log().toPlainText().indexOf("Error: x"), -1);
    ASSERT_TRUE(hub.terminal());
    EXPECT_TRUE(hub.terminal()->has("copyLog"));
    // A symbol the icon theme lacks shows its stand-in, never an empty space.
    const auto drawn = [](const QLabel* label) { return label && (!label->pixmap().isNull() || !label->text().isEmpty()); };
    EXPECT_TRUE(drawn(panel.findChild<QLabel*>(QStringLiteral("terminalSymbol"))));
    // Hidden, the panel offers none of its actions (the View menu's terminal items are disabled).
    jobs->setTerminalVisible(false);
    settle();
    EXPECT_FALSE(hub.terminal());
    jobs->setTerminalVisible(true);
    settle();
    ASSERT_TRUE(hub.terminal());
    EXPECT_TRUE(hub.terminal()->has("minimizeTerminal"));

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
    EXPECT_TRUE(drawn(results->findChild<QLabel*>(QStringLiteral("resultsSymbol"))));
    QPushButton* details = nullptr;
    for (auto* button : results->findChildren<QPushButton*>())
        if (button->text() == "View details") details = button;
    ASSERT_NE(details, nullptr);
    details->click();
    settle();
    EXPECT_FALSE(defaults.boolForKey("terminalPanelMinimized"));  // showJob expands the panel
    EXPECT_TRUE(jobs->selectedJobRequest());
}

// The strip along the card's top edge: one adjustable element for assistive tools, whose value is
// the height, and Up and Down from the keyboard, each a step within the bounds.
TEST_F(Screens, TheResizeStripIsAdjustableFromAssistiveToolsAndTheKeyboard) {
    seedBatch();
    (void)defaults.setDouble("terminalPanelHeight", 250);
    TerminalPanelWidget panel({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool, preferences});
    panel.setMaximumPanelHeight(400);
    panel.resize(900, 300);
    panel.show();
    settle();
    QWidget* strip = nullptr;
    for (QWidget* child : panel.findChildren<QWidget*>())
        if (child->accessibleName() == QStringLiteral("Terminal panel height")) strip = child;
    ASSERT_NE(strip, nullptr);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(strip);
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->role(), QAccessible::Slider);
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), "Terminal panel height");
    const auto value = [&] { return element->text(QAccessible::Value).toStdString(); };
    EXPECT_EQ(value(), "250 points");
    ASSERT_NE(element->actionInterface(), nullptr);
    ASSERT_NE(element->valueInterface(), nullptr);
    EXPECT_EQ(element->valueInterface()->minimumValue().toInt(), 180);
    EXPECT_EQ(element->valueInterface()->maximumValue().toInt(), 400);

    element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(value(), "290 points");
    EXPECT_EQ(panel.height(), 290 + 20);
    element->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
    EXPECT_EQ(value(), "250 points");

    // Keys reach the strip once it has the focus; Up grows, Down shrinks, others do nothing.
    strip->setFocus();
    ASSERT_TRUE(strip->hasFocus());
    struct Step {
        Qt::Key key;
        const char* after;
    };
    for (const Step step : {Step{Qt::Key_Up, "290 points"}, Step{Qt::Key_Up, "330 points"}, Step{Qt::Key_Left, "330 points"},
                            Step{Qt::Key_Down, "290 points"}, Step{Qt::Key_Down, "250 points"},
                            Step{Qt::Key_Down, "210 points"}, Step{Qt::Key_Down, "180 points"},
                            Step{Qt::Key_Down, "180 points"}}) {
        QTest::keyClick(strip, step.key);
        EXPECT_EQ(value(), step.after) << int(step.key);
    }
    EXPECT_EQ(defaults.doubleForKey("terminalPanelHeight"), 180);

    // A stored height above the bound reads as the bound, and a step up keeps it there.
    (void)defaults.setDouble("terminalPanelHeight", 900);
    panel.setMaximumPanelHeight(500);
    EXPECT_EQ(value(), "500 points");
    QTest::keyClick(strip, Qt::Key_Up);
    EXPECT_EQ(defaults.doubleForKey("terminalPanelHeight"), 500);
}

// Shown in a window, the card comes in from the bottom edge as it fades in, and leaves the same
// way before the panel hides; at rest it has no fade and casts its shadow into the inset below.
TEST_F(Screens, TheTerminalCardMovesInAndOutAndCastsAShadow) {
    seedBatch();
    jobs->setTerminalVisible(false);
    QWidget window;
    TerminalPanelWidget* panel = panelAtTheBottomOf(window);
    ASSERT_TRUE(panel->isHidden());
    auto* transition = panel->findChild<QVariantAnimation*>(QStringLiteral("terminalCardTransition"));
    ASSERT_NE(transition, nullptr);
    auto* card = panel->findChild<QWidget*>(QStringLiteral("terminalCard"));
    ASSERT_NE(card, nullptr);
    const auto fade = [&]() -> std::optional<double> {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(card->graphicsEffect());
        return effect ? std::optional(effect->opacity()) : std::nullopt;
    };

    jobs->setTerminalVisible(true);
    EXPECT_TRUE(panel->isVisible());
    ASSERT_EQ(transition->state(), QAbstractAnimation::Running);
    transition->setCurrentTime(transition->duration() / 3);
    EXPECT_GT(card->y(), 0);
    EXPECT_LT(card->y(), panel->height());
    ASSERT_TRUE(fade());
    EXPECT_GT(*fade(), 0.0);
    EXPECT_LT(*fade(), 1.0);
    transition->setCurrentTime(transition->duration());
    EXPECT_EQ(transition->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(card->y(), 0);
    EXPECT_FALSE(fade());

    // The shadow darkens the inset just below and beside the card, not the far edges.
    settle();
    const QImage shot = window.grab().toImage();
    const QRect face(card->mapTo(&window, QPoint(0, 0)), card->size());
    const auto lightness = [&](int x, int y) { return shot.pixelColor(x, y).lightness(); };
    EXPECT_LT(lightness(face.center().x(), face.bottom() + 4), lightness(face.center().x(), window.height() - 1));
    EXPECT_LT(lightness(face.left() - 3, face.center().y()), lightness(1, face.center().y()));

    jobs->setTerminalVisible(false);
    ASSERT_EQ(transition->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(panel->isVisible());
    transition->setCurrentTime(transition->duration() / 2);
    EXPECT_GT(card->y(), 0);
    ASSERT_TRUE(fade());
    transition->setCurrentTime(transition->duration());
    EXPECT_TRUE(panel->isHidden());
}

// The header's minimise button moves the card's height on a spring (0.3 s response, damping
// fraction 0.8: it passes its end by a little and comes back); the menu's shortcut does it at once.
// The header's label is drawn in the program's text scale.
// Making the panel logs nothing: its spring's curve is made the way Qt takes a custom curve.
TEST_F(Screens, MakingThePanelLogsNoWarning) {
    static std::vector<std::string> messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
        messages.push_back(text.toStdString());
    });
    seedBatch();
    {
        QWidget window;
        TerminalPanelWidget* panel = panelAtTheBottomOf(window);
        auto* spring = panel->findChild<QVariantAnimation*>(QStringLiteral("terminalMinimizeSpring"));
        ASSERT_NE(spring, nullptr);
    }
    qInstallMessageHandler(previous);
    for (const std::string& message : messages) EXPECT_EQ(message.find("QEasingCurve"), std::string::npos) << message;
}

TEST_F(Screens, TheMinimiseButtonSpringsAndTheHeaderFollowsTheTextScale) {
    seedBatch();
    QWidget window;
    const auto [panel, spring, minimize] = minimisablePanelAtTheBottomOf(window);
    ASSERT_NE(spring, nullptr);
    ASSERT_NE(minimize, nullptr);
    const int expanded = panel->height();

    QTest::mouseClick(minimize, Qt::LeftButton);
    ASSERT_EQ(spring->state(), QAbstractAnimation::Running);
    EXPECT_TRUE(panel->isMinimized());
    const int minimized = 44 + 20;
    spring->setCurrentTime(0);
    EXPECT_EQ(panel->height(), expanded);
    // A fifth of the way in time it has come more than half of the way, and not yet all of it.
    spring->setCurrentTime(spring->duration() / 5);
    EXPECT_LT(panel->height(), expanded - (expanded - minimized) / 2);
    EXPECT_GT(panel->height(), minimized);
    // Past its end, then back.
    int lowest = expanded;
    for (int at = 0; at <= spring->duration(); at += 10) {
        spring->setCurrentTime(at);
        lowest = std::min(lowest, panel->height());
    }
    EXPECT_LT(lowest, minimized);
    EXPECT_EQ(spring->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(panel->height(), minimized);
    // From rest, 0.24 s in, it stands 1.48 % past its end.
    EXPECT_NEAR(TerminalPanelModel::springState({0, 0}, 1, 0.24).position, 1.0148, 0.001);

    // The shortcut expands without the spring.
    ASSERT_TRUE(hub.terminal());
    ASSERT_TRUE(hub.terminal()->run("minimizeTerminal"));
    EXPECT_NE(spring->state(), QAbstractAnimation::Running);
    EXPECT_EQ(panel->height(), expanded);

    QLabel* title = nullptr;
    for (auto* label : panel->findChildren<QLabel*>())
        if (label->text() == "Terminal processes") title = label;
    ASSERT_NE(title, nullptr);
    auto* symbol = panel->findChild<QLabel*>(QStringLiteral("terminalSymbol"));
    ASSERT_NE(symbol, nullptr);
    QWidget* header = title->parentWidget();
    EXPECT_EQ(title->font().pixelSize(), 11);
    const int headerHeight = header->height();
    const int titleWidth = title->width();
    // The setting changes while the panel is on screen: the header follows at once, its size too,
    // with nothing else happening to the panel (no redraw, no minimise and expand).
    preferences.setTextScale(1.5);
    EXPECT_EQ(title->font().pixelSize(), TDComponentTokens::font(11, QFont::Bold).pixelSize());
    EXPECT_EQ(title->font().pixelSize(), 17);
    EXPECT_TRUE(title->font().bold());
    // The symbol is the theme's icon or its stand-in character, either at 14 x 1.5.
    EXPECT_EQ(symbol->pixmap().isNull() ? symbol->font().pixelSize()
                                        : symbol->pixmap().deviceIndependentSize().toSize().height(),
              21);
    QApplication::processEvents();
    // The header holds the larger title (it keeps its 44-point height, which the minimised card has).
    EXPECT_GE(header->height(), headerHeight);
    EXPECT_LE(header->height(), 44);
    EXPECT_GT(title->width(), titleWidth);
    EXPECT_GE(title->height(), QFontMetrics(title->font()).height());
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
        settle();
        EXPECT_TRUE(window.grab().save(QString::fromUtf8(folder) + QStringLiteral("/terminal-panel-text-scale-1.5.png")));
    }
    preferences.setTextScale(1.0);
    EXPECT_EQ(title->font().pixelSize(), 11);
}

// A second press of the minimise button while the spring runs turns the card round from where it
// stands, at the speed it has: no jump at the press, no jump after it, and it ends expanded.
TEST_F(Screens, ASecondPressTurnsTheSpringRoundFromWhereTheCardIs) {
    seedBatch();
    QWidget window;
    const auto [panel, spring, minimize] = minimisablePanelAtTheBottomOf(window);
    ASSERT_NE(spring, nullptr);
    ASSERT_NE(minimize, nullptr);
    const int expanded = panel->height();

    QTest::mouseClick(minimize, Qt::LeftButton);
    ASSERT_EQ(spring->state(), QAbstractAnimation::Running);
    spring->setCurrentTime(60);
    const int before = panel->height();
    spring->setCurrentTime(70);
    const int at = panel->height();
    ASSERT_LT(at, before);  // on its way down
    ASSERT_GT(at, 44 + 20);
    const int fall = before - at;

    // Every height the card takes while the press is handled.
    struct Heights final : QObject {
        std::vector<int> seen;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Resize) seen.push_back(static_cast<QWidget*>(watched)->height());
            return false;
        }
    } heights;
    panel->installEventFilter(&heights);
    QTest::mouseClick(minimize, Qt::LeftButton);
    QApplication::processEvents();
    panel->removeEventFilter(&heights);
    EXPECT_EQ(minimize->accessibleName(), QStringLiteral("Minimize terminal panel"));
    ASSERT_EQ(spring->state(), QAbstractAnimation::Running);
    EXPECT_EQ(panel->height(), at);
    for (const int height : heights.seen) EXPECT_EQ(height, at) << "the card jumped at the press";
    // The next 10 ms it still moves down, no faster than it did (its speed is kept, then it turns).
    int previous = at;
    int time = spring->currentTime() + 10;
    spring->setCurrentTime(time);
    EXPECT_LE(panel->height(), at);
    EXPECT_LE(at - panel->height(), fall + 1);
    // From then on no 10 ms step jumps, until it rests expanded.
    int highest = at;
    while (spring->state() == QAbstractAnimation::Running) {
        previous = panel->height();
        time += 10;
        spring->setCurrentTime(time);
        EXPECT_LE(std::abs(panel->height() - previous), 2 * fall + 2) << "at " << time << " ms";
        highest = std::max(highest, panel->height());
    }
    EXPECT_EQ(panel->height(), expanded);
    EXPECT_LE(highest, expanded + (expanded - 64) / 10);
}

// The spring's state: from rest it arrives with an overshoot; a spring that moves keeps its speed.
TEST(TerminalPanelSpring, MovesFromItsStateTowardsItsTarget) {
    using TerminalPanelModel::springState;
    EXPECT_EQ(springState({0, 0}, 1, 0).position, 0);
    EXPECT_EQ(springState({0, 0}, 1, 0).velocity, 0);
    EXPECT_NEAR(springState({0, 0}, 1, TerminalPanelModel::kSpringSeconds).position, 1, 1e-3);
    EXPECT_NEAR(springState({5, 0}, 5, 0.1).position, 5, 1e-12);  // at rest at its target
    EXPECT_NEAR(springState({0, 300}, 0, 0).velocity, 300, 1e-9);
    EXPECT_GT(springState({0, 300}, 0, 0.01).position, 0);  // still carried the way it went
    // Sent back mid-way, the way on is the same as a spring that had been there at that speed.
    const auto mid = springState({0, 0}, 100, 0.05);
    const auto on = springState(mid, 100, 0.05);
    EXPECT_NEAR(on.position, springState({0, 0}, 100, 0.1).position, 1e-9);
    EXPECT_NEAR(on.velocity, springState({0, 0}, 100, 0.1).velocity, 1e-6);
}

TEST_F(Screens, TheLogKeepsAppendingWithoutRedrawingWhatIsShown) {
    TerminalLogWidget log;
    log.setLogText("a\nb\n");
    log.setLogText("a\nb\nc\n");
    EXPECT_EQ(log.toPlainText(), "a\nb\nc\n");
    log.setLogText("other\n");
    EXPECT_EQ(log.toPlainText(), "other\n");
    // A read that ended inside a line: the lines before it stay, the unfinished one is drawn again
    // whole, in the colour of the finished line.
    log.setLogText("a\nErr");
    log.document()->firstBlock().setUserState(7);  // marks the block, which a redraw would replace
    log.setLogText("a\nError: it failed\nb\n");
    EXPECT_EQ(log.toPlainText(), "a\nError: it failed\nb\n");
    EXPECT_EQ(log.document()->firstBlock().userState(), 7);
    const QTextBlock failed = log.document()->findBlockByNumber(1);
    EXPECT_EQ(failed.begin().fragment().charFormat().foreground().color(), QColor(0xff, 0x45, 0x3a));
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

// The labels of a widget's push buttons, in creation order.
QStringList buttonTexts(const QWidget* widget) {
    QStringList texts;
    for (auto* button : widget->findChildren<QPushButton*>())
        if (!button->isHidden()) texts << button->text();
    return texts;
}

BrewJob jobWith(BrewJobType type, std::string target, BrewJobStatus status, std::optional<Uuid> batch = {}) {
    BrewJob job = BrewJob::queued(type, {target}, "brew upgrade " + target, 1000);
    job.status = status;
    job.batchID = batch;
    if (status == BrewJobStatus::success) job.followUp = BrewJobFollowUp::none;
    return job;
}

TEST_F(Screens, TheTerminalOpensOnTheJobThatOpenedItAndShowsItsLog) {
    seedBatch();
    jobs->setTerminalVisible(false);
    (void)defaults.setBool("terminalPanelMinimized", true);
    TerminalPanelWidget panel({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool, preferences});
    panel.setMaximumPanelHeight(400);
    panel.show();
    settle();
    EXPECT_FALSE(panel.isVisible());
    jobs->setTerminalVisible(true);
    settle();
    // Minimised: the 44-point bar (and the 20-point inset below the card).
    EXPECT_EQ(panel.height(), 44 + 20);
    // Onboarding's "Install Homebrew": the panel expands on that job and shows its instructions at
    // once, not the job it showed before.
    const Uuid install = jobs->requestHomebrewInstallation();
    settle([&] { return panel.log().logText().find("Install Homebrew") != std::string::npos; }, 10000);
    EXPECT_EQ(panel.selectedJobId(), install);
    EXPECT_FALSE(panel.isMinimized());
    EXPECT_EQ(panel.height(), 250 + 20);
    EXPECT_NE(panel.log().logText().find("Install Homebrew from brew.sh"), std::string::npos);
    auto* list = panel.findChild<QListWidget*>();
    auto* row = list->itemWidget(list->item(0));
    auto* symbol = row->findChild<QLabel*>(QStringLiteral("statusSymbol"));
    EXPECT_EQ(symbol->property("symbol").toString(), "lock.fill");
    // Drawn as the desktop theme's lock, not as a character the fonts lack.
    EXPECT_FALSE(symbol->pixmap().isNull());
    EXPECT_TRUE(drawsSomething(*symbol));
}

// Every status symbol draws something: the theme's icon, or where the icon theme has none, a
// character the label's font has (never a missing-character box).
TEST_F(Screens, EveryStatusSymbolDrawsWithAndWithoutTheIconTheme) {
    const QString theme = QIcon::themeName();
    for (const bool withTheme : {true, false}) {
        SCOPED_TRACE(withTheme ? "icon theme" : "no icon theme");
        QIcon::setThemeName(withTheme ? theme : QStringLiteral("no-such-theme"));
        for (const BrewJobStatus status : {BrewJobStatus::queued, BrewJobStatus::running, BrewJobStatus::success,
                                           BrewJobStatus::failed, BrewJobStatus::needsPermission,
                                           BrewJobStatus::cancelled, BrewJobStatus::skipped}) {
            BrewJob job = jobWith(BrewJobType::custom, "homebrew", status);
            const std::string name = TerminalPanelModel::statusSymbol(job, true);
            QLabel label;
            setStatusSymbol(&label, name, 14, TDPalette::Token::secondaryText);
            EXPECT_TRUE(drawsSomething(label)) << name << " " << label.text().toStdString();
        }
        for (const char* name : {"terminal.fill", "testtube.2", "shippingbox.fill", "shippingbox", "checklist",
                                 "list.bullet.clipboard", "no.such.symbol"}) {
            QLabel label;
            showSymbol(&label, name, 14, TDPalette::Token::secondaryText);
            EXPECT_TRUE(drawsSomething(label)) << name << " " << label.text().toStdString();
        }
    }
    QIcon::setThemeName(theme);
}

// A live switch of the theme recolours the panel: the header's band, its symbol, the job rows'
// texts and symbols, without the panel being rebuilt.
TEST_F(Screens, TheTerminalPanelFollowsALiveThemeSwitch) {
    test::LiveTheme theme;
    seedBatch();
    QWidget window;
    TerminalPanelWidget* panel = panelAtTheBottomOf(window);
    auto* header = panel->findChild<QWidget*>(QStringLiteral("terminalHeader"));
    ASSERT_NE(header, nullptr);
    auto* symbol = panel->findChild<QLabel*>(QStringLiteral("terminalSymbol"));
    ASSERT_NE(symbol, nullptr);
    auto* list = panel->findChild<QListWidget*>();
    ASSERT_GT(list->count(), 1);
    QLabel* queued = nullptr;  // a row drawn in the theme's secondary colour
    for (int i = 0; i < list->count(); ++i)
        for (auto* label : list->itemWidget(list->item(i))->findChildren<QLabel*>(QStringLiteral("title")))
            if (!queued && list->item(i) != list->currentItem()) queued = label;
    for (const bool dark : {true, false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        theme.set(dark);
        const QColor band = header->palette().color(QPalette::Window);
        EXPECT_EQ(band, TDPalette::color(TDPalette::Token::controlBorder)) << band.name().toStdString();
        EXPECT_EQ(band.lightness() < 128, dark) << band.name().toStdString();
        const QColor drawn = header->grab().toImage().pixelColor(2, 2);
        EXPECT_EQ(drawn.lightness() < 128, dark) << drawn.name().toStdString();
        test::expectEveryTextReadsOn(*header, dark);
        // The symbol is drawn in the secondary colour of the theme in force.
        const QColor ink = symbol->pixmap().isNull() ? symbol->palette().color(QPalette::WindowText)
                                                     : QColor();
        if (ink.isValid()) {
            EXPECT_EQ(ink, TDPalette::color(TDPalette::Token::secondaryText));
        }
        for (int i = 0; i < list->count(); ++i) {
            QWidget* row = list->itemWidget(list->item(i));
            for (auto* label : row->findChildren<QLabel*>(QStringLiteral("title"))) {
                const QColor text = label->palette().color(QPalette::WindowText);
                if (text != QColor(Qt::white)) {
                    EXPECT_EQ(text.lightness() > 128, dark) << text.name().toStdString();
                }
            }
        }
    }
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR")) {
        settle();
        EXPECT_TRUE(window.grab().save(QString::fromUtf8(folder) + QStringLiteral("/terminal-panel-live-dark.png")));
        theme.set(false);
        settle();
        EXPECT_TRUE(window.grab().save(QString::fromUtf8(folder) + QStringLiteral("/terminal-panel-live-light.png")));
    }
}

TEST_F(Screens, AJobRowCutsItsOutcomeAtTwoLinesAndKeepsItWholeInTheTooltip) {
    BrewJob job = jobWith(BrewJobType::upgradeFormula, "wget", BrewJobStatus::failed);
    job.outcomeDetail = std::string(400, 'x') + " end";
    jobs->insertJobAtFront(job);
    jobs->setTerminalVisible(true);
    TerminalPanelWidget panel({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool, preferences});
    panel.show();
    settle();
    auto* list = panel.findChild<QListWidget*>();
    auto* detail = list->itemWidget(list->item(0))->findChild<QLabel*>(QStringLiteral("detail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_LE(detail->maximumHeight(), 2 * QFontMetrics(detail->font()).lineSpacing());
    EXPECT_EQ(list->item(0)->toolTip().toStdString(), *job.outcomeDetail);
}

TEST_F(Screens, BatchResultsFollowTheJobManagerWhileOpen) {
    const Uuid batch = Uuid::random();
    const BrewJob queued = jobWith(BrewJobType::upgradeFormula, "wget", BrewJobStatus::queued, batch);
    jobs->insertJobAtFront(jobWith(BrewJobType::upgradeFormula, "git", BrewJobStatus::success, batch));
    jobs->insertJobAtFront(queued);
    jobs->setPresentedBatchID(batch);
    bool closed = false;
    BrewUpgradeResultsWidget results({*jobs, *upgrades, *formulae, *casks, appState, [&] { closed = true; }});
    results.show();
    settle();
    auto rows = [&] { return results.findChildren<QWidget*>(QStringLiteral("resultRow")); };
    auto rowOf = [&](const QString& target) -> QWidget* {
        for (auto* row : rows())
            if (row->isVisibleTo(&results) && row->findChildren<QLabel*>().size() > 1 && row->findChildren<QLabel*>()[1]->text() == target)
                return row;
        return nullptr;
    };
    ASSERT_NE(rowOf("wget"), nullptr);
    EXPECT_EQ(buttonTexts(rowOf("wget")), (QStringList{"Cancel", "View details"}));
    EXPECT_EQ(buttonTexts(rowOf("git")), (QStringList{"View details"}));
    // "Cancel" leaves the view open; the row turns into the cancelled one with "Retry".
    for (auto* button : rowOf("wget")->findChildren<QPushButton*>())
        if (button->text() == "Cancel") button->click();
    settle();
    EXPECT_FALSE(closed);
    ASSERT_NE(rowOf("wget"), nullptr);
    EXPECT_EQ(rowOf("wget")->findChild<QLabel*>(QStringLiteral("rowStatusLabel"))->text(), "Cancelled");
    EXPECT_EQ(buttonTexts(rowOf("wget")), (QStringList{"Retry", "View details"}));
    // No batch left: blank.
    jobs->clearFinishedJobs();
    settle();
    EXPECT_EQ(rowOf("wget"), nullptr);
}

TEST_F(Screens, OutdatedRowsShowTheirJobAndTheirControl) {
    load();
    // One package per state of its last job.
    jobs->insertJobAtFront(jobWith(BrewJobType::upgradeFormula, "wget", BrewJobStatus::queued));
    jobs->insertJobAtFront(jobWith(BrewJobType::upgradeFormula, "git", BrewJobStatus::failed));
    jobs->insertJobAtFront(jobWith(BrewJobType::upgradeFormula, "libpng", BrewJobStatus::cancelled));
    jobs->insertJobAtFront(jobWith(BrewJobType::upgradeFormula, "node", BrewJobStatus::success));
    HomebrewOutdatedWidget outdated({Kind::formula, *formulae, *packages, *jobs, *upgrades, appState, defaults,
                                     &workspace, false, {}});
    outdated.resize(1000, 600);
    outdated.show();
    settle();
    struct Case {
        const char* name;
        const char* status;  // "" for no status line
        bool orange;
        const char* control;  // "spinner" or the button's object name
    };
    const Case cases[] = {
        {"wget", "Queued", false, "rowSpinner"},
        {"git", "Needs attention", true, "rowUpgrade"},
        {"libpng", "Cancelled", false, "rowUpgrade"},
        {"node", "", false, "rowUpgrade"},
    };
    auto* list = outdated.list();
    ASSERT_EQ(list->count(), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* row = nullptr;
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->data(Qt::UserRole).toString() == c.name) row = list->itemWidget(list->item(i));
        ASSERT_NE(row, nullptr);
        auto* status = row->findChild<QLabel*>(QStringLiteral("rowStatus"));
        EXPECT_EQ(status ? status->text() : QString(), QString::fromUtf8(c.status));
        if (status) {
            EXPECT_EQ(status->palette().color(QPalette::WindowText) == TDPalette::color(TDPalette::Token::warning),
                      c.orange);
        }
        EXPECT_NE(row->findChild<QWidget*>(QString::fromUtf8(c.control)), nullptr);
        EXPECT_EQ(row->findChild<QWidget*>(QStringLiteral("rowInstructions")), nullptr);  // never on a formula
    }
}

TEST_F(Screens, OneSelectedPackageHasItsDetailsShortcutsAndRetryDetails) {
    load();
    std::optional<TandrelShortcutActions> published;
    HomebrewOutdatedWidget outdated({Kind::formula, *formulae, *packages, *jobs, *upgrades, appState, defaults,
                                     &workspace, false, [&](auto set) { published = std::move(set); }});
    outdated.resize(1000, 600);
    outdated.show();
    settle();
    EXPECT_FALSE(published);
    // "node" has no brew info answer: its details fail, and the header's Upgrade stays.
    brew.replaceAnswer("info --formula node", "", 1, "Error: no info");
    outdated.setSelection({"node"});
    settle([&] { return packages->infoError().has_value(); }, 10000);
    settle();
    auto* detail = outdated.findChild<QWidget*>(QStringLiteral("packageDetail"));
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(outdated.findChild<QPushButton*>(QStringLiteral("detailUpgrade"))->isEnabled());
    EXPECT_TRUE(buttonTexts(detail).contains("Retry Details"));
    brew.replaceAnswer("info --formula node", std::string(kInfo));
    outdated.findChild<QPushButton*>(QStringLiteral("retryDetails"))->click();
    settle([&] { return packages->packageInfo().has_value(); }, 10000);
    settle();
    EXPECT_NE(outdated.findChild<BrewInfoWidget*>(), nullptr);

    ASSERT_TRUE(published);
    EXPECT_EQ(published->labels.at("updateSelected"), "Upgrade Selected Packages");
    EXPECT_TRUE(published->has("updateSelected"));
    published->run("copyName");
    EXPECT_EQ(QApplication::clipboard()->text(), "node");
    // The screen goes: its package's details and its actions go with it.
    outdated.hide();
    settle();
    EXPECT_FALSE(packages->packageInfo().has_value());
    EXPECT_FALSE(published);
}

TEST_F(Screens, OutdatedStatesShowTheirViews) {
    struct Case {
        const char* name;
        std::string answer;
        int exitCode;
        std::string search;
        const char* expected;  // object name of the view on screen
    };
    // In this order: a failed reload of a list with items would keep the list.
    const Case cases[] = {
        {"a failed load", "", 1, "", "retry"},
        {"nothing outdated", "", 0, "", "allCaughtUp"},
        {"a search without results", "wget (1.21.3) < 1.21.4\n", 0, "zzz", "noResults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        brew.replaceAnswer("outdated --formula --verbose", c.answer, c.exitCode, c.exitCode ? "Error: boom" : "");
        bool done = false;
        formulae->loadOutdatedFormulae(true, [&] { done = true; });
        settle([&] { return done; }, 30000);
        appState.setSearchText(c.search);
        HomebrewOutdatedWidget outdated({Kind::formula, *formulae, *packages, *jobs, *upgrades, appState, defaults,
                                         &workspace, false, {}});
        outdated.resize(800, 500);
        outdated.show();
        settle();
        auto* view = outdated.findChild<QWidget*>(QString::fromUtf8(c.expected));
        ASSERT_NE(view, nullptr) << formulae->items().size() << " " << formulae->isLoading() << " "
                                 << formulae->currentErrorMessage().value_or("-");
        EXPECT_TRUE(view->isVisible());
    }
    appState.setSearchText("");
    // Nothing outdated among the casks: the screen says that casks are Homebrew's macOS feature.
    brew.replaceAnswer("outdated --cask --greedy --verbose", "", 0, "");
    bool done = false;
    casks->loadOutdatedCasks(true, [&] { done = true; });
    settle([&] { return done; }, 30000);
    HomebrewOutdatedWidget outdated({Kind::cask, *casks, *packages, *jobs, *upgrades, appState, defaults, &workspace,
                                     false, {}});
    outdated.resize(800, 500);
    outdated.show();
    settle();
    auto* onLinux = outdated.findChild<QWidget*>(QStringLiteral("casksOnLinux"));
    ASSERT_NE(onLinux, nullptr);
    EXPECT_TRUE(onLinux->isVisible());
    EXPECT_EQ(outdated.findChild<QWidget*>(QStringLiteral("allCaughtUp")), nullptr);
    if (const char* folder = std::getenv("TANDREL_SCREENSHOT_DIR"))
        outdated.grab().save(QString::fromUtf8(folder) + "/homebrew-casks-on-linux.png");
}

TEST_F(Screens, TheGuideOpensByItselfOnceTwoPackagesBecomeVisible) {
    load();
    (void)defaults.setBool("hasCompletedOnboarding", true);
    appState.setSearchText("wget");  // one visible package: not yet
    HomebrewOutdatedWidget outdated({Kind::formula, *formulae, *packages, *jobs, *upgrades, appState, defaults,
                                     &workspace, false, {}});
    outdated.resize(800, 500);
    outdated.show();
    settle();
    EXPECT_FALSE(appState.showHomebrewSelectionGuide());
    appState.setSearchText("");  // four visible: the rule now holds while the screen is shown
    settle();
    EXPECT_TRUE(appState.showHomebrewSelectionGuide());
    EXPECT_TRUE(defaults.boolForKey("hasSeenHomebrewSelectionGuide"));
    // Seen once: never again by itself.
    appState.setShowHomebrewSelectionGuide(false);
    appState.setSearchText("wget");
    appState.setSearchText("");
    settle();
    EXPECT_FALSE(appState.showHomebrewSelectionGuide());
}

TEST_F(Screens, TheInstalledBrowserStatesLayoutAndCopyName) {
    std::optional<TandrelShortcutActions> published;
    HomebrewPackagesWidget installed({*packages, appState, &workspace, [&](auto set) { published = std::move(set); }});
    installed.resize(679, 500);
    installed.show();  // starts the first load
    EXPECT_TRUE(installed.findChild<QLabel*>(QStringLiteral("fetching"))->isVisible());
    EXPECT_FALSE(installed.refreshButton()->isEnabled());
    settle([&] { return packages->hasLoaded() && !packages->isLoading(); }, 30000);
    settle();
    EXPECT_EQ(installed.count()->text(), "5");
    // Narrow: the column alone; from 680 points the details stand beside a 280-point column.
    auto* detail = installed.findChild<QScrollArea*>();
    EXPECT_FALSE(detail->isVisible());
    installed.resize(680, 500);
    settle();
    EXPECT_TRUE(detail->isVisible());
    EXPECT_EQ(installed.list()->parentWidget()->parentWidget()->width(), 280);
    EXPECT_EQ(detail->findChild<QLabel*>(QStringLiteral("description"))->text(),
              "Pick a formula on the left to see its details.");
    // A search that matches nothing, on either tab.
    appState.setSearchText("zzz");
    settle();
    EXPECT_EQ(installed.findChild<QLabel*>(QStringLiteral("empty"))->text(), "No formulae found.");
    installed.tabs()->setCurrentIndex(1);
    settle();
    // Casks are Homebrew's macOS feature: the empty tab says why it is empty.
    EXPECT_EQ(installed.findChild<QLabel*>(QStringLiteral("empty"))->text(),
              "No casks found. Casks are a macOS feature of Homebrew. Homebrew on Linux installs formulae only, so "
              "there are no casks to update or list here.");
    EXPECT_EQ(installed.count()->text(), "0");
    appState.setSearchText("");
    installed.tabs()->setCurrentIndex(0);
    settle();
    // Selecting a package publishes "copyName"; the failed info shows its message.
    brew.replaceAnswer("info --formula git", "", 1, "Error: no info for git");
    installed.list()->setCurrentRow(0);  // git
    settle([&] { return packages->infoError().has_value(); }, 10000);
    settle();
    ASSERT_TRUE(published);
    published->run("copyName");
    EXPECT_EQ(QApplication::clipboard()->text(), "git");
    EXPECT_EQ(installed.findChild<QLabel*>(QStringLiteral("infoError"))->text(), "Error: no info for git");
    appState.setSearchText("wget");  // hides the selected name: nothing to copy
    settle();
    EXPECT_FALSE(published);
    appState.setSearchText("");
    // A failed load: the message and "Retry", which loads again.
    brew.replaceAnswer("list --formula", "", 1, "Error: list failed");
    installed.refreshButton()->click();
    settle([&] { return packages->errorMessage().has_value() && !packages->isLoading(); }, 30000);
    settle();
    EXPECT_TRUE(installed.findChild<QPushButton*>(QStringLiteral("retry"))->isVisible());
    brew.replaceAnswer("list --formula", "git\nwget\n");
    installed.findChild<QPushButton*>(QStringLiteral("retry"))->click();
    settle([&] { return !packages->errorMessage() && !packages->isLoading(); }, 30000);
    settle();
    EXPECT_EQ(installed.count()->text(), "2");
}

TEST_F(Screens, TheSelectionGuideSpeaksOfCtrl) {
    QWidget parent;
    auto* guide = showHomebrewSelectionGuide(&parent, appState);
    QStringList details;
    for (auto* label : guide->findChildren<QLabel*>(QStringLiteral("guideDetail"))) details << label->text();
    ASSERT_EQ(details.size(), 3);
    EXPECT_EQ(details[0], "Hold Control (Ctrl) and click to add or remove packages from your selection.");
    EXPECT_FALSE(details.join(' ').contains(QString::fromUtf8("\u2318")));
    appState.setShowHomebrewSelectionGuide(true);
    guide->reject();  // Escape
    settle();
    EXPECT_FALSE(appState.showHomebrewSelectionGuide());
}

// ---- pictures ----

void applyAppearance(bool dark) {
    setCurrentAppearanceMode(dark ? AppearanceMode::dark : AppearanceMode::light);
    TDPalette::setApplicationIsDark(dark);
    QApplication::setPalette(QtDisplayEffects::paletteFor(dark));
}

// Every Homebrew screen in its main states, light and dark, into $TANDREL_HOMEBREW_SHOTS.
TEST_F(Screens, PicturesLightAndDark) {
    const char* folder = std::getenv("TANDREL_HOMEBREW_SHOTS");
    if (!folder || !*folder) GTEST_SKIP() << "set TANDREL_HOMEBREW_SHOTS to a folder to take the pictures";
    const QString out = QString::fromUtf8(folder);
    load();
    bool listed = false;
    packages->loadPackages(true, [&] { listed = true; });
    settle([&] { return listed; }, 30000);
    auto save = [&](QWidget& widget, const QString& name, const QString& suffix) {
        EXPECT_TRUE(widget.grab().save(out + "/" + name + suffix)) << name.toStdString();
    };
    for (const bool dark : {false, true}) {
        applyAppearance(dark);
        const QString suffix = dark ? "-dark.png" : "-light.png";
        // A fresh history for each appearance: a two-cask batch (one running) and two formula jobs.
        for (const auto& job : jobs->jobs())
            if (job.isActive()) jobs->cancelJob(job.id);
        settle([&] { return std::ranges::none_of(jobs->jobs(), &BrewJob::isActive); }, 10000);
        jobs->clearFinishedJobs();
        jobs->insertJobAtFront(jobWith(BrewJobType::upgradeFormula, "git", BrewJobStatus::failed));
        jobs->insertJobAtFront(jobWith(BrewJobType::upgradeFormula, "node", BrewJobStatus::queued));
        seedBatch();

        // Outdated formulae: two selected (the summary), then one with its details and Upgrade
        // button; the rows show a failed and a queued job.
        HomebrewOutdatedWidget outdated({Kind::formula, *formulae, *packages, *jobs, *upgrades, appState, defaults,
                                         &workspace, false, {}});
        outdated.resize(1000, 560);
        outdated.show();
        outdated.setSelection({"wget", "git"});
        settle();
        save(outdated, "homebrew-outdated-selected", suffix);
        outdated.setSelection({"wget"});
        settle([&] { return packages->packageInfo().has_value(); }, 10000);
        settle();
        save(outdated, "homebrew-outdated-detail", suffix);
        outdated.resize(640, 560);  // narrow: the selection bar carries the upgrade
        settle();
        EXPECT_EQ(outdated.width(), 640);
        save(outdated, "homebrew-outdated-narrow", suffix);
        outdated.hide();

        HomebrewCombinedOutdatedWidget combined(
            {*formulae, *casks, *packages, *jobs, *upgrades, appState, defaults, &workspace, {}});
        combined.resize(1000, 560);
        combined.show();
        settle();
        save(combined, "homebrew-combined", suffix);
        combined.hide();

        // The terminal with the running batch, and its results while the running job ends.
        TerminalPanelWidget panel({*jobs, *upgrades, *formulae, *casks, appState, defaults, hub, main, pool, preferences});
        panel.resize(1000, 300);
        panel.setMaximumPanelHeight(400);
        panel.show();
        settle([&] { return !panel.log().logText().empty(); }, 10000);
        settle();
        save(panel, "terminal-running", suffix);
        BrewUpgradeResultsWidget results({*jobs, *upgrades, *formulae, *casks, appState, {}});
        results.show();
        settle();
        save(results, "homebrew-batch-results-running", suffix);
        jobs->cancelJob(jobs->jobs().front().id);  // the running cask
        settle([&] { return !jobs->jobs().front().isActive(); }, 10000);
        settle();
        save(results, "homebrew-batch-results-ended", suffix);
        results.hide();
        panel.selectJob(jobs->jobs()[1].id);  // firefox, updated
        settle([&] { return panel.log().logText().find("firefox was") != std::string::npos; }, 10000);
        settle();
        save(panel, "terminal-ended", suffix);
        panel.hide();

        BrewInfoWidget info("wget", "formula", std::string(kInfo), &workspace);
        info.resize(640, 700);
        info.show();
        settle();
        save(info, "brew-info", suffix);
        info.hide();

        // The installed packages, wide with details, then narrow.
        HomebrewPackagesWidget installed({*packages, appState, &workspace, {}});
        installed.resize(1000, 560);
        installed.show();
        settle();
        installed.list()->setCurrentRow(4);  // wget
        settle([&] { return packages->packageInfo().has_value(); }, 10000);
        settle();
        save(installed, "homebrew-installed", suffix);
        installed.resize(600, 560);
        settle();
        EXPECT_EQ(installed.width(), 600);
        save(installed, "homebrew-installed-narrow", suffix);
        installed.hide();

        QWidget host;
        host.resize(600, 600);
        auto* guide = showHomebrewSelectionGuide(&host, appState);
        guide->setWindowModality(Qt::NonModal);
        settle();
        save(*guide, "homebrew-selection-guide", suffix);
        guide->close();
        settle();
    }
    applyAppearance(false);
}

// Without Homebrew: what the first load of each screen shows.
TEST_F(Screens, PicturesWithoutHomebrew) {
    const char* folder = std::getenv("TANDREL_HOMEBREW_SHOTS");
    if (!folder || !*folder) GTEST_SKIP() << "set TANDREL_HOMEBREW_SHOTS to a folder to take the pictures";
    const QString out = QString::fromUtf8(folder);
    // The program's own brew runner with a locator that finds no brew.
    auto bare = std::make_shared<BrewCommandLineExecutor>(std::make_shared<ProcessRunner>(),
                                                          BrewLocator::forPrefix(dir / "no-homebrew"));
    auto model = [&](Kind kind) {
        HomebrewOutdatedPackagesViewModel::Options m;
        m.main = &main;
        m.pool = &pool;
        m.shell = bare;
        m.observedKind = kind;
        m.notifications = &jobs->didFinishBrewJob;
        m.coordinator = upgrades.get();
        m.workspace = &workspace;
        return std::make_unique<HomebrewOutdatedPackagesViewModel>(std::move(m));
    };
    auto noFormulae = model(Kind::formula);
    auto noCasks = model(Kind::cask);
    HomebrewPackagesViewModel noPackages({&main, &pool, bare});
    for (const bool dark : {false, true}) {
        applyAppearance(dark);
        const QString suffix = dark ? "-dark.png" : "-light.png";
        HomebrewCombinedOutdatedWidget combined(
            {*noFormulae, *noCasks, *packages, *jobs, *upgrades, appState, defaults, &workspace, {}});
        combined.resize(1000, 560);
        combined.show();
        settle([&] { return noCasks->currentErrorMessage() && !noCasks->isLoading() && !noFormulae->isLoading(); },
               30000);
        settle();
        EXPECT_TRUE(combined.grab().save(out + "/homebrew-no-brew-outdated" + suffix));
        combined.hide();
        HomebrewPackagesWidget installed({noPackages, appState, &workspace, {}});
        installed.resize(1000, 560);
        installed.show();
        settle([&] { return noPackages.hasLoaded() && !noPackages.isLoading(); }, 30000);
        settle();
        EXPECT_TRUE(installed.grab().save(out + "/homebrew-no-brew-installed" + suffix));
        installed.hide();
    }
    applyAppearance(false);
}

// The upgrade review: the heading and the count over the whole width, the verdicts' text box in a
// row of its own below them, the buttons below it.
TEST(BrewUpgradeReview, TheTextBoxStandsBelowTheHeadingAndTheCount) {
    QMainWindow window;
    window.resize(900, 700);
    window.show();
    QApplication::setActiveWindow(&window);
    BrewUpgradeReviewText review;
    review.informative = "2 packages can be upgraded. Other packages will remain unchanged.";
    review.detail = "wget: pinned\n\nfirefox: updates itself";
    review.confirmTitle = "Upgrade Eligible Packages";
    QtBrewUpgradeReviewSheet sheet;
    std::optional<bool> answer;
    sheet.presentReview(review, [&](bool confirmed) { answer = confirmed; });
    QApplication::processEvents();
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    auto* detail = box->findChild<QPlainTextEdit*>(QStringLiteral("brewReview.detail"));
    ASSERT_NE(detail, nullptr);
    QLabel* count = nullptr;
    for (QLabel* label : box->findChildren<QLabel*>())
        if (label->text() == QString::fromStdString(review.informative)) count = label;
    ASSERT_NE(count, nullptr);
    const QRect countRect(count->mapTo(box, QPoint(0, 0)), count->size());
    const QRect detailRect(detail->mapTo(box, QPoint(0, 0)), detail->size());
    EXPECT_LE(countRect.bottom(), detailRect.top());
    EXPECT_GE(countRect.width(), detailRect.width() * 9 / 10);
    auto* buttons = box->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_GE(buttons->mapTo(box, QPoint(0, 0)).y(), detailRect.bottom());
    box->reject();
    QApplication::processEvents();
    EXPECT_EQ(answer, false);
}

}  // namespace
}  // namespace tandrel

/*
 * Builds what the preferences window needs around a temporary folder, an in-memory key store and a
 * main-thread queue that tests run by hand. The constructor makes the store, the scheduler and the
 * trust store; makeEngine() is optional and comes before open(), which hands everything to the
 * window. Changes then travel through posted tasks and Qt events, and settle() is what moves them
 * on. The lookup helpers return null or an empty result for a missing panel or row, so a test can
 * also check absence.
 */
#include "ui/preferences/PreferencesFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/WorkerPool.h"

namespace tandrel::test {

PreferencesFixture::PreferencesFixture() {
    // Written before the store is built, since storeOptions() points the store at this folder.
    dir.write("Localization/nl.lproj/Localizable.json",
              R"({"Preferences": "Voorkeuren", "General": "Algemeen", "System Default": "Systeemstandaard",
                  "Language": "Taal", "Appearance": "Weergave"})");
    store = std::make_unique<PreferencesStore>(*defaults, main, clock, storeOptions());
    appState = std::make_unique<AppState>(*defaults);
    shortcuts = std::make_unique<KeyboardShortcutStore>(*defaults);

    // The scheduler and the settings binding, as the composition root makes them.
    BackgroundScheduler::Environment environment{main, clock, [this] { return now(); }, calendar, nullptr, nullptr};
    scheduler = std::make_shared<BackgroundScheduler>(target, *store, *defaults, environment, false);
    UpdateEnginePreferenceActions actions;
    // Counts the call and also passes it to the real scheduler, so tests can check either the
    // number or its effect.
    actions.scheduleBackgroundCheck = [this] {
        ++rearms;
        scheduler->scheduleBackgroundCheck();
    };
    actions.scheduleAutoInstall = [] {};
    // The completion is posted, not called in place, so it runs at a later settle() and not inside
    // the change that caused it.
    actions.setupProviders = [this](std::function<void()> done) { main.post(std::move(done)); };
    actions.reapplyApps = [] {};
    actions.clearLibraryCaches = [this](std::function<void()> done) { main.post(std::move(done)); };
    actions.requestUpdateCheck = [this](const std::string& reason, bool force) {
        // A forced request is recorded as its reason followed by " forced", so one string
        // comparison covers both arguments.
        checkRequests.push_back(reason + (force ? " forced" : ""));
    };
    UpdateEnginePreferenceBinder::bind(*store, {{}, {}, &appsChanged},
                                       std::move(actions), main, nullptr, subscriptions);
    // Runs whatever the binding posted while being set up. The counters are cleared afterwards, so
    // a test sees just the effects of its own changes.
    settle();
    rearms = 0;
    checkRequests.clear();

    trust = UserSourceTrustStore::make(
        {main, [this] { return now(); }, nullptr},
        [this]() -> std::expected<std::optional<std::string>, std::string> { return storedTrust; },
        [this](std::string_view text) -> std::expected<void, std::string> {
            // Fails before storedTrust is touched, so the last good text survives. The flag is
            // read at each write and can be switched in the middle of a test.
            if (failTrustWrites) return std::unexpected(std::string("the key store is locked"));
            storedTrust = std::string(text);
            return {};
        },
        std::nullopt);
}

void PreferencesFixture::makeEngine() {
    health = std::make_unique<UpdateHealthMonitor>();
    pool = std::make_unique<WorkerPool>(24);
    // The engine is built on the store, the clock and the pool, so these must outlive it; the
    // destructor follows that order.
    UpdateEngine::Dependencies dependencies(*store, main, clock, *pool);
    dependencies.sourceRegistry = registry;
    dependencies.planBuilder = fakePlan;
    dependencies.healthMonitor = health.get();
    if (library) {
        library->install(dependencies);
        // Set before the engine is created, so it finds the library's folders from the start.
        store->setScanPaths(library->scanPaths());
    }
    engine = UpdateEngine::create(std::move(dependencies));
    listEngine = std::make_unique<UpdateEngineListAdapter>(*engine);
    settle();
}

PreferencesFixture::~PreferencesFixture() {
    // The window goes first, as it was built on the objects released below. The deferred deletions
    // are sent at once, while those objects still exist.
    window.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    subscriptions = {};
    scheduler.reset();
    listEngine.reset();
    engine.reset();
    main.runPending();
    // A check run still on the pool may wait for the main thread (its last hops): the main thread
    // serves it while the pool joins, or the join would wait for ever.
    if (pool) test::runOffMain(main, [&] { pool.reset(); });
    library.reset();
}

// Destroying the pool waits for its tasks, and a task waiting on the test clock would not end
// while that clock stands still. A second thread therefore moves it during the wait. The flag must
// be set after the reset: the jthread joins when it leaves scope, and its loop ends on nothing
// else.
void PreferencesFixture::joinWhileTheClockMoves(std::optional<WorkerPool>& workers) {
    std::atomic<bool> joined{false};
    std::jthread mover([&] {
        while (!joined) {
            clock.advance(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    workers.reset();
    joined = true;
}

PreferencesStore::Options PreferencesFixture::storeOptions() {
    PreferencesStore::Options options;
    options.globalDefaults = global.get();
    options.homeFolder = dir / "home";
    options.localizationFolder = dir / "Localization";
    options.displayEffects = &effects;
    options.loginItems = &loginItems;
    options.isInstalledApplicationCopy = [] { return true; };
    options.wallClock = [this] { return now(); };
    return options;
}

// The engine list, trust and aiServiceConfigured are taken here, so set them before. confirmAnswer
// and chosenFolder are read when the window asks and may change while it is open.
PreferencesWindow& PreferencesFixture::open() {
    window = std::make_unique<PreferencesWindow>(PreferencesWindow::Dependencies{
        *store, *appState, *shortcuts,
        [this](const std::string& message) {
            chooserMessages.push_back(message);
            return chosenFolder;
        },
        listEngine.get(), trust,
        [this](QWidget*) {
            ++confirmations;
            return confirmAnswer;
        },
        advanced, about, aiServiceConfigured});
    window->show();
    settle();
    return *window;
}

void PreferencesFixture::settle() {
    // A task can cause an event that posts another task, so one pass isn't enough. The fixed count
    // also ends when something keeps reposting itself. Deferred deletions are sent explicitly,
    // because processEvents() alone doesn't deliver them outside a running event loop.
    for (int i = 0; i < 8; ++i) {
        main.runPending();
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

Settings PreferencesFixture::stored() {
    // A second reader on the same folder sees what was really saved, not what the store holds in
    // memory.
    UserDefaults reread(dir / "config", "com.tandrel.pro");
    return PreferencesStore::loadSettings(reread, dir / "home", now());
}

SettingsSectionWidget* PreferencesFixture::section() const {
    return window ? qobject_cast<SettingsSectionWidget*>(window->section()) : nullptr;
}

std::vector<std::string> PreferencesFixture::rowLabels(const std::string& panel) const {
    std::vector<std::string> labels;
    TitledGlassPanel* found = section() ? section()->panel(panel) : nullptr;
    if (!found) return labels;
    for (QWidget* widget : found->rows())
        if (auto* glass = qobject_cast<GlassRow*>(widget)) labels.push_back(glass->labelText()->text());
    return labels;
}

GlassRow* PreferencesFixture::row(const std::string& panel, const std::string& label) const {
    TitledGlassPanel* found = section() ? section()->panel(panel) : nullptr;
    if (!found) return nullptr;
    for (QWidget* widget : found->rows())
        if (auto* glass = qobject_cast<GlassRow*>(widget); glass && glass->labelText()->text() == label) return glass;
    return nullptr;
}

GlassToggleRow* PreferencesFixture::toggle(const std::string& panel, const std::string& label) const {
    // Null both for a missing row and for one that isn't a switch, as qobject_cast passes null
    // through.
    return qobject_cast<GlassToggleRow*>(row(panel, label));
}

QComboBox* PreferencesFixture::picker(const std::string& panel, const std::string& label) const {
    auto* found = qobject_cast<GlassPickerRow*>(row(panel, label));
    return found ? found->picker() : nullptr;
}

void PreferencesFixture::click(GlassToggleRow* row) {
    // A fatal assertion leaves just this helper; the calling test goes on.
    ASSERT_NE(row, nullptr);
    row->toggle()->click();
    settle();
}

void PreferencesFixture::choose(QComboBox* picker, const std::string& text) {
    ASSERT_NE(picker, nullptr);
    const int index = picker->findText(QString::fromStdString(text));
    ASSERT_GE(index, 0) << "no option " << text;
    picker->setCurrentIndex(index);
    // setCurrentIndex() doesn't emit activated, which Qt keeps for a choice by the user, so it is
    // emitted by hand.
    Q_EMIT picker->activated(index);
}

std::vector<std::string> PreferencesFixture::options(QComboBox* picker) {
    std::vector<std::string> result;
    for (int i = 0; picker && i < picker->count(); ++i) result.push_back(picker->itemText(i).toStdString());
    return result;
}

std::string PreferencesFixture::shown(QComboBox* picker) {
    // An index of -1 means no selection and gives an empty string, as does a null picker.
    return picker && picker->currentIndex() >= 0 ? picker->currentText().toStdString() : std::string();
}

}  // namespace tandrel::test

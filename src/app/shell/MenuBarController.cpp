/*
 * Keeps a status item in step with the number of available updates and two preferences, and serves
 * its menu. bind subscribes to the preferences and the engine; their changes end in updateBadge,
 * which redraws the item from the stored flags and the count, and creates or removes it when it is
 * shown only with updates. The store and the engine are held as plain pointers by the
 * subscriptions, so both must live until teardown or the next bind.
 */
#include "app/shell/MenuBarController.h"

#include <string_view>

#include "base/LocaleFormats.h"
#include "app/main/WindowRouting.h"
#include "model/AvailableUpdateTally.h"
#include "engine/UpdateEngine.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

std::string replaceCount(std::string text, std::int64_t count) {
    // Replaces the first placeholder, four characters long: "Tandrel, %lld updates available" with
    // 3 becomes "Tandrel, 3 updates available". A translation without it is returned unchanged.
    const auto at = text.find("%lld");
    if (at != std::string::npos) text.replace(at, 4, formatCount(std::int64_t(count)));
    return text;
}

// Delivers the current value at once and then every changed value.
template <class Field, class Read, class Deliver>
SignalSubscription subscribeDistinct(Signal<Field>& changes, Field watched, Read read, Deliver deliver) {
    // The last value sits behind a shared pointer so that copies of the callback compare against
    // the same one. A field that reads true, true, false is delivered twice, as true and then
    // false.
    auto last = std::make_shared<decltype(read())>(read());
    deliver(*last);
    return changes.subscribe([watched, read, deliver, last](Field field) {
        if (field != watched) return;
        auto value = read();
        if (value == *last) return;
        *last = value;
        deliver(value);
    });
}

}  // namespace

MenuBarController::MenuBarController(StatusItemHost& host, ApplicationControl& application)
    : host_(host), application_(application) {}

MenuBarController::~MenuBarController() = default;

void MenuBarController::setupStatusItem() {
    // Makes repeated calls harmless, which updateBadge relies on when it calls this for each count
    // above zero.
    if (statusItem_) return;
    statusItem_ = host_.createItem(makeMenu());
    if (statusItem_) {
        StatusItemAppearance appearance;
        appearance.accessibilityLabel = localized("Tandrel");
        statusItem_->setAppearance(appearance);
    }
}

std::vector<StatusMenuItem> MenuBarController::makeMenu() {
    // The actions capture this, so the menu must not be used after the controller is gone.
    return {
        {localized("Open Tandrel"), "", [this] { openTandrel(); }},
        {localized("Settings\u2026"), ",", [this] { openPreferences(); }},
        {"", "", {}},
        {localized("Quit"), "q", [this] { quit(); }},
    };
}

std::int64_t MenuBarController::availableUpdateCount(const std::vector<AppWithUpdate>& apps,
                                                     const std::set<Uuid>& ignoredAppIds) {
    return AvailableUpdateTally::count(apps, ignoredAppIds);
}

void MenuBarController::bind(PreferencesStore& preferences, UpdateEngine& engine) {
    // Binding again replaces the earlier subscriptions; without this each change would be
    // delivered twice.
    cancellables_.clear();
    PreferencesStore* store = &preferences;
    UpdateEngine* source = &engine;
    // The subscriptions live in cancellables_, which the controller owns: a delivery never finds
    // the controller gone.
    cancellables_.push_back(subscribeDistinct(
        preferences.didChange, PreferencesStore::Field::showMenuBarBadgeCount, [store] { return store->settings().showMenuBarBadgeCount; },
        [this](bool value) {
            showBadgeCount_ = value;
            updateBadge(lastUpdateCount_);
        }));
    cancellables_.push_back(subscribeDistinct(
        preferences.didChange, PreferencesStore::Field::menuBarOnlyWithUpdates, [store] { return store->settings().menuBarOnlyWithUpdates; },
        [this](bool value) {
            onlyWithUpdates_ = value;
            updateBadge(lastUpdateCount_);
        }));
    // The count follows the list by the rows each change replaced (a check batch costs the batch);
    // a new list or new ignored applications count every row again.
    auto tally = std::make_shared<AvailableUpdateTally>();
    tally->recount(engine.apps(), preferences.settings().ignoredAppIds);
    auto deliverCount = [this](std::int64_t value) {
        // The count is remembered so that a change of either preference can redraw the badge
        // without counting again.
        lastUpdateCount_ = value;
        updateBadge(value);
    };
    // The pair (rows, ignored identifiers): a change of either recomputes the count; the last
    // count passed on is shared by both halves, so an unchanged count is not passed on twice.
    auto lastCount = std::make_shared<std::int64_t>(tally->value());
    deliverCount(*lastCount);
    auto onPairChange = [tally, deliverCount, lastCount] {
        const std::int64_t value = tally->value();
        // If one row gains an update while another loses one, 5 stays 5 and the badge is not
        // redrawn.
        if (value == *lastCount) return;
        *lastCount = value;
        deliverCount(value);
    };
    cancellables_.push_back(engine.didChange.subscribe([store, source, tally, onPairChange](UpdateEngine::Field field) {
        if (field != UpdateEngine::Field::apps) return;
        // The rows the engine reports as replaced are handed over with the list, so this has to
        // run while they still describe the change being signalled.
        tally->listChanged(source->apps(), source->replacedRows(), store->settings().ignoredAppIds);
        onPairChange();
    }));
    cancellables_.push_back(preferences.didChange.subscribe([store, source, tally, onPairChange](PreferencesStore::Field field) {
        if (field != PreferencesStore::Field::ignoredAppIds) return;
        tally->recount(source->apps(), store->settings().ignoredAppIds);
        onPairChange();
    }));

    // The first deliveries above came one by one, each drawn with whatever the other fields held
    // at that moment. All three are read again here and drawn once together.
    showBadgeCount_ = preferences.settings().showMenuBarBadgeCount;
    onlyWithUpdates_ = preferences.settings().menuBarOnlyWithUpdates;
    lastUpdateCount_ = tally->value();
    updateBadge(lastUpdateCount_);
}

void MenuBarController::teardown() {
    // Subscriptions go first: a delivery after the reset could create the item again through
    // updateBadge.
    cancellables_.clear();
    statusItem_.reset();
}

void MenuBarController::updateBadge(std::int64_t count) {
    ++badgeUpdates_;
    // In this mode the item exists only while there is something to count: 0 removes it, and 1
    // brings it back before the badge is drawn.
    if (onlyWithUpdates_) {
        if (count == 0) {
            statusItem_.reset();
            return;
        }
        setupStatusItem();
    }
    if (!statusItem_) return;
    // Starting from a fresh appearance undoes the last one: when the count falls from 2 to 0, the
    // title, width and digit font return to their defaults. With the badge switched off, a count
    // of 2 is drawn the same way as 0.
    StatusItemAppearance appearance;
    if (showBadgeCount_ && count >= 1) {
        appearance.length = StatusItemAppearance::Length::variable;
        appearance.imagePosition = StatusItemAppearance::ImagePosition::imageLeft;
        appearance.title = formatCount(std::int64_t(count));
        appearance.monospacedDigitFont = true;
        appearance.accessibilityLabel = replaceCount(localized("Tandrel, %lld updates available"), count);
    } else {
        appearance.accessibilityLabel = localized("Tandrel");
    }
    statusItem_->setAppearance(appearance);
}

void MenuBarController::openTandrel() {
    application_.setActivationPolicy(ActivationPolicy::regular);
    application_.activateIgnoringOtherApps();
    const auto windows = application_.windows();
    if (ApplicationWindow* main = WindowRouting::mainWindow(windows)) {
        main->makeKeyAndOrderFront();
        return;
    }
    // Without a main window the first window that is not a sheet is raised, in the order they were
    // opened.
    for (ApplicationWindow* window : windows) {
        if (window && !window->isSheet()) {
            window->makeKeyAndOrderFront();
            return;
        }
    }
}

void MenuBarController::openPreferences() {
    application_.setActivationPolicy(ActivationPolicy::regular);
    application_.activateIgnoringOtherApps();
    // The menu's own item is tried first; the window is opened directly only if there is no such
    // item, so one click does not run both.
    if (!application_.performApplicationMenuSettingsItem()) application_.showSettingsWindow();
}

// Goes through requestQuit and not terminate, so the program can ask first while updates are
// running. If the user stays, nothing here needs undoing and the result is dropped.
void MenuBarController::quit() { application_.requestQuit(); }

}  // namespace tandrel

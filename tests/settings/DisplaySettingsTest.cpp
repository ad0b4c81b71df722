/*
 * Checks how display and launch-at-login preferences travel from PreferencesStore to the system,
 * with recorders standing in for the real services. RecordingDisplayEffects turns calls into
 * strings so a test can compare their order, and FakeLoginItems answers a registration with an
 * outcome chosen beforehand. DisplayFixture joins both to a store over a temporary settings
 * folder. Stored values and fake states have to be set before the store is created, and work
 * queued for the main loop happens when the test calls runPending, so expectations placed before
 * and after that call tell inline effects from queued ones.
 */
#include "settings/DisplaySettings.h"

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "platform/LoginItemService.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// The setters append to one shared list, so a test can check order across different kinds of call,
// such as a policy change followed by activation. The defaults pointer is borrowed and may be
// null; policy calls are then recorded without the icon suffix.
class RecordingDisplayEffects final : public DisplayEffects {
public:
    explicit RecordingDisplayEffects(const UserDefaults* defaults = nullptr) : defaults_(defaults) {}

    std::optional<std::string> applicationAppearance() const override { return appearance; }
    // Keeps the value as well as logging it, so applicationAppearance answers with what was last
    // applied and code that compares the wanted appearance with the one in force sees a consistent
    // state.
    void setApplicationAppearance(const std::optional<std::string>& value) override {
        appearance = value;
        calls.push_back("app=" + value.value_or("none"));
    }
    void setWindowAppearances(const std::optional<std::string>& value) override {
        calls.push_back("windows=" + value.value_or("none"));
    }
    // Opens a second UserDefaults on the same folder and domain instead of asking defaults_, so
    // the suffix tells what a fresh reader finds in the saved file and not merely what the store's
    // own object holds.
    void setActivationPolicy(ActivationPolicy policy) override {
        std::string call = policy == ActivationPolicy::regular ? "regular" : "accessory";
        // What the settings file said about the menu-bar icon when the policy changed.
        if (defaults_ != nullptr)
            call += UserDefaults(defaults_->filePath().parent_path(), defaults_->domain()).boolForKey("showMenuBarIcon")
                        ? " (icon saved on)"
                        : " (icon saved off)";
        calls.push_back(call);
    }
    void activateIgnoringOtherApps() override { calls.push_back("activate"); }

    std::optional<std::string> appearance;
    std::vector<std::string> calls;

private:
    const UserDefaults* defaults_;
};

class FakeLoginItems final : public LoginItemServicing {
public:
    LoginItemStatus state = LoginItemStatus::notRegistered;
    // The state that registerItem moves to. With nullopt the state stays as it was, which plays a
    // registration that had no effect.
    std::optional<LoginItemStatus> stateAfterRegister = LoginItemStatus::enabled;
    // Independent of stateAfterRegister, so a registration can change the state and still report
    // an error.
    std::optional<std::string> registerError;
    int registerCalls = 0;

    LoginItemStatus status() const override { return state; }
    std::expected<void, LoginItemError> registerItem() override {
        ++registerCalls;
        // The state changes before the error is returned, so a caller that asks for the status
        // after a failure sees the new state.
        if (stateAfterRegister) state = *stateAfterRegister;
        if (registerError) return std::unexpected(LoginItemError{*registerError});
        return {};
    }
    std::expected<void, LoginItemError> unregisterItem() override {
        state = LoginItemStatus::notRegistered;
        return {};
    }
};

// The fake starts with no appearance, so dark needs one pair of calls. Funky wants DarkAqua while
// DarkAqua is already in force, so it takes two pairs, Aqua and then DarkAqua. Automatic clears
// the appearance with one pair, which makes eight calls in all.
TEST(DisplaySettingsTest, ReapplyingTheAppearanceInForceRedrawsThroughTheOtherOne) {
    RecordingDisplayEffects effects;
    applyAppearance(AppearanceMode::dark, effects);
    applyAppearance(AppearanceMode::funky, effects);
    applyAppearance(AppearanceMode::automatic, effects);
    EXPECT_EQ(effects.calls, (std::vector<std::string>{"app=DarkAqua", "windows=DarkAqua",  // dark
                                                       "app=Aqua", "windows=Aqua",          // funky: dark again,
                                                       "app=DarkAqua", "windows=DarkAqua",  // so through light
                                                       "app=none", "windows=none"}));
    EXPECT_EQ(displayName(AppearanceMode::funky), "Funky");
    EXPECT_EQ(displayName(AppearanceMode::automatic), "Auto");
    EXPECT_EQ(appLanguageFromRaw("pt-BR"), AppLanguage::ptBR);
    // The raw language code is matched with its exact case.
    EXPECT_FALSE(appLanguageFromRaw("pt-br"));
}

// The effects recorder points at defaults, so defaults has to be declared before it. The store
// receives pointers to the members and a lambda that captures this, so a store must not outlive
// the fixture; the tests keep it in a local variable.
struct DisplayFixture : ::testing::Test {
    test::TempDir dir;
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    ManualMainExecutor main;
    ManualClock clock;
    RecordingDisplayEffects effects{&defaults};
    FakeLoginItems loginItems;
    // Read through the lambda each time it is called, so a test can change it without rebuilding
    // the options.
    bool installed = true;

    // A null argument selects the fixture's fake; passing another service lets a test use a real
    // implementation with the same wiring.
    std::unique_ptr<PreferencesStore> makeStore(LoginItemServicing* items = nullptr) {
        PreferencesStore::Options o;
        o.homeFolder = dir / "home";
        o.displayEffects = &effects;
        o.loginItems = items != nullptr ? items : &loginItems;
        o.isInstalledApplicationCopy = [this] { return installed; };
        return std::make_unique<PreferencesStore>(defaults, main, clock, std::move(o));
    }
};

TEST_F(DisplayFixture, DisplayModesSaveTheMenuBarIconBeforeTheActivationPolicyChanges) {
    auto store = makeStore();
    // Drains the work queued by creating the store and clears the list, so the comparison below
    // holds just the calls made by the mode changes.
    main.runPending();
    effects.calls.clear();
    store->setDisplayMode(DisplayMode::dockOnly);
    EXPECT_FALSE(store->settings().showMenuBarIcon);
    store->setDisplayMode(DisplayMode::menuBarOnly);
    EXPECT_TRUE(store->settings().showMenuBarIcon);
    store->setDisplayMode(DisplayMode::dockAndMenuBar);
    // No pending work is run between the three changes, so these calls were made inside
    // setDisplayMode. The suffix shows the icon value already on disk at each policy change: off
    // for Dock only, on for the other two. Only the switch to the menu bar alone is followed by an
    // activation.
    EXPECT_EQ(effects.calls, (std::vector<std::string>{"regular (icon saved off)", "accessory (icon saved on)",
                                                       "activate", "regular (icon saved on)"}));
    EXPECT_EQ(defaults.stringForKey("displayMode"), "Dock & Menu Bar");
}

TEST_F(DisplayFixture, TheStoredAppearanceIsAppliedAfterCreationAndChangesApplyAtOnce) {
    // Has to be written before the store exists, because the store picks up the stored mode when
    // it is created.
    ASSERT_TRUE(defaults.setString("appearanceMode", "Light"));
    auto store = makeStore();
    EXPECT_EQ(currentAppearanceMode(), AppearanceMode::light);
    EXPECT_TRUE(effects.calls.empty());  // queued for the main loop
    main.runPending();
    EXPECT_EQ(effects.calls, (std::vector<std::string>{"app=Aqua", "windows=Aqua"}));

    // Unlike the stored mode at creation, a change made here needs no runPending before its effect
    // is visible.
    store->setAppearanceMode(AppearanceMode::dark);
    EXPECT_EQ(currentAppearanceMode(), AppearanceMode::dark);
    EXPECT_EQ(defaults.stringForKey("appearanceMode"), "Dark");
    EXPECT_EQ(effects.appearance, "DarkAqua");
}

TEST_F(DisplayFixture, OutsideTheInstalledCopyLaunchAtLoginChangesNothingInTheSystem) {
    installed = false;
    auto store = makeStore();
    store->setLaunchAtLoginPreference(true);
    EXPECT_TRUE(defaults.boolForKey("launchAtLogin"));  // saved before the system is asked
    main.runPending();
    EXPECT_EQ(store->launchAtLoginErrorMessage(), std::string(PreferencesStore::installedCopyMessage));
    // The wish stays on here although a message is shown, whereas a registration that was tried
    // and failed turns the setting back off, as the next test expects.
    EXPECT_TRUE(store->settings().launchAtLogin);
    EXPECT_EQ(loginItems.registerCalls, 0);
}

TEST_F(DisplayFixture, TheSettingMirrorsWhatTheSystemReallyDid) {
    struct Case {
        const char* name;
        std::optional<LoginItemStatus> stateAfterRegister;
        std::optional<std::string> registerError;
        bool expectedSetting;
        std::optional<std::string> expectedMessage;
    };
    // The state outranks the error text: held for approval gives the blocked message whether or
    // not an error came with it. Otherwise the error's own text is shown, and if there is no error
    // but the state did not change, the message names the current state.
    const Case cases[] = {
        {"registered", LoginItemStatus::enabled, std::nullopt, true, std::nullopt},
        {"held for approval", LoginItemStatus::requiresApproval, "The operation could not be completed.", false,
         std::string(PreferencesStore::blockedMessage)},
        {"approval without an error", LoginItemStatus::requiresApproval, std::nullopt, false,
         std::string(PreferencesStore::blockedMessage)},
        {"failed with a reason", std::nullopt, "Permission denied.", false, "Permission denied."},
        {"silently unchanged", std::nullopt, std::nullopt, false,
         "Could not change launch-at-login status (current: notRegistered)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a new value resets state, error and call count but keeps the object's address,
        // which makeStore hands to the store.
        loginItems = FakeLoginItems{};
        loginItems.stateAfterRegister = c.stateAfterRegister;
        loginItems.registerError = c.registerError;
        auto store = makeStore();
        store->setLaunchAtLoginPreference(true);
        // Taken after the setter has saved the wish and before the queued registration runs, so a
        // write caused by mirroring the result would raise the count.
        const auto writes = defaults.fileWriteCount();
        main.runPending();
        EXPECT_EQ(store->settings().launchAtLogin, c.expectedSetting);
        EXPECT_EQ(store->launchAtLoginErrorMessage(), c.expectedMessage);
        EXPECT_EQ(defaults.fileWriteCount(), writes);  // mirroring the system saves nothing
        // The defaults are shared by all five cases, so the preference is turned off again before
        // the next store reads it.
        store->setLaunchAtLoginPreference(false);
        main.runPending();
    }
}

// No pending work is run, so the setting must already match the system's state when the
// constructor returns. The saved preference was never written, which leaves the system as the
// source of the true value.
TEST_F(DisplayFixture, AtStartTheSettingFollowsTheSystemWithoutSaving) {
    loginItems.state = LoginItemStatus::enabled;
    auto store = makeStore();
    EXPECT_TRUE(store->settings().launchAtLogin);
    EXPECT_EQ(loginItems.registerCalls, 0);
    EXPECT_EQ(defaults.fileWriteCount(), 0u);
}

TEST_F(DisplayFixture, LaunchAtLoginThroughTheAutostartEntry) {
    const fs::path executable = dir.write("bin/Tandrel", "#!/bin/sh\n");
    // Uses the real autostart implementation in place of the fake. The test never creates the
    // autostart folder, so registering has to make it along with the entry.
    XdgAutostartLoginItem autostart(dir / "autostart", executable);
    auto store = makeStore(&autostart);
    store->setLaunchAtLoginPreference(true);
    main.runPending();
    EXPECT_TRUE(fs::exists(dir / "autostart" / "com.tandrel.pro.desktop"));
    EXPECT_TRUE(store->settings().launchAtLogin);
    EXPECT_FALSE(store->launchAtLoginErrorMessage());

    store->setLaunchAtLoginPreference(false);
    main.runPending();
    EXPECT_FALSE(fs::exists(dir / "autostart" / "com.tandrel.pro.desktop"));
    EXPECT_FALSE(store->settings().launchAtLogin);
}

}  // namespace
}  // namespace tandrel

/*
 * Stands in for the shell's platform side in tests: the fakes count or keep what the code under
 * test asks of them, and a test reads the public fields afterwards or sets them beforehand. The
 * status item host gives each item to its caller and keeps just a raw pointer and counters, so it
 * must outlive its items. testAppOptions then ties a composition root to one temporary folder and
 * a clock the test owns.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/ApplicationWindows.h"
#include "app/shell/StatusItemHost.h"
#include "app/TandrelApp.h"
#include "platform/Paths.h"

namespace tandrel::test {

// Status items that only record what they show. `current` is the item on the bar now.
class FakeStatusItemHost final : public StatusItemHost {
public:
    class Item final : public StatusItem {
    public:
        // Inside the parentheses `menu` is the parameter, which hides the member of the same name.
        // The newest item becomes `current` even while an older one still exists.
        Item(FakeStatusItemHost& host, std::vector<StatusMenuItem> menu) : host_(host), menu(std::move(menu)) {
            host_.current = this;
            ++host_.created;
        }
        // A replacement may be created before the old item is destroyed. `current` then already
        // points to the new item and must survive this destructor.
        ~Item() override {
            if (host_.current == this) host_.current = nullptr;
        }
        void setAppearance(const StatusItemAppearance& value) override {
            shown = value;
            // Counts calls, not differences: setting the same appearance twice adds 2.
            ++host_.appearanceChanges;
        }
        StatusItemAppearance appearance() const override { return shown; }

        FakeStatusItemHost& host_;
        std::vector<StatusMenuItem> menu;
        StatusItemAppearance shown;
    };

    std::unique_ptr<StatusItem> createItem(std::vector<StatusMenuItem> menu) override {
        return std::make_unique<Item>(*this, std::move(menu));
    }

    Item* current = nullptr;
    int created = 0;
    int appearanceChanges = 0;
};

class FakeWindow final : public ApplicationWindow {
public:
    FakeWindow(std::optional<std::string> id, bool sheet = false, bool visible = true)
        : id_(std::move(id)), sheet_(sheet), visible_(visible) {}
    std::optional<std::string> identifier() const override { return id_; }
    bool isSheet() const override { return sheet_; }
    bool isVisible() const override { return visible_; }
    void makeKeyAndOrderFront() override {
        ++broughtForward;
        visible_ = true;
    }
    int broughtForward = 0;

private:
    std::optional<std::string> id_;
    bool sheet_;
    bool visible_;
};

class FakeApplication final : public ApplicationControl {
public:
    std::vector<ApplicationWindow*> windows() const override { return windowList; }
    void setActivationPolicy(ActivationPolicy policy) override { this->policy = policy; }
    void activateIgnoringOtherApps() override { ++activations; }
    // False means there is no such menu item, and nothing is counted; clear `hasMenuSettingsItem`
    // to test that path.
    bool performApplicationMenuSettingsItem() override {
        if (!hasMenuSettingsItem) return false;
        ++menuSettingsItemRuns;
        return true;
    }
    void showSettingsWindow() override { ++settingsWindowShown; }
    void openMainWindow() override { ++mainWindowsOpened; }
    void terminate() override { ++terminations; }

    // Not owned: the test keeps the windows alive as long as they are listed here.
    std::vector<ApplicationWindow*> windowList;
    // Empty until a policy is set, so a test can tell "not set" from every policy.
    std::optional<ActivationPolicy> policy;
    bool hasMenuSettingsItem = true;
    int activations = 0;
    int menuSettingsItemRuns = 0;
    int settingsWindowShown = 0;
    int mainWindowsOpened = 0;
    int terminations = 0;
};

// The options of a composition root whose folders all lie below `dir`, whose time is `clock` and
// whose wall clock stands still. Tests add what they need (the web, the brew command, ...).
inline TandrelAppOptions testAppOptions(const std::filesystem::path& dir, Clock& clock, int workerThreads = 4) {
    TandrelAppOptions options;
    options.paths = Paths::under(dir / "data");
    options.configurationFolder = dir / "config";
    options.homeFolder = dir / "home";
    options.applicationsFolder = dir / "Applications";
    // Kept as an address, so the clock must outlive the app built from these options.
    options.clock = &clock;
    options.workerThreads = workerThreads;
    options.wallClock = [] { return 1'797'000'000.0; };
    return options;
}

}  // namespace tandrel::test

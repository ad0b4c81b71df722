#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/shell/ApplicationWindows.h"

namespace tandrel {

// A top-level widget as an application window; its identifier is the widget's object name.
class QtApplicationWindow final : public ApplicationWindow {
public:
    explicit QtApplicationWindow(QWidget* widget) : widget_(widget) {}
    std::optional<std::string> identifier() const override;
    bool isSheet() const override;
    bool isVisible() const override;
    void makeKeyAndOrderFront() override;
    QWidget* widget() const { return widget_; }

private:
    QPointer<QWidget> widget_;
};

// The running Qt application as the shell sees it. Windows are kept in the order they were
// registered (Qt's own top-level list has no defined order).
class QtApplicationControl final : public ApplicationControl {
public:
    struct Actions {
        std::function<void()> showSettingsWindow;
        std::function<void()> openMainWindow;
        // The application menu's settings action (the main window's "Settings…" item), if any.
        std::function<bool()> applicationMenuSettingsItem;
    };

    void setActions(Actions actions) { actions_ = std::move(actions); }
    void registerWindow(QWidget* widget);

    std::vector<ApplicationWindow*> windows() const override;
    void setActivationPolicy(ActivationPolicy policy) override;
    void activateIgnoringOtherApps() override;
    bool performApplicationMenuSettingsItem() override;
    void showSettingsWindow() override;
    void openMainWindow() override;
    void terminate() override;
    bool requestQuit() override;
    // Asked before the user's Quit ends the program: true ends it now; false keeps it running (a
    // question it shows ends the program on its own answer). None: never asked.
    void setQuitConfirmation(std::function<bool()> confirm) { confirmQuit_ = std::move(confirm); }

    ActivationPolicy activationPolicy() const { return policy_; }

private:
    mutable std::vector<std::unique_ptr<QtApplicationWindow>> windows_;
    Actions actions_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    std::function<bool()> confirmQuit_;
};

}  // namespace tandrel

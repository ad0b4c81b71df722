#pragma once

#include <QObject>

#include "base/Observable.h"
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "settings/LogExportService.h"

namespace tandrel {

class WindowPresenceGuard;

class AppDelegate;
class QtAppWorkspace;
class DesktopNotificationCenter;
class LogCapture;
class MainWindow;
class QtAlertPresenter;
class QtUserSourceTrustPrompt;
class QtBrewUpgradeReviewSheet;
class WindowIconDockTile;
class PreferencesWindow;
class OnboardingView;
struct AdvancedServices;
class WardkeepHelperMaintenance;
class WardkeepHelperToolCheck;
class QtApplicationControl;
class QtDisplayEffects;
class QtMainExecutor;
class TandrelApp;
class TrayStatusItemHost;

// The desktop program around the object graph: builds the platform pieces Qt provides, the graph
// itself (TandrelApp), the main window and the Preferences window, and runs the launch steps.
// Lives on the GUI thread for the whole run; destroyed after the event loop has ended.
class TandrelApplication final : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::vector<std::string> arguments;  // the command line, the executable first
        Paths paths;                         // the launch's folders, the temporary one created
        bool forceTrayStandIn = false;       // never use the desktop's tray (tests)
    };

    explicit TandrelApplication(Options options);
    ~TandrelApplication() override;

    // Shows the main window and starts the launch work.
    void start();
    // A second launch or a click on the tray item: brings the main window forward, or opens it
    // again when it was closed.
    void reopen();

    MainWindow* mainWindow() const { return mainWindow_.get(); }
    PreferencesWindow* preferencesWindow() const { return preferencesWindow_.get(); }
    TandrelApp& app() const { return *app_; }
    TrayStatusItemHost& statusItems() const { return *statusItems_; }
    QtApplicationControl& control() const { return *control_; }

    // The folders the program keeps its files in, from the environment.
    static std::optional<std::string> configurationFolder();

    // Opens the Preferences window on the tab the main-window state holds, or brings it forward.
    void showPreferences();
    // Shows the first-run window over the main window until onboarding has been completed once.
    void showOnboardingIfNeeded();
    OnboardingView* onboarding() const { return onboarding_.get(); }

private:
    // The services of the Advanced section and of the setup page.
    AdvancedServices makeAdvancedServices();

    Options options_;
    std::unique_ptr<LogCapture> logCapture_;
    std::unique_ptr<QtMainExecutor> executor_;
    std::unique_ptr<QtApplicationControl> control_;
    std::unique_ptr<QtDisplayEffects> displayEffects_;
    std::unique_ptr<TrayStatusItemHost> statusItems_;
    std::unique_ptr<WindowPresenceGuard> presenceGuard_;
    std::unique_ptr<DesktopNotificationCenter> notificationCenter_;
    std::unique_ptr<WindowIconDockTile> dockTile_;
    std::unique_ptr<QtAlertPresenter> alerts_;
    bool quitQuestionShown_ = false;  // the question before a quit while updates run is open
    std::unique_ptr<QtUserSourceTrustPrompt> trustPrompts_;
    std::unique_ptr<QtBrewUpgradeReviewSheet> brewReviews_;
    std::vector<SignalSubscription> homebrewScreens_;  // the selection guide's sheet, the lists' changes
    std::unique_ptr<TandrelApp> app_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<QtAppWorkspace> workspace_;
    LogExportService::Sources logSources_;
    std::unique_ptr<WardkeepHelperMaintenance> helperMaintenance_;
    std::unique_ptr<WardkeepHelperToolCheck> helperToolCheck_;
    std::unique_ptr<PreferencesWindow> preferencesWindow_;
    std::unique_ptr<OnboardingView> onboarding_;
};

}  // namespace tandrel

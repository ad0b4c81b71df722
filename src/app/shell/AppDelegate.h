#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/ApplicationWindows.h"
#include "base/Clock.h"
#include "base/Dates.h"
#include "base/MainExecutor.h"

namespace tandrel {

class UserDefaults;
class WardkeepClient;
class UserNotificationCenter;

// The privileged helper as the launch check sees it. Every call blocks; never on the main thread.
class HelperToolChecking {
public:
    virtual ~HelperToolChecking() = default;
    // False also when the helper does not answer at all, and once `stop` is requested (the
    // program is quitting), at once.
    virtual bool isHelperOutdated(std::stop_token stop) = 0;
    // None on success, else the failure's user-facing sentence.
    virtual std::optional<std::string> repairHelper(bool explicitRepair) = 0;
    // Whether the helper answers within `timeout` seconds.
    virtual bool waitForHelperActivation(double timeout) = 0;
};

// The launch check over the helper's client.
class WardkeepHelperToolCheck final : public HelperToolChecking {
public:
    explicit WardkeepHelperToolCheck(WardkeepClient& client) : client_(client) {}
    bool isHelperOutdated(std::stop_token stop) override;
    std::optional<std::string> repairHelper(bool explicitRepair) override;
    bool waitForHelperActivation(double timeout) override;

private:
    WardkeepClient& client_;
};

// One application-modal alert. The first button is the default one.
struct AlertRequest {
    enum class Style { informational, warning };
    Style style = Style::informational;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // empty: the one default button "OK"

    bool operator==(const AlertRequest&) const = default;
};

// Shows alerts without blocking the main thread; `answered` gets the index of the button chosen.
class AlertPresenting {
public:
    virtual ~AlertPresenting() = default;
    virtual void present(const AlertRequest& alert, std::function<void(int button)> answered) = 0;
};

// The launch steps that must happen once per process, what a reopen does, and that closing the last
// window leaves the program running (in the tray).
class AppDelegate {
public:
    static constexpr double helperCheckDelay = 1.5;
    static constexpr double helperActivationTimeout = 20;

    struct Environment {
        Environment(MainExecutor& mainExecutor, Clock& checkClock, ApplicationControl& control)
            : main(mainExecutor), clock(checkClock), application(control) {}
        MainExecutor& main;
        Clock& clock;
        ApplicationControl& application;
        HelperToolChecking* helper = nullptr;            // none: no helper check
        AlertPresenting* alerts = nullptr;               // none: alerts are not shown
        UserNotificationCenter* notifications = nullptr; // none: no authorisation request
        UserDefaults* defaults = nullptr;                // the program's own defaults
        std::filesystem::path selfUpdateFolder;          // the receipts' folder
        std::vector<std::string> arguments;              // the command line
        std::string shortVersion;                        // the running program's version and build
        std::string build;
        std::int64_t processIdentifier = 0;
        std::function<double()> wallClock = nowSince1970;
    };

    explicit AppDelegate(Environment environment);
    // Stops the helper check and the pruning and joins them.
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Main thread, once: signpost, pruning (background), acknowledgement, scroll bars, notification
    // authorisation, then the helper check 1.5 s later (background, alerts on the main thread).
    void applicationDidFinishLaunching();

    // Acknowledges a launch that a self-update hand-over started; logs its outcome. Synchronous.
    void acknowledgeSelfUpdateLaunch();

    // A Dock (tray) click or a second launch: true lets the framework open a new main window.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // Whether the helper check has ended (tests).
    bool helperCheckFinished() const { return helperCheckFinished_.load(); }

private:
    void runHelperCheck(std::stop_token stop);
    // Presents the alert on the main thread and waits for the answer; -1 when stopped first.
    int ask(const AlertRequest& alert, std::stop_token stop);

    Environment environment_;
    std::jthread pruning_;
    std::jthread helperCheck_;
    std::atomic<bool> helperCheckFinished_{false};
};

}  // namespace tandrel

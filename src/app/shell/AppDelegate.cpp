/*
 * Carries out the launch steps, decides what a reopen does, and walks the user through a helper
 * repair. Pruning and the helper check get a thread each, while the other launch steps run on the
 * caller's thread. The helper check goes from a delay to the outdated query, a question, the
 * repair and the wait for activation. Its alerts pass through ask, which posts them to the main
 * thread and blocks the check until a button or a stop request arrives.
 */
#include "app/shell/AppDelegate.h"

#include "base/ThreadPriority.h"
#include "helper/WardkeepClient.h"

#include <chrono>
#include <future>
#include <memory>

#include "app/main/WindowRouting.h"
#include "base/StoppableWait.h"
#include "platform/UserDefaults.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "base/Log.h"
#include "settings/PerformanceSignposts.h"
#include "settings/NotificationManager.h"

namespace tandrel {

bool WardkeepHelperToolCheck::isHelperOutdated(std::stop_token stop) { return client_.isHelperOutdated(std::move(stop)); }

std::optional<std::string> WardkeepHelperToolCheck::repairHelper(bool explicitRepair) {
    if (auto failure = client_.repairHelper(explicitRepair, std::nullopt)) return failure->description();
    return std::nullopt;
}

bool WardkeepHelperToolCheck::waitForHelperActivation(double timeout) { return client_.waitForHelperActivation(timeout); }

namespace {

constexpr std::string_view kSelfUpdateCategory = "SelfUpdate";

}  // namespace

AppDelegate::AppDelegate(Environment environment) : environment_(std::move(environment)) {}

AppDelegate::~AppDelegate() {
    // The joins come after this body, when the jthread members are destroyed. environment_ is
    // declared before both threads, so it is destroyed after they have ended and the helper check
    // can still read it through this.
    helperCheck_.request_stop();
    pruning_.request_stop();
}

void AppDelegate::applicationDidFinishLaunching() {
    PerformanceSignposts::event("coldLaunch.didFinishLaunching");

    // The folder and the clock function are copied, so the pruning thread works without touching
    // this object.
    const std::filesystem::path folder = environment_.selfUpdateFolder;
    const auto now = environment_.wallClock;
    pruning_ = std::jthread([folder, now] {
        enterBackgroundPriority();
        SelfUpdateAcknowledgementStore(folder).pruneReceipts(now());
    });

    acknowledgeSelfUpdateLaunch();

    if (environment_.defaults) (void)environment_.defaults->setString("AppleShowScrollBars", "WhenScrolling");

    if (environment_.notifications) {
        environment_.notifications->requestAuthorization([](bool, std::optional<std::string>) {});
    }

    if (environment_.helper) {
        // The jthread passes its own stop token to the lambda, the one the destructor's
        // request_stop signals. It reaches the sleep, the outdated query and the waits for an
        // answer.
        helperCheck_ = std::jthread([this](std::stop_token stop) {
            enterBackgroundPriority();
            runHelperCheck(stop);
            helperCheckFinished_ = true;
        });
    } else {
        helperCheckFinished_ = true;
    }
}

// Looks up the receipt named by the launch arguments, compares it with this process and writes it
// back as acknowledged. A launch without those arguments returns without a log line; the failures
// after that point are logged and go no further.
void AppDelegate::acknowledgeSelfUpdateLaunch() {
    const auto arguments = SelfUpdateLaunchArguments::parse(environment_.arguments);
    if (!arguments) return;
    const std::string& version = environment_.shortVersion;
    const std::string& build = environment_.build;
    const SelfUpdateAcknowledgementStore store(environment_.selfUpdateFolder);
    const double now = environment_.wallClock();

    auto fail = [](const SelfUpdateReceiptError& error) {
        writeLog("Self-update launch acknowledgement failed: " + error.description(), UpdateLogLevel::error,
                 kSelfUpdateCategory);
    };
    auto receipt = store.read(arguments->transactionID);
    if (!receipt) return fail(receipt.error());
    // One mismatch is enough to refuse: a receipt expecting version 2.1 build 210 is left as it is
    // when build 209 of 2.1 starts. The status test also refuses a receipt that is already
    // acknowledged, so a second launch with the same arguments does not rewrite it.
    const bool accepted = receipt->schemaVersion == 1 &&
                          receipt->status == SelfUpdateLaunchReceipt::Status::relauncherReady &&
                          receipt->transactionID == arguments->transactionID &&
                          receipt->acknowledgementNonce == arguments->acknowledgementNonce &&
                          receipt->expectedVersion == version && receipt->expectedBuild == build;
    if (!accepted) {
        return fail({SelfUpdateReceiptError::Kind::helperLaunchFailed,
                     "Launch acknowledgement did not match the pending self-update."});
    }
    // Starting from a copy keeps the receipt's other fields. The health time and failure reason
    // are cleared so that the acknowledged receipt carries no earlier result.
    SelfUpdateLaunchReceipt acknowledged = *receipt;
    acknowledged.schemaVersion = 1;
    acknowledged.status = SelfUpdateLaunchReceipt::Status::acknowledged;
    acknowledged.acknowledgedAt = now;
    acknowledged.launchedVersion = version;
    acknowledged.launchedBuild = build;
    acknowledged.launchedProcessIdentifier = environment_.processIdentifier;
    acknowledged.healthCompletedAt.reset();
    acknowledged.failureReason.reset();
    if (auto written = store.write(acknowledged); !written) return fail(written.error());
    writeLog("Acknowledged verified self-update launch", UpdateLogLevel::info, kSelfUpdateCategory);
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    ApplicationControl& application = environment_.application;
    const auto windows = application.windows();
    // An existing main window is enough to answer false, even if hidden, since raising it also
    // shows it; answering true would let a second one open.
    if (ApplicationWindow* main = WindowRouting::mainWindow(windows)) {
        main->makeKeyAndOrderFront();
        application.activateIgnoringOtherApps();
        return false;
    }
    if (!hasVisibleWindows) {
        if (!windows.empty()) windows.front()->makeKeyAndOrderFront();
        return true;
    }
    return false;
}

int AppDelegate::ask(const AlertRequest& alert, std::stop_token stop) {
    // -1 matches no button index, so a caller testing for 0 treats a missing presenter and a
    // stopped wait like a refusal.
    if (!environment_.alerts) return -1;
    // The promise is shared with the posted task and the callback because the wait may be given up
    // first; a late answer then still has somewhere to go.
    auto answer = std::make_shared<std::promise<int>>();
    auto future = answer->get_future();
    AlertPresenting* alerts = environment_.alerts;
    environment_.main.post([alerts, alert, answer] {
        alerts->present(alert, [answer](int button) {
            // A second answer makes set_value throw; swallowing that keeps the first one.
            try {
                answer->set_value(button);
            } catch (const std::future_error&) {
            }
        });
    });
    return waitUnlessStopped(future, stop).value_or(-1);
}

void AppDelegate::runHelperCheck(std::stop_token stop) {
    // An interrupted sleep does not stop the check; a program that is quitting does.
    environment_.clock.sleepFor(helperCheckDelay, stop);
    if (stop.stop_requested()) return;
    HelperToolChecking& helper = *environment_.helper;
    // The query can take a while, so the stop is looked at again before an alert is put up.
    if (!helper.isHelperOutdated(stop) || stop.stop_requested()) return;

    const int choice = ask({AlertRequest::Style::informational, "Helper Update Required",
                            "Tandrel was updated and its signed background helper needs repair. The system may ask "
                            "for authorization; Tandrel never receives or stores your administrator credential.",
                            {"Update Now", "Later"}},
                           stop);
    // Only 0, "Update Now", goes on; 1 is "Later" and -1 means no answer.
    if (choice != 0) return;

    if (auto failure = helper.repairHelper(true)) {
        ask({AlertRequest::Style::warning, "Helper Update Failed", *failure, {}}, stop);
        return;
    }
    // The restart message is for a repair that reported no failure but whose helper did not answer
    // within the 20 seconds.
    if (helper.waitForHelperActivation(helperActivationTimeout)) return;
    ask({AlertRequest::Style::warning, "Restart Required to Finish Updating",
         "Tandrel's background helper was re-registered, but the system hasn't activated it yet. Please restart your "
         "computer "
         "to finish the update \u2014 App Store and Homebrew installer updates need it.",
         {}},
        stop);
}

}  // namespace tandrel

/*
 * Wires the bundle installer to real file tools, the real process table and record stores in a
 * temporary folder, while the quit prompt, the privileged helper and the wall clock are scripted.
 * A test sets the public fields, builds an installer from dependencies(), runs it, and then reads
 * back the prompts, printed lines and helper requests. The dependencies hold pointers to the
 * fixture's members and lambdas that capture it, so the fixture must outlive every installer built
 * from them.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "install/QuitPrompting.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "platform/ProgramLocation.h"
#include "platform/RunningApplications.h"
#include "process/ShellExecutor.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/RecoveredApplicationValidator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "support/TempDir.h"
#include "trust/StrictAppleCodeInspector.h"

namespace tandrel::test {

// The user's answer to the quit prompt, scripted; counts the prompts shown.
class ScriptedQuitPrompt final : public QuitPrompting {
public:
    bool answer = true;
    std::function<void()> whileOpen;  // runs while the alert is "open"
    bool askToQuit(const std::string& appDisplayName) override {
        std::lock_guard lock(mutex_);
        shown_.push_back(appDisplayName);
        // Runs with the mutex held and the name already recorded, so the callback must not call
        // shown() or askToQuit() on this prompt: the mutex is not recursive and the call would
        // block.
        if (whileOpen) whileOpen();
        return answer;
    }
    std::vector<std::string> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> shown_;
};

// The installer over real tools (the build's ditto and xattr), the real process table and a
// helper call the test scripts; printed lines are kept.
struct InstallerFixture {
    // Members are built in the order declared and destroyed in reverse, so the folder has to stay
    // ahead of the journal and the decision store, the runner ahead of the shell, and the
    // inspector ahead of the validator.
    TempDir dir;
    ManualClock clock;
    std::shared_ptr<ProcessRunning> runner = std::make_shared<ProcessRunner>();
    PrivilegedShellExecutor shell{runner};
    ProcRunningApplications runningApplications;
    ScriptedQuitPrompt prompt;
    bool forceClose = false;
    // The durable records under the test's folder; the volume always has room.
    DurableUpdateTransactionJournal journal{dir / "Application Support/UpdateTransactions/v1"};
    DurableAcceptedTrustDecisionStore decisionStore{dir / "Application Support/AcceptedTrustDecisions/v1"};
    // The cast comes before the shift because 1 << 50 does not fit a 32-bit int.
    VolumeTransactionStoragePreflight preflight{std::int64_t(1) << 50};
    SecurityStrictAppleCodeInspector strictInspector{CodeSigningAnchors()};
    DefaultRecoveredApplicationValidator applicationValidator{strictInspector};
    // Read anew at each wallClock call, so assigning it moves the wall time; it is independent of
    // the manual clock.
    double wallNow = 1.8e9;

    // Guards the printed lines and the helper requests; mutable so that the const readers below
    // can lock it and return copies.
    mutable std::mutex mutex;
    std::vector<std::string> printed;
    std::vector<PrivilegedApplicationBundleRequest> helperRequests;
    // The helper's answer; none: status 0.
    std::function<std::expected<void, std::variant<WardkeepClientError, JsonError>>(const PrivilegedApplicationBundleRequest&)>
        helperAnswer;

    TransactionalAppBundleInstaller::Dependencies dependencies() {
        TransactionalAppBundleInstaller::Dependencies d;
        d.shell = &shell;
        d.helper = [this](const PrivilegedApplicationBundleRequest& request, double timeout)
            -> std::expected<void, std::variant<WardkeepClientError, JsonError>> {
            // A different timeout is recorded as a test failure, but the helper still answers.
            EXPECT_EQ(timeout, 180);
            {
                std::lock_guard lock(mutex);
                helperRequests.push_back(request);
            }
            // The lock is released by now, so a scripted answer may call requests() and will find
            // the current request in it.
            if (helperAnswer) return helperAnswer(request);
            return {};
        };
        const ProgramLocation location = ProgramLocation::current();
        d.tools = {location.tool("ditto"), location.tool("xattr")};
        d.runningApplications = &runningApplications;
        d.quitPrompt = &prompt;
        d.forceCloseRunningApps = [this] { return forceClose; };
        d.ownBundleIdentifier = "com.tandrel.pro";
        d.processControl = AppProcessControl::system(clock);
        d.clock = &clock;
        d.printLine = [this](const std::string& line) {
            std::lock_guard lock(mutex);
            printed.push_back(line);
        };
        d.journal = &journal;
        d.storagePreflight = &preflight;
        d.acceptedTrustDecisionStore = &decisionStore;
        d.applicationValidator = &applicationValidator;
        d.wallClock = [this] { return wallNow; };
        return d;
    }
    std::vector<std::string> printedLines() const {
        std::lock_guard lock(mutex);
        return printed;
    }
    std::vector<PrivilegedApplicationBundleRequest> requests() const {
        std::lock_guard lock(mutex);
        return helperRequests;
    }
};

}  // namespace tandrel::test

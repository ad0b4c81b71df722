// The App Store executor over a fixture application in a temporary folder: `mas` (a scripted
// helper answer that may change the bundle), a scripted store queue where a test needs the store's
// download, scripted running applications and quit prompt, and time on a manual clock that moves
// only while the run sleeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "install/AppStoreUpdateExecutor.h"
#include "install/QuitPrompting.h"
#include "execution/UpdateExecutionError.h"
#include "install/UpdateExecutorChecks.h"
#include "operations/AppUpdateOperation.h"
#include "platform/RunningApplications.h"
#include "support/BundleBuilder.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using RunResult = std::expected<void, UpdateErrorValue>;

// The installer-recovery test derives process names from this identifier by appending to it, so
// its exact text also decides which processes count as the application's.
constexpr const char* kEditor = "com.example.editor";
// The same number is spelled out as "497" in the default payload of makeOperation(), in the
// expected mas arguments and in the expected log lines; change them together.
constexpr std::uint64_t kItem = 497;

// The store's queue, scripted: purchases are recorded and answered by `onPurchase` (or kept
// unanswered); the queue holds what the test puts there; events reach the observers the executor
// registered, on the test's thread.
class ScriptedStore final : public AppStoreQueue {
public:
    // Read by isAvailable() alone. The queue still answers when this is false, which the tests of
    // a download queued by mas rely on.
    bool available = true;
    // Left empty, a purchase is recorded but gets no answer. Set it only while no run is active,
    // since the run's thread reads it without the mutex.
    std::function<void(const AppStorePurchase&, std::function<void(AppStorePurchaseAnswer)>)> onPurchase;

    bool isAvailable() const override { return available; }
    void performPurchase(const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) override {
        {
            std::lock_guard lock(mutex_);
            purchases_.push_back(purchase);
            // Kept as a copy, so a test can still call it long after the run has given up on the
            // answer.
            pendingAnswer_ = answer;
        }
        // Called after the mutex is released: the tests' handlers call queue(), which takes the
        // same non-recursive mutex and would deadlock under the lock.
        if (onPurchase) onPurchase(purchase, answer);
    }
    std::optional<AppStoreDownload> downloadForItemIdentifier(std::uint64_t item) const override {
        std::lock_guard lock(mutex_);
        auto found = queue_.find(item);
        if (found == queue_.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::vector<AppStoreDownload>> downloads() const override {
        std::lock_guard lock(mutex_);
        std::vector<AppStoreDownload> all;
        // The copies come out in ascending item order, because the queue is a std::map. An empty
        // queue gives an empty vector, not nullopt.
        for (const auto& [item, download] : queue_) all.push_back(download);
        return all;
    }
    std::uint64_t addObserver(std::weak_ptr<AppStoreDownloadQueueObserver> observer) override {
        std::lock_guard lock(mutex_);
        // Tokens start at 1 and are not reused. Only a weak pointer is kept, so a registration
        // does not keep its observer alive.
        observers_[++nextToken_] = std::move(observer);
        return nextToken_;
    }
    void removeObserver(std::uint64_t token) override {
        std::lock_guard lock(mutex_);
        observers_.erase(token);
    }
    // The executor's way to drop an item. It is recorded even when the item was not queued, unlike
    // unqueue(), with which a test makes a download vanish without leaving a record.
    void removeDownload(std::uint64_t item) override {
        std::lock_guard lock(mutex_);
        queue_.erase(item);
        removed_.push_back(item);
    }
    // Only records the request; the entry stays in the queue until something erases it.
    void cancelDownload(std::uint64_t item) override {
        std::lock_guard lock(mutex_);
        cancelled_.push_back(item);
    }

    void queue(const AppStoreDownload& download) {
        std::lock_guard lock(mutex_);
        // Queuing an item a second time replaces its entry, which is how a test moves a download
        // from one phase to the next. The identifier must be set, because dereferencing an empty
        // optional is undefined.
        queue_[*download.itemIdentifier] = download;
    }
    void unqueue(std::uint64_t item) {
        std::lock_guard lock(mutex_);
        queue_.erase(item);
    }
    // Counts registrations, including those whose observer has already gone, so zero proves that
    // removeObserver() was called and not merely that the observer was destroyed.
    std::size_t observerCount() const {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }
    std::vector<AppStorePurchase> purchases() const {
        std::lock_guard lock(mutex_);
        return purchases_;
    }
    std::vector<std::uint64_t> removed() const {
        std::lock_guard lock(mutex_);
        return removed_;
    }
    std::vector<std::uint64_t> cancelled() const {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    // The callback of the latest purchase, or an empty function before the first one; calling an
    // empty std::function throws.
    std::function<void(AppStorePurchaseAnswer)> pendingAnswer() const {
        std::lock_guard lock(mutex_);
        return pendingAnswer_;
    }
    enum class Event { status, addition, removal };
    // Delivers one event synchronously on the calling thread. An observer must already be
    // registered: events are not kept for later, so tests first wait until the run follows its
    // download.
    void emit(Event event, const AppStoreDownload& download) {
        // Observers are collected under the lock and called without it, so a callback may use the
        // store again, for example to remove itself. The shared pointers keep each one alive until
        // its call returns.
        std::vector<std::shared_ptr<AppStoreDownloadQueueObserver>> live;
        {
            std::lock_guard lock(mutex_);
            for (auto& [token, observer] : observers_)
                if (auto locked = observer.lock()) live.push_back(locked);
        }
        for (auto& observer : live) {
            if (event == Event::status) observer->statusChanged(download);
            else if (event == Event::addition) observer->changedWithAddition(download);
            else observer->changedWithRemoval(download);
        }
    }

private:
    // Guards the private fields below, which the run's thread and the test's thread both use;
    // mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::map<std::uint64_t, AppStoreDownload> queue_;
    std::map<std::uint64_t, std::weak_ptr<AppStoreDownloadQueueObserver>> observers_;
    std::uint64_t nextToken_ = 0;
    std::vector<AppStorePurchase> purchases_;
    std::vector<std::uint64_t> removed_;
    std::vector<std::uint64_t> cancelled_;
    std::function<void(AppStorePurchaseAnswer)> pendingAnswer_;
};

// Running applications, scripted; terminations are recorded, and an application that is not
// `stubborn` goes away when asked; one that `ignoresQuit` goes only when forced.
class ScriptedApplications final : public RunningApplicationControlling {
public:
    // With this set, neither a quit nor a forced quit removes the application from `running`; both
    // are still recorded.
    bool stubborn = false;
    bool ignoresQuit = false;
    // Changed under the mutex by add() and end(). Tests clear or read it directly only between
    // runs, when no other thread uses it.
    std::vector<RunningApplication> running;
    std::vector<std::string> forceTerminated;
    std::vector<std::string> terminated;

    std::vector<RunningApplication> runningApplications() const override {
        std::lock_guard lock(mutex_);
        return running;
    }
    // Only the polite request passes `ignoresQuit` on; forceTerminate() passes false, so a forced
    // quit is held off by `stubborn` alone.
    bool terminate(const RunningApplication& application) override { return end(application, terminated, ignoresQuit); }
    bool forceTerminate(const RunningApplication& application) override { return end(application, forceTerminated, false); }
    void add(const std::string& identifier) {
        std::lock_guard lock(mutex_);
        RunningApplication application;
        // Numbers follow the current list size: the first application gets 1000, the second 1001.
        // They stay distinct as long as no application ends between two additions.
        application.processIdentifier = pid_t(1000 + running.size());
        application.bundleIdentifier = identifier;
        running.push_back(application);
    }

private:
    bool end(const RunningApplication& application, std::vector<std::string>& record, bool ignored) {
        std::lock_guard lock(mutex_);
        // Recorded before the outcome is decided, so the lists show what was asked for and not
        // what worked. The identifier must be set, as add() makes sure.
        record.push_back(*application.bundleIdentifier);
        if (!stubborn && !ignored) std::erase(running, application);
        // Reports success even when the application stays, so a caller learns of a refusal only by
        // reading runningApplications() again.
        return true;
    }
    mutable std::mutex mutex_;
};

// Gives the same scripted answer to each question and keeps the texts shown, so a test can check
// both the wording and how often the user was asked.
class AnsweringPrompt final : public QuitPrompting {
public:
    bool answer = true;
    std::vector<QuitPromptTexts> asked;
    bool askToQuit(const std::string&) override {
        // ADD_FAILURE marks the test as failed without stopping it; the false that follows counts
        // as a refusal, so the run goes on without consent.
        ADD_FAILURE() << "the App Store update asks with its own texts";
        return false;
    }
    bool askToQuitWithTexts(const QuitPromptTexts& texts, const std::string&) override {
        asked.push_back(texts);
        return answer;
    }
};

// Builds a download of kItem. The phase is written as {type, done, total}: {0, 500, 1000} is half
// downloaded and {1, 500, 1000} is half installed, as the log lines "Downloading: 50%" and
// "Installing: 50%" show.
AppStoreDownload download(AppStoreDownloadPhase phase, bool failed = false, std::optional<AppStoreError> error = std::nullopt,
                          bool cancelled = false) {
    AppStoreDownloadStatus status;
    status.isFailed = failed;
    status.isCancelled = cancelled;
    status.error = std::move(error);
    status.activePhase = phase;
    // This text comes back in the log line "Download 497 found in queue. Status: status", which
    // tests wait for; another text here would leave those waits unmet.
    status.description = "status";
    return AppStoreDownload{kItem, status};
}

// Members are destroyed in reverse order, so the executor goes before the clock, store,
// applications and prompt that it holds by pointer, and the temporary folder goes last. Keep the
// executor declared after them.
struct AppStoreExecutorTest : ::testing::Test {
    test::TempDir dir{"appstore-executor"};
    ManualClock clock;
    // Work posted here waits until runPending() is called, which drive() does on the test's thread
    // once the run has ended.
    ManualMainExecutor main;
    // Records for the whole test, across several runs. A test that loops must compare counts
    // before and after a run, or expect texts that differ between its cases.
    test::LogRecorder log;
    ScriptedStore store;
    ScriptedApplications applications;
    AnsweringPrompt prompt;
    bool forceClose = false;
    // Atomic because the executor's callback raises it while a run is under way on another thread.
    // It is not reset between the runs of one test.
    std::atomic<int> invalidations{0};
    fs::path application;
    fs::path mas;

    // Guards `commands`, which the run appends to while a wait condition may be reading it through
    // commandsRun(). Tests clear the list without the lock, but only between runs.
    std::mutex commandsMutex;
    std::vector<std::vector<std::string>> commands;
    // The helper's answer to one `mas` command (its arguments); none: success with no output.
    std::function<std::expected<std::string, PrivilegedCommandError>(const std::vector<std::string>&)> masAnswer;
    // Knows no identifier by default, so the 497 in the tests comes from the operation's payload
    // and not from a lookup.
    std::function<std::optional<std::uint64_t>(const std::string&)> lookup = [](const std::string&) { return std::nullopt; };

    std::unique_ptr<AppStoreUpdateExecutor> executor;
    std::shared_ptr<AppUpdateOperation> operation;
    std::vector<double> progressShown;
    SignalSubscription progressSubscription;

    // The mas script only has to exist so that the executor finds it. Its content is not run,
    // because runPrivileged answers in its place.
    void SetUp() override {
        application = installVersion("1.0", "receipt of 1.0");
        mas = dir / "bin" / "mas";
        fs::create_directories(mas.parent_path());
        std::ofstream(mas) << "#!/bin/sh\n";
        makeExecutor();
    }

    // The store receipt and version of the application on disk ("" for no receipt).
    fs::path installVersion(const std::string& version, const std::string& receipt) {
        test::BundleBuilder builder(dir / "Applications");
        builder.name("Editor").bundleIdentifier(kEditor).version(version).build(version);
        // Without a receipt this step is merely skipped; a test that needs a bundle with no
        // receipt deletes the old bundle first.
        if (!receipt.empty()) builder.file("Contents/_MASReceipt/receipt", receipt);
        return builder.write();
    }

    // Gives the next run a fresh executor. A test that runs more than once calls this and resets
    // `operation`, so that neither a cancellation nor an earlier result carries over.
    void makeExecutor() {
        AppStoreUpdateExecutor::Dependencies d;
        d.clock = &clock;
        d.runPrivileged = [this](const std::string& tool, const std::vector<std::string>& arguments, double timeout,
                                 std::stop_token) -> std::expected<std::string, PrivilegedCommandError> {
            // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in
            // a lambda that returns a value.
            EXPECT_EQ(tool, mas.string());
            // The helper ends a mas run on its own time-out, which the executor waits for.
            EXPECT_GT(timeout, kWardkeepMasRunSeconds);
            {
                std::lock_guard lock(commandsMutex);
                // Recorded before the answer is computed, so a command that fails or is lost still
                // counts as sent.
                commands.push_back(arguments);
            }
            // Read at the moment of the call, so a test may set or replace the answer after the
            // executor has been built, as long as no run is active.
            if (masAnswer) return masAnswer(arguments);
            return std::string();
        };
        // The first candidate does not exist, so the executor has to pass over it to reach the
        // second. Removing the file at `mas` leaves no candidate at all.
        d.masCandidates = {dir / "absent" / "mas", dir / "bin" / "mas"};
        d.lookupAppStoreID = [this](const std::string& bundle, std::stop_token) { return lookup(bundle); };
        d.invalidateMasOutdated = [this] { ++invalidations; };
        d.store = &store;
        d.runningApplications = &applications;
        d.quitPrompt = &prompt;
        // Asks for the setting at each call, so a test can change `forceClose` after
        // makeExecutor() and the next run sees it.
        d.forceCloseRunningApps = [this] { return forceClose; };
        d.ownBundleIdentifier = "com.tandrel.pro";
        executor = std::make_unique<AppStoreUpdateExecutor>(std::move(d));
    }

    // The defaults describe an update from 1.0 to 2.0 that carries its own App Store ID. The
    // provider is given to both the installation and the candidate, so the two agree.
    void makeOperation(std::map<std::string, std::string> payload = {{"appStoreID", "497"}},
                       std::optional<std::string> provider = "appStore") {
        AppInstallation installation = test::makeInstallation("1.0", "1.0", kEditor, application, provider);
        installation.name = "Editor";
        AppUpdateInfo update = test::makeCandidate("2.0", "2.0", provider, std::move(payload));
        ArchitectureContext context;
        operation = AppUpdateOperation::make({main, [] { return 1.8e9; }}, installation, update, context);
        // Leaves only the new operation's values in the list; the subscription assigned next
        // replaces the one to the previous operation.
        progressShown.clear();
        progressSubscription = operation->didChange.subscribe([this](AppUpdateOperation::Field field) {
            // Stores one value for each notification, repeats included; a test that compares steps
            // removes the repeats itself.
            if (field == AppUpdateOperation::Field::progress) progressShown.push_back(operation->progress());
        });
    }

    // Starts the run on its own thread, because executeUpdate() sleeps on the manual clock and
    // this thread has to move it. An existing operation is used again, so reset it before starting
    // another run.
    std::future<RunResult> start() {
        if (!operation) makeOperation();
        // With std::launch::async the future's destructor waits for the run. A test therefore has
        // to drive each run to its end before it leaves.
        return std::async(std::launch::async, [this] { return executor->executeUpdate(operation); });
    }

    // Moves time on by `step` whenever the run sleeps, until the run has ended or `until` holds.
    RunResult drive(std::future<RunResult>& run, const std::function<bool()>& until = {}, double step = 2) {
        // Real time, unlike the manual clock; it bounds how long a run that makes no progress may
        // hold up the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            // Checked before the clock moves, so time stands still at the moment the test asked
            // for. The success returned here only means that the condition holds; the run is still
            // going.
            if (until && until()) return RunResult{};
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the run did not end";
                break;
            }
            // Time moves only while something sleeps on it. Moving it while the run is busy would
            // let time-outs expire according to thread scheduling; the short real sleep gives the
            // run time to reach its next wait.
            if (clock.sleeperCount() > 0) clock.advance(step);
            else std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        RunResult result = run.get();
        // Delivers the work still pending for the main thread before the caller reads progress and
        // log lines.
        main.runPending();
        return result;
    }

    // The lines shown to the user by the operation. The program's own log is separate and is read
    // by processLogCount().
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& line : operation->logMessages()) out.push_back(line.message);
        return out;
    }
    // Compares whole lines, so a fragment or a missing ellipsis counts as not logged.
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::size_t processLogCount(const std::string& message) const {
        const auto all = log.messages("AppStoreUpdate");
        return std::size_t(std::count(all.begin(), all.end(), message));
    }
    // The run found its download in the store's queue and has polled it once; it waits for the store's
    // events from here on.
    bool followsTheQueuedDownload() const {
        // Needs exactly one registration and exactly one "found" line, so it suits only the first
        // such download in a test; the looping recovery test compares with an earlier count
        // instead. Both that line and a poll are required before events are sent.
        if (store.observerCount() != 1 || processLogCount("Download 497 found in queue. Status: status") != 1) return false;
        const auto all = log.messages("AppStoreUpdate");
        return std::any_of(all.begin(), all.end(), [](const std::string& line) { return line.starts_with("Poll: phase="); });
    }
    // Null for a success and also for an error of another kind, such as a cancellation. The
    // pointer leads into `result`, which must outlive it.
    static const UpdateFailure* failureOf(const RunResult& result) {
        return result ? nullptr : std::get_if<UpdateFailure>(&result.error());
    }
    std::vector<std::vector<std::string>> commandsRun() {
        std::lock_guard lock(commandsMutex);
        return commands;
    }
};

TEST_F(AppStoreExecutorTest, MasUpgradeThatInstallsTheUpdateEndsTheRunWithoutTheStore) {
    masAnswer = [this](const std::vector<std::string>&) -> std::expected<std::string, PrivilegedCommandError> {
        // The bundle changes before the command returns, so the new version is already on disk
        // when the executor checks what mas did.
        installVersion("2.0", "receipt of 2.0");
        return std::string("==> Upgrading Editor\n");
    };
    auto run = start();
    const RunResult result = drive(run);
    ASSERT_TRUE(result) << describe(result.error());
    // The single command shows that a successful upgrade is not followed by `mas install`. The
    // trailing newline of the answer is absent from the line expected below.
    EXPECT_EQ(commandsRun(), (std::vector<std::vector<std::string>>{{"upgrade", "497"}}));
    EXPECT_TRUE(logged("Updating via mas upgrade (App Store ID: 497)…"));
    // A sentence about mas is not a command line: it reaches the log whole.
    EXPECT_TRUE(logged("mas upgrade output: ==> Upgrading Editor"));
    EXPECT_TRUE(logged("Update completed via mas upgrade (1.0 -> 2.0)"));
    EXPECT_EQ(invalidations.load(), 1);
    EXPECT_TRUE(store.purchases().empty());
}

// Three kinds of mas outcome must lead to the same path: upgrade, then install, then the store.
// Only the wording of the mas lines differs between the cases.
TEST_F(AppStoreExecutorTest, AMasThatFailsOrChangesNothingLeadsToTheStoreWhichThisSystemLacks) {
    struct Case {
        const char* name;
        std::function<std::expected<std::string, PrivilegedCommandError>(const std::vector<std::string>&)> answer;
        std::vector<std::string> masLines;  // the log's lines about mas, in order, read whole
    };
    // Taken from describe() and not written out, so the expected lines follow the error's own
    // wording.
    const std::string kLost = describe(PrivilegedCommandError(PrivilegedCommandOutcomeUnknownError{}));
    const std::vector<Case> cases{
        {"fails", [](const std::vector<std::string>&) -> std::expected<std::string, PrivilegedCommandError> {
             return std::unexpected(PrivilegedCommandRunnerError::executionFailed(1, "Error: not signed in"));
         }, {"mas upgrade failed (exit 1): Error: not signed in", "mas install failed (exit 1): Error: not signed in",
             "mas could not update Editor, trying CommerceKit\u2026"}},
        {"reports success without a change", [](const std::vector<std::string>& arguments) -> std::expected<std::string, PrivilegedCommandError> {
             // The first argument is the step, so the two calls answer "==> upgrade done" and "==>
             // install done", and each log line can be matched to its command.
             return "==> " + arguments[0] + " done";
         }, {"mas upgrade output: ==> upgrade done", "mas install output: ==> install done",
             "mas could not update Editor, trying CommerceKit\u2026"}},
        {"lost after dispatch", [](const std::vector<std::string>&) -> std::expected<std::string, PrivilegedCommandError> {
             return std::unexpected(PrivilegedCommandOutcomeUnknownError{});
         }, {"mas upgrade failed: " + kLost, "mas install failed: " + kLost, "mas could not update Editor, trying CommerceKit\u2026"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands.clear();
        operation.reset();
        // The log recorder, the bundle and the invalidation count live on through the loop; only
        // the executor, the operation and the command list start afresh.
        makeExecutor();
        store.available = false;
        masAnswer = c.answer;
        auto run = start();
        const RunResult result = drive(run);
        EXPECT_EQ(commandsRun(), (std::vector<std::vector<std::string>>{{"upgrade", "497"}, {"install", "497"}}));
        const auto all = lines();
        std::vector<std::string> masLines;
        // Leaves out lines such as "Waiting for system installer to finish…", so that the order of
        // the mas lines can be compared exactly.
        std::copy_if(all.begin(), all.end(), std::back_inserter(masLines),
                     [](const std::string& line) { return line.starts_with("mas "); });
        EXPECT_EQ(masLines, c.masLines);
        EXPECT_EQ(std::count(all.begin(), all.end(), "[command redacted]"), 0);
        // The program's log keeps the same line whole: the tool, the step and how it ended.
        if (c.masLines.front().starts_with("mas upgrade failed")) {
            EXPECT_EQ(processLogCount(c.masLines.front()), 1u);
        }
        // One wait for each of the two commands, in the failing and lost cases too: a command that
        // reports an error may still have started an installation, so the version is watched after
        // it.
        EXPECT_EQ(std::size_t(std::count(all.begin(), all.end(), "Waiting for system installer to finish…")), 2u);
        const UpdateFailure* failure = failureOf(result);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->category, UpdateErrorCategory::appStoreAutomationUnavailable);
        EXPECT_EQ(failure->message,
                  "mas did not install this update, and the App Store's download queue is not available on this system.");
        EXPECT_EQ(AppStoreUpdateExecutor::installedVersion(application), "1.0");
        // The counter runs over the whole loop, so zero means that none of the cases so far
        // dropped the cached list of outdated applications.
        EXPECT_EQ(invalidations.load(), 0);
        EXPECT_TRUE(store.purchases().empty());
    }
}

// Both ways are closed here: no candidate path exists and the store is unavailable. The message
// differs from the one used when mas was tried, because here it can say that nothing was changed.
TEST_F(AppStoreExecutorTest, WithoutMasTheUpdateEndsWithAClearFailureAndNoHelperCommand) {
    fs::remove(mas);
    store.available = false;
    auto run = start();
    const RunResult result = drive(run);
    EXPECT_TRUE(commandsRun().empty());
    EXPECT_TRUE(logged("mas CLI is unavailable; trying Tandrel's CommerceKit driver"));
    const UpdateFailure* failure = failureOf(result);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::appStoreAutomationUnavailable);
    EXPECT_EQ(failure->message, "App Store updates need the mas tool, which is not installed, and the App Store's download "
                                "queue is not available on this system. Nothing was changed.");
    // The provider that makeOperation() gives by default, carried through into the failure's
    // context.
    EXPECT_EQ(failure->context.sourceIdentifier, "appStore");
    EXPECT_TRUE(store.purchases().empty());
}

// The new version on disk is the update, whichever way it came and whether or not the bundle holds
// a store receipt.
TEST_F(AppStoreExecutorTest, TheInstalledVersionAloneDecidesWhetherTheUpdateArrived) {
    const auto arriveWithoutReceipt = [this] {
        // Deletes the whole bundle first; writing 2.0 over the old one could leave the receipt of
        // 1.0 in place.
        fs::remove_all(application);
        installVersion("2.0", "");
    };
    // Restores the starting state between the blocks. It does not touch the store's queue, the mas
    // file or the recorded log, so each block sees to those itself.
    const auto again = [this] {
        fs::remove_all(application);
        installVersion("1.0", "receipt of 1.0");
        commands.clear();
        operation.reset();
        makeExecutor();
    };

    {
        SCOPED_TRACE("mas upgrade");
        store.available = false;
        // The store is still unavailable in this block, so only the version on disk can turn an
        // empty mas answer into a success.
        masAnswer = [&](const std::vector<std::string>&) -> std::expected<std::string, PrivilegedCommandError> {
            arriveWithoutReceipt();
            return std::string();
        };
        auto run = start();
        const RunResult result = drive(run);
        ASSERT_TRUE(result) << describe(result.error());
        EXPECT_TRUE(logged("Update completed via mas upgrade (1.0 -> 2.0)"));
        EXPECT_EQ(commandsRun(), (std::vector<std::vector<std::string>>{{"upgrade", "497"}}));
    }
    {
        SCOPED_TRACE("a download mas queued");
        again();
        // mas reports success while the bundle is still 1.0, and the queue now holds the item.
        // That sends the run into monitoring and not on to `mas install`.
        masAnswer = [this](const std::vector<std::string>&) -> std::expected<std::string, PrivilegedCommandError> {
            store.queue(download({0, 40, 100}));
            return std::string();
        };
        auto run = start();
        // Stops when monitoring has begun and the run is asleep. The clock then stands still, so
        // the bundle can be replaced without meeting a version check halfway.
        drive(run, [this] { return processLogCount("Active download found in queue after mas upgrade — monitoring it") == 1 &&
                                   clock.sleeperCount() > 0; });
        arriveWithoutReceipt();
        const RunResult result = drive(run);
        ASSERT_TRUE(result) << describe(result.error());
        EXPECT_TRUE(logged("Update completed via mas (1.0 -> 2.0)"));
        // The next block shares this store, so a leftover entry would be taken for a download that
        // is already there.
        store.unqueue(kItem);
    }
    {
        SCOPED_TRACE("the store's download");
        again();
        fs::remove(mas);
        store.available = true;
        store.onPurchase = [this](const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) {
            // Queued before the answer is given, so the item can be found as soon as the executor
            // handles the answer.
            store.queue(download({0, 0, 0}));
            answer(AppStorePurchaseAnswer{purchase, std::nullopt, std::vector<AppStoreDownload>{download({0, 0, 0})}});
        };
        auto run = start();
        drive(run, [this] { return followsTheQueuedDownload(); });
        // The order matters: the new bundle is on disk and the item has left the queue before the
        // removal event makes the executor verify the installation.
        arriveWithoutReceipt();
        store.unqueue(kItem);
        store.emit(ScriptedStore::Event::removal, download({1, 1000, 1000}));
        const RunResult result = drive(run);
        ASSERT_TRUE(result) << describe(result.error());
        EXPECT_TRUE(logged("Update completed!"));
        EXPECT_EQ(processLogCount("Installation verified: 1.0 → 2.0"), 1u);
    }
}

// Sends the events by hand and in a fixed order, so the progress steps, byte counts and log lines
// can be compared exactly. mas is removed so that the run goes straight to the store.
TEST_F(AppStoreExecutorTest, TheStoreDownloadIsFollowedThroughItsPhasesToTheInstalledVersion) {
    fs::remove(mas);
    store.onPurchase = [this](const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) {
        store.queue(download({0, 0, 0}));
        answer(AppStorePurchaseAnswer{purchase, std::nullopt, std::vector<AppStoreDownload>{download({0, 0, 0})}});
    };
    auto run = start();
    drive(run, [this] { return followsTheQueuedDownload(); });
    store.emit(ScriptedStore::Event::addition, download({0, 0, 0}));
    store.emit(ScriptedStore::Event::status, download({0, 30, 1000}));   // 3 %: nothing logged yet
    store.emit(ScriptedStore::Event::status, download({0, 500, 1000}));
    store.emit(ScriptedStore::Event::status, download({1, 500, 1000}));
    store.emit(ScriptedStore::Event::status, download({9, 1, 1}));  // a phase nobody acts on
    // Installed before the removal event, because verification after that event compares the
    // version on disk with 1.0.
    installVersion("2.0", "receipt of 2.0");
    store.unqueue(kItem);
    store.emit(ScriptedStore::Event::removal, download({1, 1000, 1000}));
    const RunResult result = drive(run);
    ASSERT_TRUE(result) << describe(result.error());

    const auto purchases = store.purchases();
    ASSERT_EQ(purchases.size(), 1u);
    EXPECT_EQ(purchases[0].itemIdentifier, kItem);
    EXPECT_EQ(purchases[0].kind, "software");
    for (const char* pair : {"productType=C", "price=0", "salableAdamId=497", "pg=default", "appExtVrsId=0", "pricingParameters=STDRDL"})
        EXPECT_NE(("&" + purchases[0].buyParameters + "&").find(std::string("&") + pair + "&"), std::string::npos) << pair;
    std::vector<double> shown = progressShown;
    // Drops only neighbouring repeats. Progress that went back and came forward again would leave
    // extra entries and fail the size check.
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    const std::vector<double> expected{0.05, 0.4, 0.9, 0.95, 1.0};
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(shown[i], expected[i], 1e-9) << i;
    // The removal event carried 1000 of 1000 in the installing phase, yet the downloaded count
    // stays at the 500 last reported while downloading.
    EXPECT_EQ(operation->downloadedBytes(), 500);
    EXPECT_EQ(operation->totalDownloadBytes(), 1000);
    EXPECT_TRUE(logged("Update initiated. Waiting for download to start..."));
    EXPECT_TRUE(logged("Download added to queue. Starting..."));
    EXPECT_FALSE(logged("Downloading: 3%"));
    EXPECT_TRUE(logged("Downloading: 50%"));
    EXPECT_TRUE(logged("Installing: 50%"));
    EXPECT_TRUE(logged("Download completed. Verifying installation…"));
    EXPECT_TRUE(logged("Update completed!"));
    EXPECT_EQ(processLogCount("Installation verified: 1.0 → 2.0"), 1u);
    EXPECT_EQ(processLogCount("Resuming completion continuation"), 1u);
    EXPECT_EQ(store.observerCount(), 0u);
}

// No onPurchase is set, so the store keeps the callback and stays silent; drive() moves the clock
// until the executor's own limit ends the run.
TEST_F(AppStoreExecutorTest, APurchaseNeverAnsweredFailsAfterSixtySecondsAndALateAnswerChangesNothing) {
    fs::remove(mas);
    auto run = start();
    const RunResult result = drive(run);
    const UpdateFailure* failure = failureOf(result);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::appStoreAutomationUnavailable);
    EXPECT_EQ(failure->message,
              "Tandrel could not start this App Store update with an available internal strategy. Nothing was changed.");
    EXPECT_GE(clock.now(), 60);
    EXPECT_TRUE(logged("CommerceKit did not respond within 60 seconds"));

    // The store answers late, and the session cleans up once more: nothing is resumed again.
    store.pendingAnswer()(AppStorePurchaseAnswer{AppStoreUpdateExecutor::makePurchase(kItem), std::nullopt,
                                                 std::vector<AppStoreDownload>{download({0, 0, 0})}});
    executor->cleanup(std::nullopt);
    // One cleanup came from the end of the run and one from the call above. The completion itself
    // is resumed once, so the second cleanup must find nothing left to resume.
    EXPECT_EQ(processLogCount("cleanup() called"), 2u);
    EXPECT_EQ(processLogCount("Resuming completion continuation with error: " + failure->description()), 1u);
    EXPECT_EQ(store.observerCount(), 0u);
}

// The same code 202 is tolerated in phase 1 and fatal in phase 0, so the phase decides and not the
// code alone.
TEST_F(AppStoreExecutorTest, PackageKitErrorsAreToleratedOnlyWhereTheStoreRecovers) {
    fs::remove(mas);
    store.onPurchase = [this](const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) {
        store.queue(download({0, 0, 0}));
        answer(AppStorePurchaseAnswer{purchase, std::nullopt, std::vector<AppStoreDownload>{download({0, 0, 0})}});
    };
    auto run = start();
    drive(run, [this] { return followsTheQueuedDownload(); });
    const AppStoreError pk201{"PKInstallErrorDomain", 201, "connection interrupted", {}};
    const AppStoreError pk202{"PKInstallErrorDomain", 202, "download failed", {}};
    store.emit(ScriptedStore::Event::status, download({1, 10, 100}, true, pk202));  // installing: tolerated
    // Code 201 with 0 of 0 bytes counts as the start of the download. Neither this event nor the
    // one before it may end the run, or the third would not decide the result.
    store.emit(ScriptedStore::Event::status, download({0, 0, 0}, true, pk201));     // at the start: tolerated
    store.emit(ScriptedStore::Event::status, download({0, 5, 100}, true, pk202));   // fails the run
    const RunResult result = drive(run);
    ASSERT_FALSE(result);
    EXPECT_EQ(describe(result.error()), "download failed");
    EXPECT_EQ(processLogCount("Ignoring PackageKit error during installation phase"), 1u);
    EXPECT_EQ(processLogCount("PackageKit connection error at download start"), 1u);
    EXPECT_EQ(processLogCount("Error is not ignorable - failing operation"), 1u);
    // After the fatal error the executor takes its item out of the store's queue itself; the test
    // does not unqueue it here.
    EXPECT_EQ(store.removed(), (std::vector<std::uint64_t>{kItem}));
}

// A completed download that the system installer did not install: the wait for the installer,
// the quit of what blocks it, and `mas install` as the last resort.
TEST_F(AppStoreExecutorTest, AnInterruptedStoreInstallationIsRecoveredOrReportedUnconfirmed) {
    // With the force-quit setting off the user is asked first; one who keeps the application's
    // processes open keeps them, and the last resort follows at once. Processes are asked to quit
    // before any is forced, and one that ignores the request is forced only with the setting on.
    struct Variant {
        const char* name;
        bool masInstalls;
        // The prompt's answer. It has no effect when `forceClose` is set, because the user is then
        // not asked.
        bool userAgrees;
        bool ignoresQuit = false;
        bool forceClose = false;
    };
    for (const Variant variant :
         {Variant{"nothing installs it", false, true}, Variant{"mas installs it", true, true},
          Variant{"the user keeps it open", false, false},
          Variant{"it ignores the quit the user agreed to", false, true, true},
          Variant{"it ignores the quit with the force-quit setting on", true, false, true, true}}) {
        SCOPED_TRACE(variant.name);
        const bool masInstalls = variant.masInstalls;
        prompt.answer = variant.userAgrees;
        prompt.asked.clear();
        forceClose = variant.forceClose;
        applications.ignoresQuit = variant.ignoresQuit;
        applications.terminated.clear();
        // The recorder keeps the lines of earlier variants, so this run's share is the count
        // afterwards minus this one.
        const std::size_t waitsBefore =
            processLogCount("PKInstallError code=112 with completed download — waiting for system installer (timeout: 210s)");
        const std::size_t failuresBefore =
            processLogCount("PKInstallError: download completed but version unchanged after 210s + retry — failing");
        commands.clear();
        operation.reset();
        applications.running.clear();
        applications.forceTerminated.clear();
        installVersion("1.0", "receipt of 1.0");
        makeExecutor();
        // Neither process is the application itself, so nothing has to quit before the purchase;
        // the prompt counted below belongs to the recovery. The dot decides:
        // "com.example.editor.helper" belongs to the application and "com.example.editorhelper"
        // does not.
        applications.add(std::string(kEditor) + ".helper");
        applications.add(std::string(kEditor) + "helper");  // not one of the application's processes
        // The first two commands (mas upgrade and mas install) fail; the last resort is the third.
        auto sentCount = std::make_shared<int>(0);
        masAnswer = [this, masInstalls, sentCount](const std::vector<std::string>&) -> std::expected<std::string, PrivilegedCommandError> {
            // Calls 1 and 2 fail, which leads to the store. Call 3 reports success in each
            // variant, but only `masInstalls` changes the bundle, so the version and not the
            // answer decides the result.
            if (++*sentCount < 3) return std::unexpected(PrivilegedCommandRunnerError::executionFailed(1, "no"));
            if (masInstalls) installVersion("2.0", "receipt of 2.0");
            return std::string();
        };
        store.onPurchase = [this](const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) {
            store.queue(download({0, 0, 0}));
            answer(AppStorePurchaseAnswer{purchase, std::nullopt, std::vector<AppStoreDownload>{download({0, 0, 0})}});
        };
        // mas is at hand but fails first; the store way follows.
        const std::size_t foundBefore = processLogCount("Download 497 found in queue. Status: status");
        auto run = start();
        // A count above the earlier one marks this run's own download, since the same line is left
        // in the log by previous variants.
        drive(run, [&] { return store.observerCount() == 1 && processLogCount("Download 497 found in queue. Status: status") > foundBefore; });
        store.unqueue(kItem);
        // 1500000000 bytes give a limit of 60 + 150 = 210 seconds, the number in the log line.
        // Equal done and total mark the download as complete, which is what turns code 112 into a
        // wait.
        store.emit(ScriptedStore::Event::removal,
                   download({1, 1'500'000'000, 1'500'000'000}, true, AppStoreError{"PKInstallErrorDomain", 112, "installer failed", {}}));
        // The clock has not moved since the event, because only drive() advances it, so the later
        // difference measures the recovery alone.
        const double removedAt = clock.now();
        const RunResult result = drive(run);

        EXPECT_EQ(processLogCount("PKInstallError code=112 with completed download — waiting for system installer (timeout: 210s)") -
                      waitsBefore,
                  1u);
        const std::vector<std::string> helper{std::string(kEditor) + ".helper"};
        const bool asksToQuit = variant.userAgrees || variant.forceClose;
        // Whether the helper really goes away. Agreed but ignored without the setting gives false;
        // ignored with the setting gives true, through the forced quit.
        const bool quits = asksToQuit && (!variant.ignoresQuit || variant.forceClose);
        EXPECT_EQ(prompt.asked.size(), variant.forceClose ? 0u : 1u);
        EXPECT_EQ(applications.terminated, asksToQuit ? helper : std::vector<std::string>{});
        EXPECT_EQ(applications.forceTerminated, variant.ignoresQuit && variant.forceClose ? helper : std::vector<std::string>{});
        // The process without the dot stays in each variant, so one remains when the helper has
        // quit and two when it has not.
        EXPECT_EQ(applications.running.size(), quits ? 1u : 2u);
        EXPECT_EQ(logged("App was still running — quit and waiting for installer…"), quits);
        EXPECT_TRUE(logged("Retrying installation via mas…"));
        EXPECT_EQ(commandsRun(), (std::vector<std::vector<std::string>>{{"upgrade", "497"}, {"install", "497"}, {"install", "497"}}));
        // 105 checks for the installer, 3 s after the quit request, 30 checks, then the last resort.
        EXPECT_GE(clock.now() - removedAt, quits ? 105 * 2 + 3 + 30 * 2 : 105 * 2);
        if (masInstalls) {
            ASSERT_TRUE(result) << describe(result.error());
            EXPECT_TRUE(logged("Update completed!"));
        } else {
            const UpdateFailure* failure = failureOf(result);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(failure->category, UpdateErrorCategory::installationFailed);
            EXPECT_EQ(failure->message, "The App Store update was downloaded, but Tandrel could not confirm installation. "
                                        "System changes may have occurred; retry verification from Tandrel.");
            EXPECT_TRUE(logged("Update download completed but installation failed"));
            EXPECT_EQ(processLogCount("PKInstallError: download completed but version unchanged after 210s + retry — failing") -
                          failuresBefore,
                      1u);
        }
    }
}

// Cancels at three moments: during the store's download, during the wait after a mas command, and
// before the run starts. Each time the result must be the cancellation itself and not a failure.
TEST_F(AppStoreExecutorTest, ACancellationEndsTheRunWhereverItIsAndStartsNothingAfterIt) {
    // While the store way waits: the store's download is stopped too.
    fs::remove(mas);
    store.onPurchase = [this](const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) {
        store.queue(download({0, 10, 100}));
        answer(AppStorePurchaseAnswer{purchase, std::nullopt, std::vector<AppStoreDownload>{download({0, 10, 100})}});
    };
    auto run = start();
    drive(run, [this] { return followsTheQueuedDownload(); });
    // Called from the test's thread while the run is asleep; the run then ends with the error
    // passed in here.
    executor->cleanup(executorCancellation());
    RunResult result = drive(run);
    ASSERT_FALSE(result);
    EXPECT_TRUE(isExecutorCancellation(result.error()));
    EXPECT_EQ(store.cancelled(), (std::vector<std::uint64_t>{kItem}));

    // While `mas` waits for the installer: neither the install command nor a purchase follows.
    std::ofstream(mas) << "#!/bin/sh\n";
    operation.reset();
    commands.clear();
    makeExecutor();
    // Without a handler a purchase would still be recorded, so the count below would reveal one
    // that followed the cancellation.
    store.onPurchase = {};
    const std::size_t purchasesBefore = store.purchases().size();
    run = start();
    // The upgrade has been sent and the run is asleep, so it is inside the wait between `mas
    // upgrade` and `mas install`.
    drive(run, [this] { return !commandsRun().empty() && clock.sleeperCount() > 0; });
    executor->cleanup(executorCancellation());
    result = drive(run);
    ASSERT_FALSE(result);
    EXPECT_TRUE(isExecutorCancellation(result.error()));
    EXPECT_EQ(commandsRun(), (std::vector<std::vector<std::string>>{{"upgrade", "497"}}));
    EXPECT_EQ(store.purchases().size(), purchasesBefore);

    // Before the run has begun, from another thread: the run ends as it begins, having run and
    // changed nothing.
    operation.reset();
    commands.clear();
    makeExecutor();
    // Made explicitly because the operation must exist before the cancellation and is examined
    // afterwards; start() then uses this one.
    makeOperation();
    // Joined before start(), so the cancellation has certainly been made before the run begins and
    // the outcome does not depend on timing.
    std::thread([this] { executor->cleanup(executorCancellation()); }).join();
    run = start();
    result = drive(run);
    ASSERT_FALSE(result);
    EXPECT_TRUE(isExecutorCancellation(result.error()));
    EXPECT_TRUE(commandsRun().empty());
    EXPECT_EQ(store.purchases().size(), purchasesBefore);
    // No state at all, as opposed to one saying that a change was started or finished.
    EXPECT_EQ(operation->targetMutation().state(), std::nullopt);
}

// Three runs share one running application. A refusal is a cancellation by the user, while an
// application that does not go away is an error with its own text.
TEST_F(AppStoreExecutorTest, ARunningApplicationIsQuitOnlyWithTheUsersConsent) {
    fs::remove(mas);
    // The application's own identifier, so the question comes before the purchase and not during a
    // later recovery.
    applications.add(kEditor);
    prompt.answer = false;
    auto run = start();
    const RunResult result = drive(run);
    ASSERT_FALSE(result);
    EXPECT_TRUE(isExecutorCancellation(result.error()));
    ASSERT_EQ(prompt.asked.size(), 1u);
    EXPECT_EQ(prompt.asked[0].messageText, "Editor Needs to Quit");
    EXPECT_EQ(prompt.asked[0].informativeText,
              "Editor must be quit before it can be updated. Would you like Tandrel to quit it now?");
    EXPECT_TRUE(logged("Update cancelled by user"));
    EXPECT_TRUE(applications.terminated.empty());
    EXPECT_TRUE(store.purchases().empty());

    // An application that ignores the quit the user agreed to may be holding unsaved work: it is
    // not forced, and the update ends before any purchase.
    operation.reset();
    makeExecutor();
    prompt.answer = true;
    // Keeps the application in the list through both later runs, whether it is asked or forced, so
    // it need not be added again.
    applications.stubborn = true;
    run = start();
    const RunResult kept = drive(run);
    ASSERT_FALSE(kept);
    EXPECT_EQ(describe(kept.error()), "Editor is still running. Please quit it manually before updating.");
    EXPECT_EQ(applications.terminated, (std::vector<std::string>{kEditor}));
    EXPECT_TRUE(applications.forceTerminated.empty());

    // With the force-quit setting on it is asked first and then forced; one that ignores both
    // requests ends the update the same way.
    operation.reset();
    makeExecutor();
    prompt.asked.clear();
    applications.terminated.clear();
    // Takes effect although the executor already exists, because the setting is read through a
    // callback.
    forceClose = true;
    run = start();
    const RunResult stuck = drive(run);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(describe(stuck.error()), "Editor is still running. Please quit it manually before updating.");
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_EQ(applications.terminated, (std::vector<std::string>{kEditor}));
    EXPECT_EQ(applications.forceTerminated, (std::vector<std::string>{kEditor}));
    // Covers the three runs together: none of them reached the store while the application was
    // open.
    EXPECT_TRUE(store.purchases().empty());
}

TEST_F(AppStoreExecutorTest, ADownloadTheQueueAlreadyHoldsAfterMasIsFollowedToTheInstalledVersion) {
    store.available = false;  // only the queue's answers are read here
    masAnswer = [this](const std::vector<std::string>&) -> std::expected<std::string, PrivilegedCommandError> {
        store.queue(download({0, 40, 100}));
        return std::string();
    };
    auto run = start();
    drive(run, [this] { return processLogCount("Active download found in queue after mas upgrade — monitoring it") == 1 &&
                               clock.sleeperCount() > 0; });
    // Replaces the queued entry of the same item, taking it from 40 of 100 downloaded to fully
    // installed while the run is asleep.
    store.queue(download({1, 100, 100}));
    installVersion("2.0", "receipt of 2.0");
    const RunResult result = drive(run);
    ASSERT_TRUE(result) << describe(result.error());
    // A download found in the queue takes the place of the `mas install` step, so upgrade is the
    // only command.
    EXPECT_EQ(commandsRun(), (std::vector<std::vector<std::string>>{{"upgrade", "497"}}));
    EXPECT_TRUE(logged("Download in progress, monitoring…"));
    EXPECT_TRUE(logged("Update completed via mas (1.0 -> 2.0)"));
    EXPECT_EQ(invalidations.load(), 1);
}

// The purchase answer names no download, but the item is queued: the poll timer follows it, never
// another application's download, and gives up after 120 ticks.
TEST_F(AppStoreExecutorTest, PollingFollowsOnlyThisItemAndEndsAfterOneHundredTwentyTicks) {
    fs::remove(mas);
    // A failed download of another item. Its error must not end this run, and its entry must be
    // neither followed nor removed.
    AppStoreDownload other{998, AppStoreDownloadStatus{true, false, AppStoreError{"SSErrorDomain", 1, "other app failed", {}}, {0, 1, 2}, "failed"}};
    store.onPurchase = [this, other](const AppStorePurchase& purchase, std::function<void(AppStorePurchaseAnswer)> answer) {
        store.queue(download({0, 0, 0}));
        store.queue(other);
        answer(AppStorePurchaseAnswer{purchase, std::nullopt, std::vector<AppStoreDownload>{}});
    };
    auto run = start();
    // Stops once the timer has started; the item is removed only then, so the ticks that follow
    // find nothing of this run's own.
    drive(run, [this] { return processLogCount("Starting polling timer") == 1; });
    store.unqueue(kItem);  // the download leaves the queue; nothing changed on disk
    const RunResult result = drive(run);
    const UpdateFailure* failure = failureOf(result);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::appStoreAutomationUnavailable);
    EXPECT_TRUE(logged("Monitoring existing download…"));
    EXPECT_TRUE(logged("Waiting for download to start... (5s)"));
    EXPECT_TRUE(logged("Download timed out"));
    // 120 ticks with a listing on each fifth make 120 / 5 = 24 listings.
    EXPECT_EQ(processLogCount("    ID: 998"), 24u);  // listed on every fifth tick
    EXPECT_EQ(processLogCount("    Found active download, tracking it"), 0u);
    EXPECT_EQ(processLogCount("Poll: Timeout waiting for download"), 1u);
    EXPECT_TRUE(store.removed().empty());
}

TEST_F(AppStoreExecutorTest, TheDerivedValuesFollowTheirBoundaries) {
    // The values follow 60 seconds plus one for each full 10000000 bytes, held between 60 and 600:
    // 5399999999 bytes give 539 + 60 = 599, one byte more gives 600, and 90000000000 bytes stay at
    // 600.
    const std::vector<std::pair<std::int64_t, std::int64_t>> timeouts{
        {-5, 60}, {0, 60}, {9'999'999, 60}, {10'000'000, 61}, {1'500'000'000, 210}, {5'399'999'999, 599}, {5'400'000'000, 600},
        {90'000'000'000, 600}};
    for (const auto& [bytes, seconds] : timeouts) EXPECT_EQ(AppStoreUpdateExecutor::installerTimeout(bytes), seconds) << bytes;
    // Half the time-out, rounded down, since one check is made every two seconds: 61 gives 30 and
    // 62 gives 31. For the 210 seconds of the recovery test this makes 105 checks.
    for (const auto& [timeout, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{{60, 30}, {61, 30}, {62, 31}, {600, 300}})
        EXPECT_EQ(AppStoreUpdateExecutor::waitLimit(timeout), limit) << timeout;

    // Each of these texts alone is enough for the certificate message, even in the middle of a
    // sentence; the ordinary text checked after the loop passes through unchanged.
    for (const char* text : {"UNTRUSTED_CERT", "MZCommerce.X_TITLE", "only _BODY here"}) {
        const UpdateErrorValue mapped = AppStoreUpdateExecutor::mapStoreError(AppStoreError{"ISErrorDomain", 1, text, {}});
        EXPECT_EQ(describe(mapped), "Installation error: App Store certificate validation failed. Please check your date & time "
                                    "settings are correct, then try again.")
            << text;
    }
    EXPECT_EQ(describe(AppStoreUpdateExecutor::mapStoreError(AppStoreError{"ISErrorDomain", 1, "Sign in required", {}})),
              "Sign in required");

    // A lookup answer counts only for the bundle asked about.
    EXPECT_EQ(AppStoreUpdateExecutor::lookedUpAppStoreID(497, std::string(kEditor), kEditor), 497u);
    EXPECT_EQ(AppStoreUpdateExecutor::lookedUpAppStoreID(497, std::string("com.example.other"), kEditor), std::nullopt);
    EXPECT_EQ(AppStoreUpdateExecutor::lookedUpAppStoreID(497, std::nullopt, kEditor), std::nullopt);
    EXPECT_EQ(AppStoreUpdateExecutor::lookedUpAppStoreID(0, std::string(kEditor), kEditor), std::nullopt);
}

}  // namespace
}  // namespace tandrel

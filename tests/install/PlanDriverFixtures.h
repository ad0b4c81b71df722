/*
 * Replaces what a plan run touches outside itself, namely time, progress display, running
 * applications, the App Store driver and brew, with objects that answer at once or on command and
 * record what they were asked. HomebrewPlanFixture joins several of them to a real
 * HomebrewPlanExecutor and a real BrewCommandExecutor that starts a scripted brew in a temporary
 * folder. A test sets the public fields, runs the executor and then reads the recordings. The
 * clock, the reporter and the App Store driver guard their state with a mutex, so they can be read
 * while a run is on another thread; the fake desktop has no lock. Two small helpers take a typed
 * error out of an UpdateErrorValue.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "execution/UpdateProgressReporter.h"
#include "homebrew/BrewCommandExecutor.h"
#include "install/HomebrewPlanExecutor.h"
#include "install/UpdateExecutorChecks.h"
#include "model/SourceExecutionPlan.h"
#include "operations/AppStoreDriver.h"
#include "operations/AppUpdateOperation.h"
#include "platform/RunningApplications.h"
#include "process/ProcessRunner.h"
#include "sources/UpdateProvider.h"
#include "support/FakeTool.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel::test {

// Sleeps end at once (a stop still counts); the lengths asked for are kept.
class InstantClock final : public Clock {
public:
    // Time stands still at zero, so an instant worked out from it equals the length of the wait: a
    // caller that wants five seconds asks for 0 + 5, and sleeps() shows 5.
    double now() const override { return 0; }
    // The instant is recorded even when a stop was already requested; the stop shows only in the
    // false result.
    bool sleepUntil(double instant, std::stop_token stop = {}) override {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(instant);
        return !stop.stop_requested();
    }
    std::vector<double> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<double> sleeps_;
};

// What a run showed: progress values with their messages, and log lines with their levels.
class RecordingReporter final : public UpdateProgressReporter {
public:
    // One list holds both kinds of entry in the order they came. An empty progress marks a log
    // line; a progress entry has the level info.
    struct Line {
        std::optional<double> progress;
        std::string message;
        LogLevel level = LogLevel::info;
    };
    void reportProgress(double fraction, const std::optional<std::string>& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({fraction, message.value_or(""), LogLevel::info});
    }
    void log(std::string_view message, LogLevel level) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({std::nullopt, std::string(message), level});
    }
    // Hands out a copy made under the lock. count and progress go through this method and take no
    // lock themselves, because locking the same std::mutex twice on one thread is undefined and
    // may hang.
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Whole messages are compared, in progress entries and log lines alike; each match adds one.
    std::size_t count(const std::string& message) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.message == message;
        return n;
    }
    std::vector<double> progress() const {
        std::vector<double> values;
        for (const auto& line : lines())
            if (line.progress) values.push_back(*line.progress);
        return values;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// A desktop with a fixed list of running applications; quit requests are recorded.
class FakeRunningApplications final : public RunningApplicationControlling {
public:
    std::vector<RunningApplication> applications;
    std::vector<std::string> terminated;
    std::vector<RunningApplication> runningApplications() const override { return applications; }
    // A quit request is recorded and reported as accepted, but the application stays in the list,
    // so a later look still finds it running unless the test removes it. One without a bundle
    // identifier is recorded as an empty string.
    bool terminate(const RunningApplication& application) override {
        terminated.push_back(application.bundleIdentifier.value_or(""));
        return true;
    }
    bool forceTerminate(const RunningApplication&) override { return true; }
};

// An App Store driver that returns, fails, or waits until `cleanup` (then ends with its error).
class ScriptedAppStoreDriver final : public AppStoreDriver {
public:
    enum class Mode { returns, fails, blocksUntilCleanup };
    // Mode::fails needs a failure, since executeUpdate dereferences it without a check. The other
    // two modes don't read it.
    explicit ScriptedAppStoreDriver(Mode mode, std::optional<UpdateErrorValue> failure = std::nullopt)
        : mode_(mode), failure_(std::move(failure)) {}

    std::expected<void, UpdateErrorValue> executeUpdate(const std::shared_ptr<AppUpdateOperation>&) override {
        std::unique_lock lock(mutex_);
        ++executions_;
        changed_.notify_all();
        if (mode_ == Mode::returns) return {};
        if (mode_ == Mode::fails) return std::unexpected(*failure_);
        // Waiting releases the mutex, which lets cleanup take it. The condition looks at the count
        // and not at the signal, so a cleanup that came before this call ends the wait at once. If
        // cleanup brought no error, the update ends as a success.
        changed_.wait(lock, [this] { return cleanups_ > 0; });
        if (cleanupError_) return std::unexpected(*cleanupError_);
        return {};
    }
    void cleanup(std::optional<UpdateErrorValue> error) override {
        std::lock_guard lock(mutex_);
        ++cleanups_;
        // The first cleanup decides the error that a blocked update ends with; later calls are
        // counted but don't replace it.
        if (cleanups_ == 1) cleanupError_ = std::move(error);
        // One condition variable serves two kinds of waiter, the blocked update and
        // waitUntilExecuting, so all are woken and each checks its own condition.
        changed_.notify_all();
    }
    bool waitUntilExecuting() {
        std::unique_lock lock(mutex_);
        // Gives false after thirty seconds instead of hanging, so the caller has to check the
        // result.
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return executions_ > 0; });
    }
    int executions() const {
        std::lock_guard lock(mutex_);
        return executions_;
    }
    int cleanups() const {
        std::lock_guard lock(mutex_);
        return cleanups_;
    }
    std::optional<UpdateErrorValue> cleanupError() const {
        std::lock_guard lock(mutex_);
        return cleanupError_;
    }

private:
    const Mode mode_;
    const std::optional<UpdateErrorValue> failure_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int executions_ = 0;
    int cleanups_ = 0;
    std::optional<UpdateErrorValue> cleanupError_;
};

// The text of an UpdateProviderError updateFailed, or the error's description.
inline std::string updateFailedText(const UpdateErrorValue& error) {
    // Two conditions must hold, a ClassifiedError and an UpdateProviderError inside it; if either
    // fails, the general description is used.
    if (const auto* classified = std::get_if<ClassifiedError>(&error)) {
        if (const auto* provider = classified->get<UpdateProviderError>()) return provider->detail;
    }
    return describe(error);
}

// Null when the value is not a ClassifiedError or holds another type. The pointer is taken from
// inside the error passed in, so keep that error alive while using it.
template <class E>
const E* errorOf(const UpdateErrorValue& error) {
    const auto* classified = std::get_if<ClassifiedError>(&error);
    return classified ? classified->get<E>() : nullptr;
}

// Foo 1.4.1, adopted by Homebrew as cask "foo", with its candidate 1.4.2 and a plan for it; the
// Homebrew plan executor over a scripted brew (bin/brew) and a fake desktop.
struct HomebrewPlanFixture {
    // Declared first, so the folder is there before bin and brew need it and is removed after
    // them. The executor comes below clock and running, whose addresses it is given, and is
    // therefore destroyed before them.
    TempDir dir;
    std::filesystem::path bin = dir / "bin";
    std::optional<FakeTool> brew;
    ManualMainExecutor main;
    InstantClock clock;
    FakeRunningApplications running;
    RecordingReporter reporter;
    ArchitectureContext context;
    std::shared_ptr<ProcessRunner> runner = std::make_shared<ProcessRunner>();
    std::shared_ptr<BrewCommandExecutor> brewExecutor;
    std::unique_ptr<HomebrewPlanExecutor> executor;
    // The executor asks for these through callbacks that capture this, so a test can change them
    // after construction and the next question sees the new value.
    bool packageInstaller = false;
    bool packageBased = false;
    int preflights = 0;
    std::optional<VersionInfo> installedVersion;
    AppInstallation installation;
    AppUpdateInfo info;
    HomebrewExecutionPlan plan;

    HomebrewPlanFixture() {
        std::filesystem::create_directories(bin);
        brew.emplace(bin, "brew");
        BrewCommandExecutor::Options options;
        options.processRunner = runner;
        options.architectureContext = context;
        // brew is given by its full path; the PATH below does not contain the bin folder.
        options.locator = BrewLocator::at(brew->pathString());
        options.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
        brewExecutor = std::make_shared<BrewCommandExecutor>(options);
        HomebrewPlanExecutor::Dependencies d;
        d.helperPreflight = [this](std::stop_token) -> std::expected<void, WardkeepPreflightError> {
            ++preflights;
            return {};
        };
        d.architectureContext = context;
        d.commandExecutor = brewExecutor;
        d.caskFacts.isLoaded = [] { return true; };
        d.caskFacts.ensureLoaded = [] {};
        d.caskFacts.isPackageInstaller = [this](const std::string&) { return packageInstaller; };
        d.caskFacts.isPackageBased = [this](const std::string&) { return packageBased; };
        d.installedVersionResolver = [this](const AppInstallation&) { return installedVersion; };
        d.runningApplications = &running;
        // A system without processes: the list is empty, no process has a path, and the last two
        // callbacks answer false and true without waiting.
        d.processControl = AppProcessControl{[] { return std::vector<std::int32_t>{}; },
                                             [](std::int32_t) { return std::optional<std::filesystem::path>{}; },
                                             [](std::int32_t, int) { return false; },
                                             [](std::stop_token) { return true; }};
        d.caskroomRoots = {dir / "Caskroom"};
        d.clock = &clock;
        // The same fixed time as in operation(), so executor and operation agree on it.
        d.wallClock = [] { return 1000.0; };
        executor = std::make_unique<HomebrewPlanExecutor>(std::move(d));

        installation = makeInstallation("1.4.1", std::nullopt, "com.example.foo", dir / "Applications/Foo.app", "homebrew");
        installation.name = "Foo";
        installation.homebrewStatus = HomebrewStatus::adopted("foo");
        info = makeCandidate("1.4.2", std::nullopt, "homebrew");
        // Built from installation and info, so both must be filled first. It is a snapshot: a test
        // that changes either afterwards has to renew the identity as well.
        plan.identity = ExecutionPlanIdentity{info.id, UpdateCandidateFingerprint{std::string(64, 'f')}, installation.id,
                                              SourceIdentifier::homebrew(), installedFingerprint()};
        plan.operation = HomebrewOperation::upgradeCask;
        plan.permittedOperations = {HomebrewOperation::upgradeCask, HomebrewOperation::installCask,
                                    HomebrewOperation::reinstallCask};
        plan.token = "foo";
        plan.artifactProfile = HomebrewArtifactProfile::applicationBundle();
        plan.expectedBundleIdentifier = "com.example.foo";
        plan.expectedVersion = NormalizedVersion::make("1.4.2");
    }

    // A brew without responses or recorded calls.
    void resetBrew() {
        // The old fake goes before its records are deleted, and the new one takes the same folder
        // and name, so the path given to the locator still holds.
        brew.reset();
        std::filesystem::remove_all(bin / ".brew.fake");
        brew.emplace(bin, "brew");
    }
    InstalledAppFingerprint installedFingerprint() const {
        return InstalledAppFingerprint{installation.installLocation.string(), "com.example.foo", "1.4.1", std::nullopt,
                                       std::nullopt, std::string(40, 'a')};
    }
    std::shared_ptr<AppUpdateOperation> operation() {
        return AppUpdateOperation::make({main, [] { return 1000.0; }}, installation, info, context);
    }
    static std::string caskInfo(const std::string& token, const std::string& version, const std::string& installed,
                                bool outdated = false) {
        // caskInfo("foo", "1.4.2", "1.4.2,887") gives
        // {"casks":[{"token":"foo","version":"1.4.2","installed":"1.4.2,887","outdated":false}]}.
        // The values are put in as they are, without JSON escaping, so they must not contain
        // quotes or backslashes.
        return R"({"casks":[{"token":")" + token + R"(","version":")" + version + R"(","installed":")" + installed +
               R"(","outdated":)" + (outdated ? "true" : "false") + "}]}";
    }
    // "info" answers that `token` is installed at 1.4.2 (build 887) and current.
    void confirms(const std::string& token = "foo") {
        brew->on({"info", "--json=v2", "--cask", token}, FakeResponse{caskInfo(token, "1.4.2", "1.4.2,887")});
    }
    std::vector<std::string> brewCalls() const {
        std::vector<std::string> calls;
        for (const auto& invocation : brew->invocations()) {
            std::string line;
            // Joins the arguments with single spaces, as in "info --json=v2 --cask foo", so an
            // argument that itself contains a space cannot be told from two.
            for (const auto& argument : invocation.arguments) line += (line.empty() ? "" : " ") + argument;
            calls.push_back(line);
        }
        return calls;
    }
};

}  // namespace tandrel::test

// The App Store executor with `mas` run by the helper: through the real daemon and the real
// client program (a fake `mas` that installs the next version of a fixture application in the
// helper's application folder), the success confirmed on disk and its source transaction accepted
// by the ledger; and through the helper's service object on a clock of its own, a `mas` that hangs
// ended with its process group by the helper's time-out, which the executor waits for.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "RealWardkeep.h"
#include "ThreadSet.h"
#include "Wardkeep.h"
#include "WardkeepConfiguration.h"
#include "base/Clock.h"
#include "base/Text.h"
#include "install/AppStoreUpdateExecutor.h"
#include "install/QuitPrompting.h"
#include "operations/AppUpdateOperation.h"
#include "operations/SourceTransactionEvidence.h"
#include "operations/UpdateExecutionOutcome.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "platform/RunningApplications.h"
#include "settings/UpdateHealthMonitor.h"
#include "support/BundleBuilder.h"
#include "support/FakeTool.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using RunResult = std::expected<void, UpdateErrorValue>;
constexpr const char* kEditor = "com.example.editor";

class NoApplications final : public RunningApplicationControlling {
public:
    std::vector<RunningApplication> runningApplications() const override { return {}; }
    bool terminate(const RunningApplication&) override { return false; }
    bool forceTerminate(const RunningApplication&) override { return false; }
};

fs::path writeEditor(const fs::path& folder, const std::string& version) {
    return test::BundleBuilder(folder)
        .name("Editor")
        .bundleIdentifier(kEditor)
        .version(version)
        .build(version)
        .file("Contents/_MASReceipt/receipt", "receipt of " + version)
        .write();
}

struct Subject {
    ManualMainExecutor main;
    std::shared_ptr<AppUpdateOperation> operation;

    explicit Subject(const fs::path& application) {
        AppInstallation installation = test::makeInstallation("1.0", "1.0", kEditor, application, "appStore");
        installation.name = "Editor";
        AppUpdateInfo update = test::makeCandidate("2.0", "2.0", "appStore", {{"appStoreID", "497"}});
        operation = AppUpdateOperation::make({main, [] { return 1.8e9; }}, installation, update, ArchitectureContext{});
    }
    bool logged(const std::string& line) const {
        for (const auto& message : operation->logMessages())
            if (message.message == line) return true;
        return false;
    }
};

// Runs `executor` on its own thread; time moves by two seconds whenever something sleeps on
// `clock` (only the run does) until the run ends.
RunResult drive(AppStoreUpdateExecutor& executor, Subject& subject, ManualClock& clock) {
    auto run = std::async(std::launch::async, [&] { return executor.executeUpdate(subject.operation); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        if (clock.sleeperCount() > 0) clock.advance(2);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RunResult result = run.get();
    subject.main.runPending();
    return result;
}

TEST(AppStoreUpdateThroughHelper, MasRunByTheRealHelperInstallsTheUpdateAndTheLedgerAcceptsItsTransaction) {
    test::RealWardkeep daemon;
    const fs::path application = writeEditor(daemon.root() / "Applications", "1.0");
    // `mas upgrade <id>` installs Editor 2.0 with its new store receipt; anything else fails.
    const fs::path staged = writeEditor(daemon.folder() / "store", "2.0");
    daemon.writeScript(daemon.masPath(), "[ \"$1\" = upgrade ] && [ \"$2\" = 497 ] || exit 3\n"
                                         "rm -rf '" + application.string() + "' && cp -R '" + staged.string() + "' '" +
                                             application.string() + "'\necho \"Upgraded Editor (1.0 -> 2.0)\"\n");
    daemon.start();

    ManualClock clock;
    NoApplications applications;
    DecliningQuitPrompt prompt;
    UnavailableAppStoreQueue store;
    std::atomic<int> invalidations{0};
    std::vector<std::vector<std::string>> sent;
    AppStoreUpdateExecutor::Dependencies d;
    d.clock = &clock;
    d.masCandidates = {daemon.masPath()};
    // The helper's client: the signed client program against the daemon's socket.
    d.runPrivileged = [&](const std::string& tool, const std::vector<std::string>& arguments, double timeout,
                          std::stop_token) -> std::expected<std::string, PrivilegedCommandError> {
        std::vector<std::string> command{"run", "--timeout", std::to_string(timeout), tool};
        command.insert(command.end(), arguments.begin(), arguments.end());
        sent.push_back(arguments);
        const auto run = daemon.runClient(test::RealWardkeep::signedClient(), command);
        if (run.outcome.contains("status") && run.outcome["status"] == 0) return run.outcome["standardOutput"].get<std::string>();
        if (run.outcome.contains("status"))
            return std::unexpected(PrivilegedCommandRunnerError::executionFailed(run.outcome["status"].get<int>(),
                                                                                 run.outcome["standardError"].get<std::string>()));
        return std::unexpected(PrivilegedCommandOutcomeUnknownError{});
    };
    d.invalidateMasOutdated = [&] { ++invalidations; };
    d.store = &store;
    d.runningApplications = &applications;
    d.quitPrompt = &prompt;
    AppStoreUpdateExecutor executor(std::move(d));
    Subject subject(application);

    const RunResult result = drive(executor, subject, clock);
    ASSERT_TRUE(result) << describe(result.error()) << "\n" << daemon.log();
    EXPECT_EQ(sent, (std::vector<std::vector<std::string>>{{"upgrade", "497"}}));
    EXPECT_TRUE(subject.logged("mas upgrade output: Upgraded Editor (1.0 -> 2.0)"));
    EXPECT_TRUE(subject.logged("Update completed via mas upgrade (1.0 -> 2.0)"));
    EXPECT_EQ(invalidations.load(), 1);
    // Confirmed on disk: the new version and its store receipt.
    EXPECT_EQ(AppStoreUpdateExecutor::installedVersion(application), "2.0");
    std::ifstream receipt(application / "Contents/_MASReceipt/receipt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(receipt), {}), "receipt of 2.0");

    // The session's evidence of the finished run, accepted by the ledger for the App Store plan.
    UpdateHealthMonitor health;
    UpdateTransactionCoordinator ledger(health);
    AppStoreExecutionPlan plan;
    plan.identity.appID = subject.operation->installation().id;
    plan.identity.candidateID = subject.operation->updateInfo().id;
    plan.identity.candidateFingerprint = {std::string(64, 'c')};
    plan.identity.source = SourceIdentifier::appStore();
    plan.productIdentifier = 497;
    plan.expectedBundleIdentifier = kEditor;
    plan.expectedVersion = NormalizedVersion::make("2.0");
    const Uuid operationID = subject.operation->id();
    ASSERT_TRUE(ledger.registerOperation(plan, operationID, 100));
    double time = 100;
    for (auto stage : {UpdateOperationState::planning, UpdateOperationState::authenticating, UpdateOperationState::staging,
                       UpdateOperationState::quiescing, UpdateOperationState::committing})
        ASSERT_TRUE(ledger.transition(operationID, stage, ++time));
    const Uuid session = Uuid::random();
    const auto evidence = SourceTransactionEvidence::appStore(operationID, plan.identity.candidateFingerprint, 497, session, 150);
    const auto accepted = ledger.acceptOutcome(operationID, UpdateExecutionOutcome::sourceTransactionCompleted(evidence), 151);
    ASSERT_TRUE(accepted) << accepted.error().debugText();
    ASSERT_TRUE(accepted->acceptedSourceTransactionIdentifier);
    EXPECT_EQ(*accepted->acceptedSourceTransactionIdentifier, "appstore:497:" + toLower(session.text()));
    EXPECT_EQ(accepted->acceptedSourceTransactionIdentifier->size(), 49u);
    EXPECT_EQ(accepted->state, UpdateOperationState::postVerifying);
}

bool processEnded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            const auto close = line.rfind(')');
            if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(AppStoreUpdateThroughHelper, AHangingMasIsEndedWithItsProcessGroupByTheHelpersTimeOut) {
    test::TempDir dir("appstore-hang");
    fs::create_directories(dir / "bin");
    const fs::path application = writeEditor(dir / "Applications", "1.0");
    // The helper runs mas as the user who asks through sudo; this one hangs with a child in its
    // group. The test asks as itself, or as nobody when it runs as root (mas never runs as root).
    test::FakeTool sudo(dir / "bin", "sudo");
    sudo.otherwise(test::FakeResponse{.standardError = "working\n", .sleepSeconds = 600, .grandchildSleepSeconds = 600});
    std::ofstream(dir / "bin" / "mas") << "#!/bin/sh\n";
    WardkeepSystemLayout layout;
    layout.masToolPaths = {(dir / "bin" / "mas").string()};
    layout.sudoPath = sudo.pathString();
    layout.temporaryDirectory = (dir / "tmp").string();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const CallerIdentity asker =
        ::geteuid() != 0 ? CallerIdentity::ofThisProcess() : CallerIdentity::ofUser(nobody->pw_uid, nobody->pw_gid);
    ManualClock helperClock;  // the helper's own time: moved only by the test
    ThreadSet threads;
    auto helper = Wardkeep::create(layout, helperClock, threads, asker);

    ManualClock clock;
    NoApplications applications;
    DecliningQuitPrompt prompt;
    UnavailableAppStoreQueue store;
    std::vector<std::pair<std::int32_t, std::string>> answers;
    AppStoreUpdateExecutor::Dependencies d;
    d.clock = &clock;
    d.masCandidates = {dir / "bin" / "mas"};
    std::vector<double> waits;  // how long the executor would wait for each answer
    d.runPrivileged = [&](const std::string& tool, const std::vector<std::string>& arguments, double wait,
                          std::stop_token) -> std::expected<std::string, PrivilegedCommandError> {
        waits.push_back(wait);
        auto answer = std::make_shared<std::promise<std::pair<std::int32_t, std::string>>>();
        helper->runCommandWithCommandID("", tool, arguments, [answer](std::int32_t status, std::string out, std::string err) {
            answer->set_value({status, status == 0 ? out : err});
        });
        const auto [status, text] = answer->get_future().get();
        answers.emplace_back(status, text);
        if (status == 0) return text;
        return std::unexpected(PrivilegedCommandRunnerError::executionFailed(status, text));
    };
    d.store = &store;
    d.runningApplications = &applications;
    d.quitPrompt = &prompt;
    AppStoreUpdateExecutor executor(std::move(d));
    Subject subject(application);

    auto run = std::async(std::launch::async, [&] { return executor.executeUpdate(subject.operation); });
    for (std::size_t command = 1; command <= 2; ++command) {
        SCOPED_TRACE(command == 1 ? "upgrade" : "install");
        // Time passes for the run (its fifteen pauses after the upgrade) until mas hangs again.
        while (sudo.invocations().size() < command) {
            if (clock.sleeperCount() > 0) clock.advance(2);
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(sudo.waitUntilSleeping(command));
        ASSERT_TRUE(helperClock.waitForSleepers(1));
        helperClock.advance(300);
        const auto invocation = sudo.invocations().back();
        EXPECT_TRUE(processEnded(invocation.pid));
        ASSERT_TRUE(invocation.grandchildPid.has_value());
        EXPECT_TRUE(processEnded(*invocation.grandchildPid));
    }
    while (run.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        if (clock.sleeperCount() > 0) clock.advance(2);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const RunResult result = run.get();
    subject.main.runPending();
    // The tool's shell may report its child, which the helper ends first, before its own end.
    const std::pair<std::int32_t, std::string> timedOut{124, "working\n\nProcess timed out after 300s and was killed"};
    for (auto& answer : answers) answer.second = test::withoutShellJobNotices(answer.second);
    EXPECT_EQ(answers, (std::vector<std::pair<std::int32_t, std::string>>{timedOut, timedOut}));
    // One time-out: the executor waits for the helper's, so its answer is what ends each run.
    ASSERT_EQ(waits.size(), 2u);
    for (const double wait : waits) EXPECT_GT(wait, helper->masProcessTimeout);
    ASSERT_FALSE(result);
    const auto* failure = std::get_if<UpdateFailure>(&result.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->category, UpdateErrorCategory::appStoreAutomationUnavailable);
    EXPECT_EQ(AppStoreUpdateExecutor::installedVersion(application), "1.0");
}

}  // namespace
}  // namespace tandrel

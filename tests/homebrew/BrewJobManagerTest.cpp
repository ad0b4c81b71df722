/*
 * Drives BrewJobManager against a fake Homebrew in a temporary folder and checks what it leaves
 * behind: job status, log files, the stored history and the brew calls made. The fixture builds
 * the options and the manager; a test queues jobs or writes a history file first, then pumps the
 * manual main executor until the queue stops. Results are read back by job id, because the job a
 * test queued is a copy that does not follow later changes. Anything the manager should find at
 * start, such as jobs.json or the package handler, has to be in place before make() is called.
 */
#include "homebrew/BrewJobManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/Files.h"
#include "platform/UserDefaults.h"
#include "process/ProcessRunner.h"
#include "settings/PreferencesStore.h"
#include "support/Eventually.h"
#include "support/FakeBrew.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::FakeBrew;
using test::LogRecorder;
using test::TempDir;

// A file that is missing or still empty gives an empty string, which lets the cancel test poll for
// a pid file that has not been written yet.
std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    return bytes.str();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t countOf(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A process that is gone or only a zombie.
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing; it only checks whether the pid can be signalled. A zombie still
    // passes this check, hence the look at its state below.
    if (::kill(pid, 0) != 0) return true;
    // The state letter follows the process name in parentheses. The name may itself contain a
    // closing parenthesis, so the last one is taken: in "42 (sh) Z 1" it sits at index 6 and the
    // state at index 8. If the process vanishes before the read, the text is empty and the answer
    // is false until the next poll.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Members are destroyed in reverse order, so the folder, the executor and the fake brew outlive
// the manager, whose options point at the executor. The folder also has to come before the fake
// brew, which is built from its paths.
struct BrewJobManagerTest : ::testing::Test {
    TempDir dir;
    ManualMainExecutor main;
    FakeBrew brew{dir / "homebrew", dir / "Applications"};
    std::unique_ptr<BrewJobManager> manager;
    // Handed over by make(), so a test sets it before creating the manager.
    std::optional<VerifiedPackageCaskJobHandler> handler;
    // Looked up by exact spelling each time the manager asks whether a cask is a package
    // installer.
    std::set<std::string> packageInstallers;

    // Builds a fresh set of options on each call, so a test can change a few fields before passing
    // them to make().
    BrewJobManager::Options options() {
        BrewJobManager::Options o;
        o.main = &main;
        // Tests that write jobs.json by hand use this same path; change them together.
        o.baseDirectory = dir / "support" / "Tandrel";
        o.executor.locations.prefixes = {brew.prefix()};
        BrewCommandExecutor::Options b;
        b.processRunner = std::make_shared<ProcessRunner>();
        // Pins the locator to the fake executable, so a Homebrew installed on the machine is not
        // the one these jobs run.
        b.locator = BrewLocator::at(brew.path());
        o.commandExecutor = std::make_shared<BrewCommandExecutor>(std::move(b));
        o.caskFacts.isPackageInstaller = [this](const std::string& token) { return packageInstallers.contains(token); };
        o.caskFacts.isPackageBased = [](const std::string&) { return false; };
        o.applicationFolders = {dir / "Applications"};
        return o;
    }
    // The new manager is constructed before the assignment destroys the previous one, so for a
    // moment both exist over the same folder. A test that imitates a restart therefore resets the
    // manager first.
    BrewJobManager& make(BrewJobManager::Options o) {
        manager = std::make_unique<BrewJobManager>(std::move(o));
        if (handler) manager->setVerifiedPackageCaskJobHandler(handler);
        return *manager;
    }
    BrewJobManager& make() { return make(options()); }

    // Returns the job as it was queued. Its id is what matters afterwards; the current status
    // comes from job().
    BrewJob queue(BrewJobType type, std::vector<std::string> targets, std::string command) {
        BrewJob job = BrewJob::queued(type, std::move(targets), std::move(command), nowSince1970());
        queueBrewJob(*manager, job, false);
        return job;
    }
    // The id must belong to a job the manager holds, because the search result is dereferenced
    // without a check. The reference points into the manager's own jobs, so fetch it again after
    // the queue has moved on.
    const BrewJob& job(const Uuid& id) {
        return *std::ranges::find(manager->jobs(), id, &BrewJob::id);
    }
    std::string logOf(const Uuid& id) { return readFile(manager->logsDirectory() / job(id).logFileName); }
    // Gives false if the queue is still running after two minutes, so a stuck job fails the
    // asserting test instead of blocking it.
    bool drained() {
        return main.runUntil([&] { return !manager->isQueueRunning(); }, std::chrono::seconds(120));
    }
};

// ---- start-up settlement ----

struct SettlementTest : BrewJobManagerTest {
    // One base time for job and receipt, so each test states the receipt's age as an offset from
    // the job's start.
    double startedAt = canonicalInstant(nowSince1970() - 60);

    // Writes what an upgrade leaves when the program stops midway: a job still marked running, its
    // log, the cask's version folder, a receipt and the app bundle. All of them agree on 121.0,
    // which leaves the receipt time as the one thing that decides between proof and failure. Call
    // it before make().
    BrewJob seed(double receiptTime) {
        BrewJob job = BrewJob::queued(BrewJobType::upgradeCask, {"firefox"}, "brew upgrade --cask --force --greedy firefox",
                                      startedAt - 5);
        job.status = BrewJobStatus::running;
        job.startedAt = startedAt;
        const fs::path base = dir / "support" / "Tandrel";
        // The history and the log are written into these folders, so they must exist first.
        EXPECT_TRUE(createPrivateFolder(base / "logs"));
        EXPECT_TRUE(atomicWrite(base / "jobs.json", encodeBrewJobs({job})));
        EXPECT_TRUE(atomicWrite(base / "logs" / job.logFileName, "==> Upgrading firefox\n120.0 -> 121.0\n"));
        fs::create_directories(brew.caskroom() / "firefox" / "121.0");
        fs::create_directories(brew.caskroom() / "firefox" / ".metadata");
        // The stream does not create folders, so .metadata has to be there already. The temporary
        // stream closes at the end of the statement, which puts the whole receipt on disk before a
        // manager looks for it.
        std::ofstream(brew.caskroom() / "firefox" / ".metadata" / "INSTALL_RECEIPT.json")
            << R"({"source":{"version":"121.0"},"time":)" << std::to_string(receiptTime)
            << R"(,"uninstall_artifacts":[{"app":["Firefox.app"]}]})";
        test::writeAppBundle(dir / "Applications" / "Firefox.app", "org.mozilla.firefox", "121.0");
        return job;
    }
};

TEST_F(SettlementTest, ProvesAnInterruptedCaskUpgradeFromItsReceipt) {
    const BrewJob seeded = seed(startedAt - 1);
    make().startUp();
    ASSERT_TRUE(drained());
    const BrewJob& settled = job(seeded.id);
    EXPECT_EQ(settled.status, BrewJobStatus::success);
    EXPECT_EQ(settled.outcomeDetail, std::string(BrewJobManager::kInterruptedVerified));
    // The command was stored in full by seed(); settling the job replaces it with the mask.
    EXPECT_EQ(settled.command, "<redacted command>");
    EXPECT_EQ(countOf(logOf(seeded.id), "event=reconciled"), 1u);
    // The result must reach the file as well as memory, or the next start would find a running job
    // again.
    EXPECT_NE(readFile(manager->persistenceURL()).find("\"status\":\"success\""), std::string::npos);
}

// The log file outlives the manager. A single "event=interrupted" after two starts therefore shows
// that the second start left the already failed job alone.
TEST_F(SettlementTest, AReceiptOlderThanTheJobIsNoProofAndIsReportedOnce) {
    const BrewJob seeded = seed(startedAt - 2.5);
    make().startUp();
    ASSERT_TRUE(drained());
    EXPECT_EQ(job(seeded.id).status, BrewJobStatus::failed);
    EXPECT_EQ(job(seeded.id).outcomeDetail, "Interrupted — installation could not be verified.");
    EXPECT_EQ(countOf(logOf(seeded.id), "event=interrupted"), 1u);

    manager.reset();  // the next start
    make().startUp();
    ASSERT_TRUE(drained());
    EXPECT_EQ(job(seeded.id).status, BrewJobStatus::failed);
    EXPECT_EQ(countOf(logOf(seeded.id), "event=interrupted"), 1u);
}

// ---- the queue and its routes ----

TEST_F(BrewJobManagerTest, RunsQueuedJobsOldestFirstThroughTheirRoutes) {
    // Three jobs cover three routes: a shell command that fails, a cask upgrade that is entered in
    // the update history, and a formula upgrade followed by a service restart. The failure comes
    // first to show that it does not hold up the jobs behind it.
    brew.addCaskUpgrade("firefox", "Firefox", "120.0", "121.0");
    brew.addFormula("wget");
    // Listing wget as started is what leads to the "services restart wget" call expected below.
    brew.setServicesList("Name Status  User File\nwget started me ~/Library/LaunchAgents/homebrew.mxcl.wget.plist\n");
    UserDefaults defaults(dir / "config", "com.tandrel.pro");
    ManualClock clock;
    PreferencesStore::Options storeOptions;
    storeOptions.homeFolder = dir / "home";
    PreferencesStore preferences(defaults, main, clock, std::move(storeOptions));
    make().setPreferencesStoreForHistory(&preferences);

    BrewJob custom = BrewJob::queued(BrewJobType::custom, {}, "echo hi; exit 3", nowSince1970());
    // Present so that the check on the stored history can prove that the extra environment is not
    // written to disk.
    custom.extraEnv = std::map<std::string, std::string>{{"EXTRA", "1"}};
    queueBrewJob(*manager, custom, false);
    BrewJob cask = BrewJob::queued(BrewJobType::upgradeCask, {"firefox"}, "brew upgrade --cask --force --greedy firefox",
                                   nowSince1970());
    // The expected versions reappear in the history entry. The other two jobs carry none, and the
    // history ends up with exactly one entry.
    cask.expectedPackageUpdate = PendingFormulaUpdate{"firefox", "120.0", "121.0"};
    queueBrewJob(*manager, cask, false);
    const BrewJob formula = queue(BrewJobType::upgradeFormula, {"wget"}, "brew upgrade --formula wget");
    ASSERT_TRUE(drained());

    // Less-or-equal, because two quick starts may carry the same time.
    EXPECT_LE(*job(custom.id).startedAt, *job(cask.id).startedAt);
    EXPECT_LE(*job(cask.id).startedAt, *job(formula.id).startedAt);
    // The custom job is absent because it runs no brew. The services are listed after the upgrade,
    // then the one that was running is restarted.
    EXPECT_EQ(brew.invocations(), (std::vector<std::string>{"upgrade --cask --force --greedy firefox",
                                                            "upgrade --formula wget", "services list",
                                                            "services restart wget"}));

    const std::string customLog = logOf(custom.id);
    // The command line is written as "$ " + command, and every log text goes through the redaction,
    // whose command-line rule masks it.
    EXPECT_NE(customLog.find("event=started Starting Custom Command.\n$ [command redacted]\nhi\n"), std::string::npos)
        << customLog;
    EXPECT_EQ(job(custom.id).status, BrewJobStatus::failed);
    // The shell's own exit code is kept, not reduced to a general failure value.
    EXPECT_EQ(job(custom.id).exitCode, 3);
    EXPECT_EQ(job(custom.id).outcomeDetail, std::string(BrewJobManager::kFailureText));

    EXPECT_EQ(job(cask.id).status, BrewJobStatus::success);
    const auto history = preferences.allUpdateHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].appName, "firefox");
    EXPECT_EQ(history[0].fromVersion, "120.0");
    EXPECT_EQ(history[0].toVersion, "121.0");
    EXPECT_EQ(history[0].bundleIdentifier, "homebrew.cask.firefox");

    const std::string formulaLog = logOf(formula.id);
    EXPECT_NE(formulaLog.find("🔄 Restarting service: wget..."), std::string::npos) << formulaLog;
    EXPECT_NE(formulaLog.find("✅ Service wget restarted successfully."), std::string::npos);

    const std::string stored = readFile(manager->persistenceURL());
    // One mask for each of the three jobs, whether it succeeded or failed.
    EXPECT_EQ(countOf(stored, "\"command\":\"<redacted command>\""), 3u);
    EXPECT_EQ(stored.find("extraEnv"), std::string::npos);
}

// An exit code of 1 does not by itself make the job fail. The cask did reach 121.0 and the error
// concerns another cask's tap, so the job succeeds and the detail carries the note.
TEST_F(BrewJobManagerTest, ACleanupTapRefusalAfterAVerifiedUpgradeIsASuccessWithANote) {
    brew.addCaskUpgrade("firefox", "Firefox", "120.0", "121.0",
                        "Error: Refusing to load cask other/tap/thing from untrusted tap other/tap\n"
                        "Warning: `brew cleanup` has not been run in the last 30 days, running now...\n",
                        1);
    // Created before the job runs, so that its finishing line is recorded.
    LogRecorder logs;
    make();
    const BrewJob cask = queue(BrewJobType::upgradeCask, {"firefox"}, "brew upgrade --cask --force --greedy firefox");
    ASSERT_TRUE(drained());
    EXPECT_EQ(job(cask.id).status, BrewJobStatus::success);
    EXPECT_EQ(job(cask.id).outcomeDetail, std::string(BrewJobManager::kTapTrustNote));
    // All three fragments must stand in the same line: the job counts as a success, but the log
    // still warns and keeps the real exit code.
    bool warned = false;
    for (const std::string& line : logs.lines())
        warned |= line.find("WARN") != std::string::npos && line.find("event=finished") != std::string::npos &&
                  line.find("exit=1") != std::string::npos;
    EXPECT_TRUE(warned);
}

// The same hanging upgrade runs twice. A plain "brew ..." command takes the brew route; quoting
// the full path of the executable sends it through the shell. Either way the process started
// beneath brew must end too, not just the direct child.
TEST_F(BrewJobManagerTest, CancelEndsTheWholeProcessTreeOnBothRoutes) {
    brew.addFormula("hang", true);
    for (const bool shellRoute : {false, true}) {
        SCOPED_TRACE(shellRoute ? "shell route" : "brew route");
        // The pid file of the first pass would otherwise satisfy the wait below at once and hand
        // over an old pid.
        fs::remove(brew.grandchildPidFile());
        make();
        int finished = 0;
        auto subscription = manager->didFinishBrewJob.subscribe([&](const auto&) { ++finished; });
        const std::string command = shellRoute ? "'" + brew.path().string() + "' upgrade --formula hang"
                                               : "brew upgrade --formula hang";
        const BrewJob hanging = queue(BrewJobType::upgradeFormula, {"hang"}, command);
        // Cancelling is worth testing only once the grandchild exists, and its pid in the file is
        // the sign of that.
        ASSERT_TRUE(main.runUntil([&] { return !readFile(brew.grandchildPidFile()).empty(); }, std::chrono::seconds(60)));
        const pid_t grandchild = std::stoi(readFile(brew.grandchildPidFile()));
        manager->cancelJob(hanging.id);
        // The status changes within cancelJob() itself, before the processes are known to have
        // ended.
        EXPECT_EQ(job(hanging.id).status, BrewJobStatus::cancelled);
        ASSERT_TRUE(drained());
        ASSERT_FALSE(manager->activeJobId());
        // The group was ended before the run finished; the grandchild only needs to be reaped.
        EXPECT_TRUE(test::eventually([&] { return processGone(grandchild); }, std::chrono::seconds(10)));
        // Runs whatever is still posted to the main executor, so a late completion would show up
        // in the two checks that follow.
        main.runPending();
        EXPECT_EQ(job(hanging.id).status, BrewJobStatus::cancelled);
        // A cancelled job does not raise the finished signal.
        EXPECT_EQ(finished, 0);
        EXPECT_NE(logOf(hanging.id).find("event=cancelled Process stopped. Job cancelled."), std::string::npos);
    }
}

// The set holds "zoom" and the job names "Zoom", so the package check has to ignore case, while
// the handler still receives the spelling from the job.
TEST_F(BrewJobManagerTest, PackageInstallerCasksGoToTheVerifiedInstaller) {
    packageInstallers = {"zoom"};
    std::vector<std::string> executed;
    handler = VerifiedPackageCaskJobHandler{
        [&](const std::string& token, std::stop_token) {
            executed.push_back(token);
            return VerifiedPackageCaskJobOutcome{token, VerifiedPackageCaskJobOutcome::Status::succeeded,
                                                 "Installed the verified package."};
        },
        [](const std::string&) {}};
    make();
    const BrewJob routed = queue(BrewJobType::upgradeCask, {"Zoom"}, "brew upgrade --cask Zoom");
    ASSERT_TRUE(drained());
    EXPECT_EQ(executed, std::vector<std::string>{"Zoom"});
    // A package cask must not reach brew at all, not even as a first attempt.
    EXPECT_TRUE(brew.invocations().empty());
    EXPECT_EQ(job(routed.id).status, BrewJobStatus::success);
    const std::string log = logOf(routed.id);
    EXPECT_NE(log.find("Routing package cask update through Tandrel's verified installer. Homebrew will not run the "
                       "package directly.\nZoom: Installed the verified package.\n"),
              std::string::npos)
        << log;

    // With the handler removed the job fails with an explanation. It must not fall back to brew,
    // so the invocation list stays empty after both jobs.
    manager->setVerifiedPackageCaskJobHandler(std::nullopt);
    const BrewJob unhandled = queue(BrewJobType::upgradeCask, {"Zoom"}, "brew upgrade --cask Zoom");
    ASSERT_TRUE(drained());
    EXPECT_EQ(job(unhandled.id).status, BrewJobStatus::failed);
    EXPECT_NE(logOf(unhandled.id).find("Zoom: Tandrel's verified package installer is unavailable. No Homebrew command "
                                       "was run and no system changes were made."),
              std::string::npos);
    EXPECT_TRUE(brew.invocations().empty());
}

// The three octal bytes 342 234 224 are the UTF-8 form of "✔". The pauses make them arrive in
// separate reads, so incomplete bytes must be held back until the rest comes; decoding each read
// alone would damage the character.
TEST_F(BrewJobManagerTest, ACharacterSplitAcrossReadsArrivesWhole) {
    make();
    const BrewJob split = queue(BrewJobType::custom, {},
                                R"(printf '\342'; sleep 0.2; printf '\234'; sleep 0.2; printf '\224 done\n')");
    ASSERT_TRUE(drained());
    EXPECT_NE(logOf(split.id).find("✔ done\n"), std::string::npos) << logOf(split.id);
}

TEST_F(BrewJobManagerTest, AnInUseRecoverySucceedsOnlyWhenEveryCaskWasReinstalled) {
    // The flag makes the later reinstall fail: b recovers, a does not.
    brew.addInUseCask("b", false);
    brew.addInUseCask("a", true);  // the last word of the upgrade command is "b", so "a" is never upgraded here
    make();
    // One upgrade command for both casks, then one reinstall for each in target order. The failure
    // of a must be remembered although b's success comes after it.
    const BrewJob both = queue(BrewJobType::upgradeAllCasks, {"a", "b"}, "brew upgrade --cask a b");
    ASSERT_TRUE(drained());
    EXPECT_EQ(brew.invocations(),
              (std::vector<std::string>{"upgrade --cask a b", "reinstall --cask a", "reinstall --cask b"}));
    // b's reinstall succeeded last, but a's failed: the job failed.
    EXPECT_EQ(job(both.id).status, BrewJobStatus::failed);
    const std::string log = logOf(both.id);
    EXPECT_NE(log.find("Upgrade was interrupted. Cleaning up stale Homebrew state and reinstalling to recover"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("b was successfully reinstalled!"), std::string::npos);

    // The same cask on its own ends in success, so the earlier failure came from a and does not
    // carry over to a new job.
    const BrewJob single = queue(BrewJobType::upgradeCask, {"b"}, "brew upgrade --cask b");
    ASSERT_TRUE(drained());
    EXPECT_EQ(job(single.id).status, BrewJobStatus::success);
}

// ---- history file ----

TEST_F(BrewJobManagerTest, AnUnreadableHistoryIsKeptAsideAndNewFilesArePrivate) {
    // The history is written before the manager exists, so the manager meets a file that it did
    // not produce.
    const fs::path base = dir / "support" / "Tandrel";
    ASSERT_TRUE(createPrivateFolder(base));
    // Valid JSON whose entry is not a job, so reading fails on the content and not on the syntax.
    ASSERT_TRUE(atomicWrite(base / "jobs.json", R"([{"id":"not a job"}])"));
    LogRecorder logs;
    // Saving writes the empty list to jobs.json. The old bytes must have been moved aside by then,
    // or this write would destroy them.
    make().saveJobs();
    EXPECT_TRUE(manager->jobs().empty());
    EXPECT_EQ(readFile(base / "jobs.json"), "[]");
    std::vector<fs::path> aside;
    // The rest of the name after the prefix is not fixed, so the file is found by listing the
    // folder. Exactly one copy is expected.
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path().filename().string().starts_with("jobs.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(aside[0]), R"([{"id":"not a job"}])");
    EXPECT_FALSE(logs.messages("BrewJob").empty());
    EXPECT_TRUE(logs.messages("BrewJob").front().starts_with("Could not read terminal job history: "));

    // Adds a job, which gives a log file named after its id to examine next to jobs.json.
    const Uuid id = manager->requestHomebrewInstallation();
    struct stat status {};
    ASSERT_EQ(::stat((base / "jobs.json").c_str(), &status), 0);
    // The mask strips the file type bits and leaves the permissions. Files are readable and
    // writable by the owner alone; the folder also needs the owner's execute bit, without which it
    // could not be entered.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((base / "logs" / (id.text() + ".log")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((base / "logs").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// The planted job is ten seconds older, so it is due first. It is refused without running, and the
// formula job behind it still runs.
TEST_F(BrewJobManagerTest, ARestoredQueuedJobRunsOnlyWhenItsCommandIsAProducersForm) {
    const fs::path marker = dir / "MARKER";
    BrewJob planted = BrewJob::queued(BrewJobType::custom, {}, "touch '" + marker.string() + "'", nowSince1970() - 10);
    BrewJob formula = BrewJob::queued(BrewJobType::upgradeFormula, {"wget"}, "brew upgrade --formula wget", nowSince1970());
    brew.addFormula("wget");
    const fs::path base = dir / "support" / "Tandrel";
    ASSERT_TRUE(createPrivateFolder(base));
    ASSERT_TRUE(atomicWrite(base / "jobs.json", encodeBrewJobs({formula, planted})));
    make().startUp();
    ASSERT_TRUE(drained());
    // The marker would exist if the shell had ever been given the planted command.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(job(planted.id).status, BrewJobStatus::failed);
    EXPECT_EQ(job(planted.id).outcomeDetail, std::string(BrewJobManager::kRestoredCommandRefused));
    EXPECT_EQ(job(formula.id).status, BrewJobStatus::success);
}

// Queued jobs read back from the history run only in the forms Tandrel's producers write for
// their type; any other brew command is dropped unrun, with a line in the application log.
TEST_F(BrewJobManagerTest, RestoredCommandsOutsideTheProducersFormsAreDroppedWithALogLine) {
    // The refused rows each break the form in their own way: another subcommand, a missing
    // --adopt, two names for a single upgrade, a flag that does not match the job type, an unknown
    // option, an option after the name, shell characters or a relative path. A custom job is
    // refused even when its text would be accepted for another type.
    const struct {
        BrewJobType type;
        std::string command;
        bool runs;
    } rows[] = {
        {BrewJobType::upgradeFormula, "brew upgrade --formula wget", true},
        {BrewJobType::upgradeFormula, "brew upgrade --formula someone/tools/widget", true},
        {BrewJobType::upgradeAllFormulae, "brew upgrade --formula", true},
        {BrewJobType::upgradeCask, "brew upgrade --cask --force --greedy quill", true},
        {BrewJobType::upgradeAllCasks, "brew upgrade --cask --greedy", true},
        {BrewJobType::adoptCask, "brew install --cask --adopt quill", true},
        {BrewJobType::adoptAllCasks, "brew install --cask --adopt quill someone/tools/pen", true},
        {BrewJobType::upgradeCask, "brew uninstall --zap --force quill", false},
        {BrewJobType::upgradeFormula, "brew untap someone/tools", false},
        {BrewJobType::upgradeFormula, "brew tap someone/tools https://example.com/tools.git", false},
        {BrewJobType::upgradeFormula, "brew install someone/tools/widget", false},
        {BrewJobType::adoptCask, "brew install --cask quill", false},
        {BrewJobType::upgradeFormula, "brew upgrade --formula wget curl", false},
        {BrewJobType::upgradeFormula, "brew upgrade --cask wget", false},
        {BrewJobType::upgradeCask, "brew upgrade --cask --force --no-quarantine quill", false},
        {BrewJobType::upgradeCask, "brew upgrade --cask quill --force", false},
        {BrewJobType::upgradeFormula, "brew upgrade --formula 'wget; touch x'", false},
        {BrewJobType::upgradeFormula, "brew upgrade --formula ../wget", false},
        {BrewJobType::custom, "brew upgrade --formula wget", false},
        {BrewJobType::custom, "echo hi", false},
    };
    std::vector<BrewJob> stored;
    // Starts 100 seconds back and grows by one per row, so later rows are newer. Each job is
    // inserted at the front, which stores the list newest first. The target is "quill" in every
    // row, even where the command names something else.
    double created = nowSince1970() - 100;
    for (const auto& row : rows)
        stored.insert(stored.begin(), BrewJob::queued(row.type, {"quill"}, row.command, created += 1));
    const fs::path base = dir / "support" / "Tandrel";
    ASSERT_TRUE(createPrivateFolder(base));
    ASSERT_TRUE(atomicWrite(base / "jobs.json", encodeBrewJobs(stored)));
    LogRecorder logs;
    BrewJobManager::Options o = options();
    // Replaces the real run and reports exit code 0. An accepted row thus ends in success without
    // starting a process, and a failed status can come only from the refusal.
    o.executionOverride = [](const BrewJob&) { return 0; };
    make(std::move(o)).startUp();
    ASSERT_TRUE(drained());

    const std::vector<std::string> lines = logs.messages("BrewJob");
    for (std::size_t index = 0; index < std::size(rows); ++index) {
        const auto& row = rows[index];
        // Undoes the front insertion: with 20 rows, row 0 is at index 19 and row 19 at index 0.
        const BrewJob& restored = stored[stored.size() - 1 - index];
        SCOPED_TRACE(row.command);
        // The id ties the log line to this row; the prefix alone would match the line of any other
        // dropped job.
        const bool dropped = std::ranges::any_of(lines, [&](const std::string& line) {
            return line.starts_with("Dropped a restored job") && line.find(restored.id.text()) != std::string::npos;
        });
        EXPECT_EQ(dropped, !row.runs);
        EXPECT_EQ(job(restored.id).status, row.runs ? BrewJobStatus::success : BrewJobStatus::failed);
        // The mask applies to refused commands as well as to those that ran.
        EXPECT_EQ(job(restored.id).command, "<redacted command>");
        if (!row.runs) {
            EXPECT_EQ(job(restored.id).outcomeDetail, std::string(BrewJobManager::kRestoredCommandRefused));
        }
    }
}

// A cancellation's stop task may run late: after the cancelled job has ended on its own and the
// next queued job has started. It stops only the job it was made for.
TEST_F(BrewJobManagerTest, ALateStopTaskNeverStopsTheNextJob) {
    // Collects the stop tasks instead of running them, so the test chooses the moment at which one
    // takes effect.
    std::vector<std::function<void()>> held;
    BrewJobManager::Options o = options();
    o.automaticallyRunsJobs = true;
    o.runStopTask = [&](std::function<void()> task) { held.push_back(std::move(task)); };
    make(std::move(o));
    const fs::path goA = dir / "go-a", goB = dir / "go-b", startedB = dir / "started-b";
    // Builds a shell loop that ends when the given file appears, which lets the test decide when
    // each job finishes.
    const auto waitFor = [](const fs::path& file) {
        return "while [ ! -e '" + file.string() + "' ]; do sleep 0.02; done";
    };
    const BrewJob first = queue(BrewJobType::custom, {}, waitFor(goA));
    const BrewJob second = queue(BrewJobType::custom, {}, "touch '" + startedB.string() + "'; " + waitFor(goB));
    manager->startQueueIfNeeded();
    ASSERT_TRUE(main.runUntil([&] { return job(first.id).status == BrewJobStatus::running; }, std::chrono::seconds(60)));

    // The job is marked as cancelled, but its process keeps looping because the stop task is only
    // held.
    manager->cancelJob(first.id);
    ASSERT_EQ(held.size(), 1u);
    // The first command ends by itself before its stop task has run; the second one starts.
    std::ofstream(goA).put('\n');
    // The second command creates this file itself, so its process is known to be alive and not
    // merely marked as running.
    ASSERT_TRUE(main.runUntil([&] { return fs::exists(startedB); }, std::chrono::seconds(60)));
    ASSERT_EQ(job(second.id).status, BrewJobStatus::running);

    // Run while the second job is the active one. A task that stopped whatever is running now
    // would end the wrong process here.
    held.front()();  // the late stop task
    std::ofstream(goB).put('\n');
    ASSERT_TRUE(drained());
    // The first command ended normally, yet the cancellation stands.
    EXPECT_EQ(job(first.id).status, BrewJobStatus::cancelled);
    EXPECT_EQ(job(second.id).status, BrewJobStatus::success);
    // Exit code 0 shows that the second command left its loop by itself once go-b appeared, and
    // was not stopped by a signal.
    EXPECT_EQ(job(second.id).exitCode, std::optional<std::int32_t>(0));
}

}  // namespace
}  // namespace tandrel

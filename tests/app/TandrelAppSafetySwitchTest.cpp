// The installation safety switches as the program itself is built: each switch, set as a user
// default or as an environment variable, stops the installations it covers wherever they start (a
// Homebrew job, the program's own update, an application's update) with the switch's sentence,
// and nothing of them reaches the disk; the installations it does not cover still run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

#include "app/ShellFakes.h"
#include "app/TandrelApp.h"
#include "execution/UpdateOperationManager.h"
#include "homebrew/BrewJobManager.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdateMutationPolicy.h"
#include "operations/AppUpdateOperation.h"
#include "platform/UserDefaults.h"
#include "selfupdate/SelfUpdateService.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Policy = UpdateMutationPolicy;

// The common end of the refusal for one source. It begins with a space because the source's name
// stands directly before it. The tests compare whole sentences, so the wording has to match the
// program's to the letter.
constexpr const char* kSourceMessageEnd =
    " is paused by Tandrel's source safety control. The update was not started; update checks and manual links "
    "remain available.";

// For example, "Homebrew" gives "Automatic installation for Homebrew is paused by Tandrel's source
// safety control. ..."
std::string sourceMessage(const std::string& name) { return "Automatic installation for " + name + kSourceMessageEnd; }

// Holds what the app is built on: the folder, the main executor, the clock and the fakes. The app
// belongs to the test body and has to be destroyed before these members.
struct SafetySwitchTest : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    test::FakeStatusItemHost host;
    test::FakeApplication application;

    // Builds the program on the folders below `dir`. The switch under test must be in place before
    // this call, as it would be when a user starts the program.
    std::unique_ptr<TandrelApp> makeApp() {
        ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [this] { main.runPending(); }};
        TandrelAppOptions options = test::testAppOptions(dir.path(), clock);
        // Every web request meets a closed local port, and no brew is found.
        options.http.connectTo = {"::127.0.0.1:1"};
        // A proxy named in the environment could otherwise take the requests and lead them past
        // the closed port.
        options.http.useEnvironmentProxy = false;
        options.brewCommand = (dir / "no-brew").string();
        return std::make_unique<TandrelApp>(platform, std::move(options));
    }
    // Writes through a UserDefaults of its own and synchronizes it, so that the value is on disk
    // for the app created later. The function returns void because the ASSERT macros leave it with
    // a plain return.
    void setDefault(const std::string& key, bool value) {
        UserDefaults defaults(dir / "config", "com.tandrel.pro");
        ASSERT_TRUE(defaults.setBool(key, value));
        ASSERT_TRUE(defaults.synchronize());
    }

    // A Homebrew job that would leave a marker file; its ending and its log.
    struct JobEnding {
        BrewJobStatus status = BrewJobStatus::queued;
        std::string log;
        bool markerWritten = false;
    };
    // Queues a custom job whose command creates a marker file, then serves the main executor until
    // the job has ended. The marker shows whether the command really ran, independently of the
    // status the job reports.
    JobEnding runHomebrewJob(TandrelApp& app) {
        BrewJobManager& jobs = *app.brewJobManager();
        const fs::path marker = dir / "homebrew-job-ran";
        // The marker lies directly in `dir`, outside the folders that the test clears for each
        // switch. One left by an earlier job would look like a run of this one.
        fs::remove(marker);
        // The single quotes keep a path with spaces together as one argument of touch.
        BrewJob job = BrewJob::queued(BrewJobType::custom, {}, "touch '" + marker.string() + "'", 1'797'000'000.0);
        // The id and the log's name are copied now, because the job is moved into the manager
        // below.
        const Uuid id = job.id;
        const std::string logFile = job.logFileName;
        jobs.insertJobAtFront(std::move(job));
        jobs.startQueueIfNeeded();
        JobEnding ending;
        // If the time runs out, the ending keeps its initial status `queued`, which matches
        // neither result the test expects.
        EXPECT_TRUE(main.runUntil(
            [&] {
                // Searched again by id on each pass, since the list may change while main-thread
                // work runs. A job not found counts as not finished.
                const auto found = std::ranges::find(jobs.jobs(), id, &BrewJob::id);
                if (found == jobs.jobs().end() || found->isActive()) return false;
                ending.status = found->status;
                return true;
            },
            std::chrono::seconds(60)));
        // Read after the job has ended, so the text is complete. A log that cannot be opened gives
        // an empty string.
        std::ifstream log(jobs.logsDirectory() / logFile);
        ending.log.assign(std::istreambuf_iterator<char>(log), {});
        ending.markerWritten = fs::exists(marker);
        return ending;
    }

    // An App Store update of Editor through the program's operation manager.
    std::expected<void, UpdateErrorValue> runApplicationUpdate(TandrelApp& app, std::string& digestBefore,
                                                               std::string& digestAfter) {
        // Writes a small bundle with a store receipt, then describes one update of it from 1.0
        // (100) to 1.1 (110). The digests taken before and after the attempt let the caller see
        // whether the bundle was changed.
        const fs::path bundle = test::BundleBuilder(dir / "Applications")
                                    .name("Editor")
                                    .bundleIdentifier("com.example.editor")
                                    .version("1.0")
                                    .build("100")
                                    .file("Contents/_MASReceipt/receipt", "receipt")
                                    .write();
        const InstalledAppFingerprint before = *InstalledAppFingerprint::capture(bundle);
        digestBefore = before.canonicalDigest();
        AppInstallation installation = test::makeInstallation("1.0", "100", "com.example.editor", bundle, "appStore");
        installation.name = "Editor";
        const AppUpdateInfo info = test::makeCandidate("1.1", "110", "appStore", {{"appStoreID", "497"}});
        AppStoreExecutionPlan plan;
        // The plan and the profile below repeat the same ids, source and fingerprints, so that
        // both speak of one update. Change them together.
        plan.identity = ExecutionPlanIdentity{info.id, UpdateCandidateFingerprint{std::string(64, 'f')}, installation.id,
                                              SourceIdentifier::appStore(), before};
        // The same product as "appStoreID" in the candidate above.
        plan.productIdentifier = 497;
        plan.expectedBundleIdentifier = "com.example.editor";
        plan.expectedVersion = NormalizedVersion::make("1.1");
        plan.expectedBuild = "110";
        ApplicationTrustProfile profile;
        profile.applicationID = installation.id;
        profile.candidateID = info.id;
        profile.candidateFingerprint = plan.identity.candidateFingerprint;
        profile.source = SourceIdentifier::appStore();
        profile.installedFingerprint = before;
        profile.expectedBundleIdentifier = "com.example.editor";
        const PreparedUpdateExecution update{"appStore", plan, profile};

        UpdateOperationManager& manager = *app.operationManager();
        const auto operation = manager.makeOperation(installation, info);
        UpdateOperationManager::RunContext context;
        context.app.installation = installation;
        context.app.updateInfo = info;
        // Declared before the worker, which writes to both: locals are destroyed in reverse order,
        // so the thread is joined before they go.
        std::optional<std::expected<void, UpdateErrorValue>> result;
        std::atomic<bool> done{false};
        // startProviderTask() hands back the finished result, so it runs on its own thread while
        // this one serves the main executor. Called from here, it would block the main-thread work
        // it may be waiting for.
        std::jthread worker([&] {
            result = manager.startProviderTask(update, operation, context);
            // Set after `result` is written. A reader that sees true in the atomic therefore sees
            // the complete result as well.
            done = true;
        });
        EXPECT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(60)));
        worker.join();
        // Runs the main-thread work that the operation queued at its very end.
        main.runPending();
        // A bundle that can no longer be captured gives "missing", which differs from the digest
        // taken before and so fails the comparison.
        const auto after = InstalledAppFingerprint::capture(bundle);
        digestAfter = after ? after->canonicalDigest() : "missing";
        return *result;
    }
};

// Tries all three kinds of installation under each switch, so a row shows both what the switch
// stops and what it leaves running. The emergency rows expect one sentence everywhere; the others
// expect their source's sentence in one place and no refusal elsewhere.
TEST_F(SafetySwitchTest, EachSwitchStopsTheInstallationsItCoversWhereverTheyStart) {
    enum class Where { setting, environment };
    struct Row {
        const char* name;
        Where where;
        std::string key;  // the user default's key, or the environment variable's name
        // The sentence each kind of installation is refused with; none: it is not stopped.
        std::optional<std::string> homebrew, selfUpdate, application;
    };
    const std::string emergency(Policy::kEmergencyMessage);
    const std::vector<Row> rows = {
        {"the emergency switch as a setting", Where::setting, std::string(Policy::kGlobalDefaultsKey), emergency,
         emergency, emergency},
        {"the emergency switch in the environment", Where::environment, std::string(Policy::kGlobalEnvironmentName),
         emergency, emergency, emergency},
        {"Homebrew's switch as a setting", Where::setting, Policy::sourceDefaultsKey("homebrew"),
         sourceMessage("Homebrew"), std::nullopt, std::nullopt},
        {"self-update's switch in the environment", Where::environment, Policy::sourceEnvironmentName("selfUpdate"),
         std::nullopt, sourceMessage("Tandrel self-update"), std::nullopt},
        {"the App Store's switch as a setting", Where::setting, Policy::sourceDefaultsKey("appStore"), std::nullopt,
         std::nullopt, sourceMessage("App Store")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The settings, stored jobs and bundle of the row before would otherwise carry over; a
        // leftover setting would add a second switch.
        fs::remove_all(dir / "config");
        fs::remove_all(dir / "data");
        fs::remove_all(dir / "Applications");
        // The switches say whether installing is allowed, so false, or "off" in the environment,
        // is the value that stops it.
        if (row.where == Where::setting) setDefault(row.key, false);
        else ASSERT_EQ(::setenv(row.key.c_str(), "off", 1), 0);
        auto app = makeApp();
        app->makeStateObjects();

        const JobEnding job = runHomebrewJob(*app);
        if (row.homebrew) {
            EXPECT_EQ(job.status, BrewJobStatus::failed);
            // The whole log is the sentence and a line end: the command added no output.
            EXPECT_EQ(job.log, *row.homebrew + "\n");
            EXPECT_FALSE(job.markerWritten);
        } else {
            EXPECT_EQ(job.status, BrewJobStatus::success) << job.log;
            EXPECT_TRUE(job.markerWritten);
        }

        app->selfUpdate().downloadAndInstall(TandrelRelease{"v1.2.0", std::nullopt});
        const auto selfUpdate = app->selfUpdate().state();
        // Idle in every row: a refused attempt and one that fails on the closed port both have to
        // end rather than stay in progress.
        EXPECT_EQ(selfUpdate.installState, SelfUpdateService::InstallState::idle);
        if (row.selfUpdate) {
            EXPECT_EQ(selfUpdate.error, row.selfUpdate);
            // The data folder was cleared at the start of the row, so this folder could come only
            // from the present app. Its absence shows that the refusal came before any download
            // was prepared.
            EXPECT_FALSE(fs::exists(dir / "data/cache/Tandrel/SelfUpdate"));
        } else {
            // The attempt cannot succeed without the web, so the test checks just that the error
            // is neither of the two refusals.
            EXPECT_NE(selfUpdate.error, sourceMessage("Tandrel self-update"));
            EXPECT_NE(selfUpdate.error, emergency);
        }

        std::string before, after;
        const auto update = runApplicationUpdate(*app, before, after);
        ASSERT_FALSE(update);  // the store cannot be reached here either way
        const auto* failure = std::get_if<UpdateFailure>(&update.error());
        ASSERT_NE(failure, nullptr) << describe(update.error());
        if (row.application) {
            EXPECT_EQ(failure->category, UpdateErrorCategory::mutationDisabled);
            EXPECT_EQ(failure->message, *row.application);
        } else {
            EXPECT_NE(failure->category, UpdateErrorCategory::mutationDisabled) << failure->message;
        }
        // Holds for every row: neither a refused update nor one that failed later may alter the
        // installed bundle.
        EXPECT_EQ(after, before);

        // The app goes before the next row deletes its folders, and the work it left on the main
        // executor is run after that.
        app.reset();
        main.runPending();
        // The environment belongs to the whole process. Unlike a setting, it is not cleared with
        // the folders and would reach the following rows.
        if (row.where == Where::environment) ::unsetenv(row.key.c_str());
    }
}

}  // namespace
}  // namespace tandrel

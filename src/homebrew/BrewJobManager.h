#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/WorkerPool.h"
#include "homebrew/BrewCaskInstaller.h"
#include "homebrew/BrewExecutor.h"
#include "homebrew/BrewJobHistoryRecorder.h"
#include "homebrew/BrewJobQueueing.h"
#include "homebrew/VerifiedPackageCaskJobHandler.h"

namespace tandrel {

class PreferencesStore;

// The hand-over point between a brew run's output callback (any thread) and the job's log (main
// thread): lines wait in `pending` under the lock until a flush takes them all.
struct BrewJobOutputBuffer {
    std::mutex lock;
    std::string pending;
};

// A job's command, parsed: the words after a leading "brew", or the text for the shell.
struct CustomCommandInvocation {
    struct BrewArguments {
        std::vector<std::string> words;
        bool operator==(const BrewArguments&) const = default;
    };
    struct ShellCommand {
        std::string text;
        bool operator==(const ShellCommand&) const = default;
    };
    std::variant<BrewArguments, ShellCommand> value;
    bool operator==(const CustomCommandInvocation&) const = default;
};

// Splits a command line into words the way a simple shell does (quotes, backslash escapes).
std::vector<std::string> tokenizeShellCommand(std::string_view text);

// What the job manager asks of the cask index.
struct BrewJobCaskFacts {
    std::function<bool()> isLoaded;
    std::function<void()> ensureLoaded;
    // Both take a lower-cased token.
    std::function<bool(const std::string&)> isPackageInstaller;
    std::function<bool(const std::string&)> isPackageBased;
};

// The answer of the Homebrew safety control before a job starts.
struct BrewJobGateAnswer {
    bool allowed = true;
    std::optional<std::string> message;  // shown when blocked
};

// The one place where Homebrew jobs live: the queue and the history (`jobs`, newest first, stored
// whole in jobs.json), the runner that takes the oldest queued job and runs it, the job logs, the
// settlement of jobs an earlier process left running, and the announcement of every finished job.
//
// Main thread only, except where noted. Commands run on the manager's own runner thread, which
// reaches the state only through the main executor; the main thread never waits for a command.
class BrewJobManager final : public BrewJobQueueing {
public:
    enum class Field { jobs, activeJobId, isTerminalVisible, selectedJobRequest, detailsRequestRevision, presentedBatchID };

    static constexpr std::string_view kRedactedCommand = "<redacted command>";
    static constexpr std::string_view kFailureText =
        "Homebrew could not complete this upgrade. View details, then retry after resolving the issue.";
    static constexpr std::string_view kInterruptedVerified =
        "Installed version verified after interruption. Original command completion was not observed.";
    static constexpr std::string_view kTapTrustNote =
        "Updated successfully. Homebrew cleanup reported a separate tap-trust warning; see the log.";
    static constexpr std::string_view kInterruptedUnverified = "Interrupted — installation could not be verified.";
    static constexpr std::string_view kRestoredCommandRefused =
        "This queued command was restored from the job history and is not a command Tandrel creates, so it was "
        "not run. Retry it to queue it again.";
    static constexpr double kQueuePollSeconds = 2;

    struct Options {
        MainExecutor* main = nullptr;  // required
        // The folder of jobs.json and of the "logs" folder (Application Support/Tandrel).
        std::filesystem::path baseDirectory;
        // When false the queue never starts and start-up settles nothing (tests drive them).
        bool automaticallyRunsJobs = true;
        // When present it runs every job in place of a real command (job thread).
        std::function<std::int32_t(const BrewJob&)> executionOverride;
        // Proves that version transitions are installed since a time (job thread); none: the
        // default verifier over `executor.locations` and `applicationFolders`.
        std::function<bool(const std::vector<PendingFormulaUpdate>&, double since)> installationVerifier;
        BrewExecutor::Options executor;
        // The manager's own brew runner (not shared with the engine). None: brew-argument jobs fail.
        std::shared_ptr<BrewCommandExecuting> commandExecutor;
        BrewJobCaskFacts caskFacts;
        // Removes Homebrew's stale upgrade folders of a cask, reporting through the handler.
        std::function<void(std::string_view token, const std::function<void(const std::string&)>& report)>
            removeStaleCaskroomUpgrades;
        // The Homebrew safety control; none: always allowed.
        std::function<BrewJobGateAnswer()> safetyGate;
        std::vector<std::filesystem::path> applicationFolders = {"/Applications"};
        // Stores the terminal panel's "minimized" setting (showJob expands it).
        std::function<void(bool)> storeTerminalPanelMinimized;
        // The outdated cask rows, for the versions of cask history entries.
        std::function<std::vector<HomebrewOutdatedItem>()> outdatedCasks;
        // Seconds since 1970; none: the system clock.
        std::function<double()> wallClock;
        // Runs the stop task of a cancellation away from the main thread; none: the manager's
        // own worker. Tests hold the task to run it at the moment they choose.
        std::function<void(std::function<void()>)> runStopTask;
    };

    explicit BrewJobManager(Options options);
    ~BrewJobManager() override;
    BrewJobManager(const BrewJobManager&) = delete;
    BrewJobManager& operator=(const BrewJobManager&) = delete;

    // Settles interrupted jobs, then starts the queue (when it runs jobs automatically).
    void startUp();

    // ---- list and queries ----
    const std::vector<BrewJob>& jobs() const override { return jobs_; }
    std::optional<Uuid> activeJobId() const { return activeJobId_; }
    bool isTerminalVisible() const override { return isTerminalVisible_; }
    void setTerminalVisible(bool visible) override;
    std::optional<Uuid> selectedJobRequest() const { return selectedJobRequest_; }
    std::int64_t detailsRequestRevision() const { return detailsRequestRevision_; }
    std::optional<Uuid> presentedBatchID() const { return presentedBatchID_; }
    // The batch the terminal's results present (the upgrade coordinator sets its new batch).
    void setPresentedBatchID(std::optional<Uuid> batchID);
    // Announces a job that ended without running (a producer's skipped or cancelled record):
    // `didFinishBrewJob` with the job and no user information, later on the main thread.
    void announceFinishedJob(const BrewJob& job);
    const std::filesystem::path& persistenceURL() const { return persistenceURL_; }
    const std::filesystem::path& logsDirectory() const { return logsDirectory_; }
    bool isQueueRunning() const { return runnerActive_; }

    void insertJobAtFront(BrewJob job) override;
    std::optional<BrewJob> activeJob(HomebrewOutdatedKind kind, std::string_view name) const override;
    bool hasActiveJob(HomebrewOutdatedKind kind, std::string_view name) const { return activeJob(kind, name).has_value(); }
    std::optional<BrewJob> jobForPackage(HomebrewOutdatedKind kind, std::string_view name) const;
    std::vector<BrewJob> batchJobs(HomebrewOutdatedKind kind) const;
    std::vector<BrewJob> presentedBatchJobs() const;
    void showJob(const Uuid& id);
    void cancelJob(const Uuid& id);
    void clearFinishedJobs();
    std::vector<std::filesystem::path> recentLogURLs(int limit) const;
    Uuid requestHomebrewInstallation();
    void saveJobs() override;
    void startQueueIfNeeded() override;

    void setVerifiedPackageCaskJobHandler(std::optional<VerifiedPackageCaskJobHandler> handler);
    std::optional<VerifiedPackageCaskJobHandler> verifiedPackageCaskJobHandler() const;
    void setPreferencesStoreForHistory(PreferencesStore* store) { preferencesStore_ = store; }
    // The outdated cask rows, for the versions of cask history entries (before the first job runs).
    void setOutdatedCasks(std::function<std::vector<HomebrewOutdatedItem>()> rows) { options_.outdatedCasks = std::move(rows); }

    // ---- logs ----
    void appendLog(const BrewJob& job, std::string_view text);
    void logEvent(const BrewJob& job, std::string_view event, std::string_view message, UpdateLogLevel level) override;
    void flushOutput(BrewJobOutputBuffer& buffer, const Uuid& jobID);
    void appendCommandOutput(const BrewOperationResult& result, const BrewJob& job);
    // The output handler of a brew run (any thread): the line and a newline into the buffer, and a
    // flush queued on the main thread.
    BrewOutputHandler streamOutputLine(std::shared_ptr<BrewJobOutputBuffer> buffer, const Uuid& jobID);

    // Every change of a published property, on the main thread.
    Signal<Field> didChange;
    // Every job that ended (not cancelled), delivered later on the main thread.
    BrewJobFinishedNotifications didFinishBrewJob;

    // ---- output analysis (pure; any thread) ----
    static std::optional<std::vector<PendingFormulaUpdate>> parseUpgradeTransitions(const BrewJob& job,
                                                                                   std::string_view output);
    static bool classifyCompletion(const BrewJob& job, std::string_view output);
    static bool untrustedTapRefusal(std::string_view text, const BrewJob& job);
    static bool verifyCaskInstallReceipt(const std::filesystem::path& caskroom, const std::string& token,
                                         const std::string& version, double referenceTime,
                                         const std::vector<std::filesystem::path>& applicationFolders);
    static bool validateCaskApplication(const std::filesystem::path& application,
                                        const std::vector<std::filesystem::path>& applicationFolders,
                                        const std::string& version);
    static bool caskVersionMatches(std::string_view expected, const std::optional<std::string>& shortVersion,
                                   const std::optional<std::string>& buildVersion);
    static bool verifyInstalledCaskVersions(const std::vector<PendingFormulaUpdate>& updates, double since,
                                            const std::vector<std::filesystem::path>& caskroomRoots,
                                            const std::vector<std::filesystem::path>& applicationFolders);
    static CustomCommandInvocation customCommandArguments(std::string_view command);
    static std::vector<std::string> caskTokens(const std::vector<std::string>& words,
                                               const std::vector<std::string>& targets);
    // Whether a command restored from the history is one of the forms Tandrel's producers create
    // for a job of that type: "brew upgrade --formula" with one name (all formulae: any number),
    // "brew upgrade --cask" with "--force"/"--greedy" and one name (all casks: any number), "brew
    // install --cask --adopt" with "--force" and one token (all: one or more); every name a
    // Homebrew name. No other subcommand or option, and never a custom command.
    static bool isProducerCommand(BrewJobType type, std::string_view command);
    // The first ".app" inside a version folder of the cask under the Caskroom roots.
    static std::optional<std::filesystem::path> preservedApplicationPath(
        const std::string& token, const std::vector<std::filesystem::path>& caskroomRoots);

    // ---- routing and recovery (job thread) ----
    std::vector<std::string> packageInstallerCaskTokens(const std::vector<std::string>& words,
                                                        const std::vector<std::string>& targets) const;
    bool containsPackageBasedCask(const std::vector<std::string>& words, const std::vector<std::string>& targets) const;
    static std::vector<VerifiedPackageCaskJobOutcome> runVerifiedPackageCasks(
        const std::vector<std::string>& tokens, const std::optional<VerifiedPackageCaskJobHandler>& handler,
        std::stop_token stop);

private:
    struct Shutdown {};
    struct Started;
    struct Completion;

    // Runs `work` on the main thread and waits for it (job thread); throws Shutdown once the
    // manager is going away.
    template <class F>
    auto onMain(F work) -> decltype(work());
    void post(std::function<void()> task);

    BrewJob* find(const Uuid& id);
    double now() const;
    void changed(Field field);
    void finishRecord(BrewJob& job);  // command redacted, extra environment dropped
    void loadHistory();
    void appendLogByID(const Uuid& id, const std::string& text);

    void startRunner(bool settleFirst);
    void runnerLoop(bool settleFirst);
    void reconcileInterruptedJobs();
    std::stop_token currentJobStop();
    std::optional<std::string> evaluateJobOutput(const BrewJob& job, std::string_view output, bool interrupted);
    bool verifyInstallation(const std::vector<PendingFormulaUpdate>& updates, double since) const;
    std::optional<Started> startJob(std::size_t position);
    void runJob(const Started& started, std::stop_token stop);
    BrewOperationResult recoverInterruptedCaskUpgrade(const BrewJob& job, const BrewOperationResult& result,
                                                      std::stop_token stop);
    void complete(const BrewJob& copy, std::int32_t exitCode, const std::optional<std::string>& note, bool verifiedRoute,
                  std::stop_token stop);
    void restartAffectedServices(const BrewJob& job, std::stop_token stop);
    void recordCaskHistory(const BrewJob& job, bool noteGiven);

    Options options_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<BrewJob> jobs_;
    std::optional<Uuid> activeJobId_;
    bool isTerminalVisible_ = false;
    std::optional<Uuid> selectedJobRequest_;
    std::int64_t detailsRequestRevision_ = 0;
    std::optional<Uuid> presentedBatchID_;
    std::filesystem::path persistenceURL_;
    std::filesystem::path logsDirectory_;
    std::set<Uuid> restoredJobs_;  // queued jobs read from the history at start-up
    std::map<Uuid, std::vector<std::string>> activeVerifiedPackageTokens_;
    PreferencesStore* preferencesStore_ = nullptr;

    BrewExecutor executor_;
    std::unique_ptr<BrewCaskInstaller> installer_;

    mutable std::mutex handlerMutex_;
    std::optional<VerifiedPackageCaskJobHandler> handler_;

    std::mutex jobStopMutex_;
    std::optional<std::stop_source> jobStop_;  // the running job's
    std::optional<Uuid> jobStopOwner_;         // the job jobStop_ belongs to

    bool runnerActive_ = false;
    std::stop_source shutdown_;  // requested once, when the manager goes away
    std::jthread runner_;
    WorkerPool stopper_{1};  // the stop tasks of cancellations
};

}  // namespace tandrel

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "WardkeepConfiguration.h"
#include "WardkeepFiles.h"
#include "WardkeepPolicy.h"
#include "shared/PrivilegedApplicationBundleRequest.h"

namespace tandrel {

class Clock;
class Subprocess;
class ThreadSet;

// The service object of one accepted connection: the helper's methods, the runners of what its
// gate (WardkeepGate, the whole policy) admits, and the process runner. Every method
// returns at once and calls its reply exactly once, later (from the runner's waiting thread)
// or at once (a refusal). A running command holds the object, so it outlives its connection.
class Wardkeep : public std::enable_shared_from_this<Wardkeep> {
public:
    using CommandReply = std::function<void(std::int32_t status, std::string standardOutput, std::string standardError)>;

    // Each stream of a command's output is kept up to this many bytes, so that a reply always
    // fits one frame; what a tool writes beyond it is read and dropped.
    static constexpr std::size_t kMaximumOutputBytesPerStream = 512 * 1024;
    static constexpr std::string_view kOutputTruncatedNote = "\n[output truncated]";

    // `commandThreads` runs the waiting work of every started process.
    // Creating one removes the sudoers rules an earlier version of the helper left behind.
    // `caller` is the connected peer's user: a copy's source is read with its rights.
    static std::shared_ptr<Wardkeep> create(const WardkeepSystemLayout& layout, Clock& clock, ThreadSet& commandThreads,
                                            CallerIdentity caller = CallerIdentity::ofThisProcess());

    // CFBundleVersion of an information property list when it is a string, else "0".
    static std::string versionFromInfoPropertyList(std::string_view infoPropertyList);

    std::string getVersion() const;
    std::int64_t getApplicationBundleProtocolVersion() const { return 1; }
    void runCommand(const std::string& toolPath, const std::vector<std::string>& arguments, CommandReply reply);
    void runCommandWithCommandID(const std::string& commandID, const std::string& toolPath,
                                 const std::vector<std::string>& arguments, CommandReply reply);
    // Stopping the daemon: refuses every later tool and ends every running one with its whole
    // tree (SIGTERM, then SIGKILL after the grace period), whichever connection started it.
    static void endEveryCommand();
    // Replies whether a command of this connection was registered under the identifier; it is
    // then ended with its whole process group.
    void cancelCommand(const std::string& commandID, const std::function<void(bool)>& reply);

    // Every command request passes the gate (WardkeepPolicy); what it admits goes to the
    // runner of its family, which takes nothing else.
    void dispatchCommand(const std::string& commandID, const std::string& toolPath,
                         const std::vector<std::string>& arguments, CommandReply reply);
    // Does the filesystem command on the objects the gate opened, on a worker: 0 when it was
    // done, 1 with the tool's name and the reason for each object it could not do.
    void runFilesystemCommand(AllowedCommand command, CommandReply reply);
    // mas and brew run as the administrator who asked (the connection's validated user, never
    // root), and only when nobody else can change them.
    void runMasCommand(AllowedCommand command, CommandReply reply);
    void runBrewCommand(AllowedCommand command, CommandReply reply);

    // What a started tool gets besides its arguments: descriptors the daemon opened (as 3, 4, ...
    // in order, named /proc/self/fd/3, ...), and the caller as its real user, so that it reads
    // with the caller's rights and writes with the daemon's.
    struct ProcessLaunch {
        std::vector<int> descriptors;
        std::optional<CallerIdentity> realUser;
    };
    // Starts the tool in a process group of its own and returns; `reply` gets 127 when it
    // cannot start, 124 after a time-out (default 90 s), else its exit status (or the number of
    // the signal that ended it).
    void runProcess(const std::string& commandID, const std::string& toolPath, const std::vector<std::string>& arguments,
                    std::optional<std::map<std::string, std::string>> environment, std::optional<double> timeout,
                    CommandReply reply, const ProcessLaunch& launch = {});
    // Sets the real user of a started tool.
    static constexpr std::string_view kSetprivPath = "/usr/bin/setpriv";

    // --- Application-bundle mutations ---
    using MutationReply = std::function<void(std::int32_t status, std::string message)>;
    static constexpr std::string_view kMutationRejected = "Application bundle mutation request was rejected";
    static constexpr std::string_view kMutationFailed = "Application bundle mutation failed";
    static constexpr std::string_view kStagingFailed = "Application staging failed";
    static constexpr std::string_view kStagingPrefix = WardkeepGate::kStagingPrefix;

    // Hands the request to a worker and returns at once; `reply` is called exactly once, later.
    void performApplicationBundleMutation(std::string requestData, MutationReply reply);
    // Decodes, validates (through the gate) and performs one request (the copy and the
    // attribute removal reply from the runner's waiting thread).
    void applyApplicationBundleMutation(const std::string& requestData, MutationReply reply);
    void performAdmittedMutation(AdmittedMutation mutation, MutationReply reply);
    // The runner, replying the tool's status with "Application staging failed" instead of its output.
    void runStagingProcess(const std::string& toolPath, const std::vector<std::string>& arguments, MutationReply reply,
                           const ProcessLaunch& launch = {});

    // --- Homebrew ---
    // brew runs as the administrator who asked (the connection's validated user, never root) and
    // only when nobody else can change it. Homebrew on Linux lives in a prefix its
    // user owns and never needs root, so no sudoers rule is written for it (a passwordless rule
    // would give every process of that user root while it lasted). Earlier versions of the helper
    // wrote rules named with this prefix into the sudoers folder; any such file found there is
    // removed.
    static constexpr std::string_view kSudoersRulePrefix = "tandrel-brew-";
    void removeStaleSudoersRules();
    // Removes every rule file with the prefix from the folder, logging each.
    static void removeStaleSudoersRules(const std::string& sudoersDirectory);

    // --- Verified package installation ---
    static constexpr std::string_view kPackageRejected = "Verified package request was rejected";
    static constexpr std::string_view kPackageSignatureFailed = "Package signature or publisher revalidation failed";
    static constexpr std::string_view kPackageAssessmentFailed = "Apple installer security assessment failed";
    // The whole verified package installation: signature check, assessment and installer.
    const double installerProcessTimeout = kWardkeepPackageInstallSeconds;
    // Hands the request to a worker and returns at once; `reply` is called exactly once, later.
    void installVerifiedPackage(std::string packagePath, std::string expectedSHA256, std::int64_t expectedByteCount,
                                std::string expectedTeamIdentifier, CommandReply reply);
    // Checks the request and the package, then runs the signature check, the assessment and the
    // installer one after another, each only when the one before it passed.
    void beginVerifiedPackageInstall(const std::string& packagePath, const std::string& expectedSHA256,
                                     std::int64_t expectedByteCount, const std::string& expectedTeamIdentifier,
                                     CommandReply reply);
    // Whether the signature check's output names the expected team on the leaf installer
    // certificate and has the distribution, timestamp and notarization lines.
    static bool isAcceptedPackageSignature(const std::string& output, const std::string& expectedTeamIdentifier);

    // Whether a command is registered under the identifier (for tests and the log).
    bool isRegistered(const std::string& commandID) const;

    static inline const std::set<std::string> allowedMasSubcommands{"upgrade", "install", "outdated", "list"};
    static inline const std::set<std::string> allowedBrewSubcommands{"upgrade", "install", "reinstall", "uninstall",
                                                                     "info",    "list",    "outdated"};
    static inline const std::set<std::string> allowedBrewFlags{"--cask", "--formula", "--force", "--greedy", "--adopt",
                                                               "--zap",  "--installed", "--verbose", "--json", "--quiet"};
    const double processTimeout = 90;
    const double masProcessTimeout = kWardkeepMasRunSeconds;
    static constexpr double brewRunTimeout = 600;
    const double brewProcessTimeout = brewRunTimeout;

private:
    Wardkeep(const WardkeepSystemLayout& layout, Clock& clock, ThreadSet& commandThreads, CallerIdentity caller);

    // The console user's search path: this process's PATH (or the system default) with the
    // Homebrew folders put in front.
    static std::string consoleSearchPath();

    // A tool that runs as the administrator who asked.
    struct AskerTool {
        std::string_view name;  // the replies' word for it ("brew", "mas")
        std::string_view rootRefusal;
        bool missingToolAllowed = false;
        // SUDO_UID, SUDO_USER and SUDO_GID name the asker (sudo would name root, who starts it).
        bool namesTheUserInSudoVariables = false;
        std::vector<std::string> settings;  // further NAME=value settings of its environment
        double timeout = 0;
    };
    // Runs the admitted tool through sudo as the user whose connection asked, with that user's
    // groups and a clean environment (PATH, HOME, USER and the tool's settings); refuses root as
    // the asker and a tool that anyone but that user and root can change.
    void runAsAsker(const AskerTool& tool, const AllowedCommand& command, CommandReply reply);

    void awaitProcess(std::shared_ptr<Subprocess> process, double timeout, CommandReply reply, std::string commandID);
    // Ends a command's tree, children first, one process at a time (SIGTERM, half a second,
    // SIGKILL); returns once the command itself has had its SIGKILL.
    static void terminateProcessTree(Subprocess& process, bool timedOut);
    // Waits until the processes have ended or the grace period has passed; SIGKILL to the rest.
    static void endAfterGracePeriod(std::vector<FileDescriptor> pidfds);
    static constexpr std::chrono::milliseconds kGracePeriod{2000};

    const WardkeepSystemLayout layout_;
    Clock& clock_;
    ThreadSet& commandThreads_;
    const WardkeepGate gate_;
    mutable std::mutex activeProcessesLock_;
    std::map<std::string, std::shared_ptr<Subprocess>> activeProcesses_;
    // The commands a cancel has marked, until their end is read (guarded by activeProcessesLock_).
    std::set<const Subprocess*> cancelling_;
};

}  // namespace tandrel

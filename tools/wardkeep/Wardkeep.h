#pragma once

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
#include "shared/PrivilegedApplicationBundleRequest.h"

namespace tandrel {

class Clock;
class Subprocess;
class ThreadSet;

// The service object of one accepted connection: the helper's methods, the command gate, the
// rules of the filesystem and App Store tool families and the process runner. Every method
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
    static std::shared_ptr<Wardkeep> create(const WardkeepSystemLayout& layout, Clock& clock, ThreadSet& commandThreads);

    // CFBundleVersion of an information property list when it is a string, else "0".
    static std::string versionFromInfoPropertyList(std::string_view infoPropertyList);

    std::string getVersion() const;
    std::int64_t getApplicationBundleProtocolVersion() const { return 1; }
    void runCommand(const std::string& toolPath, const std::vector<std::string>& arguments, CommandReply reply);
    void runCommandWithCommandID(const std::string& commandID, const std::string& toolPath,
                                 const std::vector<std::string>& arguments, CommandReply reply);
    // Replies whether a command of this connection was registered under the identifier; it is
    // then ended with its whole process group.
    void cancelCommand(const std::string& commandID, const std::function<void(bool)>& reply);

    // The gate every command request passes.
    void dispatchCommand(const std::string& commandID, const std::string& toolPath,
                         const std::vector<std::string>& arguments, CommandReply reply);
    void runFilesystemCommand(const std::string& commandID, const std::string& toolPath,
                              const std::vector<std::string>& arguments, CommandReply reply);
    void runMasCommand(const std::string& commandID, const std::string& toolPath,
                       const std::vector<std::string>& arguments, CommandReply reply);
    void runBrewCommand(const std::string& commandID, const std::string& toolPath,
                        const std::vector<std::string>& arguments, CommandReply reply);

    // Starts the tool in a process group of its own and returns; `reply` gets 127 when it
    // cannot start, 124 after a time-out (default 90 s), else its exit status (or the number of
    // the signal that ended it).
    void runProcess(const std::string& commandID, const std::string& toolPath, const std::vector<std::string>& arguments,
                    std::optional<std::map<std::string, std::string>> environment, std::optional<double> timeout,
                    CommandReply reply);

    // --- Application-bundle mutations ---
    using MutationReply = std::function<void(std::int32_t status, std::string message)>;
    static constexpr std::string_view kMutationRejected = "Application bundle mutation request was rejected";
    static constexpr std::string_view kMutationFailed = "Application bundle mutation failed";
    static constexpr std::string_view kStagingFailed = "Application staging failed";
    static constexpr std::string_view kStagingPrefix = ".tandrel-staging-";

    // Hands the request to a worker and returns at once; `reply` is called exactly once, later.
    void performApplicationBundleMutation(std::string requestData, MutationReply reply);
    // Decodes, validates and performs one request (the copy and the attribute removal reply
    // from the runner's waiting thread).
    void applyApplicationBundleMutation(const std::string& requestData, MutationReply reply);
    // The two resolved locations to act on, or nothing when the request breaks a rule.
    std::optional<std::pair<std::string, std::string>> validateApplicationBundleRequest(
        const PrivilegedApplicationBundleRequest& request) const;
    // The runner, replying the tool's status with "Application staging failed" instead of its output.
    void runStagingProcess(const std::string& toolPath, const std::vector<std::string>& arguments, MutationReply reply);

    // Whether a command is registered under the identifier (for tests and the log).
    bool isRegistered(const std::string& commandID) const;

    const std::set<std::string> allowedMasSubcommands{"upgrade", "install", "outdated", "list"};
    const double processTimeout = 90;
    const double masProcessTimeout = 300;
    const double brewProcessTimeout = 600;

private:
    Wardkeep(const WardkeepSystemLayout& layout, Clock& clock, ThreadSet& commandThreads);

    void awaitProcess(std::shared_ptr<Subprocess> process, double timeout, CommandReply reply, std::string commandID);
    // Ends a command: every descendant outside its process group, then the group (TERM now,
    // KILL after the grace period).
    static void terminateProcessTree(Subprocess& process, bool timedOut);

    const WardkeepSystemLayout layout_;
    Clock& clock_;
    ThreadSet& commandThreads_;
    mutable std::mutex activeProcessesLock_;
    std::map<std::string, std::shared_ptr<Subprocess>> activeProcesses_;
};

}  // namespace tandrel

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileDescriptor.h"

namespace tandrel {

class Clock;

enum class OutputStream { standardOutput, standardError };

// "standardOutput" / "standardError".
std::string_view outputStreamName(OutputStream stream);

struct SubprocessRequest {
    std::string executable;  // absolute path; no PATH search. Also argv[0].
    std::vector<std::string> arguments;
    // The complete environment of the child; nullopt inherits this process's environment.
    std::optional<std::map<std::string, std::string>> environment;
    std::optional<std::filesystem::path> workingDirectory;  // nullopt: this process's folder
    // Written to the child's standard input, which is then closed; nullopt gives /dev/null,
    // unless inheritStandardInput passes this process's own.
    std::optional<std::string> standardInput;
    bool inheritStandardInput = false;
    // The executable is looked at before the start, so that a missing or non-executable file is
    // executableUnavailable. When false, the start alone finds that out: spawnFailed with the
    // system's error (ENOENT, EACCES, ...), one stat and one access fewer per run.
    bool checkExecutableFirst = true;
    std::size_t standardOutputCap = 16 * 1024 * 1024;
    std::size_t standardErrorCap = 16 * 1024 * 1024;
    // Measured from the start of the wait; nullopt waits without a deadline.
    std::optional<std::chrono::milliseconds> timeout;
    // The clock the time-out is measured on; null: the real monotonic clock. A test passes a
    // ManualClock and advances it once the child has shown that it reached the point under test.
    // The grace period and the drain limit are always measured in real time.
    Clock* clock = nullptr;
    // Time between SIGTERM and SIGKILL when the group is ended.
    std::chrono::milliseconds gracePeriod = std::chrono::seconds(2);
    // Called on the waiting thread with every chunk accepted from either stream, in read order.
    // Never called with the chunk that would cross a cap, nor with anything after it.
    std::function<void(OutputStream, std::string_view)> onOutput;
    // End what is left of the process group (SIGKILL) once the child has exited normally.
    // Off by default: members that closed their output are left alone unless a stop was
    // requested.
    bool endGroupAfterExit = false;
    // How long after the child's exit its descendants may keep an output pipe open; then the
    // pipes are closed (the output read so far is kept) and, with endGroupWhenOutputAbandoned,
    // what is left of the group is killed. nullopt: the grace period and 0.5 s more.
    std::optional<std::chrono::milliseconds> drainLimit;
    bool endGroupWhenOutputAbandoned = true;
    // What a stream past its cap does: ends the group (capExceeded), or, when false, keeps the
    // first cap bytes, marks the stream truncated and drains the rest unread, so a chatty tool
    // runs to its end.
    bool capEndsGroup = true;
    // Standard error goes into the standard output pipe (one stream, in the order written);
    // the standard error stream then stays empty.
    bool mergeStandardError = false;
    // Descriptors the child gets besides 0, 1 and 2: the first as 3, the next as 4, and so on
    // (this process's descriptors are left as they are).
    std::vector<int> inheritedDescriptors;
    // A folder of the unified control group hierarchy, opened O_DIRECTORY, that the child is in
    // from its start (see childstart::Plan::controlGroup); -1: this process's own group.
    int controlGroup = -1;
};

// Why the group was ended; the first reason is kept, later ones are ignored.
enum class SubprocessStopReason { timedOut, cancelled, capExceeded };

struct SubprocessResult {
    std::optional<int> exitCode;           // set when the child exited normally
    std::optional<int> terminationSignal;  // set when a signal ended the child
    std::string standardOutput;            // at most standardOutputCap bytes
    std::string standardError;             // at most standardErrorCap bytes
    // At most one of these three is set: the first stop reason.
    bool timedOut = false;
    bool cancelled = false;
    std::optional<OutputStream> capExceeded;
    // The child exited but a descendant kept an output pipe open past the drain limit; the
    // pipes were closed (and the group killed, unless the request said otherwise). The two
    // flags name the streams that had not ended.
    bool outputAbandoned = false;
    bool standardOutputAbandoned = false;
    bool standardErrorAbandoned = false;
    // The stream went past its cap under capEndsGroup = false; it holds its first cap bytes.
    bool standardOutputTruncated = false;
    bool standardErrorTruncated = false;
    std::optional<SubprocessStopReason> stopReason() const;
};

struct SubprocessError {
    enum class Kind {
        executableMustBeAbsolute,
        executableUnavailable,
        invalidArgument,
        invalidEnvironment,
        invalidWorkingDirectory,
        invalidLimit,
        pipeCreationFailed,  // errorNumber set
        spawnFailed,         // errorNumber set
        waitFailed,          // errorNumber set
    };
    Kind kind;
    int errorNumber = 0;
    std::string message;  // user-facing sentence

    static SubprocessError make(Kind kind, int errorNumber = 0);
    bool operator==(const SubprocessError& other) const { return kind == other.kind && errorNumber == other.errorNumber; }

    std::string description() const { return message; }
};

// Checks a request without creating anything: absolute executable that exists and is
// executable, no NUL in arguments, environment keys non-empty without "=" or NUL and values
// without NUL, an existing working folder, caps of at least 1 byte, a positive time-out and a
// non-negative grace period.
std::expected<void, SubprocessError> validateSubprocessRequest(const SubprocessRequest& request);

// One spawned child leading its own process group, with its pipes.
//
// The child gets: the request's environment (entries sorted by their bytes), working folder
// and standard input; pipes on descriptors 1 and 2; every other descriptor closed; default
// signal dispositions and an empty signal mask. SIGPIPE is ignored in this process (once, on
// first use) so that a child that stops reading its input cannot kill us.
//
// wait() runs one poll loop on the calling thread: both output streams drained, the input
// written without blocking, the child's exit observed without reaping it (through the pipes
// alone for a command that closes them quickly, else through a pidfd).
// The leader is reaped only after every signal to its group was sent, so the group id can never
// have been recycled when it is signalled. terminateGroup() may be called from any thread.
class Subprocess {
public:
    // Validates, creates the pipes and spawns. The handle is shared so that a registry (the
    // process runner's cancel) can hold it while another thread waits.
    static std::expected<std::shared_ptr<Subprocess>, SubprocessError> start(SubprocessRequest request);

    // Ends the group (SIGKILL) and reaps the child if wait() never finished.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // The child's process id, which is also its process-group id.
    pid_t pid() const { return pid_; }

    // Asks the command to stop: SIGTERM to the group now, SIGKILL once the grace period has
    // passed (sent by wait()). The first reason is kept. Does nothing once the child was reaped.
    void terminateGroup(SubprocessStopReason reason = SubprocessStopReason::cancelled);

    // A pidfd on the child while it has not been reaped (so its number is still the child's),
    // else an invalid descriptor.
    FileDescriptor openPidfd() const;

    // Waits for the child and its output. A stop request on `stop` ends the group with the
    // reason `cancelled`. Call once, from one thread.
    std::expected<SubprocessResult, SubprocessError> wait(std::stop_token stop = {});

    struct Impl;

private:
    friend std::expected<SubprocessResult, SubprocessError> runSubprocess(SubprocessRequest, std::stop_token);
    // `wakeable`: another thread may end the group (terminateGroup, a stop callback, a deadline
    // on an injected clock), so the wait gets a descriptor that wakes it.
    static std::expected<std::shared_ptr<Subprocess>, SubprocessError> startValidated(SubprocessRequest request,
                                                                                      bool wakeable);
    explicit Subprocess(std::unique_ptr<Impl> impl, pid_t pid);
    std::unique_ptr<Impl> impl_;
    pid_t pid_;
};

// Runs a command to its end: start() then wait(). A stop already requested on entry spawns
// nothing and returns a result with `cancelled` set. A request handed over with std::move is not
// copied.
std::expected<SubprocessResult, SubprocessError> runSubprocess(SubprocessRequest request, std::stop_token stop = {});

}  // namespace tandrel

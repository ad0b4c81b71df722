#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/Subprocess.h"
#include "base/Uuid.h"

namespace tandrel {

// The two output streams of a command; raw values "standardOutput" and "standardError"
// (outputStreamName).
using ProcessOutputStream = OutputStream;

// How a child ended. Raw values "exited" and "signalled".
enum class ProcessTerminationReason { exited, signalled };
std::string_view processTerminationReasonRawValue(ProcessTerminationReason reason);

// One chunk of output as read (or, from a line forwarder, one line without its line feed).
struct ProcessOutputEvent {
    ProcessOutputStream stream = ProcessOutputStream::standardOutput;
    std::string data;
    friend bool operator==(const ProcessOutputEvent&, const ProcessOutputEvent&) = default;
};

// One command to run. Every field is the caller's choice; nothing is filled in.
struct ProcessExecutionRequest {
    // The update operation the command belongs to (the key of cancel); callers without one pass
    // a fresh identifier.
    Uuid operationID = Uuid::random();
    // This command within its operation.
    Uuid commandID = Uuid::random();
    // Absolute path of the program; also argv[0]. PATH is never searched.
    std::filesystem::path executableURL;
    std::vector<std::string> arguments;
    // The complete environment of the child: nothing is inherited or added.
    std::map<std::string, std::string> environment;
    // Absent: this process's current folder.
    std::optional<std::filesystem::path> workingDirectoryURL;
    // Written to the child's standard input, which is then closed; absent gives /dev/null.
    std::optional<std::string> standardInput;
    // Seconds, measured from the start of the wait for the spawned child: 0 < timeout <= 604800.
    double timeout = 0;
    // Seconds between SIGTERM and SIGKILL when the command is stopped: 0 to 60.
    double terminationGracePeriod = 2;
    // Applied to standard output and standard error separately; at least 1.
    std::int64_t maximumOutputByteCountPerStream = 0;
    // Whether a stop requested on the caller's stop token stops the command.
    bool honorsTaskCancellation = true;
};

struct ProcessExecutionResult {
    // The exit status, or 128 plus the signal number when a signal ended the child.
    std::int32_t exitCode = 0;
    ProcessTerminationReason terminationReason = ProcessTerminationReason::exited;
    std::optional<std::int32_t> terminationSignal;  // set only when signalled
    std::string standardOutput;                     // at most the cap
    std::string standardError;                      // at most the cap

    // The bytes read as UTF-8, each invalid sequence replaced by U+FFFD; nothing trimmed.
    std::string standardOutputText() const;
    std::string standardErrorText() const;

    friend bool operator==(const ProcessExecutionResult&, const ProcessExecutionResult&) = default;
};

struct ProcessRunnerError {
    enum class Kind {
        inputTooLarge,             // limit
        pipeCreationFailed,        // errorNumber
        spawnFailed,               // errorNumber
        waitFailed,                // errorNumber
        outputLimitExceeded,       // stream, limit
        executableMustBeAbsolute,
        executableUnavailable,
        invalidArgument,
        invalidEnvironment,
        invalidWorkingDirectory,
        invalidLimit,
        timedOut,
        // The cancellation error: the caller's stop (with honorsTaskCancellation) or cancel().
        cancelled,
    };
    Kind kind = Kind::cancelled;
    std::int64_t limit = 0;
    std::int32_t errorNumber = 0;
    ProcessOutputStream stream = ProcessOutputStream::standardOutput;

    static ProcessRunnerError inputTooLarge(std::int64_t limit) { return {Kind::inputTooLarge, limit, 0, {}}; }
    static ProcessRunnerError outputLimitExceeded(ProcessOutputStream stream, std::int64_t limit) {
        return {Kind::outputLimitExceeded, limit, 0, stream};
    }
    static ProcessRunnerError withErrorNumber(Kind kind, std::int32_t errorNumber) { return {kind, 0, errorNumber, {}}; }
    static ProcessRunnerError of(Kind kind) { return {kind, 0, 0, {}}; }

    bool isCancellation() const { return kind == Kind::cancelled; }
    // The user-facing sentence.
    std::string description() const;

    friend bool operator==(const ProcessRunnerError&, const ProcessRunnerError&) = default;
};

// Receives every chunk the runner accepted, in read order per stream. Never receives the chunk
// that crossed the cap. Must tolerate being called from a thread other than the caller's.
using ProcessOutputHandler = std::function<void(const ProcessOutputEvent&)>;

// How callers hold a process runner, so that tests can give them another one.
class ProcessRunning {
public:
    virtual ~ProcessRunning() = default;
    // Runs the command and waits for it. A non-zero exit status is a result, not an error.
    // With honorsTaskCancellation, a stop requested on `stop` ends the command and the call fails
    // with the cancellation error.
    virtual std::expected<ProcessExecutionResult, ProcessRunnerError> run(const ProcessExecutionRequest& request,
                                                                          ProcessOutputHandler output = {},
                                                                          std::stop_token stop = {}) = 0;
    // Asks every command running under `operationID` to stop (their runs fail with the
    // cancellation error). Returns at once. A command started afterwards is not affected.
    virtual void cancel(const Uuid& operationID) = 0;
};

inline constexpr double kMaximumProcessTimeoutSeconds = 604800;  // seven days
inline constexpr double kMaximumTerminationGracePeriodSeconds = 60;
inline constexpr std::int64_t kMaximumProcessInputBytes = 16777216;  // 16 MiB

// Checks a request in order without creating anything: an absolute executable path, an
// existing executable, arguments and environment without NUL (keys non-empty, without "="),
// an existing working folder, the limits, the size of the input.
std::expected<void, ProcessRunnerError> validateProcessExecutionRequest(const ProcessExecutionRequest& request);

// The one way the program starts a subprocess: the child leads its own process group, its
// output is collected up to the cap per stream, and a time-out, the output cap, the caller's
// stop or cancel() ends the whole group (SIGTERM, then SIGKILL after the grace period).
// The wait happens on the calling thread (a background thread: never the main thread).
class ProcessRunner final : public ProcessRunning {
public:
    ProcessRunner() = default;
    // Measures every command's time-out on `clock` (tests pass a ManualClock).
    explicit ProcessRunner(Clock& clock) : clock_(&clock) {}
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    std::expected<ProcessExecutionResult, ProcessRunnerError> run(const ProcessExecutionRequest& request,
                                                                  ProcessOutputHandler output = {},
                                                                  std::stop_token stop = {}) override;
    void cancel(const Uuid& operationID) override;

    // How many commands are registered under `operationID` right now.
    std::size_t activeCommandCount(const Uuid& operationID) const;

private:
    void unregister(const Uuid& operationID, const Uuid& commandID, const Subprocess* process);

    // operation -> command -> running process. An operation entry exists only while one of its
    // commands is registered. A multimap, so that a command identifier reused by mistake while
    // the first is still running cannot hide either of them from cancel().
    Clock* clock_ = nullptr;  // null: the real monotonic clock
    mutable std::mutex mutex_;
    std::map<Uuid, std::multimap<Uuid, std::shared_ptr<Subprocess>>> activeCommands_;
};

}  // namespace tandrel

/*
 * Runs a child process to its end on top of the base layer's Subprocess, and turns that layer's
 * errors and stop reasons into ProcessRunnerError. A run validates the request, converts it,
 * starts the child, registers it, waits without holding the lock, and then chooses between an
 * error and a result. The map of running commands, guarded by one mutex, is what lets cancel() on
 * another thread reach a child that run is waiting for. Validation has to come before the
 * conversion of the limits, because the conversion relies on their ranges.
 */
#include "process/ProcessRunner.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/Text.h"

namespace tandrel {

namespace {

using Kind = ProcessRunnerError::Kind;

// Maps kind to kind. The system error number survives only for the pipe, spawn and wait failures;
// the other kinds are built without one.
ProcessRunnerError fromSubprocessError(const SubprocessError& error) {
    using SubKind = SubprocessError::Kind;
    switch (error.kind) {
        case SubKind::executableMustBeAbsolute: return ProcessRunnerError::of(Kind::executableMustBeAbsolute);
        case SubKind::executableUnavailable: return ProcessRunnerError::of(Kind::executableUnavailable);
        case SubKind::invalidArgument: return ProcessRunnerError::of(Kind::invalidArgument);
        case SubKind::invalidEnvironment: return ProcessRunnerError::of(Kind::invalidEnvironment);
        case SubKind::invalidWorkingDirectory: return ProcessRunnerError::of(Kind::invalidWorkingDirectory);
        case SubKind::invalidLimit: return ProcessRunnerError::of(Kind::invalidLimit);
        case SubKind::pipeCreationFailed: return ProcessRunnerError::withErrorNumber(Kind::pipeCreationFailed, error.errorNumber);
        case SubKind::spawnFailed: return ProcessRunnerError::withErrorNumber(Kind::spawnFailed, error.errorNumber);
        case SubKind::waitFailed: return ProcessRunnerError::withErrorNumber(Kind::waitFailed, error.errorNumber);
    }
    // Reached only when the kind holds none of the listed values; it then counts as a failed spawn
    // and keeps its error number.
    return ProcessRunnerError::withErrorNumber(Kind::spawnFailed, error.errorNumber);
}

// The base layer words the shared failures; these are the same sentences.
std::string subprocessSentence(SubprocessError::Kind kind, int errorNumber = 0) {
    return SubprocessError::make(kind, errorNumber).description();
}

// The upper bounds are inclusive: a time-out of 604800 passes and 0 does not, while a grace period
// of 0 is accepted. The lower bound on the output cap also keeps negative values away from the
// unsigned cast in subprocessRequestFor.
bool limitsAreValid(const ProcessExecutionRequest& request) {
    const double timeout = request.timeout;
    const double grace = request.terminationGracePeriod;
    // NaN fails every comparison below, so it never passes.
    const bool timeoutValid = timeout > 0 && timeout <= kMaximumProcessTimeoutSeconds;
    const bool graceValid = grace >= 0 && grace <= kMaximumTerminationGracePeriodSeconds;
    return timeoutValid && graceValid && request.maximumOutputByteCountPerStream >= 1;
}

// The request in the base layer's terms. The limits are converted only once they are known to
// be valid; until then they stay at values the base validation accepts.
SubprocessRequest subprocessRequestFor(const ProcessExecutionRequest& request, bool withLimits) {
    SubprocessRequest sub;
    sub.executable = request.executableURL.native();
    sub.arguments = request.arguments;
    sub.environment = request.environment;
    sub.workingDirectory = request.workingDirectoryURL;
    sub.standardInput = request.standardInput;
    if (withLimits) {
        // Needs a cap already checked to be at least 1: a negative one would wrap to a huge
        // unsigned value. Each stream gets the full cap, so a command may return up to twice this
        // many bytes.
        const auto cap = static_cast<std::size_t>(request.maximumOutputByteCountPerStream);
        sub.standardOutputCap = cap;
        sub.standardErrorCap = cap;
        // Rounded up, so that a positive time-out never becomes zero.
        sub.timeout = std::chrono::milliseconds(
            std::max<long long>(1, static_cast<long long>(std::ceil(request.timeout * 1000.0))));
        // Rounded to the nearest millisecond, unlike the time-out, since zero is a valid grace
        // period: 0.0004 seconds gives 0 here, while a time-out of 0.0004 seconds gives 1.
        sub.gracePeriod = std::chrono::milliseconds(std::llround(request.terminationGracePeriod * 1000.0));
    }
    return sub;
}

}  // namespace

std::string_view processTerminationReasonRawValue(ProcessTerminationReason reason) {
    return reason == ProcessTerminationReason::exited ? "exited" : "signalled";
}

std::string ProcessExecutionResult::standardOutputText() const { return replacingInvalidUTF8(standardOutput); }
std::string ProcessExecutionResult::standardErrorText() const { return replacingInvalidUTF8(standardError); }

std::string ProcessRunnerError::description() const {
    using SubKind = SubprocessError::Kind;
    switch (kind) {
        case Kind::inputTooLarge:
            return "The subprocess input exceeded Tandrel's " + std::to_string(limit) + "-byte safety limit.";
        case Kind::pipeCreationFailed: return subprocessSentence(SubKind::pipeCreationFailed, errorNumber);
        case Kind::spawnFailed: return subprocessSentence(SubKind::spawnFailed, errorNumber);
        case Kind::waitFailed: return subprocessSentence(SubKind::waitFailed, errorNumber);
        case Kind::outputLimitExceeded:
            return "The subprocess " + std::string(outputStreamName(stream)) + " exceeded Tandrel's " +
                   std::to_string(limit) + "-byte safety limit and was stopped.";
        case Kind::executableMustBeAbsolute: return subprocessSentence(SubKind::executableMustBeAbsolute);
        case Kind::executableUnavailable: return subprocessSentence(SubKind::executableUnavailable);
        case Kind::invalidArgument: return subprocessSentence(SubKind::invalidArgument);
        case Kind::invalidEnvironment: return subprocessSentence(SubKind::invalidEnvironment);
        case Kind::invalidWorkingDirectory: return subprocessSentence(SubKind::invalidWorkingDirectory);
        case Kind::invalidLimit: return subprocessSentence(SubKind::invalidLimit);
        case Kind::timedOut: return "The subprocess exceeded its time limit and was stopped.";
        case Kind::cancelled: return "The subprocess was cancelled and stopped.";
    }
    return "The subprocess failed.";
}

std::expected<void, ProcessRunnerError> validateProcessExecutionRequest(const ProcessExecutionRequest& request) {
    // Executable, arguments, environment and working folder, in that order.
    if (auto valid = validateSubprocessRequest(subprocessRequestFor(request, false)); !valid)
        return std::unexpected(fromSubprocessError(valid.error()));
    // Comes after the base validation, so a request with both a bad path and a bad limit reports
    // the path.
    if (!limitsAreValid(request)) return std::unexpected(ProcessRunnerError::of(Kind::invalidLimit));
    // An input of exactly 16777216 bytes passes; one byte more is refused. An absent input has no
    // size to check.
    if (request.standardInput && request.standardInput->size() > static_cast<std::size_t>(kMaximumProcessInputBytes))
        return std::unexpected(ProcessRunnerError::inputTooLarge(kMaximumProcessInputBytes));
    return {};
}

std::expected<ProcessExecutionResult, ProcessRunnerError> ProcessRunner::run(const ProcessExecutionRequest& request,
                                                                             ProcessOutputHandler output,
                                                                             std::stop_token stop) {
    if (auto valid = validateProcessExecutionRequest(request); !valid) return std::unexpected(valid.error());
    // A default token never reports a stop, so without honorsTaskCancellation the checks here and
    // the wait below all ignore the caller's token. cancel() still works, because it goes through
    // the registry.
    const std::stop_token callerStop = request.honorsTaskCancellation ? stop : std::stop_token{};
    // A stop requested before this point means no child is started at all.
    if (callerStop.stop_requested()) return std::unexpected(ProcessRunnerError::of(Kind::cancelled));

    SubprocessRequest sub = subprocessRequestFor(request, true);
    sub.clock = clock_;
    if (output) {
        // The handler is captured by reference, which holds because it is a parameter of run and
        // the wait ends inside run. Each chunk is copied, so the event owns its bytes.
        sub.onOutput = [&output](OutputStream stream, std::string_view chunk) {
            output(ProcessOutputEvent{stream, std::string(chunk)});
        };
    }
    auto started = Subprocess::start(std::move(sub));
    if (!started) return std::unexpected(fromSubprocessError(started.error()));
    // Ownership is shared with the registry and with the snapshots cancel() takes, so the object
    // outlives a cancel() still using it after run has returned.
    const std::shared_ptr<Subprocess> process = std::move(*started);

    {
        // Held for the insertion only. Keeping it during the wait would block cancel() until the
        // command had ended by itself.
        std::lock_guard lock(mutex_);
        activeCommands_[request.operationID].emplace(request.commandID, process);
    }
    // Whatever happens below, the command leaves the registry before run returns. The base
    // layer has reaped the child by then, so a late cancel() finds nothing to signal.
    struct Unregister {
        // Declared after `process`, so it is destroyed first and its raw pointer is still valid
        // when unregister compares it.
        ProcessRunner& runner;
        const ProcessExecutionRequest& request;
        const Subprocess* process;
        ~Unregister() { runner.unregister(request.operationID, request.commandID, process); }
    } unregisterOnExit{*this, request, process.get()};

    auto waited = process->wait(callerStop);

    // Decision order: the caller's cancellation, then the first stop reason (cancelled, timed
    // out, output cap), then a failed wait, then the result. Collected output is dropped on
    // every error.
    if (callerStop.stop_requested()) return std::unexpected(ProcessRunnerError::of(Kind::cancelled));
    if (!waited) return std::unexpected(fromSubprocessError(waited.error()));
    SubprocessResult& outcome = *waited;
    if (const auto reason = outcome.stopReason()) {
        switch (*reason) {
            // This is how cancel() shows up here, since it leaves the caller's token untouched.
            case SubprocessStopReason::cancelled: return std::unexpected(ProcessRunnerError::of(Kind::cancelled));
            case SubprocessStopReason::timedOut: return std::unexpected(ProcessRunnerError::of(Kind::timedOut));
            case SubprocessStopReason::capExceeded:
                return std::unexpected(ProcessRunnerError::outputLimitExceeded(
                    outcome.capExceeded.value_or(ProcessOutputStream::standardOutput),
                    request.maximumOutputByteCountPerStream));
        }
    }

    ProcessExecutionResult result;
    if (outcome.terminationSignal) {
        result.terminationReason = ProcessTerminationReason::signalled;
        result.terminationSignal = *outcome.terminationSignal;
        // Signal 9, for example, gives 137. A child may also exit with status 137 by itself;
        // terminationReason tells the two apart.
        result.exitCode = 128 + *outcome.terminationSignal;
    } else {
        result.terminationReason = ProcessTerminationReason::exited;
        result.exitCode = outcome.exitCode.value_or(0);
    }
    result.standardOutput = std::move(outcome.standardOutput);
    result.standardError = std::move(outcome.standardError);
    return result;
}

// Copies the shared pointers under the lock, then signals from the copy, so a run that unregisters
// meanwhile cannot invalidate the loop. An unknown operation is ignored.
void ProcessRunner::cancel(const Uuid& operationID) {
    std::vector<std::shared_ptr<Subprocess>> snapshot;
    {
        std::lock_guard lock(mutex_);
        const auto found = activeCommands_.find(operationID);
        if (found == activeCommands_.end()) return;
        for (const auto& [commandID, process] : found->second) snapshot.push_back(process);
    }
    // Signals are sent outside the lock; the registrations stay until each run ends.
    for (const auto& process : snapshot) process->terminateGroup(SubprocessStopReason::cancelled);
}

std::size_t ProcessRunner::activeCommandCount(const Uuid& operationID) const {
    std::lock_guard lock(mutex_);
    const auto found = activeCommands_.find(operationID);
    return found == activeCommands_.end() ? 0 : found->second.size();
}

void ProcessRunner::unregister(const Uuid& operationID, const Uuid& commandID, const Subprocess* process) {
    std::lock_guard lock(mutex_);
    const auto operation = activeCommands_.find(operationID);
    if (operation == activeCommands_.end()) return;
    auto [first, last] = operation->second.equal_range(commandID);
    for (auto it = first; it != last; ++it) {
        // Compared by object, not by identifier: if two running commands share a commandID, the
        // one that ends must remove its own entry and leave the other within reach of cancel().
        if (it->second.get() == process) {
            // Erasing invalidates the iterator, so the loop has to stop here.
            operation->second.erase(it);
            break;
        }
    }
    // Drops the operation with its last command, so finished operations do not pile up in the map.
    if (operation->second.empty()) activeCommands_.erase(operation);
}

}  // namespace tandrel

/*
 * Runs job commands through a shell, and short queries either through that shell or by starting
 * brew directly. run() streams merged output to a callback and records the exit status, while the
 * two capturing calls share capture(), which leaves process_ and exitCode_ alone. The mutex guards
 * those two fields so that another thread can cancel or read the status while run() blocks. There
 * is one process_ slot, so calls of run() on the same object must not overlap.
 */
#include "homebrew/BrewExecutor.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "base/Subprocess.h"
#include "base/Text.h"

namespace tandrel {

BrewExecutor::BrewExecutor(Options options)
    : options_(std::move(options)),
      locator_(options_.locator ? options_.locator
                                : std::make_shared<const BrewLocator>(options_.locations, options_.baseEnvironment)) {}

std::string BrewExecutor::shellArgument(const std::string& command) const {
    return options_.locations.pathExport() + command;
}

// Later writes win: the base environment, then the two Homebrew settings, then the caller's extra
// values, which can therefore override either setting.
EnvironmentMap BrewExecutor::environment(const std::optional<std::map<std::string, std::string>>& extra) const {
    EnvironmentMap environment = options_.baseEnvironment ? *options_.baseEnvironment : currentProcessEnvironment();
    environment["HOMEBREW_NO_AUTO_UPDATE"] = "1";
    environment["HOMEBREW_NO_INSTALL_CLEANUP"] = "1";
    if (extra)
        for (const auto& [key, value] : *extra) environment[key] = value;
    return environment;
}

namespace {

// A process ended by a signal has no exit code, so the shell convention is used: signal 15 gives
// 128 + 15 = 143. With neither value the result is 1, which still reads as failure.
std::int32_t statusOf(const SubprocessResult& result) {
    if (result.exitCode) return *result.exitCode;
    if (result.terminationSignal) return 128 + *result.terminationSignal;
    return 1;
}

}  // namespace

std::optional<std::int32_t> BrewExecutor::run(const std::string& command,
                                              const std::optional<std::map<std::string, std::string>>& extraEnvironment,
                                              const std::function<void(const std::string&)>& onChunk,
                                              std::stop_token stop) {
    SubprocessRequest request;
    request.executable = options_.shellPath.string();
    request.arguments = {"-c", shellArgument(command)};
    request.environment = environment(extraEnvironment);
    request.mergeStandardError = true;
    // Output past the cap no longer reaches the log, but the command runs to its end.
    request.standardOutputCap = kOutputCapBytes;
    request.capEndsGroup = false;
    // Left-over members of the group (a daemon a command started) are ended with the job.
    request.endGroupAfterExit = true;
    // Output can arrive split inside a UTF-8 character, so the decoder carries state from one call
    // to the next, and a call that yields no text sends no chunk. The callback refers to this
    // local and to onChunk, so both must outlive the wait() below.
    Utf8StreamDecoder decoder;
    request.onOutput = [&](OutputStream, std::string_view bytes) {
        std::string text = decoder.decode(bytes);
        if (!text.empty()) onChunk(text);
    };
    {
        // Clears the previous status, so a failed start or wait leaves exitCode() empty rather
        // than stale.
        std::lock_guard lock(mutex_);
        exitCode_.reset();
    }
    auto started = Subprocess::start(std::move(request));
    if (!started) {
        onChunk("Failed to start process: " + started.error().description() + "\n");
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        process_ = *started;
    }
    // Waits without the mutex; holding it here would make cancel() block until the command had
    // ended by itself.
    auto result = (*started)->wait(std::move(stop));
    if (std::string rest = decoder.finish(); !rest.empty()) onChunk(rest);
    std::lock_guard lock(mutex_);
    process_.reset();
    if (!result) return std::nullopt;
    exitCode_ = statusOf(*result);
    return exitCode_;
}

void BrewExecutor::cancel() {
    std::lock_guard lock(mutex_);
    if (process_) process_->terminateGroup();
}

std::optional<std::int32_t> BrewExecutor::exitCode() const {
    std::lock_guard lock(mutex_);
    return exitCode_;
}

std::pair<std::string, std::int32_t> BrewExecutor::runCapturingOutput(const std::string& command,
                                                                       std::stop_token stop) {
    return capture(options_.shellPath.string(), {"-c", shellArgument(command)}, std::move(stop));
}

std::pair<std::string, std::int32_t> BrewExecutor::runBrewCapturingOutput(const std::vector<std::string>& arguments,
                                                                           std::stop_token stop) {
    const auto brew = locator_->brewPath();
    if (!brew) return {std::string(), 127};
    return capture(brew->string(), arguments, std::move(stop));
}

std::pair<std::string, std::int32_t> BrewExecutor::capture(const std::string& executable,
                                                           std::vector<std::string> arguments, std::stop_token stop) {
    SubprocessRequest request;
    request.executable = executable;
    request.arguments = std::move(arguments);
    request.environment = environment(std::nullopt);
    request.standardErrorCap = 1;
    // Reaching the one-byte cap on standard error must not end the command, whose standard output
    // is still wanted.
    request.capEndsGroup = false;
    request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(options_.capturingTimeoutSeconds * 1000));
    auto result = runSubprocess(request, std::move(stop));
    if (!result) return {std::string(), 127};
    std::string output = replacingInvalidUTF8(result->standardOutput);
    // Tested before statusOf(), since a process ended for either reason could otherwise report its
    // signal, such as 143, instead of 124.
    if (result->timedOut || result->cancelled) return {std::move(output), 124};
    return {std::move(output), statusOf(*result)};
}

}  // namespace tandrel

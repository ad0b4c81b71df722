/*
 * Builds process requests for shell command lines and for tools run by path, and maps the runner's
 * outcome to the result types. Both executors start from a fixed base environment, or the live one
 * when none was given, and lay the caller's variables over it. The shell variant also extends PATH
 * and takes its time-out from the caller's map. It passes runner errors on, while the tool variant
 * turns those other than cancellation into a result with exit code 127.
 */
#include "process/ShellExecutor.h"

#include <charconv>
#include <utility>

#include "process/RedactedProcessOutputForwarder.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"

extern char** environ;

namespace tandrel {

namespace {

constexpr std::string_view kShellPath = "/bin/zsh";
constexpr double kGracePeriodSeconds = 2;
constexpr std::int64_t kOutputCapBytes = 16777216;  // 16 MiB per stream

// Homebrew's folders, in the order they are considered; each one added goes in front.
constexpr std::string_view kHomebrewFolders[] = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                                 "/usr/local/sbin"};

// The whole text as a decimal floating-point number ("30", "2.5", "1e2", "-3", "inf").
std::optional<double> parseDecimalDouble(std::string_view text) {
    // from_chars does not accept a leading plus sign, so it is taken off here. Without the second
    // test "+-3" would then be read as -3.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;  // from_chars refuses white space and a second "+"
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "30s" stops at the "s" and is refused, and "1e999" is
    // refused as out of range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void mergeOver(EnvironmentMap& base, const EnvironmentMap& extra) {
    for (const auto& [key, value] : extra) base[key] = value;
}

}  // namespace

EnvironmentMap currentProcessEnvironment() {
    EnvironmentMap environment;
    // The array ends with a null pointer, and environ itself may be null.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view pair(*entry);
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        // The split is at the first equals sign, so "A=b=c" gives the value "b=c". If a name
        // occurs twice, emplace keeps the first entry.
        environment.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
    }
    return environment;
}

std::string ShellError::description() const { return message.empty() ? "Command failed." : message; }

std::string withoutEmptyPathElements(std::string_view path) {
    std::string result;
    std::size_t start = 0;
    // The "<=" lets an empty element after a final colon be visited and dropped, and the loop ends
    // once start passes the size. ":/usr/bin::/bin:" becomes "/usr/bin:/bin".
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            if (!result.empty()) result += ':';
            result.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return result;
}

std::string homebrewSearchPath(std::string_view inheritedPath) {
    std::string path = withoutEmptyPathElements(inheritedPath);
    // Starting from "/usr/bin", the result is
    // "/usr/local/sbin:/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin". An empty
    // path takes the first folder without a colon, so no empty element arises.
    for (const std::string_view folder : kHomebrewFolders) {
        if (path.find(folder) != std::string::npos) continue;
        path = path.empty() ? std::string(folder) : std::string(folder) + ":" + path;
    }
    return path;
}

DefaultShellExecutor::DefaultShellExecutor(std::shared_ptr<ProcessRunning> processRunner, double defaultTimeoutSeconds,
                                           std::optional<EnvironmentMap> baseEnvironment)
    : processRunner_(std::move(processRunner)),
      defaultTimeoutSeconds_(defaultTimeoutSeconds),
      baseEnvironment_(std::move(baseEnvironment)) {
    requireDependency(processRunner_, "DefaultShellExecutor", "process runner");
}

ProcessExecutionRequest DefaultShellExecutor::makeRequest(std::string_view commandLine,
                                                          const EnvironmentMap& environment) const {
    EnvironmentMap merged = baseEnvironment_ ? *baseEnvironment_ : currentProcessEnvironment();
    const auto inherited = merged.find("PATH");
    // The right side is evaluated before the subscript inserts a missing "PATH", so the comparison
    // with end() still tells whether the variable was inherited.
    merged["PATH"] = homebrewSearchPath(inherited == merged.end() ? std::string_view() : inherited->second);
    merged["HOMEBREW_NO_AUTO_UPDATE"] = "1";
    // This comes after the two settings above, so the caller can override both. A PATH given here
    // replaces the extended one entirely, without Homebrew's folders being added again.
    mergeOver(merged, environment);
    // The caller's PATH wins, but an empty element (the current folder) is never passed on.
    merged["PATH"] = withoutEmptyPathElements(merged["PATH"]);

    // Only the caller's map may change the time-out; a value the runner refuses fails the run.
    double timeout = defaultTimeoutSeconds_;
    // The lookup uses the caller's map rather than the merged one, so a value inherited from this
    // process has no effect. Text that is not a number, such as "abc", keeps the default, while
    // "-3" parses and is handed to the runner as it is.
    if (const auto override = environment.find(std::string(timeoutEnvironmentKey)); override != environment.end()) {
        if (const auto seconds = parseDecimalDouble(override->second)) timeout = *seconds;
    }

    ProcessExecutionRequest request;
    request.operationID = Uuid::random();
    request.commandID = Uuid::random();
    request.executableURL = std::string(kShellPath);
    // The command line travels as one argument, so splitting, quoting and expansion are left to
    // the shell.
    request.arguments = {"-c", std::string(commandLine)};
    request.environment = std::move(merged);
    request.timeout = timeout;
    request.terminationGracePeriod = kGracePeriodSeconds;
    request.maximumOutputByteCountPerStream = kOutputCapBytes;
    request.honorsTaskCancellation = true;
    return request;
}

std::expected<ShellResult, ProcessRunnerError> DefaultShellExecutor::run(std::string_view commandLine,
                                                                         const EnvironmentMap& environment,
                                                                         std::stop_token stop) {
    // The output handler is left empty, so the caller sees the output in the result and not line
    // by line.
    auto result = processRunner_->run(makeRequest(commandLine, environment), {}, std::move(stop));
    if (!result) return std::unexpected(result.error());
    // Validity is judged on the raw bytes, since the decoded text no longer shows which sequences
    // were replaced.
    return ShellResult{result->exitCode, result->standardOutputText(), result->standardErrorText(),
                       isValidUTF8(result->standardOutput)};
}

PrivilegedShellExecutor::PrivilegedShellExecutor(std::shared_ptr<ProcessRunning> processRunner,
                                                 std::optional<EnvironmentMap> baseEnvironment)
    : processRunner_(std::move(processRunner)), baseEnvironment_(std::move(baseEnvironment)) {
    requireDependency(processRunner_, "PrivilegedShellExecutor", "process runner");
}

std::expected<PrivilegedShellResult, ProcessRunnerError> PrivilegedShellExecutor::run(
    const std::string& toolPath, const std::vector<std::string>& arguments, const EnvironmentMap& environment,
    LineCallback onLine, std::stop_token stop, std::optional<std::filesystem::path> workingDirectory) const {
    EnvironmentMap merged = baseEnvironment_ ? *baseEnvironment_ : currentProcessEnvironment();
    mergeOver(merged, environment);

    // The handler made below captures the forwarder's address, so the object is built in place and
    // lives in this scope until the run and the flush are over.
    std::optional<RedactedProcessOutputForwarder> forwarder;
    if (onLine) forwarder.emplace(std::move(onLine));

    ProcessExecutionRequest request;
    request.operationID = Uuid::random();
    request.commandID = Uuid::random();
    // The tool is started directly and not through a shell, so the arguments reach it without
    // being split or expanded.
    request.executableURL = toolPath;
    request.arguments = arguments;
    request.environment = std::move(merged);
    request.workingDirectoryURL = std::move(workingDirectory);
    request.timeout = kTimeoutSeconds;
    request.terminationGracePeriod = kGracePeriodSeconds;
    request.maximumOutputByteCountPerStream = kOutputCapBytes;
    request.honorsTaskCancellation = true;

    auto result = processRunner_->run(request, forwarder ? forwarder->outputHandler() : ProcessOutputHandler{},
                                      std::move(stop));
    // Output without a final line feed still reaches the callback, on every path.
    if (forwarder) forwarder->flush();
    if (result) {
        // A zero code is not enough for success: the process must also have ended by exiting, not
        // for another reason.
        const bool succeeded = result->terminationReason == ProcessTerminationReason::exited && result->exitCode == 0;
        return PrivilegedShellResult{succeeded, result->exitCode, result->standardOutputText(),
                                     result->standardErrorText()};
    }
    // Cancellation is sorted out first, so that a caller who stopped the run does not get it
    // reported as a tool that failed to start.
    if (result.error().isCancellation()) return std::unexpected(ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled));
    return PrivilegedShellResult{false, 127, "", "Failed to start: " + result.error().description()};
}

}  // namespace tandrel

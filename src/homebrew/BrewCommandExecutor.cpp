/*
 * Runs brew for cask operations and turns what happens into a BrewOperationResult or an error.
 * After finding brew and checking the operands, run goes straight to privilegedRun for
 * package-based cask changes; otherwise it tries directRun and may follow with a privileged
 * attempt when standard error shows missing rights. A brew that ran and failed comes back as a
 * result with success false, while the error side carries a missing brew, refused operands,
 * cancellation and helper trouble. Each attempt records its identifier under a mutex, which is how
 * cancelActiveOperation, called from another thread, finds what to stop.
 */
#include "homebrew/BrewCommandExecutor.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "base/Regex.h"
#include "base/Text.h"
#include "process/RedactedProcessOutputForwarder.h"
#include "base/Log.h"
#include "base/RequiredDependency.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "BrewExecutor";

// Matched with letter case as written, against standard error only. A match on a failed direct run
// can lead to a second run as root, so a new entry here widens what gets repeated with full
// rights.
constexpr std::array<std::string_view, 8> kPermissionErrorPatterns = {
    "sudo: a terminal is required",
    "sudo: a password is required",
    "sudo: sorry, you are not allowed to preserve the environment",
    "Permission denied",
    "Operation not permitted",
    "requires root privileges",
    "Error: You must be root",
    "Running Homebrew as root is extremely dangerous",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool hasPermissionError(std::string_view standardError) {
    for (const auto pattern : kPermissionErrorPatterns)
        if (contains(standardError, pattern)) return true;
    return false;
}

// Compares whole elements at any position in the list, so "--casks" does not count as "--cask".
bool hasElement(const std::vector<std::string>& arguments, std::initializer_list<std::string_view> values) {
    for (const auto& argument : arguments)
        for (const auto value : values)
            if (argument == value) return true;
    return false;
}

// The handler is optional, and calling an empty std::function would throw, so progress lines go
// through this check.
void tell(const BrewOutputHandler& handler, const std::string& line) {
    if (handler) handler(line);
}

}  // namespace

// ---- Results and errors ----

std::optional<std::string> BrewOperationResult::errorMessage() const {
    if (success) return std::nullopt;
    std::vector<std::string> kept;
    // Standard error comes first, so within one pattern its lines win over those of standard
    // output; the last-line fallback, in turn, favours standard output.
    std::string text = standardError + "\n" + standardOutput;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Carriage returns split lines too, which separates progress text that overwrites itself.
        // "a\r\nb" yields "a", an empty piece and "b", and the empty piece is dropped below.
        const std::size_t end = text.find_first_of("\r\n", start);
        std::string line = trimWhitespace(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty() && !contains(line, "\u2714") && !line.starts_with("==>")) kept.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Patterns form the outer loop, so preference beats position: with "Error: failed" followed by
    // "write: Broken pipe", the second line is returned. The patterns must stay in lower case
    // because each line is lowered before the comparison, though it is returned in its own case.
    for (const std::string_view pattern : {"broken pipe", "error:", "sudo:", "permission denied",
                                           "operation not permitted", "not allowed", "no such file"}) {
        for (const auto& line : kept)
            if (contains(toLower(line), pattern)) return line;
    }
    if (!kept.empty()) return kept.back();
    // Reached when filtering left no line. Standard error may still hold text here, such as a lone
    // "==>" line, and is then returned unfiltered.
    return standardError.empty() ? std::string("Unknown error") : standardError;
}

std::string BrewCaskInstallerError::description() const {
    switch (kind) {
        case Kind::privilegeEscalationFailed: return "Failed to obtain administrator privileges: " + message;
        case Kind::executionFailed: return "Homebrew command failed: " + message;
        case Kind::brewNotFound:
            return "Homebrew is not installed. Install it from Settings \u203a Advanced or visit brew.sh.";
    }
    return message;
}

std::string describe(const BrewCommandError& error) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            // The helper's error is worded by its own free describe function; the other two
            // alternatives carry a description() member.
            if constexpr (std::is_same_v<T, PrivilegedCommandError>) {
                return tandrel::describe(value);
            } else {
                return value.description();
            }
        },
        error);
}

// The first argument without a leading dash is taken as the subcommand and is not checked as a
// name. In install --cask foo, only foo is checked. An option's value passed as a separate
// argument counts as an operand as well, and an empty list passes.
std::expected<void, BrewCaskInstallerError> checkBrewOperands(const std::vector<std::string>& arguments) {
    bool subcommandSeen = false;
    for (const auto& argument : arguments) {
        if (argument.starts_with("-")) continue;
        if (!subcommandSeen) {
            subcommandSeen = true;
            continue;
        }
        if (!isValidHomebrewPackageName(argument))
            return std::unexpected(BrewCaskInstallerError::executionFailed("Unsafe Homebrew cask token: " + argument));
    }
    return {};
}

// ---- The helper ----

WardkeepPrivilegedBrewRunner::WardkeepPrivilegedBrewRunner(WardkeepClient& client) : client_(client), runner_(client) {}

std::expected<std::string, PrivilegedCommandError> WardkeepPrivilegedBrewRunner::run(
    const std::string& toolPath, const std::vector<std::string>& arguments, double timeoutSeconds,
    const std::string& commandID) {
    return runner_.run(toolPath, arguments, timeoutSeconds, commandID);
}

void WardkeepPrivilegedBrewRunner::cancel(const std::string& commandID) {
    // The identifier is captured by value because the task may run after the caller's string is
    // gone.
    cancellations_.submit([this, commandID] { (void)client_.cancelCommand(commandID); });
}

// ---- The executor ----

BrewCommandExecutor::BrewCommandExecutor(Options options) : options_(std::move(options)) {
    // The checks read options_, since the parameter has already been moved from. The privileged
    // runner is not required here; privilegedRun reports its absence when it is needed.
    requireDependency(options_.processRunner, "BrewCommandExecutor", "process runner");
    requireDependency(options_.locator, "BrewCommandExecutor", "brew locator");
}

std::optional<std::string> BrewCommandExecutor::brewExecutablePath() const {
    if (const auto found = options_.locator->brewPath()) return found->string();
    return std::nullopt;
}

EnvironmentMap BrewCommandExecutor::homebrewEnvironment(const std::string& brewPath, EnvironmentMap base) {
    const std::string folder = std::filesystem::path(brewPath).parent_path().string();
    // Looks before indexing, because operator[] on a map would add an empty PATH entry.
    const std::string path = base.contains("PATH") ? base["PATH"] : std::string();
    // For /opt/homebrew/bin/brew and a PATH of /usr/bin:/bin, the result is
    // /opt/homebrew/bin:/usr/bin:/bin. A bare "brew" has an empty parent folder, which counts as
    // contained, so PATH stays as it was.
    if (!contains(path, folder)) {
        // Never an empty element, which the search would read as the current folder.
        const std::string rest = withoutEmptyPathElements(path);
        base["PATH"] = rest.empty() ? folder : folder + ":" + rest;
    }
    // These overwrite values already in the base environment. The map was passed by value, so the
    // caller's copy is unchanged.
    for (const char* key : {"HOMEBREW_NO_AUTO_UPDATE", "HOMEBREW_NO_INSTALL_CLEANUP", "HOMEBREW_NO_ANALYTICS",
                            "HOMEBREW_NO_ENV_HINTS"})
        base[key] = "1";
    return base;
}

bool BrewCommandExecutor::isInUseFailure(std::string_view output) {
    // The text is lowered once, so the markers below have to be written in lower case.
    const std::string lowered = toLower(output);
    for (const std::string_view marker :
         {"files are in use", "is in use", "still running", "app is still running", "directory not empty",
          "rb_file_s_rename"})
        if (contains(lowered, marker)) return true;
    return false;
}

std::expected<BrewOperationResult, BrewCommandError> BrewCommandExecutor::run(const std::vector<std::string>& arguments,
                                                                              BrewOutputHandler outputHandler,
                                                                              bool isPkgBased, std::stop_token stop) {
    const auto brewPath = brewExecutablePath();
    if (!brewPath) return std::unexpected(BrewCaskInstallerError::brewNotFound());
    // Whatever built the list, no operand that is not a Homebrew name reaches brew (or root).
    if (auto checked = checkBrewOperands(arguments); !checked) return std::unexpected(checked.error());

    const bool caskOperation = hasElement(arguments, {"--cask"});
    // Package-based cask changes skip the direct attempt and go to the helper at once. Uninstall
    // is not in this list, so it starts with a direct run even for such casks.
    if (isPkgBased && caskOperation && hasElement(arguments, {"upgrade", "install", "reinstall"})) {
        tell(outputHandler, "PKG-based cask \u2014 requesting administrator privileges up front...");
        tell(outputHandler, "Verifying Tandrel's privileged helper...");
        return privilegedRun(*brewPath, arguments, outputHandler);
    }

    tell(outputHandler, "Running Homebrew operation...");
    auto direct = directRun(*brewPath, arguments, outputHandler, std::move(stop));
    // Only a failed run with a permission pattern goes on to the helper. Errors such as
    // cancellation return here, and exit code 0 is final even if standard error mentions denied
    // permission.
    if (!direct || direct->exitCode == 0 || !hasPermissionError(direct->standardError)) return direct;

    // These markers show that brew had already begun to move or remove files, so repeating the
    // command could work on a half-changed app. For example, "Moving App" in standard output plus
    // "Permission denied" in standard error returns the failed direct result, with
    // requiresPrivileges set. Commands other than these cask changes skip the test and go to the
    // helper.
    if (caskOperation && hasElement(arguments, {"upgrade", "install", "reinstall", "uninstall"})) {
        const std::string output = direct->standardOutput + direct->standardError;
        for (const std::string_view marker : {"Backing App", "Backing up App", "Removing App", "Moving App", "Purging files"}) {
            if (contains(output, marker)) {
                tell(outputHandler, "\u26a0\ufe0f Upgrade was interrupted mid-install; not re-running to avoid corrupting "
                                    "the app. Will attempt a clean reinstall.");
                return direct;
            }
        }
    }
    tell(outputHandler, "Verifying Tandrel's privileged helper...");
    return privilegedRun(*brewPath, arguments, outputHandler);
}

std::expected<BrewOperationResult, BrewCommandError> BrewCommandExecutor::directRun(
    const std::string& brewPath, const std::vector<std::string>& arguments, const BrewOutputHandler& outputHandler,
    std::stop_token stop) {
    const Uuid operationID = Uuid::random();
    {
        // Recorded before the process starts, so that cancelActiveOperation can find the run for
        // as long as it lasts.
        std::lock_guard lock(operationMutex_);
        activeOperationID_ = operationID;
    }
    // Kept outside the call because the runner uses a handler obtained from it for the whole run.
    // Without an output handler there is no forwarder, and the runner gets an empty one.
    std::optional<RedactedProcessOutputForwarder> forwarder;
    if (outputHandler) forwarder.emplace(outputHandler);

    ProcessExecutionRequest request;
    request.operationID = operationID;
    request.commandID = Uuid::random();
    request.executableURL = brewPath;
    request.arguments = arguments;
    request.environment =
        homebrewEnvironment(brewPath, options_.baseEnvironment ? *options_.baseEnvironment : currentProcessEnvironment());
    request.timeout = kDirectTimeoutSeconds;
    request.terminationGracePeriod = 2;
    request.maximumOutputByteCountPerStream = kOutputCapBytes;
    request.honorsTaskCancellation = true;
    auto outcome = options_.processRunner->run(request, forwarder ? forwarder->outputHandler() : ProcessOutputHandler{},
                                               std::move(stop));

    // Flushed before the result is built, so that remaining output reaches the handler before the
    // caller sees the outcome.
    if (forwarder) forwarder->flush();
    {
        std::lock_guard lock(operationMutex_);
        // Runs are not serialised in this class, so a later run may have put its own identifier
        // here; only our own is cleared.
        if (activeOperationID_ == operationID) activeOperationID_.reset();
    }
    if (!outcome) {
        // Cancellation becomes an error, but any other runner failure becomes an ordinary failed
        // result with code 127. Its text sits in standardError, where errorMessage can pick it up.
        if (outcome.error().isCancellation()) return std::unexpected(BrewCancellationError{});
        return BrewOperationResult{false, 127, {}, "Failed to start brew: " + outcome.error().description(), false, false};
    }
    BrewOperationResult result;
    // Both conditions count: a process that ended in some other way than exiting is a failure even
    // if its code reads 0.
    result.success = outcome->terminationReason == ProcessTerminationReason::exited && outcome->exitCode == 0;
    result.exitCode = outcome->exitCode;
    result.standardOutput = outcome->standardOutputText();
    result.standardError = outcome->standardErrorText();
    result.requiresPrivileges = hasPermissionError(result.standardError);
    // Says that a handler was given, not that brew printed anything.
    result.outputWasStreamed = static_cast<bool>(outputHandler);
    return result;
}

std::expected<BrewOperationResult, BrewCommandError> BrewCommandExecutor::privilegedRun(
    const std::string& brewPath, const std::vector<std::string>& arguments, const BrewOutputHandler& outputHandler) {
    const std::string commandID = toUpper(Uuid::random().text());
    {
        std::lock_guard lock(privilegedMutex_);
        activePrivilegedCommandID_ = commandID;
    }
    // Shared by the return paths below. As in directRun, the identifier is cleared only if it is
    // still ours.
    const auto clear = [&] {
        std::lock_guard lock(privilegedMutex_);
        if (activePrivilegedCommandID_ == commandID) activePrivilegedCommandID_.reset();
    };
    if (!options_.privileged) {
        clear();
        return std::unexpected(BrewCaskInstallerError::privilegeEscalationFailed("The privileged helper is not available"));
    }
    // Blocks until the helper answers. Meanwhile cancelActiveOperation can reach the command
    // through the identifier recorded above.
    auto output = options_.privileged->run(brewPath, arguments, kPrivilegedTimeoutSeconds, commandID);
    if (output) {
        tell(outputHandler, "Privileged operation completed successfully.");
        clear();
        // The helper's text is returned in one piece and was not sent to the handler, which got
        // only the completion line; hence outputWasStreamed is false.
        return BrewOperationResult{true, 0, std::move(*output), {}, true, false};
    }
    clear();
    // Helper failures are sorted here. A command that ran and failed becomes a result with its
    // exit code and error text, so callers treat it like a failed direct run. A cancelled
    // authentication becomes privilegeEscalationFailed, and an invalid tool path or another kind
    // of helper error is passed on unchanged.
    if (const auto* runnerError = std::get_if<PrivilegedCommandRunnerError>(&output.error())) {
        switch (runnerError->kind) {
            case PrivilegedCommandRunnerError::Kind::executionFailed:
                return BrewOperationResult{false, runnerError->exitCode, {}, runnerError->stderrText, true, false};
            case PrivilegedCommandRunnerError::Kind::userCancelled:
                return std::unexpected(BrewCaskInstallerError::privilegeEscalationFailed("User cancelled authentication"));
            case PrivilegedCommandRunnerError::Kind::invalidToolPath: break;
        }
    }
    return std::unexpected(output.error());
}

// Each identifier is copied under its mutex and used after the unlock, so no cancel call is made
// with a mutex held that a finishing run needs to clear its identifier. The two mutexes are taken
// one after the other, not nested. With nothing running, both copies are empty and the call does
// nothing.
void BrewCommandExecutor::cancelActiveOperation() {
    std::optional<Uuid> operation;
    {
        std::lock_guard lock(operationMutex_);
        operation = activeOperationID_;
    }
    if (operation) options_.processRunner->cancel(*operation);
    std::optional<std::string> command;
    {
        std::lock_guard lock(privilegedMutex_);
        command = activePrivilegedCommandID_;
    }
    if (command && options_.privileged) options_.privileged->cancel(*command);
}

}  // namespace tandrel

/*
 * Sends one command to the helper client and translates the client's errors into the runner's own.
 * A refused path ends before the client is called, and a success returns the output. Only a failed
 * command and a required repair keep their detail; the rest collapse into the unknown outcome,
 * which callers must not take as proof that nothing ran.
 */
#include "helper/PrivilegedCommandRunner.h"

#include <utility>

#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kRunnerCategory = "PrivCmdRunner";

// For the log only: arguments are not quoted, so {"-r", "a b"} becomes `-r a b` and the boundaries
// are lost.
std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) text += ' ';
        text += arguments[i];
    }
    return text;
}

}  // namespace

std::string PrivilegedCommandRunnerError::description() const {
    switch (kind) {
        case Kind::invalidToolPath: return "Invalid tool path: " + toolPath;
        case Kind::executionFailed: return "Privileged command failed (exit " + std::to_string(exitCode) + "): " + stderrText;
        case Kind::userCancelled: return "User cancelled authentication";
    }
    return {};
}

// Each alternative of the variant must have a description() member, or this stops compiling.
std::string describe(const PrivilegedCommandError& error) {
    return std::visit([](const auto& e) { return e.description(); }, error);
}

std::expected<std::string, PrivilegedCommandError> PrivilegedCommandRunner::run(const std::string& toolPath,
                                                                              const std::vector<std::string>& arguments,
                                                                              double timeout,
                                                                              const std::optional<std::string>& commandID,
                                                                              std::stop_token stop) const {
    // writeLog redacts secrets in the command line.
    writeLog([&] { return "Preparing protected command: " + toolPath + " " + joined(arguments); }, UpdateLogLevel::debug, kRunnerCategory);
    // Refuses an empty path as well as a relative one such as `ls`; the debug line above has been
    // written by then.
    if (!toolPath.starts_with("/")) return std::unexpected(PrivilegedCommandRunnerError::invalidToolPath(toolPath));

    auto output = client_.runCommand(commandID, toolPath, arguments, timeout, std::move(stop));
    if (output) return std::move(*output);

    if (const auto* clientError = std::get_if<WardkeepClientError>(&output.error())) {
        // Only commandFailed is passed on with an exit status and text. Any other kind becomes the
        // unknown outcome, since a plain failure could invite a repeat of a command that may still
        // be running.
        if (clientError->kind == WardkeepClientError::Kind::commandFailed) {
            return std::unexpected(PrivilegedCommandRunnerError::executionFailed(clientError->status, clientError->message));
        }
        writeLog("Helper reply unavailable after dispatch; command outcome unknown and no retry performed",
                 UpdateLogLevel::warning, kRunnerCategory);
        return std::unexpected(PrivilegedCommandOutcomeUnknownError{});
    }
    if (const auto* repair = std::get_if<WardkeepRepairRequiredError>(&output.error())) {
        return std::unexpected(*repair);
    }
    // A cancellation of the preflight: nothing was sent, but the outcome is reported as unknown.
    writeLog("Protected command outcome unknown; no retry performed", UpdateLogLevel::warning, kRunnerCategory);
    return std::unexpected(PrivilegedCommandOutcomeUnknownError{});
}

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "helper/WardkeepClient.h"
#include "helper/WardkeepRepairRequiredError.h"

namespace tandrel {

struct PrivilegedCommandRunnerError {
    enum class Kind { invalidToolPath, executionFailed, userCancelled };
    Kind kind = Kind::executionFailed;
    std::string toolPath;       // invalidToolPath
    std::int32_t exitCode = 0;  // executionFailed
    std::string stderrText;     // executionFailed: the command's standard error

    static PrivilegedCommandRunnerError invalidToolPath(std::string path) { return {Kind::invalidToolPath, std::move(path), 0, {}}; }
    static PrivilegedCommandRunnerError executionFailed(std::int32_t exitCode, std::string standardError) {
        return {Kind::executionFailed, {}, exitCode, std::move(standardError)};
    }
    static PrivilegedCommandRunnerError userCancelled() { return {Kind::userCancelled, {}, 0, {}}; }

    std::string description() const;
    bool operator==(const PrivilegedCommandRunnerError&) const = default;
};

// The command may have reached the helper, but no answer came back. It is never re-sent.
struct PrivilegedCommandOutcomeUnknownError {
    std::string description() const {
        return "The connection to the update helper was lost after command dispatch. The command was not repeated "
               "because it may still be running. Verify the installed app before retrying.";
    }
    bool operator==(const PrivilegedCommandOutcomeUnknownError&) const = default;
};

using PrivilegedCommandError =
    std::variant<PrivilegedCommandRunnerError, WardkeepRepairRequiredError, PrivilegedCommandOutcomeUnknownError>;

std::string describe(const PrivilegedCommandError& error);

// The one entry for protected commands: a tool run that the helper performs as root. Each call
// sends the command at most once and sorts the outcome into done (the standard output), failed
// (executionFailed), not started (WardkeepRepairRequiredError) or unknown
// (PrivilegedCommandOutcomeUnknownError). Blocks the calling thread; never call it on the main thread.
class PrivilegedCommandRunner {
public:
    explicit PrivilegedCommandRunner(WardkeepClient& client) : client_(client) {}

    std::expected<std::string, PrivilegedCommandError> run(const std::string& toolPath,
                                                          const std::vector<std::string>& arguments, double timeout,
                                                          const std::optional<std::string>& commandID = std::nullopt,
                                                          std::stop_token stop = {}) const;

private:
    WardkeepClient& client_;
};

}  // namespace tandrel

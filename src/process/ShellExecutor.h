#pragma once

#include <cstdint>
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

#include "process/ProcessRunner.h"

namespace tandrel {

using EnvironmentMap = std::map<std::string, std::string>;

// This process's environment as a map (entries without "=" are skipped).
EnvironmentMap currentProcessEnvironment();

// What a shell command line produced. The texts are the runner's standardOutputText and
// standardErrorText, untrimmed.
struct ShellResult {
    std::int32_t exitCode = 0;  // 128 plus the signal number for a child ended by a signal
    std::string standardOutput;
    std::string standardError;
    // Whether the command's standard output was valid UTF-8 (the text above has the invalid
    // sequences replaced); a reader that must trust every byte refuses the output otherwise.
    bool standardOutputIsUTF8 = true;
    friend bool operator==(const ShellResult&, const ShellResult&) = default;
};

// A failed command, as the callers that need one describe it.
struct ShellError {
    enum class Kind { commandFailed };
    Kind kind = Kind::commandFailed;
    std::string message;
    // The message, or "Command failed." when it is empty.
    std::string description() const;
};

// Runs one command line.
class ShellExecutor {
public:
    virtual ~ShellExecutor() = default;
    // `environment` holds extra variables laid over the executor's own. A non-zero exit status
    // is a result. Fails with the process runner's error (the cancellation error among them).
    virtual std::expected<ShellResult, ProcessRunnerError> run(std::string_view commandLine,
                                                               const EnvironmentMap& environment = {},
                                                               std::stop_token stop = {}) = 0;
};

// Runs command lines through "/bin/zsh -c" with a PATH that reaches Homebrew's folders and with
// Homebrew's automatic update switched off. Holds no mutable state; runs may overlap.
class DefaultShellExecutor final : public ShellExecutor {
public:
    static constexpr double kDefaultTimeoutSeconds = 120;
    static constexpr std::string_view timeoutEnvironmentKey = "TANDREL_SHELL_TIMEOUT_SECONDS";

    // `baseEnvironment` stands for this process's environment (read at every run when absent).
    explicit DefaultShellExecutor(std::shared_ptr<ProcessRunning> processRunner,
                                  double defaultTimeoutSeconds = kDefaultTimeoutSeconds,
                                  std::optional<EnvironmentMap> baseEnvironment = std::nullopt);

    std::expected<ShellResult, ProcessRunnerError> run(std::string_view commandLine,
                                                       const EnvironmentMap& environment = {},
                                                       std::stop_token stop = {}) override;

    // The request run() hands to the process runner (fresh identifiers every time).
    ProcessExecutionRequest makeRequest(std::string_view commandLine, const EnvironmentMap& environment) const;

    double defaultTimeoutSeconds() const { return defaultTimeoutSeconds_; }

private:
    const std::shared_ptr<ProcessRunning> processRunner_;
    const double defaultTimeoutSeconds_;
    const std::optional<EnvironmentMap> baseEnvironment_;
};

// PATH with each of "/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin" and
// "/usr/local/sbin" that it does not contain (as a substring) put in front, the one added last
// first. Empty elements, which a shell would search as the current folder, are never produced:
// empty elements of `inheritedPath` are dropped and nothing ends with ":".
std::string homebrewSearchPath(std::string_view inheritedPath);

// PATH without empty elements.
std::string withoutEmptyPathElements(std::string_view path);

// The result of a tool run by PrivilegedShellExecutor.
struct PrivilegedShellResult {
    bool succeeded = false;  // exited normally with status 0
    std::int32_t exitCode = 0;
    std::string standardOutput;
    std::string standardError;
    friend bool operator==(const PrivilegedShellResult&, const PrivilegedShellResult&) = default;
};

// Runs one tool by its path with this process's environment plus extra variables, optionally
// forwarding redacted output lines, and reports a failure to run it as a result (exit code 127,
// "Failed to start: " and the reason). It runs as the current user; what needs root goes
// through the privileged helper.
class PrivilegedShellExecutor {
public:
    using LineCallback = std::function<void(const std::string& line)>;

    static constexpr double kTimeoutSeconds = 1800;

    explicit PrivilegedShellExecutor(std::shared_ptr<ProcessRunning> processRunner,
                                     std::optional<EnvironmentMap> baseEnvironment = std::nullopt);

    // Fails only with the cancellation error. `onLine` may be called from two threads at once.
    std::expected<PrivilegedShellResult, ProcessRunnerError> run(
        const std::string& toolPath, const std::vector<std::string>& arguments,
        const EnvironmentMap& environment = {}, LineCallback onLine = {}, std::stop_token stop = {},
        std::optional<std::filesystem::path> workingDirectory = std::nullopt) const;

private:
    const std::shared_ptr<ProcessRunning> processRunner_;
    const std::optional<EnvironmentMap> baseEnvironment_;
};

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "model/ArchitectureContext.h"
#include "helper/PrivilegedCommandRunner.h"
#include "homebrew/BrewJob.h"
#include "homebrew/BrewLocator.h"
#include "process/ProcessRunner.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// The outcome of one brew cask operation.
struct BrewOperationResult {
    bool success = false;
    std::int32_t exitCode = 0;  // 127 when brew could not be started
    // brew's output as text (the helper's output on a privileged run). Named apart from the C
    // library's stdout and stderr macros.
    std::string standardOutput;
    std::string standardError;
    bool requiresPrivileges = false;  // a permission pattern on a direct run; always on a privileged run
    bool outputWasStreamed = false;

    bool operator==(const BrewOperationResult&) const = default;

    // One line that explains a failure: the first kept line (no blank lines, no check marks, no
    // "==>" lines) that contains, in order of preference, "broken pipe", "error:", "sudo:",
    // "permission denied", "operation not permitted", "not allowed" or "no such file" (letter case
    // ignored); else the last kept line; else standard error, else "Unknown error". None on success.
    std::optional<std::string> errorMessage() const;
};

// The error of the executor and the cask installer.
struct BrewCaskInstallerError {
    enum class Kind { privilegeEscalationFailed, executionFailed, brewNotFound };
    Kind kind = Kind::executionFailed;
    std::string message;

    static BrewCaskInstallerError privilegeEscalationFailed(std::string message) {
        return {Kind::privilegeEscalationFailed, std::move(message)};
    }
    static BrewCaskInstallerError executionFailed(std::string message) {
        return {Kind::executionFailed, std::move(message)};
    }
    static BrewCaskInstallerError brewNotFound() { return {Kind::brewNotFound, {}}; }

    std::string description() const;
    bool operator==(const BrewCaskInstallerError&) const = default;
};

// The operation was cancelled (by the caller's stop or by cancelActiveOperation).
struct BrewCancellationError {
    std::string description() const { return "The Homebrew operation was cancelled."; }
    bool operator==(const BrewCancellationError&) const = default;
};

// Everything a brew run can fail with: the installer's own errors, the cancellation, and the
// errors of the privileged helper, passed on unchanged.
using BrewCommandError = std::variant<BrewCaskInstallerError, BrewCancellationError, PrivilegedCommandError>;
std::string describe(const BrewCommandError& error);

using BrewOutputHandler = std::function<void(const std::string& line)>;


// Checks the operands of a brew argument list: every argument after the subcommand that is not
// an option ("-…") must be a Homebrew name as isValidHomebrewPackageName reads one (a plain name
// or "user/tap/name"). Fails with "Unsafe Homebrew cask token: <token>".
std::expected<void, BrewCaskInstallerError> checkBrewOperands(const std::vector<std::string>& arguments);

// How the cask installer holds the executor.
class BrewCommandExecuting {
public:
    virtual ~BrewCommandExecuting() = default;
    virtual std::expected<BrewOperationResult, BrewCommandError> run(const std::vector<std::string>& arguments,
                                                                     BrewOutputHandler outputHandler, bool isPkgBased,
                                                                     std::stop_token stop = {}) = 0;
    // Stops the operation running now; returns at once.
    virtual void cancelActiveOperation() = 0;
};

// The privileged helper as the executor uses it: brew run as root under a command identifier,
// and a request to stop such a command.
class PrivilegedBrewRunning {
public:
    virtual ~PrivilegedBrewRunning() = default;
    // Blocks until the helper answers; the output text on success.
    virtual std::expected<std::string, PrivilegedCommandError> run(const std::string& toolPath,
                                                                  const std::vector<std::string>& arguments,
                                                                  double timeoutSeconds,
                                                                  const std::string& commandID) = 0;
    // Asks the helper to stop the command; returns at once, the answer is ignored.
    virtual void cancel(const std::string& commandID) = 0;
};

// The production helper path: protected commands through the privileged-command runner, and
// cancellations sent from a worker thread of its own so that the caller never waits.
class WardkeepPrivilegedBrewRunner final : public PrivilegedBrewRunning {
public:
    explicit WardkeepPrivilegedBrewRunner(WardkeepClient& client);
    std::expected<std::string, PrivilegedCommandError> run(const std::string& toolPath,
                                                          const std::vector<std::string>& arguments,
                                                          double timeoutSeconds, const std::string& commandID) override;
    void cancel(const std::string& commandID) override;

private:
    WardkeepClient& client_;
    PrivilegedCommandRunner runner_;
    WorkerPool cancellations_{1};
};

// Runs brew for cask operations: the brew the locator finds, a fixed environment, direct
// runs through the process runner (30 minutes, 32 MiB per stream, output forwarded line by line),
// and one privileged re-run through the helper when a direct run fails for lack of rights.
// Runs are not serialised here; the cask installer lets one run at a time.
class BrewCommandExecutor final : public BrewCommandExecuting {
public:
    static constexpr double kDirectTimeoutSeconds = 1800;
    static constexpr double kPrivilegedTimeoutSeconds = 660;
    static constexpr std::int64_t kOutputCapBytes = 32 * 1024 * 1024;

    struct Options {
        ArchitectureContext architectureContext;
        std::shared_ptr<ProcessRunning> processRunner;  // required
        std::shared_ptr<PrivilegedBrewRunning> privileged;  // none: privileged runs fail (privilegeEscalationFailed)
        std::shared_ptr<const BrewLocator> locator;  // required: finds brew for every run
        // Stands for this process's environment; read at every run when absent.
        std::optional<EnvironmentMap> baseEnvironment;
    };

    explicit BrewCommandExecutor(Options options);

    std::expected<BrewOperationResult, BrewCommandError> run(const std::vector<std::string>& arguments,
                                                             BrewOutputHandler outputHandler, bool isPkgBased,
                                                             std::stop_token stop = {}) override;
    void cancelActiveOperation() override;

    // The brew the locator finds; none when there is none.
    std::optional<std::string> brewExecutablePath() const;

    // The environment of a direct run: brew's folder put in front of PATH unless PATH contains it,
    // and Homebrew's automatic update, clean-up, analytics and hints switched off.
    static EnvironmentMap homebrewEnvironment(const std::string& brewPath, EnvironmentMap base);

    // Whether brew's output (standard output followed by standard error) says that the
    // application's files were in use.
    static bool isInUseFailure(std::string_view output);

private:
    std::expected<BrewOperationResult, BrewCommandError> directRun(const std::string& brewPath,
                                                                   const std::vector<std::string>& arguments,
                                                                   const BrewOutputHandler& outputHandler,
                                                                   std::stop_token stop);
    std::expected<BrewOperationResult, BrewCommandError> privilegedRun(const std::string& brewPath,
                                                                       const std::vector<std::string>& arguments,
                                                                       const BrewOutputHandler& outputHandler);

    const Options options_;
    std::mutex operationMutex_;
    std::optional<Uuid> activeOperationID_;
    std::mutex privilegedMutex_;
    std::optional<std::string> activePrivilegedCommandID_;
};

}  // namespace tandrel

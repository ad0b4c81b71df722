#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "homebrew/BrewLocator.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// Runs Homebrew's command lines without a shell. A line is split into words as a shell would
// (quotes, backslash escapes) and only two forms run: "brew <arguments>" starts the brew the
// locator finds (an absolute path to a brew as the first word starts that one) with the words as
// its arguments, and "which brew" answers from the locator (status 0 and the path, else 1).
// No word is ever read by a shell, so a package name can never become a second command.
// Without brew a brew line ends with status 127 and "Homebrew is not installed or not in PATH."
// on its standard error; any other line ends with status 127 and says so.
// The environment is the base (this process's) with HOMEBREW_NO_AUTO_UPDATE "1" and the caller's
// map on top, and PATH (the caller's, else the base's, without empty elements) led by brew's
// folder; the time-out as DefaultShellExecutor's.
class BrewCommandLineExecutor final : public ShellExecutor {
public:
    static constexpr std::string_view kNotInstalled = "Homebrew is not installed or not in PATH.";

    BrewCommandLineExecutor(std::shared_ptr<ProcessRunning> processRunner, std::shared_ptr<const BrewLocator> locator,
                            double defaultTimeoutSeconds = DefaultShellExecutor::kDefaultTimeoutSeconds,
                            std::optional<EnvironmentMap> baseEnvironment = std::nullopt);

    std::expected<ShellResult, ProcessRunnerError> run(std::string_view commandLine,
                                                       const EnvironmentMap& environment = {},
                                                       std::stop_token stop = {}) override;

    const BrewLocator& locator() const { return *locator_; }

private:
    const std::shared_ptr<ProcessRunning> processRunner_;
    const std::shared_ptr<const BrewLocator> locator_;
    const DefaultShellExecutor requests_;
    const std::optional<EnvironmentMap> baseEnvironment_;
};

}  // namespace tandrel

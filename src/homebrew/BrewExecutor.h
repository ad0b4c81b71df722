#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "homebrew/BrewLocator.h"
#include "process/ShellExecutor.h"

namespace tandrel {

class Subprocess;

// The job manager's shell runner: one job command at a time through zsh, in its own process
// group with standard input from /dev/null, standard output and standard error in one stream.
// Runs block the calling (job) thread; cancel() may be called from any thread.
class BrewExecutor {
public:
    static constexpr double kCapturingTimeoutSeconds = 120;
    static constexpr std::size_t kOutputCapBytes = 32 * 1024 * 1024;

    struct Options {
        std::filesystem::path shellPath = "/bin/zsh";
        HomebrewLocations locations;
        // Finds brew for the runs of brew itself; none: a locator over `locations`.
        std::shared_ptr<const BrewLocator> locator;
        // Stands for this process's environment; read at every run when absent.
        std::optional<EnvironmentMap> baseEnvironment;
        double capturingTimeoutSeconds = kCapturingTimeoutSeconds;
    };

    explicit BrewExecutor(Options options);

    // Runs the command and hands every chunk of its output to `onChunk`, as whole UTF-8 text, on
    // this thread. A stop request on `stop` ends the group like cancel(). Returns the exit status (128 + signal for a signalled shell); none when the shell
    // could not start, in which case the one chunk "Failed to start process: <reason>\n" was sent.
    std::optional<std::int32_t> run(const std::string& command,
                                    const std::optional<std::map<std::string, std::string>>& extraEnvironment,
                                    const std::function<void(const std::string&)>& onChunk,
                                    std::stop_token stop = {});
    // Ends the process group of the current run: SIGTERM now, SIGKILL 2 s later. No run: nothing.
    void cancel();
    // The exit status of the last run().
    std::optional<std::int32_t> exitCode() const;

    // Runs a short command with standard error discarded and returns its standard output and exit
    // status; (empty, 127) when it cannot start, (output so far, 124) past the time-out. A stop
    // request ends it like a time-out.
    std::pair<std::string, std::int32_t> runCapturingOutput(const std::string& command, std::stop_token stop = {});
    // The same for brew itself, found by the locator and started with `arguments` as they are
    // (no shell); (empty, 127) when there is no brew.
    std::pair<std::string, std::int32_t> runBrewCapturingOutput(const std::vector<std::string>& arguments,
                                                                std::stop_token stop = {});
    const BrewLocator& locator() const { return *locator_; }

    // The shell's "-c" argument for a command.
    std::string shellArgument(const std::string& command) const;

private:
    EnvironmentMap environment(const std::optional<std::map<std::string, std::string>>& extra) const;

    std::pair<std::string, std::int32_t> capture(const std::string& executable, std::vector<std::string> arguments,
                                                 std::stop_token stop);

    const Options options_;
    const std::shared_ptr<const BrewLocator> locator_;
    mutable std::mutex mutex_;
    std::shared_ptr<Subprocess> process_;
    std::optional<std::int32_t> exitCode_;
};

}  // namespace tandrel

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

#include "process/ShellExecutor.h"

namespace tandrel {

class Subprocess;

// Where Homebrew lives: its installation prefixes, in the order searched. Each prefix gives the
// folder of `brew` (prefix/bin) and the Caskroom (prefix/Caskroom), so the brew path and the
// Caskroom roots are one setting.
struct HomebrewLocations {
    std::vector<std::filesystem::path> prefixes = {"/opt/homebrew", "/usr/local"};

    // The program's prefixes: macOS's two, then Linux Homebrew's shared one and the user's own.
    static HomebrewLocations standard(const std::filesystem::path& home);

    std::vector<std::filesystem::path> caskroomRoots() const;
    // "export PATH=<prefix>/bin:...:$PATH; ", put in front of every job command.
    std::string pathExport() const;
};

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

    // The shell's "-c" argument for a command.
    std::string shellArgument(const std::string& command) const;

private:
    EnvironmentMap environment(const std::optional<std::map<std::string, std::string>>& extra) const;

    const Options options_;
    mutable std::mutex mutex_;
    std::shared_ptr<Subprocess> process_;
    std::optional<std::int32_t> exitCode_;
};

}  // namespace tandrel

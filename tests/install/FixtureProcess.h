#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunningExecutables.h"
#include "support/TempDir.h"

extern char** environ;

namespace tandrel::test {

// A real process started from an executable copied into a bundle, so that /proc shows it running
// from there. The copy of /bin/sleep quits on SIGTERM; the copy of /bin/sh runs a script that
// ignores SIGTERM. The process is killed and reaped when the object goes, if nothing did before.
class FixtureProcess {
public:
    // Copies `program` to `executable` (creating folders; a second instance reuses the copy) and
    // starts it with `arguments`; returns
    // once /proc shows the new executable (and, with `marker`, once the script wrote it).
    FixtureProcess(const std::filesystem::path& program, const std::filesystem::path& executable,
                   std::vector<std::string> arguments, const std::filesystem::path& marker = {})
        : executable_(executable) {
        std::filesystem::create_directories(executable.parent_path());
        if (!std::filesystem::exists(executable) || !running(executable)) {
            std::filesystem::copy_file(program, executable, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(executable, static_cast<std::filesystem::perms>(0755));
        }
        std::vector<std::string> argv{executable.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> raw;
        for (auto& argument : argv) raw.push_back(argument.data());
        raw.push_back(nullptr);
        if (::posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, raw.data(), environ) != 0) {
            throw std::runtime_error("cannot start " + executable.string());
        }
        // A generous bound that only tells "started" from "hung".
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (processExecutable(pid_) != std::optional<std::filesystem::path>(executable) ||
               (!marker.empty() && !std::filesystem::exists(marker))) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fixture did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FixtureProcess() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            waitForExit();
        }
    }
    FixtureProcess(const FixtureProcess&) = delete;
    FixtureProcess& operator=(const FixtureProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Whether it still runs (not ended, not a zombie waiting to be reaped).
    bool running() const { return !reaped_ && processExecutable(pid_).has_value(); }
    // Waits until it has ended and reaps it; the signal that ended it, or 0 for a normal exit.
    int waitForExit() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }

    // Starts a copy of /bin/sleep that runs for `seconds` at `executable`.
    static std::unique_ptr<FixtureProcess> sleeper(const std::filesystem::path& executable, int seconds = 600) {
        return std::make_unique<FixtureProcess>("/bin/sleep", executable, std::vector<std::string>{std::to_string(seconds)});
    }
    // Starts a copy of /bin/sh at `executable` that ignores SIGTERM (it has set the trap before
    // this returns).
    static std::unique_ptr<FixtureProcess> stubborn(const std::filesystem::path& executable, const TempDir& dir) {
        static int count = 0;
        const std::filesystem::path marker = dir / ("trap-set-" + std::to_string(++count));
        return std::make_unique<FixtureProcess>(
            "/bin/sh", executable,
            std::vector<std::string>{"-c", "trap '' TERM; : > '" + marker.string() + "'; while :; do sleep 1; done"},
            marker);
    }

private:
    static bool running(const std::filesystem::path& executable) {
        for (const auto& path : runningExecutables()) {
            if (path == executable) return true;
        }
        return false;
    }

    std::filesystem::path executable_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace tandrel::test

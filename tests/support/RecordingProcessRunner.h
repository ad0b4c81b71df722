/*
 * Wraps a real process runner and keeps a copy of each request, so a test can run programs and
 * then check what was asked for. run() stores the request under the mutex and releases it before
 * the program runs, so other threads can read, clear or cancel meanwhile. requests() copies the
 * list under the same mutex, and commands() works on that copy.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "process/ProcessRunner.h"

namespace tandrel::test {

// The real process runner, keeping every request it was given.
class RecordingProcessRunner final : public ProcessRunning {
public:
    std::expected<ProcessExecutionResult, ProcessRunnerError> run(const ProcessExecutionRequest& request,
                                                                  ProcessOutputHandler output = {},
                                                                  std::stop_token stop = {}) override {
        {
            std::lock_guard lock(mutex_);
            // Stored before the run, so a request shows up even while its program runs or when it
            // fails to start.
            requests_.push_back(request);
        }
        return runner_.run(request, std::move(output), std::move(stop));
    }
    void cancel(const Uuid& operationID) override { runner_.cancel(operationID); }

    std::vector<ProcessExecutionRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The argument lists so far, each led by the program's file name.
    std::vector<std::vector<std::string>> commands() const {
        std::vector<std::vector<std::string>> commands;
        for (const auto& request : requests()) {
            // For example, /usr/bin/open with the argument "-n" becomes {"open", "-n"}.
            std::vector<std::string> command{request.executableURL.filename().string()};
            command.insert(command.end(), request.arguments.begin(), request.arguments.end());
            commands.push_back(std::move(command));
        }
        return commands;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    ProcessRunner runner_;
    mutable std::mutex mutex_;
    std::vector<ProcessExecutionRequest> requests_;
};

}  // namespace tandrel::test

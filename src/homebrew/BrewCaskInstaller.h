#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "homebrew/BrewCommandExecutor.h"

namespace tandrel {

// The one gate for cask installs, upgrades, reinstalls and the other cask commands that must not
// overlap with them: one brew operation at a time, the others waiting in arrival order. A waiter
// whose stop is requested leaves the queue without running anything. Tokens are checked before
// anything else.
class BrewCaskInstaller {
public:
    explicit BrewCaskInstaller(std::shared_ptr<BrewCommandExecuting> executor);
    BrewCaskInstaller(const BrewCaskInstaller&) = delete;
    BrewCaskInstaller& operator=(const BrewCaskInstaller&) = delete;

    // "install --cask [--force] <token>"
    std::expected<BrewOperationResult, BrewCommandError> install(const std::string& token, bool force, bool isPkgBased,
                                                                 BrewOutputHandler outputHandler = {},
                                                                 std::stop_token stop = {});
    // "upgrade --cask [--force] [--greedy] <token>"
    std::expected<BrewOperationResult, BrewCommandError> upgrade(const std::string& token, bool force, bool greedy,
                                                                 bool isPkgBased, BrewOutputHandler outputHandler = {},
                                                                 std::stop_token stop = {});
    // "reinstall --cask <token>"
    std::expected<BrewOperationResult, BrewCommandError> reinstall(const std::string& token, bool isPkgBased,
                                                                   BrewOutputHandler outputHandler = {},
                                                                   std::stop_token stop = {});
    // Any brew argument list, in the same queue. The executor checks its operands.
    std::expected<BrewOperationResult, BrewCommandError> runCommand(const std::vector<std::string>& arguments,
                                                                    bool isPkgBased, BrewOutputHandler outputHandler = {},
                                                                    std::stop_token stop = {});

    // Waiters queued behind the running operation.
    std::size_t waiterCount() const;

private:
    struct Operation {
        std::vector<std::string> arguments;
        std::string logLine;       // empty: nothing logged
        std::string progressLine;  // empty: nothing sent
    };
    std::expected<BrewOperationResult, BrewCommandError> perform(const Operation& operation, bool isPkgBased,
                                                                 const BrewOutputHandler& outputHandler,
                                                                 std::stop_token stop);
    bool acquireLock(std::stop_token stop);
    void releaseLock();

    const std::shared_ptr<BrewCommandExecuting> executor_;
    mutable std::mutex mutex_;
    std::condition_variable_any handedOver_;
    bool isOperationInProgress_ = false;
    std::deque<std::uint64_t> lockWaiters_;
    std::uint64_t nextWaiter_ = 0;
    std::uint64_t owner_ = 0;  // the waiter the lock was last handed to
};

}  // namespace tandrel

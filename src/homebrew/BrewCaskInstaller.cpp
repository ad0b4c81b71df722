/*
 * Turns cask requests into brew argument lists and passes them to the executor one at a time. The
 * install, upgrade and reinstall calls check the token and build an Operation, while runCommand
 * wraps a ready list; perform then takes the lock, runs the executor and gives the lock back. The
 * lock is a flag plus a queue of waiter numbers guarded by mutex_. That mutex is not held while
 * brew runs, so other callers can queue up or be counted meanwhile. Each acquireLock that returned
 * true must be matched by one releaseLock.
 */
#include "homebrew/BrewCaskInstaller.h"

#include <algorithm>

#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "BrewInstaller";

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

BrewCaskInstaller::BrewCaskInstaller(std::shared_ptr<BrewCommandExecuting> executor) : executor_(std::move(executor)) {}

std::expected<BrewOperationResult, BrewCommandError> BrewCaskInstaller::install(const std::string& token, bool force,
                                                                                bool isPkgBased,
                                                                                BrewOutputHandler outputHandler,
                                                                                std::stop_token stop) {
    // Refused before the queue is joined, so a bad token costs no waiting and reaches neither the
    // log nor the executor.
    if (!isValidHomebrewPackageName(token))
        return std::unexpected(BrewCaskInstallerError::executionFailed("Unsafe Homebrew cask token: " + token));
    Operation operation{{"install", "--cask"},
                        "Installing cask '" + token + "' (force=" + flag(force) + ", pkg=" + flag(isPkgBased) + ")",
                        "Installing " + token + "..."};
    if (force) operation.arguments.push_back("--force");
    operation.arguments.push_back(token);
    return perform(operation, isPkgBased, outputHandler, std::move(stop));
}

std::expected<BrewOperationResult, BrewCommandError> BrewCaskInstaller::upgrade(const std::string& token, bool force,
                                                                                bool greedy, bool isPkgBased,
                                                                                BrewOutputHandler outputHandler,
                                                                                std::stop_token stop) {
    if (!isValidHomebrewPackageName(token))
        return std::unexpected(BrewCaskInstallerError::executionFailed("Unsafe Homebrew cask token: " + token));
    Operation operation{{"upgrade", "--cask"},
                        "Upgrading cask '" + token + "' (force=" + flag(force) + ", greedy=" + flag(greedy) +
                            ", pkg=" + flag(isPkgBased) + ")",
                        "Upgrading " + token + "..."};
    if (force) operation.arguments.push_back("--force");
    if (greedy) operation.arguments.push_back("--greedy");
    // The token goes last, after the options: "foo" with force and greedy gives upgrade --cask
    // --force --greedy foo.
    operation.arguments.push_back(token);
    return perform(operation, isPkgBased, outputHandler, std::move(stop));
}

std::expected<BrewOperationResult, BrewCommandError> BrewCaskInstaller::reinstall(const std::string& token,
                                                                                  bool isPkgBased,
                                                                                  BrewOutputHandler outputHandler,
                                                                                  std::stop_token stop) {
    if (!isValidHomebrewPackageName(token))
        return std::unexpected(BrewCaskInstallerError::executionFailed("Unsafe Homebrew cask token: " + token));
    const Operation operation{{"reinstall", "--cask", token},
                              "Reinstalling cask '" + token + "' (pkg=" + flag(isPkgBased) + ")",
                              "Reinstalling " + token + "..."};
    return perform(operation, isPkgBased, outputHandler, std::move(stop));
}

std::expected<BrewOperationResult, BrewCommandError> BrewCaskInstaller::runCommand(
    const std::vector<std::string>& arguments, bool isPkgBased, BrewOutputHandler outputHandler, std::stop_token stop) {
    // The two empty texts make perform skip the log entry and the progress line.
    return perform(Operation{arguments, {}, {}}, isPkgBased, outputHandler, std::move(stop));
}

std::expected<BrewOperationResult, BrewCommandError> BrewCaskInstaller::perform(const Operation& operation,
                                                                                bool isPkgBased,
                                                                                const BrewOutputHandler& outputHandler,
                                                                                std::stop_token stop) {
    if (!acquireLock(stop)) return std::unexpected(BrewCancellationError{});
    // Still needed after a successful acquire: the free-lock path of acquireLock does not look at
    // the stop, and a waiter can be stopped just as the lock is handed to it. The lock is held
    // here, so it has to be released or the queue behind it would stall.
    if (stop.stop_requested()) {
        releaseLock();
        return std::unexpected(BrewCancellationError{});
    }
    if (!operation.logLine.empty()) writeLog(operation.logLine, UpdateLogLevel::info, kCategory);
    if (outputHandler && !operation.progressLine.empty()) outputHandler(operation.progressLine);
    std::expected<BrewOperationResult, BrewCommandError> result = std::unexpected(BrewCancellationError{});
    try {
        result = executor_->run(operation.arguments, outputHandler, isPkgBased, stop);
    } catch (...) {
        // The release comes before the rethrow; otherwise the flag would stay true and later
        // callers would wait for a handover that never comes.
        releaseLock();
        throw;
    }
    releaseLock();
    return result;
}

bool BrewCaskInstaller::acquireLock(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A cleared flag implies an empty queue, because releaseLock clears it only when nobody waits,
    // so taking the lock here overtakes no one.
    if (!isOperationInProgress_) {
        isOperationInProgress_ = true;
        return true;
    }
    if (stop.stop_requested()) return false;
    // Numbers start at 1, so the initial owner_ of 0 matches no waiter.
    const std::uint64_t id = ++nextWaiter_;
    lockWaiters_.push_back(id);
    // The wait gives up mutex_ while sleeping and returns the value of the condition, even after a
    // stop. A waiter already made owner therefore gets true and holds the lock; false means its
    // number is still in the queue.
    if (handedOver_.wait(lock, stop, [&] { return owner_ == id; })) return true;
    // Stopped while waiting: leave the queue; the others keep their order.
    std::erase(lockWaiters_, id);
    return false;
}

void BrewCaskInstaller::releaseLock() {
    {
        std::lock_guard lock(mutex_);
        // With waiters queued, the flag stays true across the handover. If 4 and 5 are waiting,
        // owner_ becomes 4 and the queue keeps 5.
        if (lockWaiters_.empty()) {
            isOperationInProgress_ = false;
            return;
        }
        // The lock passes straight to the oldest waiter, so no newcomer can take it in between.
        owner_ = lockWaiters_.front();
        lockWaiters_.pop_front();
    }
    // All waiters share one condition variable, so all are woken to compare owner_ with their
    // number. Waking just one could pick the wrong waiter and leave the new owner asleep.
    handedOver_.notify_all();
}

std::size_t BrewCaskInstaller::waiterCount() const {
    std::lock_guard lock(mutex_);
    return lockWaiters_.size();
}

}  // namespace tandrel

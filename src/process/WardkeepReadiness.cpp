/*
 * Lets concurrent callers share one running operation, and brings the helper to a state where it
 * answers with the required version. The readiness check tries the connection twice, dropping it
 * in between, and then falls back on an automatic repair. After that it compares versions, unless
 * an earlier success is still remembered. The client's mutex is held just around its flags, never
 * during connection attempts, pauses or repairs.
 */
#include "process/WardkeepReadiness.h"

#include <utility>

#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "Wardkeep";

void debug(std::string_view message) { writeLog(message, UpdateLogLevel::debug, kCategory); }

}  // namespace

HelperReadinessCoordinator::Outcome HelperReadinessCoordinator::run(const std::function<Outcome()>& operation) {
    std::unique_lock lock(mutex_);
    if (pending_) {
        // The copy keeps the result alive after the owner clears pending_. A joiner's own
        // operation is not run; it takes the outcome of the one in progress.
        std::shared_future<Outcome> joined = *pending_;
        ++joiners_;
        lock.unlock();
        Outcome outcome = joined.get();
        lock.lock();
        --joiners_;
        return outcome;
    }
    std::promise<Outcome> promise;
    pending_ = promise.get_future().share();
    lock.unlock();
    // This error is what the owner and the joiners receive if the operation throws, because the
    // assignment below is then skipped.
    Outcome outcome = std::unexpected(WardkeepClientError::connectionFailed("The helper check did not complete."));
    try {
        outcome = operation();
    } catch (...) {
        // The operation does not throw; should it, joiners still get an outcome and pending clears.
    }
    // The value is set before pending_ is cleared, so a caller arriving in between joins and gets
    // the finished outcome at once.
    promise.set_value(outcome);
    lock.lock();
    pending_.reset();
    return outcome;
}

std::size_t HelperReadinessCoordinator::joinerCount() const {
    std::lock_guard lock(mutex_);
    return joiners_;
}

bool HelperReadinessCoordinator::hasPending() const {
    std::lock_guard lock(mutex_);
    return pending_.has_value();
}

std::expected<void, WardkeepClientError> WardkeepClient::ensureHelperReachable() {
    debug("ensureHelperReachable: starting first verifyConnection(10s)");
    if (auto first = verifyConnection(10); first) {
        debug("ensureHelperReachable: first attempt succeeded");
    } else {
        debug("ensureHelperReachable: first attempt failed: " + first.error().description());
        invalidateConnection();
        pause(1);
        debug("ensureHelperReachable: starting second verifyConnection(10s)");
        if (auto second = verifyConnection(10); second) {
            debug("ensureHelperReachable: second attempt succeeded");
        } else {
            debug("ensureHelperReachable: second attempt failed: " + second.error().description());
            invalidateConnection();
            // No version is known here, and without one an automatic repair refuses to replace a
            // registration that is enabled.
            if (auto repaired = attemptJustInTimeRepair(std::nullopt); !repaired) return repaired;
        }
    }

    {
        std::lock_guard lock(mutex_);
        // The flag saves just the version query; the connection above is verified on every call.
        if (versionChecked_) return {};
    }
    debug("ensureHelperReachable: querying helper version\u2026");
    auto version = queryHelperVersion(5);
    if (!version) return std::unexpected(WardkeepClientError::connectionFailed("The helper version could not be verified."));
    if (*version != requiredHelperVersion) {
        debug("ensureHelperReachable: version mismatch \u2014 running " + *version + ", expected " +
              std::string(requiredHelperVersion));
        // Passing the version on matters: an older number is what allows the automatic repair to
        // replace an enabled registration.
        if (auto repaired = attemptJustInTimeRepair(*version); !repaired) return repaired;
        version = queryHelperVersion(8);
        if (!version || *version != requiredHelperVersion) {
            return std::unexpected(
                WardkeepClientError::connectionFailed("The repaired privileged helper did not report the required version."));
        }
    }
    {
        std::lock_guard lock(mutex_);
        versionChecked_ = true;
    }
    debug("ensureHelperReachable: version check passed");
    return {};
}

std::expected<void, WardkeepClientError> WardkeepClient::attemptJustInTimeRepair(
    const std::optional<std::string>& reportedVersion) {
    if (configuration_.registration.isTestHost) {
        return std::unexpected(WardkeepClientError::connectionFailed("Automatic helper repair is disabled in the XCTest host."));
    }
    {
        std::lock_guard lock(mutex_);
        if (justInTimeRepairAttempted_) {
            return std::unexpected(WardkeepClientError::connectionFailed(
                "The secure helper still needs repair. Recovery data was preserved; repair the helper in Settings before "
                "retrying."));
        }
        // The flag is set before the repair starts, so a failed attempt is not repeated by later
        // checks. An explicit repair clears it in performInstallation.
        justInTimeRepairAttempted_ = true;
    }
    if (auto failure = repairHelper(false, reportedVersion)) return std::unexpected(std::move(*failure));
    if (!waitForHelperActivation(20)) {
        return std::unexpected(WardkeepClientError::connectionFailed(
            "The secure helper repair completed, but macOS did not activate it. Recovery data was preserved."));
    }
    std::lock_guard lock(mutex_);
    // The helper answering now may not be the one checked before, so earlier results no longer
    // count.
    versionChecked_ = false;
    applicationBundleProtocolChecked_ = false;
    return {};
}

}  // namespace tandrel

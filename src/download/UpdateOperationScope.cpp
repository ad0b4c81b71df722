/*
 * Collects the cancel and cleanup actions of one update operation and runs them in a single
 * teardown. Resources are appended to a list until the first teardown call sets isTearingDown_,
 * which closes the scope for good. That call copies the list, runs the actions with the mutex
 * free, then stores the report that concurrent and later callers are given. mutex_ guards the
 * list, the flag, the waiter count and the report.
 */
#include "download/UpdateOperationScope.h"

#include "base/Dates.h"

namespace tandrel {

std::string_view rawValue(UpdateOwnedResourceKind kind) {
    switch (kind) {
    case UpdateOwnedResourceKind::artifactDownload:
        return "artifactDownload";
    case UpdateOwnedResourceKind::processGroup:
        return "processGroup";
    case UpdateOwnedResourceKind::artifactStaging:
        return "artifactStaging";
    }
    return "artifactDownload";
}

std::string_view rawValue(UpdateOperationTeardownReason reason) {
    switch (reason) {
    case UpdateOperationTeardownReason::completed:
        return "completed";
    case UpdateOperationTeardownReason::failed:
        return "failed";
    case UpdateOperationTeardownReason::cancelled:
        return "cancelled";
    }
    return "completed";
}

std::string_view rawValue(UpdateOperationCleanupStage) { return "cleanup"; }

std::string UpdateOperationScopeError::description() const {
    if (kind == Kind::scopeClosed) {
        return "The update operation had already begun cleanup, so Tandrel did not accept another resource.";
    }
    // One issue reads as "1 operation-owned resource", while zero or two take "resources"; an
    // absent report counts as zero.
    const std::size_t count = report ? report->issues.size() : 0;
    return "Tandrel stopped the update but could not completely clean up " + std::to_string(count) +
           " operation-owned " + (count == 1 ? "resource" : "resources") +
           ". Any remaining resource stays isolated from other updates. Restart Tandrel before retrying; if the "
           "warning remains, review the update details.";
}

UpdateErrorCategory updateErrorCategory(const UpdateOperationScopeError&) {
    return UpdateErrorCategory::installationFailed;
}

UpdateOperationScope::UpdateOperationScope(Uuid operationID, std::function<double()> wallClock)
    : operationID_(operationID), wallClock_(std::move(wallClock)) {}

std::expected<void, UpdateOperationScopeError> UpdateOperationScope::registerResource(UpdateOwnedResourceKind kind,
                                                                                      CancelAction cancel,
                                                                                      CleanupAction cleanup) {
    std::lock_guard lock(mutex_);
    // Both are tested because teardown clears isTearingDown_ when it stores terminalReport_, and
    // the scope must stay closed after that.
    if (isTearingDown_ || terminalReport_) return std::unexpected(UpdateOperationScopeError::scopeClosed());
    resources_.push_back(Resource{kind, std::move(cancel), std::move(cleanup)});
    return {};
}

UpdateOperationCleanupReport UpdateOperationScope::teardown(UpdateOperationTeardownReason reason) {
    std::vector<Resource> snapshot;
    {
        std::unique_lock lock(mutex_);
        if (terminalReport_) return *terminalReport_;
        if (isTearingDown_) {
            ++teardownWaiters_;
            // The wait gives up the mutex while blocked, so the running teardown can take it to
            // store the report.
            finished_.wait(lock, [this] { return terminalReport_.has_value(); });
            --teardownWaiters_;
            return *terminalReport_;
        }
        isTearingDown_ = true;
        // Registration is refused once the flag is set, so this copy is complete.
        snapshot = resources_;
    }

    // The actions run in the services that own the resources, outside the scope's lock.
    if (reason != UpdateOperationTeardownReason::completed) {
        // With A, B and C registered, the cancels run A, B, C and the cleanups below run C, B, A.
        for (const auto& resource : snapshot) {
            if (resource.cancel) resource.cancel();
        }
    }
    std::vector<UpdateOperationCleanupIssue> issues;
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
        // An empty cleanup counts as success and adds no issue.
        if (it->cleanup && !it->cleanup()) issues.push_back({it->kind, UpdateOperationCleanupStage::cleanup});
    }

    UpdateOperationCleanupReport report{operationID_, reason, static_cast<std::int64_t>(snapshot.size()),
                                        std::move(issues), wallClock_ ? wallClock_() : nowSince1970()};
    {
        std::lock_guard lock(mutex_);
        resources_.clear();
        // Stored under the same lock that clears the flag, so registerResource cannot find the
        // scope open in between.
        terminalReport_ = report;
        isTearingDown_ = false;
    }
    finished_.notify_all();
    return report;
}

std::size_t UpdateOperationScope::teardownWaiterCount() const {
    std::lock_guard lock(mutex_);
    return teardownWaiters_;
}

}  // namespace tandrel

#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Uuid.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

enum class UpdateOwnedResourceKind { artifactDownload, processGroup, artifactStaging };
enum class UpdateOperationTeardownReason { completed, failed, cancelled };
// The stage at which a resource failed; cancel actions cannot fail, so there is only one.
enum class UpdateOperationCleanupStage { cleanup };

std::string_view rawValue(UpdateOwnedResourceKind kind);
std::string_view rawValue(UpdateOperationTeardownReason reason);
std::string_view rawValue(UpdateOperationCleanupStage stage);

struct UpdateOperationCleanupIssue {
    UpdateOwnedResourceKind resource;
    UpdateOperationCleanupStage stage = UpdateOperationCleanupStage::cleanup;

    bool operator==(const UpdateOperationCleanupIssue&) const = default;
};

struct UpdateOperationCleanupReport {
    Uuid operationID;
    UpdateOperationTeardownReason reason = UpdateOperationTeardownReason::completed;
    std::int64_t registeredResourceCount = 0;
    std::vector<UpdateOperationCleanupIssue> issues;  // in the order the failures happened
    double completedAt = 0;                           // seconds since 1970

    bool operator==(const UpdateOperationCleanupReport&) const = default;
};

struct UpdateOperationScopeError {
    enum class Kind { cleanupIncomplete, scopeClosed };
    Kind kind = Kind::scopeClosed;
    std::optional<UpdateOperationCleanupReport> report;  // cleanupIncomplete only

    static UpdateOperationScopeError cleanupIncomplete(UpdateOperationCleanupReport report) {
        return {Kind::cleanupIncomplete, std::move(report)};
    }
    static UpdateOperationScopeError scopeClosed() { return {Kind::scopeClosed, std::nullopt}; }

    std::string description() const;
    bool operator==(const UpdateOperationScopeError&) const = default;
};

// installationFailed: resources left behind are a failed installation, whatever the run did.
UpdateErrorCategory updateErrorCategory(const UpdateOperationScopeError& error);

// Holds, for one running update operation, what it owns outside its own memory (a download and
// its folder, its subprocesses, a staging folder or mounted image), each with an action that stops
// it and one that removes it. One teardown stops and removes them all exactly once; further
// teardown calls wait for it and get the same report. Any thread may call it.
class UpdateOperationScope {
public:
    using CancelAction = std::function<void()>;
    // Answers whether the resource was removed.
    using CleanupAction = std::function<bool()>;

    // `wallClock` gives the report's completion time (none: the system clock).
    explicit UpdateOperationScope(Uuid operationID, std::function<double()> wallClock = {});
    UpdateOperationScope(const UpdateOperationScope&) = delete;
    UpdateOperationScope& operator=(const UpdateOperationScope&) = delete;

    const Uuid& operationID() const { return operationID_; }

    // Refused with scopeClosed once a teardown has begun; the actions are then dropped unrun.
    std::expected<void, UpdateOperationScopeError> registerResource(UpdateOwnedResourceKind kind, CancelAction cancel,
                                                                    CleanupAction cleanup);

    // The first call runs, for `failed` and `cancelled`, every cancel action in registration
    // order, then (for every reason) every cleanup in reverse registration order, each once; a
    // failed cleanup becomes an issue and the rest still run. Calls during it wait for its report;
    // calls after it get the stored report, whatever reason they give.
    UpdateOperationCleanupReport teardown(UpdateOperationTeardownReason reason);

    // Callers waiting for a teardown that another call runs (diagnostics).
    std::size_t teardownWaiterCount() const;

private:
    struct Resource {
        UpdateOwnedResourceKind kind;
        CancelAction cancel;
        CleanupAction cleanup;
    };

    const Uuid operationID_;
    const std::function<double()> wallClock_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t teardownWaiters_ = 0;
    std::vector<Resource> resources_;
    bool isTearingDown_ = false;
    std::optional<UpdateOperationCleanupReport> terminalReport_;
};

}  // namespace tandrel

#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

// The shared resources an update step waits for.
enum class UpdateMutationResourceClass {
    artifactDownload,        // up to artifactDownloadCapacity at once
    artifactStaging,         // up to artifactStagingCapacity at once
    directAppCommit,         // owns its target; up to directAppCommitCapacity at once
    systemMutationExclusive, // owns its target; never beside a commit or another system mutation
    selfUpdateExclusive,     // owns its target; only when nothing else is active
};

std::string_view rawValue(UpdateMutationResourceClass resourceClass);

// The conditions that must all hold before a second direct commit may run beside the first.
enum class DirectCommitPromotionCriterion {
    journalPhaseFaultInjection,
    concurrentCancellationAndCrashRecovery,
    diskPressureAndHelperContention,
    transactionEvidenceIsolation,
    noOrphanedResources,
};

struct UpdateResourceRequest {
    Uuid operationID;
    std::filesystem::path targetURL;  // the installed application's location; absolute
    UpdateMutationResourceClass resourceClass = UpdateMutationResourceClass::artifactDownload;

    bool operator==(const UpdateResourceRequest&) const = default;
};

struct UpdateResourceLease {
    Uuid identifier;
    Uuid operationID;
    std::string canonicalTargetPath;
    UpdateMutationResourceClass resourceClass = UpdateMutationResourceClass::artifactDownload;

    bool operator==(const UpdateResourceLease&) const = default;
};

struct UpdateResourceSchedulerError {
    enum class Kind {
        invalidTarget,
        operationAlreadyOwnsLease,
        cancelled,  // the caller's stop came before a lease was kept
    };
    Kind kind = Kind::cancelled;

    bool isCancellation() const { return kind == Kind::cancelled; }
    std::string description() const;
    bool operator==(const UpdateResourceSchedulerError&) const = default;
};

// cancelled for a cancellation, installationFailed otherwise.
UpdateErrorCategory updateErrorCategory(const UpdateResourceSchedulerError& error);

// What the scheduler holds at one moment, for diagnostics and tests.
struct UpdateResourceSchedulerState {
    struct Waiting {
        Uuid operationID;
        std::string canonicalTargetPath;
        UpdateMutationResourceClass resourceClass;
    };
    std::map<Uuid, UpdateResourceLease> activeLeases;
    std::map<std::string, Uuid> targetOwners;  // canonical target -> lease identifier
    std::map<Uuid, Uuid> operationOwners;      // operation -> lease identifier
    std::vector<Waiting> pendingRequests;      // oldest first
};

// Decides when an update step that uses a shared resource may run: each step asks for a lease of
// one class on one target, waits in one first-in-first-out queue until the class's capacity, the
// exclusivity rules and the target's ownership allow it, runs, and releases the lease. An
// operation holds at most one lease or one waiting request at a time. One scheduler serves the
// process; the composition root creates it.
class UpdateResourceScheduler {
public:
    struct Limits {
        std::int64_t artifactDownloadCapacity = 3;
        std::int64_t artifactStagingCapacity = 2;
        std::int64_t directAppCommitCapacity = 1;

        bool operator==(const Limits&) const = default;
    };

    // Which promotion criteria the program satisfies; fixed when it is built (none yet).
    static const std::set<DirectCommitPromotionCriterion>& satisfiedPromotionCriteria();
    // The limits of the process's scheduler: 3 downloads, 2 stagings, and 1 direct commit (2 only
    // once every promotion criterion is satisfied).
    static Limits standardLimits();

    // `observer`, for tests: called with the state after every change (enqueue, grant pass,
    // release, cancellation), under the scheduler's lock; it must not call the scheduler.
    explicit UpdateResourceScheduler(Limits limits = standardLimits(),
                                     std::function<void(const UpdateResourceSchedulerState&)> observer = {});
    UpdateResourceScheduler(const UpdateResourceScheduler&) = delete;
    UpdateResourceScheduler& operator=(const UpdateResourceScheduler&) = delete;

    // Waits until the lease is granted. Refused before anything is queued: a stop already
    // requested (cancelled), an operation that holds a lease or waits already
    // (operationAlreadyOwnsLease), a target that is not an absolute path (invalidTarget). A stop
    // while waiting takes the request out of the queue; a lease granted to a caller whose stop
    // arrived meanwhile is released at once. Either way the caller gets `cancelled` and keeps
    // no lease.
    std::expected<UpdateResourceLease, UpdateResourceSchedulerError> acquire(const UpdateResourceRequest& request,
                                                                             std::stop_token stop = {});
    // Frees the lease's capacity, target and operation at once, and grants what then qualifies.
    // A lease that is not active is ignored.
    void release(const UpdateResourceLease& lease);

    // The canonical form of a target: ".." and "." removed, symbolic links of the deepest
    // existing ancestor resolved, the missing rest appended, then NFC and Unicode lower case.
    static std::expected<std::string, UpdateResourceSchedulerError> canonicalizeTarget(
        const std::filesystem::path& target);

    UpdateResourceSchedulerState state() const;
    const Limits& limits() const { return limits_; }

private:
    struct Grant;  // the one-shot answer a waiting caller is woken with
    struct PendingRequest {
        Uuid identifier;
        UpdateResourceRequest request;
        std::string canonicalTargetPath;
        std::shared_ptr<Grant> grant;
    };

    void cancelPendingRequest(const Uuid& pendingIdentifier);
    void grantPendingRequests();
    bool canGrant(const PendingRequest& pending, std::size_t position) const;
    bool isBlockedByEarlierRequest(UpdateMutationResourceClass resourceClass, std::size_t position) const;
    std::int64_t activeLeaseCount(UpdateMutationResourceClass resourceClass) const;
    bool releaseLocked(const UpdateResourceLease& lease);
    UpdateResourceSchedulerState stateLocked() const;
    void notifyObserver() const;

    const Limits limits_;
    const std::function<void(const UpdateResourceSchedulerState&)> observer_;
    mutable std::mutex mutex_;
    std::condition_variable_any granted_;
    std::map<Uuid, UpdateResourceLease> activeLeases_;
    std::map<std::string, Uuid> targetOwners_;
    std::map<Uuid, Uuid> operationOwners_;
    std::vector<PendingRequest> pendingRequests_;
};

}  // namespace tandrel

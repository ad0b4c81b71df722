/*
 * Hands out leases that decide which update steps may run side by side. acquire turns the target
 * into a comparison key, queues the request and blocks until a grant pass fills its Grant or the
 * caller's stop arrives. Grant passes run whenever something could have changed the outcome: after
 * a request is queued, a lease is released or a waiting request is withdrawn. The queue, the
 * active leases and the two owner maps change together under mutex_, and the private helpers that
 * touch them expect the caller to hold it already.
 */
#include "download/UpdateResourceScheduler.h"

#include <algorithm>
#include <system_error>

#include "base/Text.h"

namespace tandrel {

namespace {

using Class = UpdateMutationResourceClass;

// Downloads and stagings are left out: they neither record themselves in targetOwners_ nor wait
// for a target's owner, so they can run while a commit holds the same target.
bool ownsTarget(Class resourceClass) {
    return resourceClass == Class::directAppCommit || resourceClass == Class::systemMutationExclusive ||
           resourceClass == Class::selfUpdateExclusive;
}

// Whether a waiting request of class `earlier` holds back a later one of class `later`: order is
// strict within downloads, within stagings, and within commits and system mutations together;
// a self-update request holds back everything behind it.
bool holdsBack(Class earlier, Class later) {
    if (earlier == Class::selfUpdateExclusive || later == Class::selfUpdateExclusive) return true;
    // Classes outside each other's group may overtake: a download queued behind a waiting commit
    // can be granted first, but a commit behind a waiting system mutation cannot, which keeps a
    // stream of commits from starving the mutation.
    switch (later) {
    case Class::artifactDownload:
        return earlier == Class::artifactDownload;
    case Class::artifactStaging:
        return earlier == Class::artifactStaging;
    case Class::directAppCommit:
    case Class::systemMutationExclusive:
        return earlier == Class::directAppCommit || earlier == Class::systemMutationExclusive;
    case Class::selfUpdateExclusive:
        return true;
    }
    return true;
}

}  // namespace

std::string_view rawValue(UpdateMutationResourceClass resourceClass) {
    switch (resourceClass) {
    case Class::artifactDownload:
        return "artifactDownload";
    case Class::artifactStaging:
        return "artifactStaging";
    case Class::directAppCommit:
        return "directAppCommit";
    case Class::systemMutationExclusive:
        return "systemMutationExclusive";
    case Class::selfUpdateExclusive:
        return "selfUpdateExclusive";
    }
    // Reached only for a value outside the enumerators.
    return "artifactDownload";
}

UpdateErrorCategory updateErrorCategory(const UpdateResourceSchedulerError& error) {
    return error.isCancellation() ? UpdateErrorCategory::cancelled : UpdateErrorCategory::installationFailed;
}

std::string UpdateResourceSchedulerError::description() const {
    switch (kind) {
    case Kind::invalidTarget:
        return "The update target path is invalid, so Tandrel did not begin work.";
    case Kind::operationAlreadyOwnsLease:
        return "The update operation already owns a resource lease, so Tandrel stopped a duplicate work request.";
    case Kind::cancelled:
        return "The update was cancelled.";
    }
    return "The update was cancelled.";
}

// Shared by the queue entry and the caller blocked in acquire, because the entry is erased before
// that caller wakes. It is written and read under mutex_, and at most one of the two members is
// ever set.
struct UpdateResourceScheduler::Grant {
    std::optional<UpdateResourceLease> lease;
    bool cancelled = false;
};

const std::set<DirectCommitPromotionCriterion>& UpdateResourceScheduler::satisfiedPromotionCriteria() {
    static const std::set<DirectCommitPromotionCriterion> satisfied;
    return satisfied;
}

UpdateResourceScheduler::Limits UpdateResourceScheduler::standardLimits() {
    static const std::set<DirectCommitPromotionCriterion> all{
        DirectCommitPromotionCriterion::journalPhaseFaultInjection,
        DirectCommitPromotionCriterion::concurrentCancellationAndCrashRecovery,
        DirectCommitPromotionCriterion::diskPressureAndHelperContention,
        DirectCommitPromotionCriterion::transactionEvidenceIsolation,
        DirectCommitPromotionCriterion::noOrphanedResources,
    };
    const auto& satisfied = satisfiedPromotionCriteria();
    // std::includes needs both ranges sorted, which std::set provides. The satisfied set is empty,
    // so promoted is false and the commit limit is 1.
    const bool promoted = std::includes(satisfied.begin(), satisfied.end(), all.begin(), all.end());
    return Limits{3, 2, promoted ? 2 : 1};
}

UpdateResourceScheduler::UpdateResourceScheduler(Limits limits,
                                                 std::function<void(const UpdateResourceSchedulerState&)> observer)
    : limits_(limits), observer_(std::move(observer)) {}

std::expected<std::string, UpdateResourceSchedulerError> UpdateResourceScheduler::canonicalizeTarget(
    const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    const std::string& text = target.native();
    if (text.empty() || text.front() != '/') {
        return std::unexpected(UpdateResourceSchedulerError{UpdateResourceSchedulerError::Kind::invalidTarget});
    }
    // Normalising works on the text alone, before links are resolved: "/Apps/link/../Foo" becomes
    // "/Apps/Foo" wherever the link points. The loop below then drops a trailing slash, so
    // "/Apps/Foo/" and "/Apps/Foo" give one key; the size test keeps "/" itself from looping
    // forever.
    fs::path standardized = target.lexically_normal();
    while (standardized.native().size() > 1 && !standardized.has_filename()) standardized = standardized.parent_path();

    // Walk up to the deepest ancestor that exists, remembering what is missing below it.
    std::vector<fs::path> missing;
    fs::path existing = standardized;
    std::error_code error;
    while (existing != existing.root_path() && !fs::exists(existing, error)) {
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    fs::path resolved = fs::canonical(existing, error);
    // If resolving fails, for instance because the entry vanished after the check above, the
    // unresolved path is used instead of refusing the request.
    if (error) resolved = existing;
    // Names were collected deepest first, so they are appended in reverse. For "/Apps/Foo/Bar"
    // where only "/Apps" exists and links to "/Data/Apps", missing holds Bar, Foo and the result
    // is "/Data/Apps/Foo/Bar", lowered to "/data/apps/foo/bar".
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    // The result is a key for comparing targets, not a path to open: spellings that differ only in
    // case share one owner.
    return toLower(toNFC(resolved.native()));
}

std::expected<UpdateResourceLease, UpdateResourceSchedulerError> UpdateResourceScheduler::acquire(
    const UpdateResourceRequest& request, std::stop_token stop) {
    using Kind = UpdateResourceSchedulerError::Kind;
    if (stop.stop_requested()) return std::unexpected(UpdateResourceSchedulerError{Kind::cancelled});
    {
        std::lock_guard lock(mutex_);
        const bool waiting = std::any_of(pendingRequests_.begin(), pendingRequests_.end(), [&](const auto& pending) {
            return pending.request.operationID == request.operationID;
        });
        // This first check spares a duplicate request the file system work; the one after the path
        // is read decides. Both the owners and the queue are searched, since a grant moves an
        // operation from one to the other.
        if (operationOwners_.contains(request.operationID) || waiting) {
            return std::unexpected(UpdateResourceSchedulerError{Kind::operationAlreadyOwnsLease});
        }
    }
    // The file system is asked outside the lock.
    auto canonical = canonicalizeTarget(request.targetURL);
    if (!canonical) return std::unexpected(canonical.error());

    const Uuid pendingIdentifier = Uuid::random();
    auto grant = std::make_shared<Grant>();
    std::unique_lock lock(mutex_);
    // Checked again: another call of the same operation may have come in while the path was read.
    const bool waiting = std::any_of(pendingRequests_.begin(), pendingRequests_.end(), [&](const auto& pending) {
        return pending.request.operationID == request.operationID;
    });
    if (operationOwners_.contains(request.operationID) || waiting) {
        return std::unexpected(UpdateResourceSchedulerError{Kind::operationAlreadyOwnsLease});
    }
    pendingRequests_.push_back(PendingRequest{pendingIdentifier, request, *canonical, grant});
    // Announced before the grant pass, so the observer sees the request queued even when it is
    // granted at once.
    notifyObserver();
    grantPendingRequests();

    // Returns without blocking if the pass above already granted the request. The stop token wakes
    // the wait by itself, and the mutex is held again afterwards in either case.
    granted_.wait(lock, stop, [&] { return grant->lease || grant->cancelled; });
    // Tested before the lease, so a stop wins even when both arrived.
    if (stop.stop_requested()) {
        if (grant->lease) {
            // Granted, but the caller was cancelled meanwhile: it never keeps the lease.
            releaseLocked(*grant->lease);
        } else if (!grant->cancelled) {
            // Neither granted nor cancelled means the request is still queued; left there, it
            // could later receive a lease that nobody would release.
            cancelPendingRequest(pendingIdentifier);
        }
        return std::unexpected(UpdateResourceSchedulerError{Kind::cancelled});
    }
    if (!grant->lease) return std::unexpected(UpdateResourceSchedulerError{Kind::cancelled});
    return *grant->lease;
}

void UpdateResourceScheduler::release(const UpdateResourceLease& lease) {
    std::lock_guard lock(mutex_);
    releaseLocked(lease);
}

// Expects mutex_ to be held, which lets acquire give back a lease without locking twice. Returns
// false and changes nothing if the lease is no longer active, so a second release is harmless to
// the current owners.
bool UpdateResourceScheduler::releaseLocked(const UpdateResourceLease& lease) {
    if (activeLeases_.erase(lease.identifier) == 0) return false;
    // The identifier must match, because a download or staging lease carries a target path without
    // owning it. Releasing a download while a commit holds the same target must leave the commit's
    // entry in place.
    if (auto owner = targetOwners_.find(lease.canonicalTargetPath);
        owner != targetOwners_.end() && owner->second == lease.identifier) {
        targetOwners_.erase(owner);
    }
    if (auto owner = operationOwners_.find(lease.operationID);
        owner != operationOwners_.end() && owner->second == lease.identifier) {
        operationOwners_.erase(owner);
    }
    // The observer sees the freed state before any waiting request takes it over.
    notifyObserver();
    grantPendingRequests();
    return true;
}

void UpdateResourceScheduler::cancelPendingRequest(const Uuid& pendingIdentifier) {
    const auto found = std::find_if(pendingRequests_.begin(), pendingRequests_.end(),
                                    [&](const auto& pending) { return pending.identifier == pendingIdentifier; });
    if (found == pendingRequests_.end()) return;
    // Set before the erase, which invalidates the iterator.
    found->grant->cancelled = true;
    pendingRequests_.erase(found);
    granted_.notify_all();
    notifyObserver();
    // A withdrawn request may have been all that held others back: once a waiting self-update
    // request leaves, the downloads queued behind it can qualify.
    grantPendingRequests();
}

// Grants one request per round, the oldest that qualifies, and rescans because each grant changes
// the counts, the owners and the queue. With limits 3, 2, 1, nothing active and a queue of four
// downloads and a commit from different operations, the rounds grant three downloads, skip the
// fourth for lack of capacity, and grant the commit. The pass ends when no request qualifies.
void UpdateResourceScheduler::grantPendingRequests() {
    bool grantedAny = false;
    while (!pendingRequests_.empty()) {
        std::size_t position = 0;
        while (position < pendingRequests_.size() && !canGrant(pendingRequests_[position], position)) ++position;
        if (position == pendingRequests_.size()) break;

        // Moved out first, because the erase destroys this element and shifts the later ones down.
        PendingRequest pending = std::move(pendingRequests_[position]);
        pendingRequests_.erase(pendingRequests_.begin() + static_cast<std::ptrdiff_t>(position));
        UpdateResourceLease lease{Uuid::random(), pending.request.operationID, pending.canonicalTargetPath,
                                  pending.request.resourceClass};
        activeLeases_.emplace(lease.identifier, lease);
        if (ownsTarget(lease.resourceClass)) targetOwners_[lease.canonicalTargetPath] = lease.identifier;
        operationOwners_[lease.operationID] = lease.identifier;
        pending.grant->lease = lease;
        grantedAny = true;
        notifyObserver();
    }
    // All callers wait on one condition variable, so all are woken and each checks its own Grant.
    // They can proceed only after the current holder lets go of mutex_.
    if (grantedAny) granted_.notify_all();
}

// Decides for the request at this queue position without changing anything: its operation must be
// free, no earlier request may hold it back, and its class's own rule must pass. Counts are
// compared before the grant, so with a download capacity of 3 a request passes at two active
// downloads and waits at three.
bool UpdateResourceScheduler::canGrant(const PendingRequest& pending, std::size_t position) const {
    if (operationOwners_.contains(pending.request.operationID)) return false;
    const Class resourceClass = pending.request.resourceClass;
    if (isBlockedByEarlierRequest(resourceClass, position)) return false;
    const bool selfUpdateActive = activeLeaseCount(Class::selfUpdateExclusive) > 0;
    const bool targetOwned = targetOwners_.contains(pending.canonicalTargetPath);
    switch (resourceClass) {
    case Class::artifactDownload:
        return !selfUpdateActive && activeLeaseCount(Class::artifactDownload) < limits_.artifactDownloadCapacity;
    case Class::artifactStaging:
        return !selfUpdateActive && activeLeaseCount(Class::artifactStaging) < limits_.artifactStagingCapacity;
    case Class::directAppCommit:
        // Even with spare commit capacity, two commits to the same target run one after the other.
        return !targetOwned && activeLeaseCount(Class::systemMutationExclusive) == 0 && !selfUpdateActive &&
               activeLeaseCount(Class::directAppCommit) < limits_.directAppCommitCapacity;
    case Class::systemMutationExclusive:
        return !targetOwned && activeLeaseCount(Class::directAppCommit) == 0 &&
               activeLeaseCount(Class::systemMutationExclusive) == 0 && !selfUpdateActive;
    case Class::selfUpdateExclusive:
        // No active lease also means no owned target, since an entry in targetOwners_ lives only
        // as long as its lease.
        return activeLeases_.empty();
    }
    return false;
}

// Looks only at the classes of the requests ahead, not at why they wait. A commit stuck on a busy
// target therefore also holds back a later commit to a free one.
bool UpdateResourceScheduler::isBlockedByEarlierRequest(UpdateMutationResourceClass resourceClass,
                                                        std::size_t position) const {
    for (std::size_t earlier = 0; earlier < position; ++earlier) {
        if (holdsBack(pendingRequests_[earlier].request.resourceClass, resourceClass)) return true;
    }
    return false;
}

std::int64_t UpdateResourceScheduler::activeLeaseCount(UpdateMutationResourceClass resourceClass) const {
    // Counted from the leases each time, so there is no separate counter to keep in step with
    // grants and releases.
    return std::count_if(activeLeases_.begin(), activeLeases_.end(),
                         [&](const auto& entry) { return entry.second.resourceClass == resourceClass; });
}

// Copies everything, so the result stays valid after the lock is released. The caller must hold
// mutex_.
UpdateResourceSchedulerState UpdateResourceScheduler::stateLocked() const {
    UpdateResourceSchedulerState state;
    state.activeLeases = activeLeases_;
    state.targetOwners = targetOwners_;
    state.operationOwners = operationOwners_;
    for (const auto& pending : pendingRequests_) {
        state.pendingRequests.push_back({pending.request.operationID, pending.canonicalTargetPath,
                                         pending.request.resourceClass});
    }
    return state;
}

UpdateResourceSchedulerState UpdateResourceScheduler::state() const {
    std::lock_guard lock(mutex_);
    return stateLocked();
}

void UpdateResourceScheduler::notifyObserver() const {
    // Uses stateLocked because the callers already hold mutex_, which state() would try to lock
    // again. Without an observer no copy is made.
    if (observer_) observer_(stateLocked());
}

}  // namespace tandrel

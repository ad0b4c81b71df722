/*
 * Answers whether an update would be accepted, without blocking the main thread. The first
 * question for an installation and its candidate queues a judgement on the pool; the result is
 * posted back to the main thread, stored, and announced through judged. Callers ask again after
 * that signal and get the stored answer. The map is touched on the main thread alone, so it needs
 * no lock.
 */
#include "app/onboarding/FirstUpdateJudge.h"

#include "app/onboarding/OnboardingModel.h"
#include "base/MainExecutor.h"
#include "base/WorkerPool.h"

namespace tandrel {

FirstUpdateJudge::FirstUpdateJudge(WorkerPool& pool, MainExecutor& main, Accepts accepts)
    : pool_(pool), main_(main), accepts_(std::move(accepts)) {}

// Asks running judgements to stop but doesn't wait for them. Results posted later find alive_
// expired and are dropped before they touch this object.
FirstUpdateJudge::~FirstUpdateJudge() { stop_.request_stop(); }

std::optional<bool> FirstUpdateJudge::answer(const AppWithUpdate& row) {
    if (!row.updateInfo) return false;
    // The candidate's id is part of the key, so a newly offered candidate is judged afresh.
    const Key key{row.installation.id, row.updateInfo->id};
    if (const auto known = answers_.find(key); known != answers_.end()) return known->second;
    // Stored before the job is queued: a repeated question finds the empty entry and starts no
    // second job.
    answers_[key] = std::nullopt;
    // The worker reaches the judge only through the main thread, once it is known to be there.
    const bool queued = pool_.submit([this, main = &main_, key, row, accepts = accepts_, stop = stop_.get_token(),
                                      alive = std::weak_ptr<int>(alive_)] {
        const bool accepted = !stop.stop_requested() && accepts && accepts(row, stop);
        main->post([this, key, accepted, alive] {
            if (alive.expired()) return;
            answers_[key] = accepted;
            judged.emit();
        });
    });
    // No result will come from a job the pool refused. Recording false keeps the row from counting
    // as still being judged forever.
    if (!queued) answers_[key] = false;
    return answers_[key];
}

FirstUpdateJudge::Accepts acceptsUpdateAsItStands(std::function<bool()> helperAnswered,
                                                  std::function<bool(const AppWithUpdate&, std::stop_token)> plans) {
    return [helperAnswered = std::move(helperAnswered), plans = std::move(plans)](const AppWithUpdate& row,
                                                                                 std::stop_token stop) {
        // The helper is asked only when the folder can't be changed, which spares a blocking call.
        // A missing function counts as a refusal.
        if (!inAFolderThisUserCanChange(row) && !(helperAnswered && helperAnswered())) return false;
        return plans && plans(row, std::move(stop));
    };
}

}  // namespace tandrel

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class MainExecutor;
class WorkerPool;

// Whether the program would take each offered update as it stands, judged off the main thread
// once per application and offered candidate, for the first update onboarding offers. Main
// thread only; the judgement itself runs on the pool.
class FirstUpdateJudge {
public:
    // Blocks: the question asked of one row (on a worker thread).
    using Accepts = std::function<bool(const AppWithUpdate&, std::stop_token)>;

    FirstUpdateJudge(WorkerPool& pool, MainExecutor& main, Accepts accepts);
    ~FirstUpdateJudge();
    FirstUpdateJudge(const FirstUpdateJudge&) = delete;
    FirstUpdateJudge& operator=(const FirstUpdateJudge&) = delete;

    // The answer for the row, or none while it is being judged (the first question starts it).
    std::optional<bool> answer(const AppWithUpdate& row);

    // Told on the main thread when an answer came in.
    Signal<> judged;

private:
    using Key = std::pair<Uuid, Uuid>;  // the installation, the offered candidate
    WorkerPool& pool_;
    MainExecutor& main_;
    Accepts accepts_;
    std::map<Key, std::optional<bool>> answers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::stop_source stop_;
};

// The question the program asks: the row's folder is one this user can change, or the helper
// answered this run, and the source's plan for the offered candidate builds as it stands (a
// download over https among its rules). `helperAnswered` and `plans` block.
FirstUpdateJudge::Accepts acceptsUpdateAsItStands(std::function<bool()> helperAnswered,
                                                  std::function<bool(const AppWithUpdate&, std::stop_token)> plans);

}  // namespace tandrel

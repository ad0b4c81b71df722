#include <gtest/gtest.h>

#include <mutex>

#include "app/list/UpdateEngineListAdapter.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateExecutionCoordinating.h"
#include "support/EngineFakes.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

struct RecordingOperationManager final : UpdateOperationManaging {
    std::mutex mutex;
    std::vector<Uuid> cancelled;
    void cancel(const std::shared_ptr<ActiveUpdateOperation>& operation, std::stop_token) override {
        std::lock_guard lock(mutex);
        cancelled.push_back(operation->id());
    }
    std::vector<Uuid> taken() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
};

TEST(UpdateEngineListAdapter, CancelReachesTheEnginesOperationManagerForThatOperationOnly) {
    auto manager = std::make_shared<RecordingOperationManager>();
    test::EngineHarness harness{false, [&](UpdateEngine::Dependencies& d) { d.operationManager = manager; }};
    UpdateEngine& engine = *harness.engine;
    const AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example.App", "/Applications/App.app");
    auto running = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation);
    running->setState(UpdateOperationState::downloading);
    auto other = std::make_shared<ActiveUpdateOperation>(Uuid::random(), installation);
    other->setState(UpdateOperationState::queued);
    engine.setActiveOperations({running, other});

    UpdateEngineListAdapter adapter(engine, UpdateEngineListAdapter::engineOperations(engine));
    adapter.cancelOperation({running->id(), installation.id, running->state()});
    adapter.cancelOperation({Uuid::random(), installation.id, UpdateOperationState::running});  // gone: nothing is asked
    ASSERT_TRUE(harness.main.runUntil([&] { return !manager->taken().empty(); }));
    EXPECT_EQ(manager->taken(), std::vector<Uuid>{running->id()});
}

}  // namespace
}  // namespace tandrel

#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/list/AppListEngine.h"
#include "engine/UpdateEngine.h"

namespace tandrel {

// The application list's view of the program's UpdateEngine. Reads and scans go to the engine; the
// update and adoption entry points are functions the composition root fills in as the services
// behind them exist. Until then an update is logged as unavailable and an adoption is refused with
// a sentence the list shows. Main thread only.
class UpdateEngineListAdapter final : public AppListEngine {
public:
    struct Operations {
        std::function<void(const AppWithUpdate&)> performUpdate;
        std::function<void(std::vector<AppWithUpdate>)> updateAll;
        std::function<void(std::vector<AppInstallation>, std::map<Uuid, std::string>,
                           std::function<void(std::optional<std::string>)>)>
            adoptWithHomebrew;
        std::function<std::vector<AppListOperation>()> activeOperations;
        std::function<void(const AppListOperation&)> cancelOperation;
    };

    static constexpr std::string_view adoptionUnavailable = "Homebrew adoption is not available in this build.";

    UpdateEngineListAdapter(UpdateEngine& engine, Operations operations = {});

    // The engine's own entry points: a row's update, Update All, the Homebrew adoption request
    // (its refusal's sentence reaches the list), the registered operations and their
    // cancellation through the engine's operation manager.
    static Operations engineOperations(UpdateEngine& engine);

    const std::vector<AppWithUpdate>& apps() const override { return engine_.apps(); }
    std::shared_ptr<const std::vector<AppWithUpdate>> sharedApps() const override { return engine_.sharedApps(); }
    const std::optional<ReplacedRows>& replacedRows() const override { return engine_.replacedRows(); }
    bool hasCompletedInitialScan() const override { return engine_.hasCompletedInitialScan(); }
    std::optional<RefreshPhase> refreshPhase() const override { return engine_.refreshPhase(); }
    std::optional<std::string> errorMessage() const override { return engine_.errorMessage(); }
    std::vector<AppListOperation> activeOperations() const override;
    std::optional<std::string> recoveryHold(const AppInstallation& installation) const override {
        return engine_.recoveryHold(installation);
    }

    void performUpdate(const AppWithUpdate& row) override;
    void updateAll(std::vector<AppWithUpdate> rows) override;
    void adoptWithHomebrew(std::vector<AppInstallation> installations, std::map<Uuid, std::string> caskTokens,
                           std::function<void(std::optional<std::string>)> done) override;
    void refreshUpdate(const AppInstallation& installation) override { engine_.refreshUpdate(installation); }
    void scanForApps(bool autoCheck, std::function<void()> done) override {
        engine_.scanForApps(autoCheck, std::move(done));
    }
    void forceManualRefresh() override { engine_.forceManualRefresh(); }
    void checkForUpdates() override { engine_.checkForUpdates(); }
    void cancelOperation(const AppListOperation& operation) override;

private:
    UpdateEngine& engine_;
    Operations operations_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel

#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Observable.h"
#include "model/ReplacedRows.h"
#include "base/Uuid.h"
#include "engine/RefreshPhase.h"
#include "model/AppWithUpdate.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

// One registered update operation as the list sees it.
struct AppListOperation {
    Uuid id;
    Uuid installationId;
    UpdateOperationState state = UpdateOperationState::idle;

    bool operator==(const AppListOperation&) const = default;
};

// What the application list reads of the update engine and asks of it. Main thread only. The
// program implements it over UpdateEngine (UpdateEngineListAdapter); tests with a fake.
//
// `didChange` tells which published property changed, after it changed.
class AppListEngine {
public:
    virtual ~AppListEngine() = default;

    // What observers are told changed.
    enum class Field {
        apps, refreshPhase, hasCompletedInitialScan, errorMessage, activeOperations, recoveryHolds,
    };

    Signal<Field> didChange;

    virtual const std::vector<AppWithUpdate>& apps() const = 0;
    // The same rows as one value that nobody changes, for a derivation to keep and read on a
    // worker. An engine that keeps its rows shared hands them out; by default a copy.
    virtual std::shared_ptr<const std::vector<AppWithUpdate>> sharedApps() const {
        return std::make_shared<const std::vector<AppWithUpdate>>(apps());
    }
    // While told that apps changed: the rows the change replaced where they stood, when that is
    // all it did; none when the list may have changed as a whole.
    virtual const std::optional<ReplacedRows>& replacedRows() const {
        static const std::optional<ReplacedRows> none;
        return none;
    }
    virtual bool hasCompletedInitialScan() const = 0;
    virtual std::optional<RefreshPhase> refreshPhase() const = 0;
    virtual std::optional<std::string> errorMessage() const = 0;
    // In the engine's order; an ended operation stays until the engine removes it.
    virtual std::vector<AppListOperation> activeOperations() const = 0;
    // Why the application's updates wait for recovery (its last update did not finish cleanly).
    virtual std::optional<std::string> recoveryHold(const AppInstallation&) const { return std::nullopt; }

    // Starts the row's update; reports through the engine's published state.
    virtual void performUpdate(const AppWithUpdate& row) = 0;
    // Starts the rows' updates as one batch.
    virtual void updateAll(std::vector<AppWithUpdate> rows) = 0;
    // Queues one Homebrew adoption job for the installations; `done` runs on the main thread with
    // no value once queued, or the sentence to show when the engine refused.
    virtual void adoptWithHomebrew(std::vector<AppInstallation> installations, std::map<Uuid, std::string> caskTokens,
                                   std::function<void(std::optional<std::string> error)> done) = 0;
    // Asks the sources of one application again.
    virtual void refreshUpdate(const AppInstallation& installation) = 0;
    virtual void scanForApps(bool autoCheck, std::function<void()> done) = 0;
    virtual void forceManualRefresh() = 0;
    virtual void checkForUpdates() = 0;
    virtual void cancelOperation(const AppListOperation& operation) = 0;
};

}  // namespace tandrel

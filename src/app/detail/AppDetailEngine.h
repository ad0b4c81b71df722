#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Observable.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "model/ArchitectureContext.h"
#include "model/UpdateFailure.h"
#include "process/LogLevel.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

// One entry of an update operation's log.
struct DetailLogMessage {
    std::string message;
    LogLevel level = LogLevel::info;

    bool operator==(const DetailLogMessage&) const = default;
};

// What the detail pane reads of one registered update operation, copied on the main thread.
struct DetailOperation {
    Uuid id;
    Uuid installationId;
    UpdateOperationState state = UpdateOperationState::idle;
    double progress = 0;                            // 0...1
    std::optional<std::string> formattedTotalSize;  // none while the total download size is unknown
    std::optional<UpdateFailurePresentation> failurePresentation;
    std::vector<DetailLogMessage> logMessages;

    bool operator==(const DetailOperation&) const = default;
};

// What the detail pane reads of the update engine and asks of it, of the operation manager and of
// the download-size service. Main thread only. The program implements it over UpdateEngine
// (UpdateEngineDetailAdapter); tests with a fake.
//
// `didChange` tells what changed: the rows, or the operations (the list, or the state, progress,
// size or log of one of its operations).
class AppDetailEngine {
public:
    virtual ~AppDetailEngine() = default;

    // What observers are told changed.
    enum class Field {
        apps, activeOperations, recoveryHolds,
    };

    Signal<Field> didChange;

    virtual const std::vector<AppWithUpdate>& apps() const = 0;
    // In the engine's order; an ended operation stays until the engine removes it.
    virtual std::vector<DetailOperation> activeOperations() const = 0;
    // Why the application's updates wait for recovery (its last update did not finish cleanly).
    virtual std::optional<std::string> recoveryHold(const AppInstallation&) const { return std::nullopt; }
    // The machine the engine plans updates for.
    virtual ArchitectureContext architectureContext() const = 0;

    // Starts the row's update; refusals reach the engine's error line, progress its operations.
    virtual void performUpdate(const AppWithUpdate& row) = 0;
    // Asks the operation manager to cancel the operation; returns at once.
    virtual void cancelOperation(const Uuid& operationId) = 0;
    // Removes the finished operations of the operation's application, when it has finished.
    virtual void dismissFinishedOperations(const Uuid& operationId) = 0;
    // Queues one Homebrew adoption job; `done` runs on the main thread with no value once queued,
    // or the sentence to show when the engine refused.
    virtual void adoptWithHomebrew(std::vector<AppInstallation> installations, std::map<Uuid, std::string> caskTokens,
                                   std::function<void(std::optional<std::string> error)> done) = 0;
    // Looks the download size up off the main thread; `done` runs on the main thread with the
    // display text, or none.
    virtual void estimateDownloadSize(const AppInstallation& installation, const std::optional<AppUpdateInfo>& info,
                                      bool isUpdateAvailable,
                                      std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace tandrel

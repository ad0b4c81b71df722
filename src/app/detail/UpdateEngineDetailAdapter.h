#pragma once

#include <memory>
#include <vector>

#include "app/detail/AppDetailEngine.h"
#include "base/Observable.h"

namespace tandrel {

class ActiveUpdateOperation;
class DownloadSizeService;
class MainExecutor;
class UpdateEngine;
class WorkerPool;

// The detail pane's view of the program's UpdateEngine: rows, operations (followed property by
// property), the update, dismissal and adoption entry points, the operation manager's cancel and
// the download-size service. Blocking work (a cancel, a size lookup) runs on the worker pool and
// answers on the main thread. Main thread only.
class UpdateEngineDetailAdapter final : public AppDetailEngine {
public:
    // Blocking work runs on the engine's worker pool and answers through its main executor. The
    // engine must outlive the adapter.
    explicit UpdateEngineDetailAdapter(UpdateEngine& engine);
    ~UpdateEngineDetailAdapter() override;

    std::optional<std::string> recoveryHold(const AppInstallation& installation) const override;
    const std::vector<AppWithUpdate>& apps() const override;
    std::vector<DetailOperation> activeOperations() const override;
    ArchitectureContext architectureContext() const override;

    void performUpdate(const AppWithUpdate& row) override;
    void cancelOperation(const Uuid& operationId) override;
    void dismissFinishedOperations(const Uuid& operationId) override;
    void adoptWithHomebrew(std::vector<AppInstallation> installations, std::map<Uuid, std::string> caskTokens,
                           std::function<void(std::optional<std::string>)> done) override;
    void estimateDownloadSize(const AppInstallation& installation, const std::optional<AppUpdateInfo>& info,
                              bool isUpdateAvailable, std::function<void(std::optional<std::string>)> done) override;

    // Without a service every lookup answers none.
    void setDownloadSizeService(std::shared_ptr<const DownloadSizeService> service) { downloadSizes_ = std::move(service); }

    static DetailOperation snapshot(const ActiveUpdateOperation& operation);

private:
    void observeOperations();
    std::shared_ptr<ActiveUpdateOperation> findOperation(const Uuid& operationId) const;

    UpdateEngine* engine_;
    std::shared_ptr<const DownloadSizeService> downloadSizes_;
    WorkerPool& pool_;
    MainExecutor& main_;
    std::shared_ptr<UpdateEngineDetailAdapter*> alive_;
    SignalSubscription engineChanges_;
    std::vector<SignalSubscription> operationChanges_;
};

}  // namespace tandrel

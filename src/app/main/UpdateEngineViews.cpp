/*
 * Gives the windows one place to reach the update engine. One detail adapter is made with the
 * object and shared by callers, while the make functions build a new view over the same engine on
 * each call and hand its ownership to the caller. Nothing here keeps track of the views handed
 * out, so the engine has to outlive them. A quit reads runningUpdates() for a count taken at that
 * moment.
 */
#include "app/main/UpdateEngineViews.h"

#include <algorithm>

#include "settings/UpdateOperationState.h"

#include "app/detail/UpdateEngineDetailAdapter.h"
#include "app/onboarding/OnboardingResults.h"
#include "app/progress/UpdateProgressView.h"
#include "app/whatsnew/EditionActions.h"
#include "app/whatsnew/VersionBranchPickerModel.h"
#include "engine/DownloadSizeService.h"
#include "engine/UpdateEngine.h"

namespace tandrel {

UpdateEngineViews::UpdateEngineViews(UpdateEngine& engine, std::shared_ptr<const DownloadSizeService> downloadSizes)
    : engine_(engine), detail_(std::make_unique<UpdateEngineDetailAdapter>(engine)) {
    detail_->setDownloadSizeService(std::move(downloadSizes));
}

// Defaulted here because the header only forward-declares UpdateEngineDetailAdapter, and
// unique_ptr needs the complete type to delete it.
UpdateEngineViews::~UpdateEngineViews() = default;

// The adapter stays owned by this object, so the reference must not be kept beyond it.
AppDetailEngine& UpdateEngineViews::detail() const { return *detail_; }

std::unique_ptr<UpdateProgressView> UpdateEngineViews::makeUpdateProgress(AppWorkspace& workspace) const {
    return std::make_unique<UpdateProgressView>(engine_, workspace);
}

std::unique_ptr<UpdateFlowAlerts> UpdateEngineViews::makeUpdateFlowAlerts(UpdateFlowAlerts::Hooks hooks) const {
    return std::make_unique<UpdateFlowAlerts>(engine_, std::move(hooks));
}

std::unique_ptr<OnboardingResults> UpdateEngineViews::makeOnboardingResults() const {
    return std::make_unique<OnboardingResults>(engine_);
}

std::unique_ptr<VersionBranchPickerModel> UpdateEngineViews::makeVersionBranchPicker(PreferencesStore& preferences,
                                                                                     const AppWithUpdate& row) const {
    return std::make_unique<VersionBranchPickerModel>(engine_, preferences, row);
}

std::unique_ptr<EditionActions> UpdateEngineViews::makeEditionActions(AppWorkspace& workspace, Trashing& trash) const {
    return std::make_unique<EditionActions>(EditionActions::Dependencies::overEngine(engine_, workspace, trash));
}

// Ended operations stay out of the count, and waiting requests are read apart from it. With three
// operations of which one is terminal, operations is 2; with no operation but one waiting request
// it is 0, yet any() is still true.
UpdateEngineViews::RunningUpdates UpdateEngineViews::runningUpdates() const {
    RunningUpdates running;
    running.operations = static_cast<std::size_t>(std::ranges::count_if(
        engine_.activeOperations(), [](const auto& operation) { return !isTerminal(operation->state()); }));
    running.requestsPending = engine_.pendingUpdateRequests() > 0;
    return running;
}

}  // namespace tandrel

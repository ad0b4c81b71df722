#pragma once

#include <memory>

#include "app/main/UpdateFlowAlerts.h"

namespace tandrel {

class AppDetailEngine;
class AppWorkspace;
class DownloadSizeService;
class EditionActions;
class OnboardingResults;
class PreferencesStore;
class Trashing;
class UpdateEngine;
class UpdateEngineDetailAdapter;
class UpdateProgressView;
class VersionBranchPickerModel;
struct AppWithUpdate;

// The update engine as the windows reach it: the detail pane's engine, and the Qt-free views of
// the update-progress sheet, the update flow's alerts, the first run's results and the detail
// pane's version-branch panel and editions note, made as a window opens them. Each view holds its own state and subscriptions, so no widget reaches the
// engine itself. The composition root makes it over the program's engine (tests over theirs).
// Main thread only; the engine outlives it and every view it made.
class UpdateEngineViews {
public:
    // Without a download-size service the detail pane's size lookups answer none.
    explicit UpdateEngineViews(UpdateEngine& engine, std::shared_ptr<const DownloadSizeService> downloadSizes = nullptr);
    ~UpdateEngineViews();
    UpdateEngineViews(const UpdateEngineViews&) = delete;
    UpdateEngineViews& operator=(const UpdateEngineViews&) = delete;

    AppDetailEngine& detail() const;
    std::unique_ptr<UpdateProgressView> makeUpdateProgress(AppWorkspace& workspace) const;
    std::unique_ptr<UpdateFlowAlerts> makeUpdateFlowAlerts(UpdateFlowAlerts::Hooks hooks) const;
    std::unique_ptr<OnboardingResults> makeOnboardingResults() const;
    std::unique_ptr<VersionBranchPickerModel> makeVersionBranchPicker(PreferencesStore& preferences,
                                                                      const AppWithUpdate& row) const;
    // The trash outlives the actions.
    std::unique_ptr<EditionActions> makeEditionActions(AppWorkspace& workspace, Trashing& trash) const;

    // What a quit would stop: the updates not yet ended, and whether any update request still waits
    // for its turn.
    struct RunningUpdates {
        std::size_t operations = 0;
        bool requestsPending = false;
        bool any() const { return operations > 0 || requestsPending; }
    };
    RunningUpdates runningUpdates() const;

private:
    UpdateEngine& engine_;
    std::unique_ptr<UpdateEngineDetailAdapter> detail_;
};

}  // namespace tandrel

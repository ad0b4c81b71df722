#pragma once

#include <optional>

#include "app/whatsnew/VersionBranchPicker.h"
#include "base/Observable.h"

namespace tandrel {

class PreferencesStore;
class UpdateEngine;

// One application's version-branch panel as the detail pane shows it: derived again from the
// engine's row and state and the stored pin whenever the engine or the settings change, and the
// user's choice handed to the engine. Main thread only; the engine and the settings store outlive
// it.
class VersionBranchPickerModel {
public:
    // `row` is the row the panel was made for, used while the engine lists none for it.
    VersionBranchPickerModel(UpdateEngine& engine, PreferencesStore& preferences, AppWithUpdate row);
    VersionBranchPickerModel(const VersionBranchPickerModel&) = delete;
    VersionBranchPickerModel& operator=(const VersionBranchPickerModel&) = delete;

    VersionBranchPicker picker() const;
    // Asks the engine to pin the application's current row (none: follow the latest version).
    void choose(const std::optional<VersionBranchSelection>& selection);

    // Emitted after the engine or the settings changed.
    Signal<> changed;

private:
    UpdateEngine& engine_;
    PreferencesStore& preferences_;
    AppWithUpdate row_;
    SignalSubscription engineChanges_;
    SignalSubscription preferenceChanges_;
};

}  // namespace tandrel

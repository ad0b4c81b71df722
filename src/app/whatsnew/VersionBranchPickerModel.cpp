#include "app/whatsnew/VersionBranchPickerModel.h"

#include "engine/UpdateEngine.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

VersionBranchPickerModel::VersionBranchPickerModel(UpdateEngine& engine, PreferencesStore& preferences, AppWithUpdate row)
    : engine_(engine), preferences_(preferences), row_(std::move(row)) {
    engineChanges_ = engine_.didChange.subscribe([this](UpdateEngine::Field) { changed.emit(); });
    preferenceChanges_ = preferences_.didChange.subscribe([this](PreferencesStore::Field) { changed.emit(); });
}

VersionBranchPicker VersionBranchPickerModel::picker() const {
    return VersionBranchPicker::derive(engine_, preferences_, row_.id(), row_);
}

void VersionBranchPickerModel::choose(const std::optional<VersionBranchSelection>& selection) {
    engine_.changeVersionBranch(selection, picker().app);
}

}  // namespace tandrel

#pragma once

#include "ui/detail/AppUpgradeDetailPane.h"

namespace tandrel {

class AppWorkspace;
class PreferencesStore;
class TandrelApp;
class UpdateEngineViews;

// The version-branch picker of an application, which follows the engine and the stored pins on
// its own while that application stays shown.
AppUpgradeDetailPane::VersionBranchPickerFactory versionBranchPickerFactory(UpdateEngineViews& views,
                                                                           PreferencesStore& preferences);

// Gives the detail pane its What's New section, version-branch picker and editions note, over the
// composition root's engine, settings and What's New services. Each section follows the engine
// and the settings on its own while its application stays shown; the editions note reveals and
// opens through `workspace`, the one the list and the pane use.
void installDetailPaneSections(AppUpgradeDetailPane& pane, TandrelApp& app, AppWorkspace& workspace);

}  // namespace tandrel

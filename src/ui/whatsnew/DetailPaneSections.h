#pragma once

namespace tandrel {

class AppUpgradeDetailPane;
class AppWorkspace;
class TandrelApp;

// Gives the detail pane its What's New section, version-branch picker and editions note, over the
// composition root's engine, settings and What's New services. Each section follows the engine
// and the settings on its own while its application stays shown; the editions note reveals and
// opens through `workspace`, the one the list and the pane use.
void installDetailPaneSections(AppUpgradeDetailPane& pane, TandrelApp& app, AppWorkspace& workspace);

}  // namespace tandrel

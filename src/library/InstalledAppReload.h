#pragma once

#include <vector>

#include "library/AppBundleAccess.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

struct InstalledAppReloadResult {
    std::vector<AppWithUpdate> rows;  // one per input row, in the same order
    bool changed = false;             // at least one installation was rebuilt
};

// Brings rows up to date with their bundles on disk without running discovery. A row whose
// bundle keeps its modification date (compared exactly) is not read again unless `force` is
// set; a row whose version, build, name or date changed is rebuilt with the same identifier,
// location, source and icon, and loses its update information. A bundle that cannot be read
// (deleted, malformed) keeps its row. Every output row has its status evaluated afresh, its
// Cellar flag recomputed, and no newer edition or website. Synchronous; reads only files.
InstalledAppReloadResult reloadInstalledApp(const std::vector<AppWithUpdate>& rows, bool force,
                                            const AppBundleAccess& access = AppBundleAccess::standard());

}  // namespace tandrel

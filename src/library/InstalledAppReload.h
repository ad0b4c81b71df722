#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "library/AppBundleAccess.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

struct InstalledAppReloadResult {
    std::vector<AppWithUpdate> rows;  // one per input row, in the same order
    bool changed = false;             // at least one installation was rebuilt
};

// Whether the bundle at `location` is as it was when it was read: the stamps of that read's
// `memo` still hold, or, without a memo, its modification date is `recordedDate` (compared
// exactly). The one test of the re-read below and of the engine's pass over the dates.
bool bundleAsLastRead(const std::filesystem::path& location, double recordedDate,
                      const std::optional<BundleReadMemo>& memo, const AppBundleAccess& access);

// Brings rows up to date with their bundles on disk without running discovery. A row whose
// bundle is as it was last read (bundleAsLastRead) is not read again unless `force` is
// set; a row whose version, build, name or date changed is rebuilt with the same identifier,
// location, source and icon, and loses its update information. A bundle that cannot be read
// (deleted, malformed) keeps its row. Every output row has its status evaluated afresh, its
// Cellar flag recomputed, and no newer edition or website. Synchronous; reads only files.
InstalledAppReloadResult reloadInstalledApp(const std::vector<AppWithUpdate>& rows, bool force,
                                            const AppBundleAccess& access = AppBundleAccess::standard());

}  // namespace tandrel

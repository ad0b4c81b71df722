/*
 * Routes an update either into the caller's pending slot or to the engine, never both in one call.
 */
#include "app/detail/AppUpdateAction.h"

namespace tandrel {

void startAppUpdate(const AppWithUpdate& row, AppDetailEngine& engine, std::optional<AppWithUpdate>& pendingMigrationApp) {
    if (row.updateInfo && row.updateInfo->archMigrationNeedsConfirmation()) {
        pendingMigrationApp = row;
        return;
    }
    engine.performUpdate(row);
}

}  // namespace tandrel

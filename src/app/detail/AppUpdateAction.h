#pragma once

#include <optional>

#include "app/detail/AppDetailEngine.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// Every single-application Update action (the detail header's button, the metadata update's
// retry) starts here. A row whose update moves an Intel-only installation to its arm64
// build never reaches the engine unconfirmed: it is stored in `pendingMigrationApp`, which opens
// the confirmation sheet; any other row is handed to the engine.
void startAppUpdate(const AppWithUpdate& row, AppDetailEngine& engine, std::optional<AppWithUpdate>& pendingMigrationApp);

}  // namespace tandrel

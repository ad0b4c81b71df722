#pragma once

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

// The record of one update run. These three fields stay the same for the whole run; the
// operation's observable state (progress, bytes, log, result) joins them with the operation
// tracking.
struct AppUpdateOperation {
    AppInstallation installation;
    AppUpdateInfo updateInfo;
    ArchitectureContext architectureContext;
};

}  // namespace tandrel

#pragma once

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

// What one update run is about: the installed application, the candidate the check found and the
// host's architecture facts. These stay the same for the whole run; the observable operation
// (operations/AppUpdateOperation) holds one and hands it to the checks made before a download.
struct UpdateOperationSubject {
    AppInstallation installation;
    AppUpdateInfo updateInfo;
    ArchitectureContext architectureContext;
};

}  // namespace tandrel

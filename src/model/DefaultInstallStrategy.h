#pragma once

#include "model/AppUpdateInfo.h"
#include "model/ArtifactType.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

// The install strategy of an action for a source whose policy sets none: a download installs a
// package (pkg), copies from a disk image (dmg) or replaces the app (anything else); a Homebrew
// command upgrades through brew; every other action opens the app.
inline InstallStrategy defaultInstallStrategy(const UpdateAction& action, ArtifactType containerType) {
    switch (action.kind()) {
        case UpdateAction::Kind::downloadAndInstall:
            if (containerType == ArtifactType::pkg) return InstallStrategy::pkgInstall;
            if (containerType == ArtifactType::dmg) return InstallStrategy::mountDmgCopy;
            return InstallStrategy::replaceApp;
        case UpdateAction::Kind::runHomebrewCommand: return InstallStrategy::brewUpgrade;
        case UpdateAction::Kind::appStore:
        case UpdateAction::Kind::openWebsite:
        case UpdateAction::Kind::openSparkleApp:
        case UpdateAction::Kind::manualUpdate: return InstallStrategy::openApp;
    }
    return InstallStrategy::openApp;
}

}  // namespace tandrel

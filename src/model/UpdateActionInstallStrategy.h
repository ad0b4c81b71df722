#pragma once

#include "model/AppUpdateInfo.h"
#include "model/ArtifactType.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

// How a download that an update action describes is installed, given the container type derived
// from the download URL, for a source whose policy sets no strategy of its own: a download
// installs a package (pkg), copies from a disk image (dmg) or replaces the app (anything else); a
// Homebrew command upgrades through brew; every other action, the App Store's included, opens the
// app (no action yields masUpgrade). The action's URL, token or store identifier plays no part.
inline InstallStrategy installStrategy(const UpdateAction& action, ArtifactType containerType) {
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

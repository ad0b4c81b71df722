#pragma once

#include <expected>

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"
#include "model/UpdateFailure.h"
#include "model/UpdatePlan.h"
#include "operations/UpdateOperationSnapshot.h"

namespace tandrel {

class AppUpdateOperation;
class ArchitectureOverrideReading;
class PreferencesStore;

// Three small jobs around one application update: the architecture view of its plan written into
// the operation's log before the run, the check of the bundle on disk after the driver (its
// version or build changed, its executable holds the architecture the update was meant to bring),
// and the history entry of an accepted installation. Main thread; holds no state between calls.
class UpdateVerificationService {
public:
    UpdateVerificationService(ArchitectureContext architectureContext, PreferencesStore& preferencesStore,
                              const ArchitectureOverrideReading& architectureOverrides);

    // The installed architecture, the decision trace, the plan's architecture and artifacts, and
    // the state of an architecture migration, as info lines on the operation.
    void logArchitecturePlan(const UpdatePlan& plan, const AppUpdateInfo& info, AppUpdateOperation& operation,
                             const AppInstallation& installation, const ArchitectureContext& context) const;
    // Nothing for the App Store and for actions that install nothing here; otherwise one of four
    // failures: the version unreadable, the version unchanged, the architecture unknown, or the
    // required architecture missing.
    std::expected<void, UpdateFailure> verifyInstalledUpdate(const AppUpdateOperation& operation) const;
    // One history entry for an accepted installation of this application; nothing otherwise.
    void recordHistory(const AppInstallation& installation, const AcceptedInstalledUpdate& accepted) const;

    // "arm64", "x86_64", "universal2" or "unknown".
    static std::string slicesText(const BinarySlices& slices);
    // Architecture hint, ":", container, ":", location (URL, else identifier), then " variant=" and
    // the hint when there is one.
    static std::string candidateText(const UpdateArtifactCandidate& candidate);

private:
    ArchitectureContext architectureContext_;
    PreferencesStore& preferencesStore_;
    const ArchitectureOverrideReading& architectureOverrides_;
};

}  // namespace tandrel

#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "base/Uuid.h"
#include "model/PackageInstallationReceipt.h"
#include "model/UpdateErrorCategory.h"
#include "model/PublisherMigrationReceipt.h"
#include "model/SourceExecutionPlan.h"
#include "model/UnknownPromotionReceipt.h"
#include "model/VersionComparator.h"
#include "operations/InstalledStateEvidence.h"

namespace tandrel {

// Why no evidence could be built; what the user sees for it is decided where errors become
// update failures.
enum class InstalledStateEvidenceBuilderError { applicationMissing, bundleIdentifierMissing, versionMissing };

// installationFailed; the error has no text of its own, so the user sees the generic message.
inline UpdateErrorCategory updateErrorCategory(InstalledStateEvidenceBuilderError) {
    return UpdateErrorCategory::installationFailed;
}

// Builds installed-state evidence from a fresh look at the disk after a successful run of an
// artifact, Homebrew or App Store plan (the post-install check has run before, or was replaced by
// a verified package installation).
class InstalledStateEvidenceBuilder {
public:
    struct Inputs {
        Uuid operationID;
        std::filesystem::path installLocation;  // the application being updated
        ExecutionPlanIdentity identity;         // of the plan that ran
        bool resultCarriesSourceTransaction = false;
        std::optional<UnknownPromotionReceipt> unknownPromotionReceipt;        // from the run's result
        std::optional<PackageInstallationReceipt> packageInstallationReceipt;  // from the run's result
        std::optional<PublisherMigrationReceipt> publisherMigrationReceipt;    // made for the run's migration
        std::optional<UpdateVersionTransition> versionTransition;              // classified before the run
        double verifiedAt = 0;  // when the builder starts looking at the disk (seconds since 1970)
    };

    // Observes the package receipt's after-path when there is one (even when something still lies
    // at the planned location), else the install location; refuses a missing application, an empty
    // bundle identifier and then an empty version. The revision flag and the methods follow what
    // was observed, never the classification made before the run.
    static std::expected<InstalledStateEvidence, InstalledStateEvidenceBuilderError> build(const Inputs& inputs);
};

}  // namespace tandrel

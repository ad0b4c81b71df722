#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Url.h"
#include "model/PackageVerification.h"
#include "model/ArtifactType.h"
#include "model/UpdateFailure.h"
#include "model/UpdateOperationSubject.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdatePlan.h"

namespace tandrel {

// The three checks an update run passes before anything is downloaded, in this order: the package
// verification gate, the minimum-macOS gate and the version-transition gate. Each lets the run
// continue or ends it with an UpdateFailure that says what was found and that nothing was
// downloaded or installed. They read the operation and change nothing.

// The host of the Homebrew catalogue whose per-cask JSON authenticates a cask.
inline constexpr std::string_view kHomebrewCatalogueHost = "formulae.brew.sh";

// Builds the update plan of an installation and a candidate on a machine (the plan builders).
using UpdatePlanBuilder =
    std::function<UpdatePlan(const AppInstallation&, const AppUpdateInfo&, const ArchitectureContext&)>;

namespace UpdatePreflightGates {

// The failure context of a gate: the operation's machine facts, the given address (else the
// candidate's download URL), its source, its payload, and the given artifact type (else the type
// of the address's extension).
UpdateFailureContext failureContextForOperation(const UpdateOperationSubject& operation,
                                                const std::optional<Url>& selectedURL = std::nullopt,
                                                std::optional<ArtifactType> artifactType = std::nullopt);

// label + " " + version, then " (build N)" when the build is not blank; version and build are
// redacted and flattened to one line.
std::string versionLabel(std::string_view label, std::string_view version, const std::optional<std::string>& build);

// Passes a package only under a registered profile that allows the plan's source and names the
// installed bundle, or as an authenticated Homebrew cask package; anything recognised as a package
// otherwise stops with pkgVerificationRequired. The registry and the plan builder are the
// program's own, handed in by the operation manager.
std::expected<void, UpdateFailure> packageVerificationRequired(const UpdateOperationSubject& operation,
                                                               const std::optional<SourceExecutionPlan>& plan,
                                                               const PackageVerificationRegistry& registry,
                                                               const UpdatePlanBuilder& buildPlan);

// True when the check is left to the staged artifact (the defer flag); false when the candidate's
// minimum macOS is absent or met by the operation's macOS version. An unmet minimum stops with
// minimumOSIncompatible, an unusable one with minimumOSMetadataMalformed.
std::expected<bool, UpdateFailure> minimumOSIncompatible(const UpdateOperationSubject& operation,
                                                         bool deferToStagedArtifact);

// The class of the version move; a downgrade stops unless permitted (downgradeBlocked), an
// ambiguous move always stops (versionTransitionAmbiguous).
std::expected<UpdateVersionTransition, UpdateFailure> versionTransitionBlocked(const UpdateOperationSubject& operation,
                                                                               bool downgradePermitted);

// Whether an execution plan installs a Homebrew cask package whose every fact is bound to the
// cask's catalogue entry and its authenticated transaction.
bool isAuthenticatedHomebrewCaskPackagePlan(const SourceExecutionPlan& plan);

}  // namespace UpdatePreflightGates

}  // namespace tandrel

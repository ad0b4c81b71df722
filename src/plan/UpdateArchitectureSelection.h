#pragma once

#include <optional>
#include <vector>

#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/UpdateArtifactCandidate.h"
#include "model/UpdatePlan.h"

namespace tandrel {

// The rank of a candidate for a target architecture (0 best, 4 worst): universal2 0; arm64 1 for
// an arm64 target, else 4; x86_64 1 for an x86_64 target, else 2 when the slices show an
// Intel-only installation, else 4; unknown 3.
int architectureRank(const UpdateArtifactCandidate& candidate, CPUArchitecture target,
                     const std::optional<BinarySlices>& slices);

// The candidates ordered by rank, then by identifier (code point order); the order is stable.
std::vector<UpdateArtifactCandidate> rankedCandidates(std::vector<UpdateArtifactCandidate> candidates,
                                                      CPUArchitecture target,
                                                      const std::optional<BinarySlices>& slices);

// A proposal to move an Intel-only installation to an Apple-silicon or universal build: only on an
// Apple-silicon host or preference, only with a native candidate.
std::optional<ArchitectureMigrationProposal> proposeArchitectureMigration(
    const BinarySlices& installedSlices, const std::vector<UpdateArtifactCandidate>& candidates,
    const ArchitectureContext& context);

// Which artifact candidate of one update is to be installed.
struct UpdateArchitectureSelection {
    std::vector<UpdateArtifactCandidate> filteredCandidates;    // the installed variant's, input order
    std::vector<UpdateArtifactCandidate> compatibleCandidates;  // those the machine should run
    std::optional<UpdateArtifactCandidate> selectedArtifact;
    std::optional<ArchitectureMigrationProposal> migrationProposal;

    bool operator==(const UpdateArchitectureSelection&) const = default;

    static UpdateArchitectureSelection select(const std::vector<UpdateArtifactCandidate>& candidates,
                                              const AppUpdateInfo& update, const InstalledAppIdentity& identity,
                                              const ArchitectureContext& context);

    // The candidate of a migration the user approved ("archMigrationApproved" exactly "true" and a
    // download action): the candidate whose URL or identifier is the action's URL, else a new
    // candidate for that URL. None without approval.
    static std::optional<UpdateArtifactCandidate> approvedMigrationArtifact(
        const AppUpdateInfo& update, const std::vector<UpdateArtifactCandidate>& candidates);
};

// The update plan of one update for one installation on this machine. Never fails; the identity
// is the installation's stored one or is read from its executable.
UpdatePlan makeUpdatePlan(const AppInstallation& installation, const AppUpdateInfo& update,
                          const ArchitectureContext& context);

}  // namespace tandrel

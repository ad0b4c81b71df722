/*
 * Chooses which build of an update suits the installed app and the machine, then writes the choice
 * into an update plan. Candidates are first narrowed to the installed variant, then to builds the
 * machine should run, and the rest are ranked. An approved migration overrides everything, a newly
 * proposed one comes next, and the ranking decides only when neither exists. makeUpdatePlan runs
 * this selection and derives the reason text, automation policy and compatibility from its result.
 */
#include "plan/UpdateArchitectureSelection.h"

#include <algorithm>

#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

namespace {

// An installation holding both slices is universal and does not count as Intel-only, so it never
// gets a migration proposal.
bool isIntelOnly(const BinarySlices& slices) { return slices.x86_64 && !slices.arm64; }

std::optional<UpdateArtifactCandidate> firstRanked(std::vector<UpdateArtifactCandidate> candidates,
                                                   CPUArchitecture target, const std::optional<BinarySlices>& slices) {
    // Calling front on an empty vector is undefined, so the empty case must leave first.
    if (candidates.empty()) return std::nullopt;
    return rankedCandidates(std::move(candidates), target, slices).front();
}

bool isUserCarriedAction(const UpdateAction& action) {
    const auto kind = action.kind();
    return kind == UpdateAction::Kind::openWebsite || kind == UpdateAction::Kind::openSparkleApp ||
           kind == UpdateAction::Kind::manualUpdate;
}

}  // namespace

int architectureRank(const UpdateArtifactCandidate& candidate, CPUArchitecture target,
                     const std::optional<BinarySlices>& slices) {
    switch (candidate.archHint) {
    case ArtifactArchHint::universal2:
        return 0;
    case ArtifactArchHint::arm64:
        return target == CPUArchitecture::arm64 ? 1 : 4;
    case ArtifactArchHint::x86_64:
        if (target == CPUArchitecture::x86_64) return 1;
        // An Intel-only installation shows that x86_64 is what runs today, so such a build ranks
        // ahead of an unknown one: 2 against 3. Without that evidence it falls behind it, at 4.
        return slices && isIntelOnly(*slices) ? 2 : 4;
    case ArtifactArchHint::unknown:
        break;
    }
    return 3;
}

std::vector<UpdateArtifactCandidate> rankedCandidates(std::vector<UpdateArtifactCandidate> candidates,
                                                      CPUArchitecture target,
                                                      const std::optional<BinarySlices>& slices) {
    // For an x86_64 target, an arm64 build, an unknown one, an x86_64 one and a universal2 one
    // have ranks 4, 3, 1 and 0, so the order becomes universal2, x86_64, unknown, arm64. The
    // identifier breaks ties, which keeps the result independent of the source's order as long as
    // identifiers differ.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
        const int rankA = architectureRank(a, target, slices);
        const int rankB = architectureRank(b, target, slices);
        if (rankA != rankB) return rankA < rankB;
        // UTF-8 byte order is code-point order.
        return a.identifier < b.identifier;
    });
    return candidates;
}

std::optional<ArchitectureMigrationProposal> proposeArchitectureMigration(
    const BinarySlices& installedSlices, const std::vector<UpdateArtifactCandidate>& candidates,
    const ArchitectureContext& context) {
    // Either condition is enough: an arm64 host whose preference is x86_64 still gets a proposal.
    if (context.hostArch != CPUArchitecture::arm64 && context.preferredArch != CPUArchitecture::arm64)
        return std::nullopt;
    if (!isIntelOnly(installedSlices)) return std::nullopt;
    std::vector<UpdateArtifactCandidate> native;
    std::vector<UpdateArtifactCandidate> intel;
    // Candidates of unknown architecture go into neither list, as they can't be shown to be native
    // or to be a fallback.
    for (const auto& candidate : candidates) {
        if (candidate.archHint == ArtifactArchHint::arm64 || candidate.archHint == ArtifactArchHint::universal2)
            native.push_back(candidate);
        else if (candidate.archHint == ArtifactArchHint::x86_64)
            intel.push_back(candidate);
    }
    // With arm64 as target, universal2 has rank 0 and arm64 rank 1, so a universal build is
    // proposed first. Slices affect only x86_64 candidates, and this list has none.
    auto selected = firstRanked(std::move(native), CPUArchitecture::arm64, std::nullopt);
    if (!selected) return std::nullopt;
    ArchitectureMigrationProposal proposal;
    proposal.fromArch = CPUArchitecture::x86_64;
    proposal.toArch = CPUArchitecture::arm64;
    proposal.selectedArtifact = std::move(*selected);
    // These all share rank 1, so the smallest identifier wins. The fallback stays empty when the
    // source offers no x86_64 build.
    proposal.fallbackArtifact = firstRanked(std::move(intel), CPUArchitecture::x86_64, std::nullopt);
    return proposal;
}

std::optional<UpdateArtifactCandidate> UpdateArchitectureSelection::approvedMigrationArtifact(
    const AppUpdateInfo& update, const std::vector<UpdateArtifactCandidate>& candidates) {
    const auto approval = update.actionPayload.find(std::string(UpdatePayloadKey::archMigrationApproved));
    if (approval == update.actionPayload.end() || approval->second != "true") return std::nullopt;
    const UpdateAction action = UpdateSourceAdapterRegistry::updateAction(update.providerIdentifier, update.actionPayload);
    const auto* download = std::get_if<UpdateAction::DownloadAndInstall>(&action.value);
    if (download == nullptr) return std::nullopt;
    // A match returns the source's own candidate with its hints intact. Otherwise one is built
    // from the URL alone, so the approved artifact need not be among the candidates passed in.
    for (const auto& candidate : candidates) {
        if (candidate.url == download->url || candidate.identifier == download->url.absoluteString())
            return candidate;
    }
    return UpdateArtifactCandidate::fromURL(download->url);
}

UpdateArchitectureSelection UpdateArchitectureSelection::select(const std::vector<UpdateArtifactCandidate>& candidates,
                                                                const AppUpdateInfo& update,
                                                                const InstalledAppIdentity& identity,
                                                                const ArchitectureContext& context) {
    UpdateArchitectureSelection selection;
    for (const auto& candidate : candidates)
        if (candidate.variantHint == identity.variant) selection.filteredCandidates.push_back(candidate);

    const BinarySlices& slices = identity.detectedBinaryArchitectures;
    for (const auto& candidate : selection.filteredCandidates) {
        // Universal and unknown builds are always kept. An x86_64 build is also kept on an arm64
        // preference if the installation is Intel-only, so such an app can still be updated when
        // no native build exists.
        bool keep = true;
        if (candidate.archHint == ArtifactArchHint::arm64) keep = context.preferredArch == CPUArchitecture::arm64;
        else if (candidate.archHint == ArtifactArchHint::x86_64)
            keep = context.preferredArch == CPUArchitecture::x86_64 || isIntelOnly(slices);
        if (keep) selection.compatibleCandidates.push_back(candidate);
    }

    // Both calls get the variant-filtered list, not the compatible one. With an arm64 host and an
    // x86_64 preference, arm64 builds are missing from the compatible list but may still be
    // proposed. An approval suppresses the proposal, so the same migration is not offered again.
    const auto approved = approvedMigrationArtifact(update, selection.filteredCandidates);
    if (!approved) selection.migrationProposal = proposeArchitectureMigration(slices, selection.filteredCandidates, context);

    if (approved) selection.selectedArtifact = approved;
    else if (selection.migrationProposal) selection.selectedArtifact = selection.migrationProposal->selectedArtifact;
    else selection.selectedArtifact = firstRanked(selection.compatibleCandidates, context.preferredArch, slices);
    return selection;
}

UpdatePlan makeUpdatePlan(const AppInstallation& installation, const AppUpdateInfo& update,
                          const ArchitectureContext& context) {
    const InstalledAppIdentity identity = AppInstallation::resolvedIdentity(installation);
    UpdatePlan plan;
    plan.targetVersion = VersionInfo(update.latestVersion, update.latestBuildNumber);
    plan.candidateArtifacts = updateArtifactCandidates(installation, update);
    const UpdateArchitectureSelection selection =
        UpdateArchitectureSelection::select(plan.candidateArtifacts, update, identity, context);
    plan.selectedArtifact = selection.selectedArtifact;
    plan.architectureMigrationProposal = selection.migrationProposal;
    const UpdateAction action = UpdateSourceAdapterRegistry::updateAction(update.providerIdentifier, update.actionPayload);

    const std::string preferred(enumRawValue(context.preferredArch));
    // The proposal is tested first because it also fills selectedArtifact; the other order would
    // hide the migration's own reason.
    if (plan.architectureMigrationProposal) {
        plan.selectionReason = plan.architectureMigrationProposal->reason;
    } else if (plan.selectedArtifact) {
        switch (plan.selectedArtifact->archHint) {
        case ArtifactArchHint::universal2:
            plan.selectionReason = "Selected universal2 artifact.";
            break;
        case ArtifactArchHint::unknown:
            plan.selectionReason = "Selected artifact with unknown architecture; will validate before install.";
            break;
        case ArtifactArchHint::arm64:
        case ArtifactArchHint::x86_64:
            // The two architectures can differ here: an Intel-only app with no native build gets
            // an x86_64 artifact under an arm64 preference.
            plan.selectionReason = "Selected " + std::string(rawValue(plan.selectedArtifact->archHint)) +
                                   " artifact for " + preferred + ".";
            break;
        }
    } else if (isUserCarriedAction(action)) {
        plan.selectionReason = "Manual update action; no artifact selected.";
    } else if (plan.candidateArtifacts.empty()) {
        plan.selectionReason = "No artifacts available from source.";
    } else {
        // Candidates existed, but the variant filter or the architecture filter removed them all.
        plan.selectionReason = "No compatible artifacts for " + preferred + ".";
    }
    plan.automationPolicy = evaluateAutomationPolicy(plan.selectedArtifact, action, plan.architectureMigrationProposal);
    plan.source = UpdateSourceAdapterRegistry::sourceType(update.providerIdentifier, AppSourceType::custom);
    plan.isCompatible = UpdatePlan::evaluateCompatibility(plan.selectedArtifact, action);
    return plan;
}

}  // namespace tandrel

/*
 * Decides whether an update can be carried out and whether it may run without the user, and turns
 * plans and architecture-migration proposals into JSON and back. The automation policy and the
 * compatibility flag share one test for actions the user carries out, so both treat the same
 * actions as needing no artifact. Neither is recomputed on reading: fromJson takes the stored flag
 * and policy as they stand.
 */
#include "model/UpdatePlan.h"

#include "model/AppUpdateInfo.h"
#include "model/RecordCoding.h"

namespace tandrel {

namespace {

// Adding a kind here changes two results at once: its plans become manualOnly unless there is a
// proposal, and compatible even without a selected artifact.
bool isUserCarriedAction(const UpdateAction& action) {
    const auto kind = action.kind();
    return kind == UpdateAction::Kind::openWebsite || kind == UpdateAction::Kind::openSparkleApp ||
           kind == UpdateAction::Kind::manualUpdate;
}

}  // namespace

void ArchitectureMigrationProposal::toJson(JsonWriter& writer) const {
    writer.set("fromArch", fromArch)
        .set("toArch", toArch)
        .set("selectedArtifact", selectedArtifact)
        .set("fallbackArtifact", fallbackArtifact)
        .set("reason", reason);
}

std::expected<ArchitectureMigrationProposal, JsonError> ArchitectureMigrationProposal::fromJson(
    const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(fromArch, reader.required<CPUArchitecture>("fromArch"));
    TANDREL_TRY_ASSIGN(toArch, reader.required<CPUArchitecture>("toArch"));
    TANDREL_TRY_ASSIGN(selected, reader.required<UpdateArtifactCandidate>("selectedArtifact"));
    TANDREL_TRY_ASSIGN(fallback, reader.optional<UpdateArtifactCandidate>("fallbackArtifact"));
    TANDREL_TRY_ASSIGN(reason, reader.required<std::string>("reason"));
    // Positional, so it must follow the member order; fromArch and toArch share a type, and
    // swapping them would still compile.
    return ArchitectureMigrationProposal{fromArch, toArch, std::move(selected), std::move(fallback),
                                         std::move(reason)};
}

UpdatePlanAutomationPolicy evaluateAutomationPolicy(const std::optional<UpdateArtifactCandidate>& selected,
                                                    const UpdateAction& action,
                                                    const std::optional<ArchitectureMigrationProposal>& proposal) {
    // Tested first so that a proposal outranks the action: a proposal with an openWebsite action
    // gives userConfirmationRequired, not manualOnly.
    if (proposal) return UpdatePlanAutomationPolicy::userConfirmationRequired;
    if (isUserCarriedAction(action)) return UpdatePlanAutomationPolicy::manualOnly;
    // Must come after the user-carried test: openWebsite with nothing selected is manualOnly,
    // while any other kind with nothing selected is blocked.
    if (!selected) return UpdatePlanAutomationPolicy::blocked;
    return UpdatePlanAutomationPolicy::automaticAllowed;
}

bool UpdatePlan::evaluateCompatibility(const std::optional<UpdateArtifactCandidate>& selected,
                                       const UpdateAction& action) {
    return isUserCarriedAction(action) || selected.has_value();
}

void UpdatePlan::toJson(JsonWriter& writer) const {
    // The keys must stay the same as those fromJson reads, or stored plans stop loading.
    writer.set("source", source)
        .set("targetVersion", targetVersion)
        .set("candidateArtifacts", candidateArtifacts)
        .set("selectedArtifact", selectedArtifact)
        .set("selectionReason", selectionReason)
        .set("isCompatible", isCompatible)
        .set("automationPolicy", automationPolicy)
        .set("architectureMigrationProposal", architectureMigrationProposal);
}

std::expected<UpdatePlan, JsonError> UpdatePlan::fromJson(const JsonReader& reader) {
    TANDREL_TRY_ASSIGN(source, reader.required<AppSourceType>("source"));
    TANDREL_TRY_ASSIGN(targetVersion, reader.required<VersionInfo>("targetVersion"));
    TANDREL_TRY_ASSIGN(candidates, reader.required<std::vector<UpdateArtifactCandidate>>("candidateArtifacts"));
    TANDREL_TRY_ASSIGN(selected, reader.optional<UpdateArtifactCandidate>("selectedArtifact"));
    TANDREL_TRY_ASSIGN(reason, reader.required<std::string>("selectionReason"));
    TANDREL_TRY_ASSIGN(isCompatible, reader.required<bool>("isCompatible"));
    TANDREL_TRY_ASSIGN(policy, reader.required<UpdatePlanAutomationPolicy>("automationPolicy"));
    TANDREL_TRY_ASSIGN(proposal, reader.optional<ArchitectureMigrationProposal>("architectureMigrationProposal"));
    return UpdatePlan{source,       std::move(targetVersion), std::move(candidates), std::move(selected),
                      std::move(reason), isCompatible,        policy,                std::move(proposal)};
}

}  // namespace tandrel

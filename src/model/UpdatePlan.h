#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "model/AppSourceType.h"
#include "model/ArchitectureContext.h"
#include "model/VersionComparator.h"
#include "model/UpdateArtifactCandidate.h"

namespace tandrel {

struct UpdateAction;

// A proposed move of an Intel-only installation to an Apple-silicon or universal build; the user
// must confirm it before anything is downloaded.
struct ArchitectureMigrationProposal {
    static constexpr std::string_view kReason =
        "Native arm64 build available for x86_64 installation; user confirmation required before download.";

    CPUArchitecture fromArch = CPUArchitecture::x86_64;
    CPUArchitecture toArch = CPUArchitecture::arm64;
    UpdateArtifactCandidate selectedArtifact;
    std::optional<UpdateArtifactCandidate> fallbackArtifact;
    std::string reason = std::string(kReason);

    bool operator==(const ArchitectureMigrationProposal&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<ArchitectureMigrationProposal, JsonError> fromJson(const JsonReader& reader);
};

// Whether an update may run without the user. Stored as its raw value.
enum class UpdatePlanAutomationPolicy { automaticAllowed, userConfirmationRequired, manualOnly, blocked };

template <>
struct JsonEnumCases<UpdatePlanAutomationPolicy> {
    static constexpr std::string_view typeName = "UpdatePlanAutomationPolicy";
    static constexpr std::array cases = {
        std::pair{UpdatePlanAutomationPolicy::automaticAllowed, std::string_view("automaticAllowed")},
        std::pair{UpdatePlanAutomationPolicy::userConfirmationRequired, std::string_view("userConfirmationRequired")},
        std::pair{UpdatePlanAutomationPolicy::manualOnly, std::string_view("manualOnly")},
        std::pair{UpdatePlanAutomationPolicy::blocked, std::string_view("blocked")},
    };
};

// A proposal needs confirmation; a website, Sparkle-app or manual action is manual only; nothing
// selected is blocked; otherwise automatic.
UpdatePlanAutomationPolicy evaluateAutomationPolicy(const std::optional<UpdateArtifactCandidate>& selected,
                                                    const UpdateAction& action,
                                                    const std::optional<ArchitectureMigrationProposal>& proposal);

// The summary of one available update: its candidates, the chosen one and why, whether it can be
// carried out here and whether it may run without the user. The plan builders fill it.
struct UpdatePlan {
    AppSourceType source = AppSourceType::unknown;
    VersionInfo targetVersion;
    std::vector<UpdateArtifactCandidate> candidateArtifacts;
    std::optional<UpdateArtifactCandidate> selectedArtifact;
    std::string selectionReason;
    bool isCompatible = false;
    UpdatePlanAutomationPolicy automationPolicy = UpdatePlanAutomationPolicy::blocked;
    std::optional<ArchitectureMigrationProposal> architectureMigrationProposal;

    bool operator==(const UpdatePlan&) const = default;

    // Website, Sparkle-app and manual actions are always compatible; others only with a selection.
    static bool evaluateCompatibility(const std::optional<UpdateArtifactCandidate>& selected,
                                      const UpdateAction& action);

    void toJson(JsonWriter& writer) const;
    static std::expected<UpdatePlan, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel

/*
 * Checks which artifact an update plan selects, given the slices and variant of the installed app,
 * the candidates a source offers and the architecture of the machine. Small helpers build these
 * three inputs and makeUpdatePlan combines them; the tests compare the artifact, the reason, the
 * automation policy and any proposal to move to a native build. Candidates travel as an encoded
 * list inside the action payload, next to the download address. Sources that give no list are
 * covered at the end.
 */
#include "model/UpdatePlan.h"

#include <gtest/gtest.h>

#include "model/UpdateSourceAdapterRegistry.h"
#include "plan/UpdateArchitectureSelection.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// The text must be a valid URL, since the parse result is used unchecked. The file name matters
// too: the plan tests rely on the architecture, container and edition that are read from it.
UpdateArtifactCandidate candidate(std::string_view text) { return UpdateArtifactCandidate::fromURL(*Url::parse(text)); }

// The identity repeats the path and bundle identifier of the fixture, so that only the slices and
// the variant differ between tests.
AppInstallation installation(BinarySlices slices, std::optional<std::string> variant = std::nullopt) {
    AppInstallation app = test::makeInstallation("1.0");
    InstalledAppIdentity identity;
    identity.bundlePath = app.installLocation;
    identity.bundleIdentifier = app.bundleIdentifier;
    identity.detectedBinaryArchitectures = slices;
    identity.variant = std::move(variant);
    return AppInstallation::withIdentity(app, identity);
}

// The first candidate becomes the download address unless the caller gives one, so the order of
// the list can matter. With no candidates neither default applies, and the payload's own entries,
// such as a token, are what the plan has to go on.
AppUpdateInfo update(const std::vector<UpdateArtifactCandidate>& candidates, std::string provider = "github",
                     std::map<std::string, std::string> payload = {}) {
    if (auto list = UpdateArtifactCandidate::encodeList(candidates)) payload["artifactCandidates"] = *list;
    // A download action, as the providers that list artifacts write it.
    if (!candidates.empty() && !payload.contains("downloadURL"))
        payload["downloadURL"] = candidates.front().url->absoluteString();
    return test::makeCandidate("2.0", std::nullopt, std::move(provider), std::move(payload));
}

// Host and preferred architecture are set alike, so these tests do not tell which of the two a
// plan consults.
ArchitectureContext machine(CPUArchitecture arch) {
    ArchitectureContext context;
    context.hostArch = arch;
    context.preferredArch = arch;
    return context;
}

// The slices are given as arm64, then x86_64.
constexpr BinarySlices kIntel{false, true};
constexpr BinarySlices kUniversal{true, true};

TEST(UpdatePlan, ArchitectureSelectionOnAppleSilicon) {
    const auto arm = candidate("https://h.test/App-arm64.zip");
    const auto intel = candidate("https://h.test/App-x86_64.zip");
    const auto arm64 = machine(CPUArchitecture::arm64);

    // The Intel build comes first in the list and would run, yet the native one is selected. It is
    // only a proposal: the Intel build stays as the fallback and the user has to confirm before
    // the download.
    const UpdatePlan proposed = makeUpdatePlan(installation(kIntel), update({intel, arm}), arm64);
    ASSERT_TRUE(proposed.architectureMigrationProposal.has_value());
    EXPECT_EQ(proposed.architectureMigrationProposal->selectedArtifact, arm);
    EXPECT_EQ(proposed.architectureMigrationProposal->fallbackArtifact, intel);
    EXPECT_EQ(proposed.selectedArtifact, arm);
    EXPECT_EQ(proposed.automationPolicy, UpdatePlanAutomationPolicy::userConfirmationRequired);
    EXPECT_EQ(proposed.selectionReason,
              "Native arm64 build available for x86_64 installation; user confirmation required before download.");
    EXPECT_TRUE(proposed.isCompatible);

    // The universal app already has an arm64 slice, so an Intel build is refused here, while the
    // Intel-only app below accepts the same file. The plan still lists the refused candidate.
    const UpdatePlan blocked = makeUpdatePlan(installation(kUniversal), update({intel}), arm64);
    EXPECT_EQ(blocked.selectedArtifact, std::nullopt);
    EXPECT_EQ(blocked.selectionReason, "No compatible artifacts for arm64.");
    EXPECT_EQ(blocked.automationPolicy, UpdatePlanAutomationPolicy::blocked);
    EXPECT_FALSE(blocked.isCompatible);
    EXPECT_EQ(blocked.candidateArtifacts, std::vector{intel});

    // Intel-only with Intel builds only: no proposal, the smallest identifier at rank 2.
    const auto intelB = candidate("https://h.test/B-x86_64.zip");
    // With no native build on offer there is nothing to confirm, so the update may run by itself.
    // "App" sorts before "B", which settles the tie.
    const UpdatePlan intelOnly = makeUpdatePlan(installation(kIntel), update({intel, intelB}), arm64);
    EXPECT_EQ(intelOnly.architectureMigrationProposal, std::nullopt);
    EXPECT_EQ(intelOnly.selectedArtifact, intel);
    EXPECT_EQ(intelOnly.selectionReason, "Selected x86_64 artifact for arm64.");
    EXPECT_EQ(intelOnly.automationPolicy, UpdatePlanAutomationPolicy::automaticAllowed);

    // A universal build is proposed ahead of an arm64-only one.
    const auto universal = candidate("https://h.test/App-universal.zip");
    EXPECT_EQ(makeUpdatePlan(installation(kIntel), update({arm, universal, intel}), arm64).selectedArtifact, universal);
}

TEST(UpdatePlan, ApprovedMigration) {
    const auto arm = candidate("https://h.test/App-arm64.zip");
    const auto intel = candidate("https://h.test/App-x86_64.zip");
    const auto arm64 = machine(CPUArchitecture::arm64);
    // Only the exact text "true" approves the move. With "TRUE" the arm64 build is still selected,
    // but as a proposal that awaits confirmation.
    for (const auto& [value, approved] : std::vector<std::pair<std::string, bool>>{{"true", true}, {"TRUE", false}}) {
        const auto info = update({intel, arm}, "github",
                                 {{"archMigrationApproved", value}, {"downloadURL", arm.url->absoluteString()}});
        // Guards the setup: the approved artifact is found through the download address, so the
        // payload must really resolve to a download action.
        ASSERT_EQ(UpdateSourceAdapterRegistry::updateAction(info.providerIdentifier, info.actionPayload).kind(),
                  UpdateAction::Kind::downloadAndInstall);
        const UpdatePlan plan = makeUpdatePlan(installation(kIntel), info, arm64);
        EXPECT_EQ(plan.selectedArtifact, arm) << value;
        EXPECT_EQ(plan.architectureMigrationProposal.has_value(), !approved) << value;
    }
    // Approved, but the address matches no candidate: a candidate made from it.
    const auto elsewhere = update({intel, arm}, "github",
                                  {{"archMigrationApproved", "true"}, {"downloadURL", "https://h.test/New-arm64.dmg"}});
    // The made candidate takes the whole address as its identifier and reads arm64 and dmg from
    // the file name, although neither listed candidate is a disk image.
    const UpdatePlan plan = makeUpdatePlan(installation(kIntel), elsewhere, arm64);
    ASSERT_TRUE(plan.selectedArtifact.has_value());
    EXPECT_EQ(plan.selectedArtifact->identifier, "https://h.test/New-arm64.dmg");
    EXPECT_EQ(plan.selectedArtifact->archHint, ArtifactArchHint::arm64);
    EXPECT_EQ(plan.selectedArtifact->containerType, ArtifactType::dmg);
}

TEST(UpdatePlan, VariantsIntelMachinesAndReasons) {
    const auto x86 = machine(CPUArchitecture::x86_64);
    const auto arm = candidate("https://h.test/App-arm64.zip");
    const auto intel = candidate("https://h.test/App-x86_64.zip");
    const auto universal = candidate("https://h.test/App-universal.zip");
    // On an Intel machine the universal build wins over the exact x86_64 one, even though it comes
    // last in the list.
    const UpdatePlan onIntel = makeUpdatePlan(installation(kIntel), update({arm, intel, universal}), x86);
    EXPECT_EQ(onIntel.architectureMigrationProposal, std::nullopt);
    EXPECT_EQ(onIntel.selectedArtifact, universal);
    EXPECT_EQ(onIntel.selectionReason, "Selected universal2 artifact.");

    // A beta edition keeps only beta candidates; a plain edition drops them.
    const auto beta = candidate("https://h.test/App-beta-x86_64.zip");
    EXPECT_EQ(makeUpdatePlan(installation(kIntel, "beta"), update({intel, beta}), x86).selectedArtifact, beta);
    EXPECT_EQ(makeUpdatePlan(installation(kIntel), update({beta}), x86).selectedArtifact, std::nullopt);
    // There is no fallback across editions: a beta app offered only a plain build gets nothing.
    EXPECT_EQ(makeUpdatePlan(installation(kIntel, "beta"), update({intel}), x86).selectedArtifact, std::nullopt);

    const UpdatePlan brew =
        makeUpdatePlan(installation(kIntel), update({}, "homebrew", {{"token", "foo"}}), x86);
    ASSERT_TRUE(brew.selectedArtifact.has_value());
    EXPECT_EQ(brew.selectedArtifact->identifier, "brew://foo");
    EXPECT_EQ(brew.selectionReason, "Selected artifact with unknown architecture; will validate before install.");
    EXPECT_EQ(brew.automationPolicy, UpdatePlanAutomationPolicy::automaticAllowed);

    // An App Store identifier yields no artifact, so the plan is blocked for lack of artifacts,
    // not for a wrong architecture.
    const UpdatePlan store = makeUpdatePlan(installation(kIntel), update({}, "appStore", {{"appStoreID", "497"}}), x86);
    EXPECT_EQ(store.selectionReason, "No artifacts available from source.");
    EXPECT_EQ(store.automationPolicy, UpdatePlanAutomationPolicy::blocked);
    EXPECT_FALSE(store.isCompatible);

    // A missing provider and an unrecognised one are kept apart: the first gives the unknown
    // source type, the second custom.
    AppUpdateInfo noProvider = update({intel});
    noProvider.providerIdentifier.reset();
    EXPECT_EQ(makeUpdatePlan(installation(kIntel), noProvider, x86).source, AppSourceType::unknown);
    EXPECT_EQ(makeUpdatePlan(installation(kIntel), update({intel}, "someoneElse"), x86).source, AppSourceType::custom);
}

}  // namespace
}  // namespace tandrel

/*
 * Checks how a trace is built from an installation, a candidate, a plan and an architecture
 * context, and how it is written as log lines. The steps come in a fixed order: source,
 * architecture, then artifact and migration when the plan carries them. Small builders supply the
 * inputs, and each test varies the plan, the provider or the binary slices. Lines are compared as
 * text, so wording, key order and redaction are all pinned.
 */
#include "settings/UpdateTrace.h"

#include <gtest/gtest.h>

#include "base/Json.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// Leaves the selected artifact and the migration proposal unset, which limits the trace to two
// steps. The selection reason becomes the message of the architecture step.
UpdatePlan plan(bool compatible) {
    UpdatePlan made;
    made.selectionReason = "Universal build selected.";
    made.isCompatible = compatible;
    made.automationPolicy = UpdatePlanAutomationPolicy::userConfirmationRequired;
    return made;
}

AppInstallation installationWithSlices(BinarySlices slices) {
    AppInstallation installation = test::makeInstallation("1.0");
    installation.name = "Tool";
    // The identity is optional and needs a value before the slices can be written through it on
    // the next line.
    installation.identity = InstalledAppIdentity{};
    installation.identity->detectedBinaryArchitectures = slices;
    return installation;
}

ArchitectureContext appleSilicon() {
    ArchitectureContext context;
    context.hostArch = CPUArchitecture::arm64;
    context.processArch = CPUArchitecture::arm64;
    context.preferredArch = CPUArchitecture::arm64;
    return context;
}

TEST(UpdateTraceTest, TwoStepsWithoutArtifactOrMigration) {
    const UpdateTrace trace = UpdateTrace::build(installationWithSlices({true, true}), test::makeCandidate("2.0"),
                                                 plan(true), appleSilicon());
    EXPECT_EQ(trace.appName, "Tool");
    EXPECT_GT(trace.generatedAt, 0);
    // Keys are written in alphabetical order. Without a provider the candidate gives "unspecified"
    // and the source type "unknown".
    EXPECT_EQ(trace.logLines(),
              (std::vector<std::string>{
                  "Trace source | Selected update source. | provider=unspecified sourceType=unknown",
                  "Trace architecture | Universal build selected. | compatible=true host=arm64 installed=arm64,x86_64 "
                  "policy=userConfirmationRequired preferred=arm64 process=arm64",
              }));
}

TEST(UpdateTraceTest, ArtifactAndMigrationSteps) {
    UpdatePlan withEverything = plan(false);
    UpdateArtifactCandidate selected;
    selected.identifier = "tool-arm64.zip";
    selected.archHint = ArtifactArchHint::arm64;
    selected.containerType = ArtifactType::zip;
    withEverything.selectedArtifact = selected;
    UpdateArtifactCandidate migrated;
    // The identifier and the address are both set, so the checks can show which one the migration
    // step prefers.
    migrated.identifier = "tool-universal.dmg";
    migrated.url = Url::parse("https://tool.example/tool-universal.dmg");
    ArchitectureMigrationProposal proposal;
    proposal.selectedArtifact = migrated;
    proposal.reason = "Move to\nthe native build.";
    withEverything.architectureMigrationProposal = proposal;

    // A provider that names a known source type gives that type; any other name is kept as the
    // provider and gives the type "custom".
    const struct {
        std::optional<std::string> provider;
        std::string sourceLine;
    } sources[] = {
        {"sparkle", "Trace source | Selected update source. | provider=sparkle sourceType=sparkle"},
        {"someone", "Trace source | Selected update source. | provider=someone sourceType=custom"},
    };
    for (const auto& source : sources) {
        const auto lines = UpdateTrace::build(installationWithSlices({}), test::makeCandidate("2.0", std::nullopt, source.provider),
                                              withEverything, appleSilicon())
                               .logLines();
        // Stops the test before the fixed indexes below would read past the end.
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], source.sourceLine);
        // Empty slices are written as the word none, so the key does not disappear from the line.
        EXPECT_NE(lines[1].find(" installed=none "), std::string::npos);
        EXPECT_NE(lines[1].find("compatible=false"), std::string::npos);
        EXPECT_EQ(lines[2],
                  "Trace artifact | Selected update artifact. | architecture=arm64 container=zip identifier=tool-arm64.zip url=none");
        // The message is one line; an address in the metadata is redacted like any log text.
        EXPECT_EQ(lines[3], "Trace migration | Move to the native build. | fallback=none from=x86_64 selected=[redacted URL] "
                            "to=arm64");
    }
    // Without an address the migration artifact is written by its identifier.
    withEverything.architectureMigrationProposal->selectedArtifact.url.reset();
    const auto trace = UpdateTrace::build(installationWithSlices({}), test::makeCandidate("2.0"), withEverything, appleSilicon());
    // Read from the step itself and not from a log line, so this is the stored value before any
    // redaction.
    EXPECT_EQ(trace.steps[3].metadata.at("selected"), "tool-universal.dmg");
}

TEST(UpdateTraceTest, JsonRoundTrip) {
    const UpdateTrace trace = UpdateTrace::build(installationWithSlices({true, false}), test::makeCandidate("2.0"),
                                                 plan(true), appleSilicon());
    // The trace passes through JSON with ISO 8601 dates. Only the steps and the application's
    // identifier are compared afterwards, not generatedAt, which build() sets.
    const auto decoded = decodeRecord<UpdateTrace>(encodeRecord(trace, DateEncoding::iso8601), DateEncoding::iso8601);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->steps, trace.steps);
    EXPECT_EQ(decoded->appId, trace.appId);
}

}  // namespace
}  // namespace tandrel

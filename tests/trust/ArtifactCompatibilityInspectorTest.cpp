/*
 * Checks how the minimum macOS version of a staged update is worked out from four pieces of
 * evidence, and how it is compared with the system. The Mach-O deployment target outranks the
 * Info.plist, which outranks the source metadata; evidence that is absent or malformed gives way
 * to the next. One test inspects a really linked bundle through verify, including its log line and
 * failure message. The other scripts the load-command tool and calls inspect, so it needs no
 * Mach-O toolchain check.
 */
#include "trust/ArtifactCompatibilityInspector.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/PropertyList.h"

#include "platform/SystemFacts.h"
#include "process/ProcessRunner.h"
#include "support/BundleBuilder.h"
#include "support/FakeTool.h"
#include "support/MachOFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::TempDir;
using Kind = ArtifactCompatibilityVerdict::Kind;
using Source = ArtifactMinimumOSEvidenceSource;

// Fills in what the tests expect to see again in verdicts and failures: the name, the system
// version and the provider.
UpdateOperationSubject operationOn(std::int64_t major, std::int64_t minor, std::int64_t patch = 0) {
    UpdateOperationSubject operation;
    operation.installation.name = "Example";
    operation.architectureContext.osVersion = {major, minor, patch};
    operation.updateInfo.providerIdentifier = "sparkle";
    return operation;
}

TEST(ArtifactCompatibilityInspectorTest, RealDeploymentTargetOutranksThePlistAndTheMetadata) {
    // The executable is really linked here, so without the tools the test is skipped, not failed.
    if (!test::machOToolsAvailable()) GTEST_SKIP() << "clang-14, ld64.lld-14 or llvm-lipo-14 missing";
    TempDir dir;
    const auto bundle = test::makeSignedFixtureBundle(dir.path(), "Example", {"arm64"}, "13.0");
    {
        // LSMinimumSystemVersion 12.0 beside the executable's minos 13.0.
        auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
        ASSERT_TRUE(plist);
        (*plist->asDictionary())["LSMinimumSystemVersion"] = PropertyList::string("12.0");
        // The stream is a temporary and closes at the end of this statement, so the new plist is
        // on disk before the inspector reads it. The edit comes after signing, and verify is still
        // expected to pass: it judges versions here, not the seal.
        std::ofstream(bundle / "Contents" / "Info.plist", std::ios::trunc) << *writePropertyList(*plist, PlistFormat::xml);
    }
    const ArtifactCompatibilityInspector inspector(std::make_shared<ProcessRunner>(), defaultMachOToolPath());
    // The three values now all differ: 13.0 in the executable, 12.0 in the plist and 11.0 in the
    // metadata, so the required version tells which one won.
    const auto metadata = MinimumOSMetadata::parse(std::string("11.0"));
    std::vector<std::string> logged;
    auto log = [&](const std::string& line) { logged.push_back(line); };

    auto compatible = inspector.verify(bundle, metadata, operationOn(13, 0), Uuid::random(), CPUArchitecture::arm64,
                                       ArtifactType::zip, log);
    ASSERT_TRUE(compatible);
    EXPECT_EQ(compatible->verdict.kind, Kind::compatible);
    EXPECT_EQ(compatible->verdict.required.text(), "13.0");
    EXPECT_EQ(compatible->verdict.basis, std::vector<Source>{Source::machODeploymentTarget});
    // The plist and metadata disagree with the winner. That sets this flag and adds a sentence to
    // the log but does not refuse the update.
    EXPECT_TRUE(compatible->verdict.evidenceConflict);
    EXPECT_TRUE(compatible->observedArchitectures.arm64);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Compatibility verified for arm64: macOS 13.0+ using Mach-O deployment target. Conflicting values were "
                         "resolved from staged-artifact evidence.");

    // On 12.6 both the plist's 12.0 and the metadata's 11.0 would allow the update. Only the
    // executable's 13.0 refuses it.
    auto refused = inspector.verify(bundle, metadata, operationOn(12, 6), Uuid::random(), CPUArchitecture::arm64,
                                    ArtifactType::zip, log);
    ASSERT_FALSE(refused);
    // The error is a variant, and std::get throws if it holds something other than an
    // UpdateFailure.
    const auto& failure = std::get<UpdateFailure>(refused.error());
    EXPECT_EQ(failure.category, UpdateErrorCategory::minimumOSIncompatible);
    // A patch of zero is not printed, so {12, 6, 0} reads "12.6". The running system's name is
    // asked for at run time because it depends on the machine.
    EXPECT_EQ(failure.message, "The staged update for Example requires macOS 13.0 or later for arm64, according to Mach-O "
                               "deployment target. This computer (" +
                                   SystemFacts::runningSystem() + ") reports version 12.6 for this check. Nothing was installed.");
    EXPECT_EQ(failure.context.sourceIdentifier, "sparkle");
    EXPECT_EQ(failure.context.artifactType, ArtifactType::zip);
}

TEST(ArtifactCompatibilityInspectorTest, EvidenceTable) {
    TempDir dir;
    test::FakeTool tool(dir.path(), "loadcommands");
    // Replies are chosen by the leading arguments only, so this one fits any arm64 file. The two
    // kinds of load command name their minimum differently, "minos" in one and "version" in the
    // other.
    tool.onPrefix({"-arch", "arm64", "-l"},
                  {.standardOutput = "Fixture:\nLoad command 0\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n minos 13.0\n"
                                     "      cmd LC_BUILD_VERSION\n minos nonsense\n version 15.0\n"
                                     "      cmd LC_VERSION_MIN_MACOSX\n version 14.0\n"});
    // A failing tool stands for an executable that gives no x86_64 answer. The x86_64 cases below
    // rely on it to push the decision to weaker evidence.
    tool.onPrefix({"-arch", "x86_64"}, {.exitCode = 1});
    const ArtifactCompatibilityInspector inspector(std::make_shared<ProcessRunner>(), tool.path());
    // Each bundle gets its own builder and name, so plist keys from one case cannot leak into
    // another.
    const auto writeBundle = [&](const std::string& name, std::vector<std::pair<std::string, test::BundleBuilder::Value>> extras) {
        test::BundleBuilder builder(dir.path());
        builder.name(name).executable(name, {"arm64"});
        for (auto& [key, value] : extras) builder.extra(key, value);
        return builder.write();
    };

    const auto machO = writeBundle("MachO", {});
    auto report = inspector.inspect(machO, MinimumOSMetadata::parse(std::nullopt), CPUArchitecture::arm64, {14, 1, 3}, Uuid::random());
    ASSERT_TRUE(report);
    // 13.0, then an unparsable minos that clears its command (15.0 is not read), then 14.0.
    EXPECT_EQ(report->evidence[3].state.version.text(), "14.0");
    EXPECT_EQ(report->verdict.kind, Kind::compatible);

    const auto both = writeBundle("Both", {{"LSMinimumSystemVersion", std::string("13.0")}});
    // The metadata's 14.2 would refuse a 14.1.3 system. With the Mach-O evidence gone, the plist's
    // 13.0 decides and the update passes.
    report = inspector.inspect(both, MinimumOSMetadata::parse(std::string("14.2")), CPUArchitecture::x86_64, {14, 1, 3}, Uuid::random());
    ASSERT_TRUE(report);
    // The list has a fixed order: metadata at 0, the two plist keys at 1 and 2, Mach-O at 3. The
    // indexes in this test depend on it.
    EXPECT_EQ(report->evidence[3].state.kind, ArtifactMinimumOSEvidenceState::Kind::unavailable);
    EXPECT_EQ(report->verdict.basis, std::vector<Source>{Source::bundleInfoPlist});
    EXPECT_EQ(report->verdict.kind, Kind::compatible);

    const auto nothing = writeBundle("Nothing", {{"LSMinimumSystemVersion", std::string("")},
                                                 {"LSMinimumSystemVersionByArchitecture", std::string("x")}});
    // All four sources fail, each in its own way: an overlong text, an empty string, a string
    // where a dictionary belongs, and a failed tool. The verdict is then unresolved, not
    // incompatible, and the summary cuts the 200 characters to 160.
    report = inspector.inspect(nothing, MinimumOSMetadata::parse(std::string(200, 'v')), CPUArchitecture::x86_64, {14, 1, 3}, Uuid::random());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verdict.kind, Kind::unresolved);
    EXPECT_EQ(report->summary(), "Compatibility could not be confirmed for x86_64. Inspected evidence: source metadata=malformed '" +
                                     std::string(160, 'v') + "', LSMinimumSystemVersion=malformed <empty>, "
                                     "LSMinimumSystemVersionByArchitecture=malformed <invalid dictionary>, Mach-O deployment target=unavailable.");

    // Every kind of line break in a value becomes a space: the summary stays one line.
    const auto broken = writeBundle("Broken", {{"LSMinimumSystemVersion", std::string("a\rb\r\nc\u0085d\u2028e\u2029f\ng")}});
    report = inspector.inspect(broken, MinimumOSMetadata::parse(std::nullopt), CPUArchitecture::x86_64, {14, 1, 3}, Uuid::random());
    ASSERT_TRUE(report);
    // Each character is replaced on its own, so "\r\n" leaves two spaces between b and c.
    EXPECT_EQ(report->evidence[1].state.displayValue, "'a b  c d e f g'");

    // A missing bundle still gives a report, not an error. The fake tool would answer 14.0 for
    // arm64, which 14.1.3 meets, so a refusal based on the metadata's 14.2 shows that no such
    // answer was used.
    report = inspector.inspect(dir / "Missing.app", MinimumOSMetadata::parse(std::string("14.2")), CPUArchitecture::arm64, {14, 1, 3},
                               Uuid::random());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->verdict.kind, Kind::incompatible);
    EXPECT_EQ(report->basisText(), "source metadata");
    // A patch other than zero is printed. The outer parentheses keep the commas in the braces from
    // splitting the macro's arguments.
    EXPECT_EQ((ArtifactMinimumOSVersion{12, 6, 1}.text()), "12.6.1");
}

}  // namespace
}  // namespace tandrel

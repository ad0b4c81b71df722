/*
 * Builds evidence from small application bundles written to a temporary folder and compares the
 * result with tables of expected values. Each case writes a bundle, fills an Inputs value with a
 * plan identity and optional receipts, and calls the static build once, which gives either
 * evidence or one error. The first test covers how the version and build read from disk are
 * compared with the earlier fingerprint, the second covers the refusals, and the third covers
 * which verification methods get listed. The bundle has to be written before build runs, because
 * the version and build come from its Info.plist and not from the inputs.
 */
#include "operations/InstalledStateEvidenceBuilder.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "operations/TransactionFixtures.h"
#include "support/BundleBuilder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Method = InstalledStateVerificationMethod;
using BuilderError = InstalledStateEvidenceBuilderError;

// The builder observes a real bundle written for each case.
TEST(InstalledStateEvidenceBuilderTest, ObservesTheBundleOnDiskAndClassifiesWhatItSees) {
    struct Row {
        const char* name;
        // State before the update. It goes only into the installed fingerprint of the plan
        // identity and is not on disk when the builder runs.
        std::string beforeVersion;
        std::optional<std::string> beforeBuild;
        std::string afterVersion;                 // as written into Info.plist
        std::optional<std::string> afterBuild;    // none: no CFBundleVersion
        // Whether disk and fingerprint count as the same version and build. Surrounding blanks and
        // a pre-release label are ignored, but the number of components is not: "2.1 " equals
        // "2.1" and "4.0-beta" equals "4.0", while "1.2.0" differs from "1.2".
        bool sameVersionRevision;
        // The value the evidence reports: trimmed, but otherwise as written, so "4.0-beta" keeps
        // the label that the comparison ignores.
        std::string observedVersion;
        std::optional<std::string> observedBuild;
    };
    const std::vector<Row> rows = {
        {"blanks around the same version and build", "2.1", "310", "2.1 ", " 310", true, "2.1", "310"},
        {"1.2 to 1.2.0 is a transition", "1.2", "7", "1.2.0", "7", false, "1.2.0", "7"},
        {"an absent and a blank build are both absent", "3.0", std::nullopt, "3.0", "  ", true, "3.0", std::nullopt},
        {"a build that went away", "3.0", "42", "3.0", std::nullopt, false, "3.0", std::nullopt},
        {"a pre-release label does not count", "4.0", std::nullopt, "4.0-beta", std::nullopt, true, "4.0-beta",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        test::BundleBuilder bundle(dir.path());
        bundle.name("Editor").bundleIdentifier("com.example.editor").version(row.afterVersion);
        // A missing key and a blank value are different inputs on disk, and both have to end as an
        // absent build. That is why the missing key is written by removing it and not as an empty
        // text.
        if (row.afterBuild) bundle.build(*row.afterBuild); else bundle.without("CFBundleVersion");
        const auto location = bundle.write();

        auto identity = test::planIdentity(SourceIdentifier::sparkle());
        identity.installedFingerprint = test::fingerprint(row.beforeVersion, row.beforeBuild, std::string(40, 'a'),
                                                          location.string());
        InstalledStateEvidenceBuilder::Inputs inputs;
        inputs.operationID = Uuid::random();
        inputs.installLocation = location;
        inputs.identity = identity;
        // The same value is given in every row, also where the disk shows a transition. This lets
        // the later check prove that the field is copied from the inputs and not worked out again
        // from the bundle.
        inputs.versionTransition = UpdateVersionTransition::sameVersionRevision;
        inputs.verifiedAt = 500;
        auto evidence = InstalledStateEvidenceBuilder::build(inputs);
        ASSERT_TRUE(evidence);
        EXPECT_EQ(evidence->sameVersionRevision, row.sameVersionRevision);
        // The set is compared as a whole, so an extra method fails too. Exactly one of
        // sameVersionRevision and versionBuildTransition appears, chosen by the flag.
        EXPECT_EQ(evidence->verificationMethods,
                  (std::set<Method>{Method::onDiskBundle, Method::bundleIdentifier,
                                    row.sameVersionRevision ? Method::sameVersionRevision : Method::versionBuildTransition}));
        EXPECT_EQ(evidence->observedVersion.sourceValue, row.observedVersion);
        EXPECT_EQ(evidence->observedBuild, row.observedBuild);
        // The flag follows the disk, the classification made before the run is kept as it was.
        EXPECT_EQ(evidence->versionTransition, UpdateVersionTransition::sameVersionRevision);
        EXPECT_EQ(evidence->beforeFingerprint, identity.installedFingerprint);
        EXPECT_EQ(evidence->operationID, inputs.operationID);
        EXPECT_EQ(evidence->verifiedAt, 500);
    }
}

TEST(InstalledStateEvidenceBuilderTest, RefusesWhatCannotBeObserved) {
    test::TempDir dir;
    const auto installed = test::BundleBuilder(dir.path()).name("Editor").bundleIdentifier("com.example.editor")
                               .version("2.0").build("200").write();
    const auto versionless = test::BundleBuilder(dir.path()).name("Blank").bundleIdentifier("com.example.blank")
                                 .version("   ").write();
    // This receipt names a path that no bundle is written to. Paired with an install location that
    // does exist, it shows that there is no falling back to the planned place once a package
    // receipt is given.
    PackageInstallationReceipt movedAway;
    movedAway.afterFingerprint = test::fingerprint("2.0", "200", "", (dir.path() / "Gone.app").string());
    struct Row {
        const char* name;
        std::filesystem::path location;
        std::optional<PackageInstallationReceipt> package;
        BuilderError expected;
    };
    const std::vector<Row> rows = {
        {"nothing at the install location", dir.path() / "Missing.app", std::nullopt, BuilderError::applicationMissing},
        {"a folder that is no bundle", dir.path(), std::nullopt, BuilderError::applicationMissing},
        {"the package's path is gone, though the planned one exists", installed, movedAway,
         BuilderError::applicationMissing},
        {"a blank version", versionless, std::nullopt, BuilderError::versionMissing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Operation id and time keep their defaults, since these cases look only at the error.
        InstalledStateEvidenceBuilder::Inputs inputs;
        inputs.installLocation = row.location;
        inputs.identity = test::planIdentity(SourceIdentifier::sparkle());
        inputs.packageInstallationReceipt = row.package;
        const auto evidence = InstalledStateEvidenceBuilder::build(inputs);
        ASSERT_FALSE(evidence);
        EXPECT_EQ(evidence.error(), row.expected);
    }
}

TEST(InstalledStateEvidenceBuilderTest, MethodsNameEveryReceiptAndTheSourceTransaction) {
    test::TempDir dir;
    const auto location = test::BundleBuilder(dir.path()).name("Editor").bundleIdentifier("com.example.editor")
                              .version("2.0").build("200").write();
    InstalledStateEvidenceBuilder::Inputs inputs;
    inputs.installLocation = dir.path() / "elsewhere.app";  // the package's path is observed instead
    // The fixture identity starts from 1.0 (100) and the bundle on disk is 2.0 (200), which
    // accounts for versionBuildTransition in the expected set.
    inputs.identity = test::planIdentity(SourceIdentifier::sparkle());
    PackageInstallationReceipt package;
    package.afterFingerprint = test::fingerprint("2.0", "200", "", location.string());
    inputs.packageInstallationReceipt = package;
    // An empty receipt is enough: its presence adds publisherMigration to the methods.
    inputs.publisherMigrationReceipt = PublisherMigrationReceipt{};
    auto evidence = InstalledStateEvidenceBuilder::build(inputs);
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->verificationMethods,
              (std::set<Method>{Method::onDiskBundle, Method::bundleIdentifier, Method::versionBuildTransition,
                                Method::publisherMigration, Method::verifiedPackage}));
    // Proves which bundle was read: the path comes from the package receipt and is in canonical
    // form, so the expected side is passed through the same function.
    EXPECT_EQ(evidence->afterFingerprint.canonicalPath, canonicalBundlePath(location.string()));

    // The same inputs are used again without receipts. The install location must now be the real
    // bundle, because it becomes the path that is observed.
    inputs.packageInstallationReceipt.reset();
    inputs.publisherMigrationReceipt.reset();
    inputs.installLocation = location;
    inputs.identity = test::planIdentity(SourceIdentifier::homebrew());
    // This flag alone brings in sourceReconciliation; no receipt is present in this second build.
    inputs.resultCarriesSourceTransaction = true;
    evidence = InstalledStateEvidenceBuilder::build(inputs);
    ASSERT_TRUE(evidence);
    EXPECT_TRUE(evidence->has(Method::sourceReconciliation));
    EXPECT_FALSE(evidence->has(Method::codeIdentityContinuity));
}

}  // namespace
}  // namespace tandrel

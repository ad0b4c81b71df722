/*
 * Checks the gates that can refuse an update before anything is downloaded: packages without a
 * verification profile, a macOS that is too old, and version changes that go down or cannot be
 * judged. Each gate returns either a value, which lets the operation go on, or an error with a
 * category, a message for the user and a failure context. The helpers build an operation, an
 * execution plan and a fake plan builder, and each test changes the one input it is about. The
 * last test covers the failure context on its own.
 */
#include "model/UpdatePreflightGates.h"
#include "support/ModelFixtures.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

namespace Gates = UpdatePreflightGates;
using C = UpdateErrorCategory;

// The text must parse, since the result is used unchecked.
Url url(std::string_view text) { return *Url::parse(text); }

// An operation on an Apple-silicon Mac whose macOS version is injected as 14.5.0.
UpdateOperationSubject operation(std::string installedVersion, std::optional<std::string> installedBuild,
                             std::string candidateVersion, std::optional<std::string> candidateBuild,
                             std::optional<std::string> provider = "custom") {
    UpdateOperationSubject op;
    op.installation.name = "Foo";
    op.installation.bundleIdentifier = "com.example.foo";
    op.installation.currentVersion = std::move(installedVersion);
    op.installation.buildNumber = std::move(installedBuild);
    op.installation.installLocation = "/Applications/Foo.app";
    op.updateInfo.latestVersion = std::move(candidateVersion);
    op.updateInfo.latestBuildNumber = std::move(candidateBuild);
    op.updateInfo.providerIdentifier = std::move(provider);
    // Fixed host facts make the macOS comparisons come out the same on any machine that runs the
    // tests.
    op.architectureContext = ArchitectureContext::current(HostArchitectureFacts{"arm64", false, "14.5.0"});
    return op;
}

// Builds a fake plan builder that ignores its inputs and always returns the given artifact. The
// lambda captures a copy, because it outlives this call.
UpdatePlanBuilder planSelecting(std::optional<UpdateArtifactCandidate> selected) {
    return [selected](const AppInstallation&, const AppUpdateInfo&, const ArchitectureContext&) {
        UpdatePlan plan;
        plan.selectedArtifact = selected;
        return plan;
    };
}

const UpdatePlanBuilder kNothingSelected = planSelecting(std::nullopt);

// Path and bundle identifier match what operation() installs, so plan and operation describe the
// same app unless a test says otherwise.
ExecutionPlanIdentity identity(std::string source, std::string bundleIdentifier = "com.example.foo") {
    InstalledAppFingerprint fingerprint;
    fingerprint.canonicalPath = "/Applications/Foo.app";
    fingerprint.bundleIdentifier = std::move(bundleIdentifier);
    fingerprint.version = "2.0";
    ExecutionPlanIdentity result;
    result.source = SourceIdentifier{std::move(source)};
    result.installedFingerprint = fingerprint;
    return result;
}

// The artifact is a package whatever the strategy says, which lets a test pair it with replaceApp.
// Authorization and source are the parts that callers vary.
ArtifactExecutionPlan artifactPlan(InstallStrategy strategy, std::optional<PackageVerificationAuthorization> auth,
                                   std::string source = "custom") {
    return ArtifactExecutionPlan{
        .identity = identity(std::move(source)),
        .artifact = ArtifactCandidate::make("pkg", url("https://ex.test/Foo.pkg"), ArtifactType::pkg, {}, std::nullopt,
                                            std::nullopt, std::nullopt, url("https://ex.test/feed.json")),
        .installStrategy = strategy,
        .expectedBundleIdentifier = {},
        .expectedVersion = {},
        .expectedBuild = std::nullopt,
        .minimumOSRequirement = {},
        .sourceEvidence = {},
        .publisherMigrationEnvelope = std::nullopt,
        .packageVerificationAuthorization = std::move(auth),
        .verificationRequirements = {},
    };
}

// The full text is pinned, since it promises the user that nothing was downloaded or installed.
const std::string kPackageMessage =
    "Tandrel identified the selected update as a package before download. Nothing was downloaded or installed. "
    "A complete package verification profile must authenticate the publisher, notarization, source integrity, "
    "target relationship, and post-install result before Tandrel can request administrator access.";

TEST(UpdatePreflightGates, PackageGate) {
    UpdateOperationSubject op = operation("2.0", "100", "2.1", "110");
    op.updateInfo.actionPayload = {{"downloadURL", "https://ex.test/Foo.pkg"}};
    const PackageVerificationRegistry empty;

    // A package address under a plan that replaces the app, with no registered profile.
    const SourceExecutionPlan replaceApp = artifactPlan(InstallStrategy::replaceApp, std::nullopt);
    // The replaceApp strategy does not get a package past the gate: the address ends in .pkg and
    // the registry is empty, so the operation is refused.
    const auto refused = Gates::packageVerificationRequired(op, replaceApp, empty, kNothingSelected);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().category, C::pkgVerificationRequired);
    EXPECT_EQ(refused.error().message, kPackageMessage);
    EXPECT_EQ(refused.error().context.artifactType, ArtifactType::pkg);
    EXPECT_EQ(refused.error().context.sourceIdentifier, "custom");
    EXPECT_EQ(refused.error().context.sourceMetadata, op.updateInfo.actionPayload);

    // A registered profile that allows the source and names the installed bundle lets it pass.
    PackageVerificationRegistry registry;
    registry = PackageVerificationRegistry::make({test::makePackageProfile("vendor.foo", {SourceIdentifier{"custom"}}, "com.example.foo")});
    // The spaces and line break around the profile identifier are deliberate: the lookup still has
    // to find "vendor.foo".
    const SourceExecutionPlan profiled =
        artifactPlan(InstallStrategy::pkgInstall, PackageVerificationAuthorization::registeredProfile(" vendor.foo\n"));
    EXPECT_TRUE(Gates::packageVerificationRequired(op, profiled, registry, kNothingSelected).has_value());

    // Bundle identifiers are compared with their case, so a profile for com.example.Foo does not
    // cover the installed com.example.foo.
    PackageVerificationRegistry otherCase;
    otherCase = PackageVerificationRegistry::make({test::makePackageProfile("vendor.foo", {SourceIdentifier{"custom"}}, "com.example.Foo")});
    EXPECT_FALSE(Gates::packageVerificationRequired(op, profiled, otherCase, kNothingSelected).has_value());
    // The right bundle is not enough; the profile must also list the source, and github is not
    // custom.
    PackageVerificationRegistry otherSource;
    otherSource = PackageVerificationRegistry::make({test::makePackageProfile("vendor.foo", {SourceIdentifier{"github"}}, "com.example.foo")});
    EXPECT_FALSE(Gates::packageVerificationRequired(op, profiled, otherSource, kNothingSelected).has_value());

    // Nothing says package: no address, no selected package, no download action, no plan.
    UpdateOperationSubject website = operation("2.0", "100", "2.1", "110");
    website.updateInfo.actionPayload = {{"websiteURL", "https://ex.test/foo"}};
    EXPECT_TRUE(Gates::packageVerificationRequired(website, std::nullopt, empty, kNothingSelected).has_value());

    // The plan's selected package counts even when the address does not say so.
    UpdateArtifactCandidate selectedPkg = UpdateArtifactCandidate::fromURL(url("https://ex.test/download?id=4"));
    selectedPkg.containerType = ArtifactType::pkg;
    EXPECT_FALSE(
        Gates::packageVerificationRequired(website, std::nullopt, empty, planSelecting(selectedPkg)).has_value());

    // Without a download action the candidate's own download URL is the address.
    website.updateInfo.downloadURL = url("https://ex.test/Foo.PKG");
    // The extension is matched without regard to case. The builder selects nothing here, so the
    // address alone causes the refusal.
    EXPECT_FALSE(Gates::packageVerificationRequired(website, std::nullopt, empty, kNothingSelected).has_value());
}

// Builds a Homebrew package plan whose metadata address always names foo-app. Because the release
// identifier and the evidence come from the caller, a test can make them disagree with that
// address.
SourceExecutionPlan caskPackagePlan(std::string releaseIdentifier, std::optional<std::string> expectedSHA256,
                                    std::vector<SourceAuthenticationEvidence> authentication) {
    ArtifactExecutionPlan plan = artifactPlan(InstallStrategy::pkgInstall,
                                              PackageVerificationAuthorization::sourceBoundPublisherContinuity(),
                                              "homebrew");
    const std::string token = "foo-app";
    plan.artifact.metadataOrigin = url("https://formulae.brew.sh/api/cask/" + token + ".json");
    plan.artifact.expectedSHA256 = std::move(expectedSHA256);
    plan.sourceEvidence.releaseIdentifier = std::move(releaseIdentifier);
    // Copied after the artifact's origin is set, so that both places name the same address.
    plan.sourceEvidence.metadataOrigin = plan.artifact.metadataOrigin;
    plan.sourceEvidence.authentication = std::move(authentication);
    return plan;
}

// Starts from a plan that passes and then spoils one thing at a time, so each refusal points at a
// single rule.
TEST(UpdatePreflightGates, AuthenticatedHomebrewCaskPackage) {
    using K = SourceAuthenticationEvidence::Kind;
    const SourceAuthenticationEvidence https{K::httpsTransport, std::nullopt};
    const SourceAuthenticationEvidence transaction{K::homebrewTransaction, "foo-app"};
    const std::string digest = "ab12";

    EXPECT_TRUE(Gates::isAuthenticatedHomebrewCaskPackagePlan(caskPackagePlan("foo-app", std::nullopt, {transaction, https})));
    // The release identifier may differ from the cask token in case, but the transaction evidence
    // may not: the next check differs only there and is refused.
    EXPECT_TRUE(Gates::isAuthenticatedHomebrewCaskPackagePlan(caskPackagePlan("Foo-App", std::nullopt, {transaction, https})));
    EXPECT_FALSE(Gates::isAuthenticatedHomebrewCaskPackagePlan(
        caskPackagePlan("Foo-App", std::nullopt, {{K::homebrewTransaction, "Foo-App"}, https})));
    // Transaction evidence alone is not enough; the HTTPS evidence is needed as well.
    EXPECT_FALSE(Gates::isAuthenticatedHomebrewCaskPackagePlan(caskPackagePlan("foo-app", std::nullopt, {transaction})));
    // A plan that expects a digest must also carry evidence for it. The same plan passes once the
    // evidence holds "ab12" and fails with "AB12", so digests are compared with their case. A plan
    // without an expected digest needs no such evidence.
    EXPECT_FALSE(Gates::isAuthenticatedHomebrewCaskPackagePlan(caskPackagePlan("foo-app", digest, {transaction, https})));
    EXPECT_TRUE(Gates::isAuthenticatedHomebrewCaskPackagePlan(
        caskPackagePlan("foo-app", digest, {transaction, https, {K::artifactSHA256, digest}})));
    EXPECT_FALSE(Gates::isAuthenticatedHomebrewCaskPackagePlan(
        caskPackagePlan("foo-app", digest, {transaction, https, {K::artifactSHA256, "AB12"}})));
    // "@foo" disagrees with the foo-app named by both the metadata address and the transaction.
    EXPECT_FALSE(Gates::isAuthenticatedHomebrewCaskPackagePlan(caskPackagePlan("@foo", std::nullopt, {transaction, https})));

    // The plan is a variant, so the artifact plan is taken out before a field is changed. The
    // artifact address itself must be HTTPS; evidence that claims HTTPS does not make up for an
    // http one.
    auto insecure = std::get<ArtifactExecutionPlan>(caskPackagePlan("foo-app", std::nullopt, {transaction, https}));
    insecure.artifact.url = url("http://ex.test/Foo.pkg");
    EXPECT_FALSE(Gates::isAuthenticatedHomebrewCaskPackagePlan(insecure));
    auto profiled = std::get<ArtifactExecutionPlan>(caskPackagePlan("foo-app", std::nullopt, {transaction, https}));
    // Everything else still matches, but this check accepts source-bound continuity and not a
    // registered profile, which goes through the registry instead.
    profiled.packageVerificationAuthorization = PackageVerificationAuthorization::registeredProfile("x");
    EXPECT_FALSE(Gates::isAuthenticatedHomebrewCaskPackagePlan(profiled));

    // Through the gate: the authenticated cask package passes with an empty registry.
    UpdateOperationSubject op = operation("2.0", "100", "2.1", "110", "homebrew");
    op.updateInfo.downloadURL = url("https://ex.test/Foo.pkg");
    // With an empty registry no profile can match, so the pass can only come from the cask check.
    EXPECT_TRUE(Gates::packageVerificationRequired(op, caskPackagePlan("foo-app", std::nullopt, {transaction, https}),
                                                   PackageVerificationRegistry{}, kNothingSelected)
                    .has_value());
}

TEST(UpdatePreflightGates, MinimumMacOSGate) {
    // A row without a category is expected to pass, and its message is then not looked at.
    struct Case {
        std::optional<std::string> minimum;
        std::optional<C> category;
        std::string message;
    };
    // The host is 14.5.0. A minimum of "14.5" passes because the absent part counts as zero, while
    // "14.5.1" is one step too high. Text that is no version gets its own category, so the user is
    // not told that macOS is too old. Messages show the value cleaned up: " 99 " is trimmed,
    // blanks read "an empty value", and a line break becomes a space.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {"14.5", std::nullopt, ""},
        {"13", std::nullopt, ""},
        {" 99 ", C::minimumOSIncompatible,
         "Foo requires macOS 99 or later for this update. Nothing was downloaded or installed."},
        {"14.5.1", C::minimumOSIncompatible,
         "Foo requires macOS 14.5.1 or later for this update. Nothing was downloaded or installed."},
        {"abc", C::minimumOSMetadataMalformed,
         "The update source supplied 'abc' as the minimum macOS version for Foo. Tandrel could not confirm "
         "compatibility, so nothing was downloaded or installed."},
        {"   ", C::minimumOSMetadataMalformed,
         "The update source supplied an empty value as the minimum macOS version for Foo. Tandrel could not "
         "confirm compatibility, so nothing was downloaded or installed."},
        {"see https://x.test/\n14", C::minimumOSMetadataMalformed,
         "The update source supplied 'see [redacted URL] 14' as the minimum macOS version for Foo. Tandrel could "
         "not confirm compatibility, so nothing was downloaded or installed."},
    };
    for (const Case& c : cases) {
        UpdateOperationSubject op = operation("1.0", std::nullopt, "2.0", std::nullopt);
        op.updateInfo.minimumOSVersion = c.minimum;
        op.updateInfo.downloadURL = url("https://ex.test/Foo.zip");
        const auto result = Gates::minimumOSIncompatible(op, false);
        if (!c.category) {
            ASSERT_TRUE(result.has_value()) << c.minimum.value_or("<none>");
            // A pass yields false, meaning that no check was put off.
            EXPECT_FALSE(*result);
            continue;
        }
        ASSERT_FALSE(result.has_value()) << *c.minimum;
        EXPECT_EQ(result.error().category, *c.category);
        EXPECT_EQ(result.error().message, c.message);
        // The payload is empty here, so the address in the context comes from the candidate's
        // download URL, and the zip type from its extension.
        EXPECT_EQ(result.error().context.selectedURL, url("https://ex.test/Foo.zip"));
        EXPECT_EQ(result.error().context.artifactType, ArtifactType::zip);
        EXPECT_EQ(result.error().context.hardwareArch, CPUArchitecture::arm64);
    }

    UpdateOperationSubject deferred = operation("1.0", std::nullopt, "2.0", std::nullopt);
    deferred.updateInfo.minimumOSVersion = "abc";
    // With true as the second argument an unreadable minimum is no longer an error. The gate
    // returns true instead, so a caller must look at the value and not only at success.
    EXPECT_EQ(Gates::minimumOSIncompatible(deferred, true), true);
}

TEST(UpdatePreflightGates, VersionTransitionGate) {
    // The version falls from 2.0 to 1.9 while the build rises from 100 to 101; the higher build
    // does not rescue it, and this counts as a downgrade.
    const auto downgrade = operation("2.0", "100", "1.9", "101");
    const auto blocked = Gates::versionTransitionBlocked(downgrade, false);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().category, C::downgradeBlocked);
    EXPECT_EQ(blocked.error().message,
              "Tandrel found version 1.9 (build 101) for Foo, but version 2.0 (build 100) is currently installed. "
              "Automatic updates never downgrade an app. Nothing was downloaded or installed.");
    // When downgrades are permitted the gate passes but still reports the transition, so the
    // caller can tell it from an upgrade.
    EXPECT_EQ(Gates::versionTransitionBlocked(downgrade, true), UpdateVersionTransition::downgrade);

    // Again a lower version with a higher build, but 24.1 against 2.0 is judged ambiguous, not a
    // downgrade. Permission to downgrade does not lift this refusal, which is why both flags are
    // tried.
    const auto ambiguous = operation("24.1", "5", "2.0", "6");
    for (bool permitted : {false, true}) {
        const auto result = Gates::versionTransitionBlocked(ambiguous, permitted);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().category, C::versionTransitionAmbiguous);
        EXPECT_EQ(result.error().message,
                  "Tandrel could not reliably compare version 24.1 (build 5) with proposed version 2.0 (build 6). "
                  "Nothing was downloaded or installed.");
    }

    EXPECT_EQ(Gates::versionTransitionBlocked(operation("1.0", std::nullopt, "1.1", std::nullopt), false),
              UpdateVersionTransition::upgrade);

    // Labels end up in user messages, so their parts are cleaned. A build of only whitespace is
    // dropped together with its brackets, "21\r\n04" becomes "21 04" with a single space, and a
    // URL in the version is redacted.
    EXPECT_EQ(Gates::versionLabel("version", "2.1", "2104"), "version 2.1 (build 2104)");
    EXPECT_EQ(Gates::versionLabel("version", "2.1", std::nullopt), "version 2.1");
    EXPECT_EQ(Gates::versionLabel("version", "2.1", " \n "), "version 2.1");
    EXPECT_EQ(Gates::versionLabel("version", "2.1", "21\r\n04"), "version 2.1 (build 21 04)");
    EXPECT_EQ(Gates::versionLabel("version", "2.1 https://x.test/a", std::nullopt), "version 2.1 [redacted URL]");
}

TEST(UpdatePreflightGates, FailureContextOfAnOperation) {
    // With no provider, and a payload that holds only a token, the source falls back to "unknown"
    // and there is no address from which to tell an artifact type. The payload is still passed on
    // in full.
    UpdateOperationSubject op = operation("1.0", std::nullopt, "2.0", std::nullopt, std::nullopt);
    op.updateInfo.actionPayload = {{"token", "foo"}};
    UpdateFailureContext context = Gates::failureContextForOperation(op);
    EXPECT_EQ(context.sourceIdentifier, "unknown");
    EXPECT_EQ(context.sourceType, AppSourceType::unknown);
    EXPECT_EQ(context.selectedURL, std::nullopt);
    EXPECT_EQ(context.artifactType, std::nullopt);
    EXPECT_EQ(context.sourceMetadata, op.updateInfo.actionPayload);

    // An unrecognised provider keeps its own name in the context, while its type becomes custom.
    op.updateInfo.providerIdentifier = "elsewhere";
    // An address passed in by the caller fills the gap, and its .tgz ending is classed as tar.
    context = Gates::failureContextForOperation(op, url("https://ex.test/a.tgz"));
    EXPECT_EQ(context.sourceIdentifier, "elsewhere");
    EXPECT_EQ(context.sourceType, AppSourceType::custom);
    EXPECT_EQ(context.artifactType, ArtifactType::tar);
    // The operation carries no detected slices, so the field stays empty and is not filled in from
    // the host architecture.
    EXPECT_EQ(context.installedSlices, std::nullopt);
}

}  // namespace
}  // namespace tandrel

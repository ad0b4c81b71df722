// The checks the artifact executors share: each failure they build with its category, message
// and context, the architecture of a staged bundle, the version on disk after an install, the
// embedded-package rule and the executors' own error texts.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/MainExecutor.h"
#include "install/AppBundleInstallerErrors.h"
#include "install/CustomUpdateExecutor.h"
#include "install/SparkleUpdateExecutor.h"
#include "execution/UpdateExecutionError.h"
#include "install/UpdateExecutorChecks.h"
#include "operations/AppUpdateOperation.h"
#include "recovery/AppBundleRecoveryErrors.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"
#include "trust/StrictAppleCodeSignatureValidator.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using C = UpdateErrorCategory;

// Answers with no dictionary at all, so the architecture checks below decide from the bundles on
// disk and the context alone.
class NoOverrides final : public ArchitectureOverrideReading {
public:
    std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const override { return std::nullopt; }
};

// Host, process and preferred architecture are all arm64. The tests can therefore tell a
// requirement that comes from this context (arm64) from one that comes from the installed bundle
// (x86_64).
ArchitectureContext appleSilicon() {
    ArchitectureContext c;
    c.hostArch = c.processArch = c.preferredArch = CPUArchitecture::arm64;
    return c;
}

// Reads through get_if rather than std::get, so a value of another kind doesn't throw. It comes
// back as marked text, and the comparison then fails while showing what was really returned.
std::string failureMessage(const UpdateErrorValue& error) {
    const auto* failure = std::get_if<UpdateFailure>(&error);
    return failure ? failure->message : "(not a failure) " + describe(error);
}

// gtest builds a new fixture for each test, so a test may change the subject freely without
// affecting the others. Within one test the changes stay, and the loops below set their fields
// again on each turn.
struct ExecutorChecksTest : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    NoOverrides overrides;
    // The baseline for the whole file: version 1.2 build 100 is installed and 1.3 is offered by
    // the "sparkle" provider. The k/v pair is there to be found again as the source metadata of a
    // failure's context.
    UpdateOperationSubject subject{test::makeInstallation("1.2", "100", "com.example.foo", "/Applications/Foo.app", "sparkle"),
                                   test::makeCandidate("1.3", std::nullopt, "sparkle", {{"k", "v"}}), appleSilicon()};

    // Passes on the subject as it stands at the time of the call, so a test changes the
    // installation or the candidate first and makes the operation afterwards.
    std::shared_ptr<AppUpdateOperation> operation() {
        return AppUpdateOperation::make({main, {}}, subject.installation, subject.updateInfo, subject.architectureContext);
    }
    // Runs the pending main-executor work before it reads the log, so that lines still waiting
    // there are counted. Callers take back() of the result, which is valid only if at least one
    // line was logged.
    std::vector<std::string> lines(const AppUpdateOperation& op) {
        main.runPending();
        std::vector<std::string> out;
        for (const auto& line : op.logMessages()) out.push_back(line.message);
        return out;
    }
    // Writes a bundle with the same identifier as the installed app and an executable with the
    // given slices, and returns its path. Each call needs a folder of its own, or an installed and
    // a staged Foo would land in the same place.
    fs::path app(const std::string& folder, const std::vector<std::string>& architectures) {
        return test::BundleBuilder(dir / folder).name("Foo").bundleIdentifier("com.example.foo").executable("Foo", architectures).write();
    }
};

TEST_F(ExecutorChecksTest, ExecutionErrorTextsAndCategories) {
    using K = UpdateExecutionError::Kind;
    // The one-letter message shows which kinds add a prefix: networkError turns "m" into "Network
    // error: m", while appRunning and missingMetadata give back "m" alone.
    const struct {
        K kind;
        std::string description;
        C category;
    } cases[] = {
        {K::appRunning, "m", C::appRunning},
        {K::missingMetadata, "m", C::missingMetadata},
        {K::networkError, "Network error: m", C::networkDownloadFailed},
        {K::parsingError, "Parsing error: m", C::parsingError},
        {K::installationError, "Installation error: m", C::installationFailed},
        {K::unsupportedFormat, "Unsupported format: m", C::unsupportedFormat},
        {K::cancelled, "Update was cancelled", C::cancelled},
    };
    for (const auto& c : cases) {
        // Cancellation gets an empty message because its description is a fixed sentence that
        // takes nothing from the message.
        const UpdateExecutionError error{c.kind, c.kind == K::cancelled ? "" : "m"};
        EXPECT_EQ(error.description(), c.description);
        EXPECT_EQ(updateErrorCategory(error), c.category);
    }
}

// Runs errors through makeExecutorFailure in three groups: staging errors that become an
// UpdateFailure, errors that keep their own text and category, and foreign errors that fall back
// to installationFailed. The pipeline's own mapping follows at the end.
TEST_F(ExecutorChecksTest, FailureReportsByErrorKind) {
    using S = ArtifactStagingError;
    auto mismatch = S(S::Kind::applicationIdentityMismatch, "com.example.foo");
    mismatch.actual = {"com.other"};
    auto ambiguous = S::of(S::Kind::ambiguousApplications);
    ambiguous.count = 2;
    // Kept out of the table because its report isn't described by the staging error's text: only
    // the last path component, Setup.pkg, may appear, not the staging folder.
    auto package = S::of(S::Kind::packageRequiresVerification);
    package.url = "/staging/Extracted/Inner/Setup.pkg";
    const struct {
        const char* what;
        S error;
        C category;
    } staging[] = {
        {"ambiguous", ambiguous, C::bundleIdentityMismatch},
        {"identity mismatch", mismatch, C::bundleIdentityMismatch},
        {"missing", S::of(S::Kind::applicationMissing), C::missingAppBundleInArchive},
        {"invalid zip", S(S::Kind::invalidZIP, "bad end record"), C::unsupportedFormat},
        {"mount failed", S::of(S::Kind::diskImageMountFailed), C::unsupportedFormat},
    };
    for (const auto& c : staging) {
        SCOPED_TRACE(c.what);
        // The artifact type is always zip, even for the failed disk image mount. The context must
        // repeat the type the caller passed in, not one worked out from the error.
        const auto report = makeExecutorFailure(c.error, subject, ArtifactType::zip);
        const auto* failure = std::get_if<UpdateFailure>(&report);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->category, c.category);
        // Compared with the error's own description, so this checks that the text is carried over
        // unchanged and doesn't fix its wording.
        EXPECT_EQ(failure->message, c.error.description());
        EXPECT_EQ(failure->context.artifactType, ArtifactType::zip);
        EXPECT_EQ(failure->context.sourceIdentifier, "sparkle");
        EXPECT_EQ(failure->context.sourceType, AppSourceType::sparkle);
        EXPECT_EQ(failure->context.sourceMetadata, (std::map<std::string, std::string>{{"k", "v"}}));
        // Nothing has read the executable when staging fails, so the slices must stay unset.
        EXPECT_FALSE(failure->context.detectedArtifactSlices);
    }
    // A package that needs verification is named by its file name; a cancellation stays one.
    const auto unverified = makeExecutorFailure(package, subject, ArtifactType::dmg);
    EXPECT_EQ(categoryOf(unverified), C::pkgVerificationRequired);
    EXPECT_EQ(describe(unverified), UnverifiedPackageExecutionError{"Setup.pkg"}.description());
    EXPECT_TRUE(isExecutorCancellation(makeExecutorFailure(S::of(S::Kind::cancelled), subject, ArtifactType::zip)));

    // Kinds kept as they are, and the rest as installationFailed with their description.
    const UpdateErrorValue kept[] = {
        executorCancellation(),
        ClassifiedError(StrictAppleCodeSignatureValidationFailure::of(
            StrictAppleCodeSignatureValidationError::replacementTeamIdentifierMismatch, "A", "B")),
        ClassifiedError(AppBundleRecoveryRequiredError{"Foo"}),
        ClassifiedError(AppBundleBackupRetentionError::active),
    };
    // Text and category are both compared with those of the input, so a report that wrapped one of
    // these errors in a general failure would be caught by either check.
    for (const auto& error : kept) {
        EXPECT_EQ(describe(makeExecutorFailure(error, subject, ArtifactType::zip)), describe(error));
        EXPECT_EQ(categoryOf(makeExecutorFailure(error, subject, ArtifactType::zip)), categoryOf(error));
    }
    // An error of no known kind still has to reach the user: its own text becomes the message,
    // under the category installationFailed.
    const auto other = makeExecutorFailure(ForeignError{"disk on fire"}, subject, ArtifactType::zip);
    ASSERT_TRUE(std::holds_alternative<UpdateFailure>(other));
    EXPECT_EQ(std::get<UpdateFailure>(other).category, C::installationFailed);
    EXPECT_EQ(std::get<UpdateFailure>(other).message, "disk on fire");

    // The pipeline makes failures of the confirmations and the identity check with their own categories.
    const auto identity = AppBundleIdentityValidationError::unexpectedIdentifier("com.example.foo", "com.x");
    // The identity row takes its message from the error itself, while the two confirmation rows
    // spell out the full sentence, so a change to that wording has to be made here too.
    const struct {
        UpdateErrorValue error;
        C category;
        std::string message;
    } pipeline[] = {
        {ClassifiedError(identity), C::bundleIdentityMismatch, identity.description()},
        {ClassifiedError(PublisherMigrationAuthorizationError::confirmationUnavailable),
         C::publisherMigrationConfirmationRequired,
         "This authenticated publisher change requires an individual, one-time confirmation in Tandrel. Nothing was "
         "installed."},
        {ClassifiedError(DowngradeRecoveryAuthorizationError::userDeclined), C::downgradeRecoveryNotAuthorized,
         "The authenticated recovery downgrade was not approved. Nothing was installed."},
    };
    for (const auto& c : pipeline) {
        const auto report = SparkleUpdateExecutor::pipelineFailure(c.error, subject, ArtifactType::dmg);
        ASSERT_TRUE(std::holds_alternative<UpdateFailure>(report));
        EXPECT_EQ(std::get<UpdateFailure>(report).category, c.category);
        EXPECT_EQ(std::get<UpdateFailure>(report).message, c.message);
        EXPECT_EQ(std::get<UpdateFailure>(report).context.artifactType, ArtifactType::dmg);
    }
}

// First the provider is unknownFallback, where refusals share one category and one opening
// sentence. Then the plan and the subject move to github, and the same errors must keep their own
// categories. The order matters, because both halves use the same subject and plan.
TEST_F(ExecutorChecksTest, TheCustomExecutorReportsUnknownSourceCandidatesApart) {
    using S = ArtifactStagingError;
    S ambiguous = S::of(S::Kind::ambiguousApplications);
    ambiguous.count = 2;
    S mismatch(S::Kind::applicationIdentityMismatch, "com.example.foo");
    // Four identifiers are given but the expected reason lists a.one, b.two and c.three only,
    // which fixes the limit of three names in the message.
    mismatch.actual = {"a.one", "b.two", "c.three", "d.four"};
    // Leaves the list of found identifiers empty, which must read as "no readable bundle
    // identifier" and not as a gap in the sentence.
    S nothingReadable(S::Kind::applicationIdentityMismatch, "com.example.foo");
    S package = S::of(S::Kind::packageRequiresVerification);
    package.url = "/tmp/staged/Setup.pkg";
    const ClassifiedError signature(StrictAppleCodeSignatureValidationFailure::of(
        StrictAppleCodeSignatureValidationError::strictValidationFailed));
    const std::string prefix =
        "Tandrel downloaded the update for Foo, but couldn't prove that it came from Foo's publisher. Nothing was "
        "installed. Reason: ";
    // Set here so that the expected prefix, which names the app twice, doesn't depend on the name
    // the fixture helper picks.
    subject.installation.name = "Foo";
    // This provider identifier is what turns on the separate wording: the same errors are reported
    // differently at the end of the test, once it is "github".
    subject.updateInfo.providerIdentifier = "unknownFallback";
    const struct {
        S error;
        std::string reason;
    } staging[] = {
        {ambiguous, "The update contained 2 possible applications, so Tandrel could not select one safely."},
        {mismatch, "The update's bundle identifier was a.one, b.two, c.three, but this app requires com.example.foo."},
        {nothingReadable,
         "The update's bundle identifier was no readable bundle identifier, but this app requires com.example.foo."},
        {S::of(S::Kind::applicationMissing), "The update did not contain the expected application identity."},
        {package, "The candidate was not a bounded ZIP or read-only DMG application update."},
    };
    // Every row, the package included, must end in the same category. Only the reason after the
    // prefix tells the cases apart.
    for (const auto& c : staging) {
        const auto report = makeCustomExecutorFailure(c.error, subject, ArtifactType::dmg);
        ASSERT_TRUE(std::holds_alternative<UpdateFailure>(report)) << c.reason;
        EXPECT_EQ(std::get<UpdateFailure>(report).category, C::unknownCandidateNotAuthenticated);
        EXPECT_EQ(std::get<UpdateFailure>(report).message, prefix + c.reason);
        EXPECT_EQ(std::get<UpdateFailure>(report).context.artifactType, ArtifactType::dmg);
    }
    // A signature refusal gives the general sentence about the evidence, without details of the
    // check that failed.
    const auto refused = makeCustomExecutorFailure(UpdateErrorValue(signature), subject, ArtifactType::zip);
    EXPECT_EQ(failureMessage(refused), prefix + "The available evidence did not authenticate this candidate.");
    EXPECT_TRUE(isExecutorCancellation(makeCustomExecutorFailure(S::of(S::Kind::cancelled), subject, ArtifactType::zip)));
    // Not every staging error is reworded for an unknown source: an unreadable archive keeps
    // unsupportedFormat, as it does for other sources.
    EXPECT_EQ(std::get<UpdateFailure>(makeCustomExecutorFailure(S::of(S::Kind::invalidZIP), subject, ArtifactType::zip))
                  .category,
              C::unsupportedFormat);

    // After staging, the custom pipeline judges by the plan's source: an identity or signature
    // refusal of an unknown-source plan is that candidate's failure; of any other plan its own.
    const Url url = *Url::parse("https://downloads.example.com/Foo.zip");
    // Only the source in the plan's identity matters to the checks below. The remaining fields are
    // filled with plausible or empty values so that the plan can be built.
    ArtifactExecutionPlan plan{ExecutionPlanIdentity{},
                               ArtifactCandidate::make("Foo", url, ArtifactType::zip, {}, std::nullopt, std::nullopt,
                                                       std::nullopt, url),
                               InstallStrategy::replaceApp,
                               "com.example.foo",
                               NormalizedVersion::make("1.3"),
                               std::nullopt,
                               MinimumOSRequirementEvidence{},
                               SourceEvidence::make(SourceIdentifier::unknownFallback(), std::nullopt, std::nullopt, url, {}),
                               std::nullopt,
                               std::nullopt,
                               {}};
    // The identity was built empty, so its source is set separately; the source evidence given
    // above doesn't fill it in.
    plan.identity.source = SourceIdentifier::unknownFallback();
    const UpdateErrorValue identity =
        ClassifiedError(AppBundleIdentityValidationError::unexpectedIdentifier("com.example.foo", "com.x"));
    EXPECT_EQ(failureMessage(CustomUpdateExecutor::pipelineFailure(identity, subject, plan, ArtifactType::zip)),
              prefix + "The available evidence did not authenticate this candidate.");
    EXPECT_EQ(failureMessage(CustomUpdateExecutor::pipelineFailure(UpdateErrorValue(signature), subject, plan,
                                                                   ArtifactType::zip)),
              prefix + "The available evidence did not authenticate this candidate.");
    // Both sources change together. pipelineFailure is given the plan, but the
    // makeCustomExecutorFailure calls further down take no plan and can learn the source only from
    // the subject.
    plan.identity.source = SourceIdentifier::github();
    subject.updateInfo.providerIdentifier = "github";
    EXPECT_EQ(std::get<UpdateFailure>(CustomUpdateExecutor::pipelineFailure(identity, subject, plan, ArtifactType::zip))
                  .category,
              C::bundleIdentityMismatch);
    // For a known source the signature refusal isn't turned into an UpdateFailure but stays the
    // ClassifiedError it was.
    EXPECT_TRUE(std::holds_alternative<ClassifiedError>(
        CustomUpdateExecutor::pipelineFailure(UpdateErrorValue(signature), subject, plan, ArtifactType::zip)));

    // Any other source: the Sparkle executor's reports.
    EXPECT_EQ(std::get<UpdateFailure>(makeCustomExecutorFailure(mismatch, subject, ArtifactType::zip)).category,
              C::bundleIdentityMismatch);
    EXPECT_EQ(categoryOf(makeCustomExecutorFailure(package, subject, ArtifactType::zip)), C::pkgVerificationRequired);
    EXPECT_TRUE(std::holds_alternative<ClassifiedError>(makeCustomExecutorFailure(UpdateErrorValue(signature), subject,
                                                                                  ArtifactType::zip)));
}

// A candidate without a provider gets the identifier "unknown". A name that is no built-in source,
// such as "someVendorRule", is kept as the identifier and typed as custom.
TEST_F(ExecutorChecksTest, FailureContextNamesTheSource) {
    const struct {
        std::optional<std::string> provider;
        std::string identifier;
        AppSourceType type;
    } cases[] = {
        {std::nullopt, "unknown", AppSourceType::unknown},
        {"sparkle", "sparkle", AppSourceType::sparkle},
        {"someVendorRule", "someVendorRule", AppSourceType::custom},
    };
    for (const auto& c : cases) {
        subject.updateInfo.providerIdentifier = c.provider;
        const auto context = executorFailureContext(subject, ArtifactType::app);
        EXPECT_EQ(context.sourceIdentifier, c.identifier);
        EXPECT_EQ(context.sourceType, c.type);
        EXPECT_EQ(context.hardwareArch, CPUArchitecture::arm64);
    }
}

TEST_F(ExecutorChecksTest, ArchitectureOfTheStagedApplication) {
    // Holds a pointer to the fixture's overrides, which outlive the loop.
    const ExecutorArchitectureInputs inputs{appleSilicon(), &overrides, {}};
    // The required architecture follows the installed app first. An x86_64-only installation
    // refuses an arm64 download even on this arm64 host, and with nothing installed the context's
    // arm64 applies. An arm64e slice satisfies an arm64 requirement.
    const struct {
        const char* what;
        std::vector<std::string> installed;  // empty: no installed application
        std::vector<std::string> staged;     // empty: no executable
        std::string message;                 // empty: passes
        std::string logged;
    } cases[] = {
        {"universal", {"arm64"}, {"arm64", "x86_64"}, "", "Architecture validation passed (arm64)"},
        {"arm64e counts as arm64", {"arm64"}, {"arm64e"}, "", "Architecture validation passed (arm64)"},
        {"Intel-only installation stays Intel", {"x86_64"}, {"arm64"},
         "Downloaded app does not include required x86_64 architecture.", ""},
        {"no executable", {"arm64"}, {}, "Unable to determine architecture of downloaded app.", ""},
        {"nothing installed", {}, {"arm64"}, "", "Architecture validation passed (arm64)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The running number gives each row its own folders, so no row finds a bundle left by an
        // earlier one.
        const std::string tag = std::to_string(n++);
        // Nothing is written to this path. It remains the installed location only in the row
        // without an installed app.
        fs::path installed = dir / ("missing-" + tag) / "Foo.app";
        if (!c.installed.empty()) installed = app("installed-" + tag, c.installed);
        subject.installation.installLocation = installed;
        fs::path staged;
        if (c.staged.empty()) {
            staged = test::BundleBuilder(dir / ("staged-" + tag)).name("Foo").noExecutable().write();
        } else {
            staged = app("staged-" + tag, c.staged);
        }
        // Made only after the install location has been set on the subject.
        auto op = operation();
        const auto result = validateArchitecture(staged, installed, *op, ArtifactType::zip, inputs);
        if (c.message.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(lines(*op).back(), c.logged);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        // Slices that were read but don't fit are wrongArchitecture. A download whose slices can't
        // be read at all counts as installationFailed.
        EXPECT_EQ(result.error().category,
                  c.staged.empty() ? C::installationFailed : C::wrongArchitecture);
        if (c.staged.empty()) {
            // An empty set is expected here, not an unset value: the context records that the
            // artifact was examined and no slice was found.
            EXPECT_EQ(result.error().context.detectedArtifactSlices, BinarySlices{});
        }
        // The slices of the installed app belong in the context whenever there is one, even if the
        // failure is about the download.
        EXPECT_EQ(result.error().context.installedSlices.has_value(), !c.installed.empty());
    }
}

TEST_F(ExecutorChecksTest, InstalledVersionAfterTheUpdate) {
    // Each row is compared with the installed 1.2 (100). A change of version or build is enough,
    // and surrounding white space is no change. With both unchanged, the latest build decides:
    // disk build 100 passes against 100 and fails against 101.
    const struct {
        const char* what;
        std::string diskVersion;
        std::optional<std::string> diskBuild;
        std::optional<std::string> latestBuild;
        bool applied;
    } cases[] = {
        {"new version", "1.3", "100", std::nullopt, true},
        {"new build", "1.2", "101", std::nullopt, true},
        {"white space only", " 1.2\n", "100 ", std::nullopt, false},
        {"build reached the latest", "1.2", "100", "100", true},
        {"build below the latest", "1.2", "100", "101", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto builder = test::BundleBuilder(dir / ("v" + std::to_string(n++))).name("Foo").version(c.diskVersion);
        if (c.diskBuild) builder.build(*c.diskBuild);
        subject.installation.installLocation = builder.write();
        // Assigned on every turn, including nullopt, so a row never sees the latest build of the
        // one before.
        subject.updateInfo.latestBuildNumber = c.latestBuild;
        auto op = operation();
        // With true as the second argument an unchanged version is an error; with false, the same
        // state is accepted further down.
        const auto sparkle = verifyInstalledVersion(*op, true);
        EXPECT_EQ(sparkle.has_value(), c.applied);
        if (!c.applied) {
            EXPECT_EQ(sparkle.error().message, "Installed version did not change after update.");
            EXPECT_EQ(sparkle.error().context.artifactType, ArtifactType::app);
            EXPECT_TRUE(verifyInstalledVersion(*op, false));  // the lenient copy only logs
            // rfind from position 0 tests only how the line starts, so what follows "from=1.2" may
            // vary.
            EXPECT_EQ(lines(*op).back().rfind("⚠️ Installed version did not change after update (from=1.2", 0), 0u);
        }
    }
    // An unreadable Info.plist after the install is a warning, not a failure.
    subject.installation.installLocation = dir / "gone/Foo.app";
    auto op = operation();
    // Passes even in the strict form, although the latest build is still 101 from the last row: a
    // version that can't be read proves nothing about the install.
    EXPECT_TRUE(verifyInstalledVersion(*op, true));
    EXPECT_EQ(lines(*op).back(), "⚠️ Unable to verify installed version after update.");
}

// Starts from a combination that is permitted and then breaks one condition at a time, so each
// refusal can be put down to a single cause.
TEST_F(ExecutorChecksTest, EmbeddedPackageNeedsSourceBoundAuthorisationSparkleAndItsKey) {
    ApplicationTrustProfile profile;
    profile.source = SourceIdentifier::sparkle();
    // Only the kind is filled in, so the rule is shown to accept the presence of a Sparkle Ed25519
    // entry without looking at further details of it.
    AcceptedSourceAuthentication key;
    key.kind = AcceptedSourceAuthentication::Kind::sparkleEd25519;
    profile.sourceEvidence.authentication.insert(key);
    const auto bound = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
    EXPECT_TRUE(permitsEmbeddedPackage(bound, profile));
    EXPECT_FALSE(permitsEmbeddedPackage(std::nullopt, profile));
    // Having an authorisation isn't enough. One that comes from a registered profile is refused
    // although the source and key are the same as in the permitted case.
    EXPECT_FALSE(permitsEmbeddedPackage(PackageVerificationAuthorization::registeredProfile("p"), profile));
    // A copy that still carries the Sparkle key, so the refusal comes from the source alone.
    auto other = profile;
    other.source = SourceIdentifier{"custom"};
    EXPECT_FALSE(permitsEmbeddedPackage(bound, other));
    // The reverse case: the source is still Sparkle, but no accepted authentication is left to
    // back it.
    auto keyless = profile;
    keyless.sourceEvidence.authentication.clear();
    EXPECT_FALSE(permitsEmbeddedPackage(bound, keyless));
}

}  // namespace
}  // namespace tandrel

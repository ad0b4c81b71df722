/*
 * Pins down how an error from an update run becomes what the user sees and whether the installed
 * application may have been changed. The fixture builds an operation with known architecture,
 * provider and download address; the tests pass it with an error to operationFailure() and compare
 * category, message, context and advice. A separate table feeds error, plan, tracker state and
 * driver state to runMayHaveMutatedTarget(), where the order of the rules decides the answer. The
 * last test covers the text shown when the installed state can no longer be vouched for.
 */
#include "execution/FailedRunClassification.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "download/ArtifactDownloading.h"
#include "model/UpdateFailureTexts.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "execution/PackageAuthenticationError.h"
#include "operations/AppUpdateOperation.h"
#include "operations/TransactionFixtures.h"
#include "support/ModelFixtures.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {
namespace {

using Pkg = PackageAuthenticationError::Kind;
using C = UpdateErrorCategory;

struct FailureClassification : ::testing::Test {
    ManualMainExecutor main;

    // The host is arm64 and the process x86_64 under Rosetta, so a context that swapped the two
    // would fail. The clock is fixed at 1000, and without a URL the candidate has no download
    // address.
    std::shared_ptr<AppUpdateOperation> operation(std::optional<std::string> provider = std::nullopt,
                                                  std::optional<std::string> url = std::nullopt) {
        AppUpdateInfo update = test::makeCandidate("2.0", "200", std::move(provider), {{"token", "editor"}});
        update.downloadURL = url ? Url::parse(*url) : std::nullopt;
        ArchitectureContext architecture;
        architecture.hostArch = CPUArchitecture::arm64;
        architecture.processArch = CPUArchitecture::x86_64;
        architecture.isRosetta = true;
        AppInstallation installation = test::makeInstallation("1.0", "100");
        installation.name = "Editor";
        return AppUpdateOperation::make({main, [] { return 1000.0; }}, installation, update, architecture);
    }
    // Starts from the ordinary artifact plan and changes only the install strategy, so differences
    // between the pkg and replace rows below come from that one field.
    static SourceExecutionPlan pkgPlan() {
        ArtifactExecutionPlan plan = test::artifactPlan();
        plan.installStrategy = InstallStrategy::pkgInstall;
        return plan;
    }
};

TEST_F(FailureClassification, MessagesOfFailures) {
    const auto op = operation("sparkle");
    UpdateFailureContext givenContext;
    givenContext.sourceIdentifier = "x";
    const UpdateFailure given{C::networkDownloadFailed, "as given", givenContext};
    // A failure that is already classified passes through whole. Its source identifier is "x"
    // while the operation's is "sparkle", so a context rebuilt from the operation would be
    // noticed.
    const UpdateFailure passed = operationFailure(given, *op);
    EXPECT_EQ(passed.category, given.category);
    EXPECT_EQ(passed.message, given.message);
    EXPECT_EQ(passed.context, given.context);

    const PackageAuthenticationError installer = PackageAuthenticationError::installerFailed(1);
    // Once the installer has run, a failure can no longer promise an unchanged system, so the
    // warning comes first and the error's own description follows it.
    const UpdateFailure afterInstaller = operationFailure(ClassifiedError(installer), *op);
    EXPECT_EQ(afterInstaller.category, C::packagePostconditionFailed);
    EXPECT_EQ(afterInstaller.message, "The system installer finished, but Tandrel could not confirm that Editor was updated. "
                                      "System changes may have occurred. " +
                                          installer.description());

    const PackageAuthenticationError publisher = PackageAuthenticationError::publisherMismatch({"ABCDE12345"}, "XYZ");
    const UpdateFailure beforeInstaller = operationFailure(ClassifiedError(publisher), *op);
    // A publisher mismatch is found before the installer opens, so here the description comes
    // first and the assurance that nothing changed is appended.
    EXPECT_EQ(beforeInstaller.message, publisher.description() +
                                           " The installer was not opened, administrator access was not requested, "
                                           "and no system changes were made.");

    // An error of no known type keeps its own text, falls into the general installation category
    // and takes its context from the operation.
    const UpdateFailure foreign = operationFailure(ForeignError{"The operation couldn't be completed."}, *op);
    EXPECT_EQ(foreign.category, C::installationFailed);
    EXPECT_EQ(foreign.message, "The operation couldn't be completed.");
    EXPECT_EQ(foreign.context, operationContext(*op));
}

TEST_F(FailureClassification, ContextOfTheOperation) {
    struct Case {
        std::optional<std::string> provider;
        std::optional<std::string> url;
        std::string sourceIdentifier;
        AppSourceType sourceType;
        std::optional<ArtifactType> artifactType;
    };
    // A missing provider reads as "unknown", and a name that is no built-in source, such as
    // "nightly", counts as custom. The artifact type comes from the end of the URL: "tgz" gives
    // tar, and the upper-case "MPKG" still gives pkg.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "unknown", AppSourceType::unknown, std::nullopt},
        {"nightly", "https://h.example/a.tgz", "nightly", AppSourceType::custom, ArtifactType::tar},
        {"sparkle", "https://h.example/Editor.MPKG", "sparkle", AppSourceType::sparkle, ArtifactType::pkg},
    };
    for (const Case& c : cases) {
        const auto op = operation(c.provider, c.url);
        const UpdateFailureContext context = operationContext(*op);
        EXPECT_EQ(context.sourceIdentifier, c.sourceIdentifier);
        EXPECT_EQ(context.sourceType, c.sourceType) << c.sourceIdentifier;
        EXPECT_EQ(context.artifactType, c.artifactType) << c.sourceIdentifier;
        EXPECT_EQ(context.selectedURL.has_value(), c.url.has_value());
        EXPECT_EQ(context.hardwareArch, CPUArchitecture::arm64);
        EXPECT_EQ(context.processArch, CPUArchitecture::x86_64);
        EXPECT_TRUE(context.isRosetta);
        EXPECT_EQ(context.sourceMetadata.at("token"), "editor");
        // Neither set of slices may be present, since no artifact or installed binary has been
        // examined for these operations.
        EXPECT_FALSE(context.detectedArtifactSlices || context.installedSlices);
    }
    const auto op = operation("sparkle", "https://h.example/a.zip");
    // A URL passed in explicitly wins over the candidate's own: the operation points at a zip, yet
    // the type becomes dmg.
    EXPECT_EQ(operationContext(*op, Url::parse("https://h.example/b.dmg")).artifactType, ArtifactType::dmg);
}

// A failed download is told to check the connection only when the transfer itself broke: an HTTP
// status, a refused response and a local failure each get advice that is true for them, all under
// the same category and title.
TEST_F(FailureClassification, DownloadAdviceFollowsTheCause) {
    using K = ArtifactDownloadError::Kind;
    const std::string connection = "Check your connection and try again.";
    const std::string busy = std::string(UpdateFailureTexts::downloadServerBusySuggestion());
    const std::string address = std::string(UpdateFailureTexts::downloadAddressFailedSuggestion());
    const std::string refused = std::string(UpdateFailureTexts::downloadRefusedSuggestion());
    const std::string local = std::string(UpdateFailureTexts::genericSuggestion());
    struct Case {
        const char* what;
        ArtifactDownloadError error;
        std::string expected;
    };
    // Status codes are not split by their first digit. 429 and 408 share the busy advice with 503,
    // because a later attempt can succeed, while 403, 404 and 410 concern the address. A length
    // mismatch, with 10 and 5 as its two numbers, counts as a broken transfer, whereas an empty
    // artifact counts as a refused response.
    const Case cases[] = {
        {"404", ArtifactDownloadError::of(K::unsuccessfulHTTPStatus, 404), address},
        {"403", ArtifactDownloadError::of(K::unsuccessfulHTTPStatus, 403), address},
        {"410", ArtifactDownloadError::of(K::unsuccessfulHTTPStatus, 410), address},
        {"503", ArtifactDownloadError::of(K::unsuccessfulHTTPStatus, 503), busy},
        {"429", ArtifactDownloadError::of(K::unsuccessfulHTTPStatus, 429), busy},
        {"408", ArtifactDownloadError::of(K::unsuccessfulHTTPStatus, 408), busy},
        {"empty artifact", ArtifactDownloadError::of(K::emptyArtifact), refused},
        {"redirect rejected", ArtifactDownloadError::of(K::redirectRejected), refused},
        {"too large", ArtifactDownloadError::of(K::downloadTooLarge, 10), refused},
        {"staging area", ArtifactDownloadError::of(K::destinationCreationFailed), local},
        {"transfer broke", ArtifactDownloadError::failure(K::transferFailed, "Could not resolve host"), connection},
        {"cut off", ArtifactDownloadError::of(K::responseLengthMismatch, 10, 5), connection},
    };
    const auto op = operation("sparkle");
    for (const Case& c : cases) {
        const UpdateFailurePresentation shown = operationFailure(ClassifiedError(c.error), *op).presentation();
        // Code and title must stay the same for all the causes; only the recovery suggestion may
        // vary.
        EXPECT_EQ(shown.code, "update.networkDownloadFailed") << c.what;
        EXPECT_EQ(shown.title, "Download failed") << c.what;
        EXPECT_EQ(shown.recoverySuggestion, c.expected) << c.what;
    }
    // The category's own advice is untouched where the cause needs nothing else.
    const UpdateFailurePresentation digest =
        operationFailure(ClassifiedError(ArtifactDownloadError::of(K::digestMismatch)), *op).presentation();
    EXPECT_EQ(digest.recoverySuggestion, "Do not bypass this check. Try again after the publisher replaces the update.");
}

// The mutation decision: the package rule, then the tracker, then the plan and driver rule.
TEST_F(FailureClassification, MutationDecisionTable) {
    const UpdateErrorValue installerFailed = ClassifiedError(PackageAuthenticationError::installerFailed(1));
    const UpdateErrorValue publisherMismatch =
        ClassifiedError(PackageAuthenticationError::publisherMismatch({"ABCDE12345"}, "XYZ"));
    const UpdateErrorValue download = ClassifiedError(ArtifactDownloadError::of(ArtifactDownloadError::Kind::digestMismatch));
    const UpdateErrorValue strict = ClassifiedError(StrictAppleCodeSignatureValidationError::replacementUnsigned);
    const UpdateErrorValue preflight = ClassifiedError(ProtectedUpdatePreflightError{});
    const UpdateErrorValue unverified = ClassifiedError(UnverifiedPackageExecutionError{"x.pkg"});
    const UpdateErrorValue other = ForeignError{"boom"};
    const SourceExecutionPlan replace = test::artifactPlan();
    const SourceExecutionPlan pkg = pkgPlan();
    const SourceExecutionPlan brew = test::homebrewPlan();
    const SourceExecutionPlan store = test::appStorePlan();
    struct Case {
        const char* what;
        UpdateErrorValue error;
        SourceExecutionPlan plan;
        // Three states: true and false are recorded answers about the target, and an empty value
        // means that nothing was recorded, which leaves the decision to the plan and driver rule.
        std::optional<bool> tracker;
        bool driverStarted;
        bool expected;
    };
    // Pairs of rows fix the precedence. A failed installer gives true even with the tracker at
    // false, and a publisher mismatch gives false even with it at true, so the package rule comes
    // first. The download error on a replace plan gives true with an empty tracker but false once
    // the tracker says false, so the tracker outranks the plan. The same error on a pkg plan gives
    // false, because the installer is not reached without a good download.
    const Case cases[] = {
        {"installer failed, tracker false", installerFailed, pkg, false, true, true},
        {"installer failed, driver not started", installerFailed, pkg, std::nullopt, false, true},
        {"publisher mismatch, tracker true", publisherMismatch, pkg, true, true, false},
        {"download error, pkg plan", download, pkg, std::nullopt, true, false},
        {"download error, replace plan", download, replace, std::nullopt, true, true},
        {"download error, replace plan, tracker false", download, replace, false, true, false},
        {"tracker true before the driver", other, replace, true, false, true},
        {"driver not started", other, replace, std::nullopt, false, false},
        {"Homebrew plan, any error", download, brew, std::nullopt, true, true},
        {"App Store plan, any error", other, store, std::nullopt, true, true},
        {"strict signature error never counts", strict, brew, std::nullopt, true, false},
        {"helper preflight never counts", preflight, replace, std::nullopt, true, false},
        {"unverified package never counts", unverified, store, std::nullopt, true, false},
        {"unknown error of a pkg plan", other, pkg, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        // A new operation for each row keeps the tracker state of one case from leaking into the
        // next.
        const auto op = operation("sparkle");
        op->targetMutation().setState(c.tracker);
        EXPECT_EQ(runMayHaveMutatedTarget(c.error, *op, c.plan, c.driverStarted), c.expected) << c.what;
    }
    // The plan rule called directly, without an operation and so without a tracker. Its last
    // argument tells whether the driver had started.
    EXPECT_FALSE(targetMayHaveMutated(replace, other, false));
    EXPECT_TRUE(targetMayHaveMutated(pkg, installerFailed, true));
    EXPECT_FALSE(targetMayHaveMutated(pkg, publisherMismatch, true));
}

TEST_F(FailureClassification, RecoveryRequiredPresentation) {
    // A presentation that already asks for transaction recovery is returned as it is, so its more
    // specific text is not buried under the general one.
    const UpdateFailurePresentation installer{"update.transactionRecoveryRequired", "T", "M", "S"};
    EXPECT_EQ(recoveryRequiredPresentation(installer), installer);
    const UpdateFailurePresentation other{"update.networkDownloadFailed", "Download failed", "", "Retry"};
    // Code, title and suggestion are all replaced, and the old message is appended after "Original
    // error: ". The message is empty here, so the expected text ends in the trailing space.
    EXPECT_EQ(recoveryRequiredPresentation(other),
              (UpdateFailurePresentation{
                  "update.recoveryRequired", "Installed state needs verification",
                  "The update driver started but did not finish cleanly. Tandrel cannot prove that the installed "
                  "application is unchanged. Original error: ",
                  "Do not retry immediately. Relaunch Tandrel so it can reconcile durable recovery records, then run a "
                  "fresh scan and verify the installed version before taking further action."}));
}

}  // namespace
}  // namespace tandrel

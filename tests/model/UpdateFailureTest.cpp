/*
 * Pins down how an error becomes what the user and the log read. An error value takes one of two
 * routes: categoryOf() sorts it into an UpdateErrorCategory, while presentationOf() builds the
 * code, title, message and suggestion directly and may answer with update.unknown for error types
 * that categoryOf() does sort. A category with a message makes an UpdateFailure, whose
 * presentation() fills an empty message from the category and redacts a given one. Later tests
 * cover the JSON form of the failure's context and the short debug text of plan errors. The tests
 * share no state.
 */
#include "model/UpdateFailure.h"
#include "model/UpdateFailureTexts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/Json.h"
#include "download/ArtifactDownloading.h"
#include "install/AppBundleInstallerErrors.h"
#include "execution/PackageAuthenticationError.h"
#include "execution/UpdateExecutionError.h"
#include "model/SourceExecutionPlan.h"
#include "model/SparkleSignature.h"
#include "model/TypedPlanError.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {
namespace {

using C = UpdateErrorCategory;

UpdateFailure failure(C category, std::string message) {
    return UpdateFailure{category, std::move(message), UpdateFailureContext{}};
}

TEST(UpdateFailure, ErrorsMapToCategoriesInTableOrder) {
    using Download = ArtifactDownloadError::Kind;
    using Code = StrictAppleCodeSignatureValidationError;
    using Pkg = PackageAuthenticationError::Kind;
    using Exec = UpdateExecutionError::Kind;
    struct Case {
        const char* what;
        UpdateErrorValue error;
        C expected;
    };
    // Kinds of one error type may land in different categories, so the type alone doesn't decide:
    // expectedLengthMismatch gives checksumMismatch, while responseLengthMismatch gives
    // networkDownloadFailed. Helper flags have an order of strength: cannotInstallHere with
    // notInstalled gives wardkeepUnavailable, and administratorsOnly with notInstalled gives
    // wardkeepRepairRequired, so notInstalled yields to both. The last rows show the fallback:
    // even an UpdateFailure that already carries the category cancelled ends as
    // installationFailed.
    const Case cases[] = {
        {"download length", ArtifactDownloadError::of(Download::expectedLengthMismatch, 10, 11), C::checksumMismatch},
        {"download digest", ArtifactDownloadError::of(Download::digestMismatch), C::checksumMismatch},
        {"download byte count", ArtifactDownloadError::of(Download::invalidExpectedByteCount), C::missingMetadata},
        {"download expected digest", ArtifactDownloadError::of(Download::invalidExpectedDigest),
         C::signatureValidationFailed},
        {"download response length", ArtifactDownloadError::of(Download::responseLengthMismatch, 1, 2),
         C::networkDownloadFailed},
        {"download HTTP status", ArtifactDownloadError::of(Download::unsuccessfulHTTPStatus, 503),
         C::networkDownloadFailed},
        {"sparkle signature", SparkleSignatureValidationError::unreadableArtifact, C::signatureValidationFailed},
        {"bundle identity", AppBundleIdentityValidationError{AppBundleIdentityValidationError::Kind::missingIdentifier,
                                                             "com.x"},
         C::bundleIdentityMismatch},
        {"unsigned replacement", Code::replacementUnsigned, C::candidateIdentityMissing},
        {"team mismatch", Code::replacementTeamIdentifierMismatch, C::candidatePublisherMismatch},
        {"authentication required", Code::replacementAuthenticationRequired, C::candidateAuthenticationMissing},
        {"notarization revoked", Code::installedNotarizationRevoked, C::notarizationVerificationUnavailable},
        {"migration not notarized", Code::migrationReplacementNotNotarized, C::candidateNotarizationDowngrade},
        {"migration key mismatch", Code::migrationSourceKeyMismatch, C::signatureValidationFailed},
        {"publisher migration", PublisherMigrationAuthorizationError::userDeclined,
         C::publisherMigrationConfirmationRequired},
        {"downgrade recovery", DowngradeRecoveryAuthorizationError::installedStateChanged,
         C::downgradeRecoveryNotAuthorized},
        {"unverified package", UnverifiedPackageExecutionError{"Foo.pkg"}, C::pkgVerificationRequired},
        {"plan needs a profile", SourceExecutionPlanValidationError(SourceExecutionPlanValidationError::Kind::packageVerificationProfileRequired),
         C::pkgVerificationRequired},
        {"other plan validation", SourceExecutionPlanValidationError(SourceExecutionPlanValidationError::Kind::invalidHomebrewToken), C::installationFailed},
        {"package publisher", PackageAuthenticationError(Pkg::publisherMismatch), C::packagePublisherMismatch},
        {"package profile", PackageAuthenticationError(Pkg::profileUnavailable), C::pkgVerificationRequired},
        {"package postcondition unavailable", PackageAuthenticationError(Pkg::postconditionUnavailable), C::packagePostconditionUnavailable},
        {"terminate after install", PackageAuthenticationError(Pkg::targetApplicationCouldNotTerminateAfterInstallation),
         C::packagePostconditionFailed},
        {"terminate before install", PackageAuthenticationError(Pkg::targetApplicationCouldNotTerminateBeforeInstallation),
         C::packageNotAuthenticated},
        {"installer signature", PackageAuthenticationError(Pkg::installerSignatureInvalid), C::packageNotAuthenticated},
        {"helper approval", WardkeepRepairRequiredError{true}, C::wardkeepApprovalRequired},
        {"helper repair", WardkeepRepairRequiredError{false}, C::wardkeepRepairRequired},
        {"preflight approval", ProtectedUpdatePreflightError{{true}}, C::wardkeepApprovalRequired},
        {"preflight repair", ProtectedUpdatePreflightError{{false}}, C::wardkeepRepairRequired},
        {"helper never installed", WardkeepRepairRequiredError{.notInstalled = true}, C::wardkeepNotInstalled},
        {"preflight, never installed", ProtectedUpdatePreflightError{{.notInstalled = true}}, C::wardkeepNotInstalled},
        {"preflight, not running", ProtectedUpdatePreflightError{{.notRunning = true, .reason = "Start it."}}, C::wardkeepNotRunning},
        {"preflight, cannot be set up here", ProtectedUpdatePreflightError{{.notInstalled = true, .cannotInstallHere = true}},
         C::wardkeepUnavailable},
        {"preflight, refusing this account", ProtectedUpdatePreflightError{{.refusedAccount = true, .reason = "Join it."}},
         C::wardkeepRefused},
        {"refusing this copy", WardkeepRepairRequiredError{.refusedCopy = true, .reason = "Start the other."}, C::wardkeepRefused},
        {"administrators only, never installed",
         WardkeepRepairRequiredError{.administratorsOnly = true, .notInstalled = true}, C::wardkeepRepairRequired},
        {"recovery required", AppBundleRecoveryRequiredError{"Foo"}, C::transactionRecoveryRequired},
        {"backup retention", AppBundleBackupRetentionError::untracked, C::backupRetentionActive},
        {"executor app running", UpdateExecutionError{Exec::appRunning, "x"}, C::appRunning},
        {"executor network", UpdateExecutionError{Exec::networkError, "x"}, C::networkDownloadFailed},
        {"executor installation", UpdateExecutionError{Exec::installationError, "x"}, C::installationFailed},
        {"executor cancelled", UpdateExecutionError{Exec::cancelled, ""}, C::cancelled},
        {"plan builder error", TypedPlanError{HomebrewTypedPlanError::installedStateChanged}, C::installationFailed},
        {"a failure has no row", failure(C::cancelled, ""), C::installationFailed},
        {"foreign error", ForeignError{"socket closed"}, C::installationFailed},
    };
    for (const Case& c : cases) EXPECT_EQ(categoryOf(c.error), c.expected) << c.what;
}

TEST(UpdateFailure, EveryCategoryPresentsItsCodeAndTexts) {
    // A set drops duplicates, so two rows with the same code would leave it short of
    // kUpdateErrorCategoryCount. The same comparison also fails when the table has fewer rows than
    // that count.
    std::set<std::string> codes;
    int installerTitles = 0;
    for (const UpdateErrorCategoryTexts& row : updateErrorCategoryTable()) {
        // An empty message makes presentation() fall back to the category's default, which the
        // comparison with defaultMessage() below relies on.
        const UpdateFailurePresentation shown = failure(row.category, "").presentation();
        EXPECT_EQ(shown.code, "update." + std::string(row.rawValue));
        // Raw names must survive the way back: cancelled gives the code update.cancelled, and
        // looking up cancelled returns C::cancelled. Two rows with one raw name would break this
        // for at least one of them.
        EXPECT_EQ(updateErrorCategoryFromRaw(row.rawValue), row.category);
        EXPECT_EQ(shown.title, title(row.category));
        EXPECT_FALSE(shown.title.empty());
        EXPECT_EQ(shown.message, defaultMessage(row.category));
        EXPECT_FALSE(shown.message.empty());
        // Compares two booleans, so it fails both when cancelled gains a suggestion and when
        // another category loses its own.
        EXPECT_EQ(shown.recoverySuggestion.has_value(), row.category != C::cancelled) << row.rawValue;
        codes.insert(shown.code);
        if (shown.title == "Installer couldn't be verified") ++installerTitles;
    }
    EXPECT_EQ(codes.size(), kUpdateErrorCategoryCount);
    EXPECT_EQ(installerTitles, 2);
    // The lookup is case sensitive and gives nullopt for a name it doesn't know, not C::unknown.
    EXPECT_EQ(updateErrorCategoryFromRaw("Cancelled"), std::nullopt);
    EXPECT_EQ(updateErrorCategoryFromRaw("cancelled"), C::cancelled);

    const UpdateFailurePresentation cancelled = failure(C::cancelled, "").presentation();
    EXPECT_EQ(cancelled, (UpdateFailurePresentation{"update.cancelled", "Update cancelled",
                                                    "The update was cancelled.", std::nullopt}));
    EXPECT_EQ(failure(C::cancelled, "").description(), "[update.cancelled] The update was cancelled.");

    EXPECT_EQ(title(C::wardkeepApprovalRequired), "Allow Tandrel\u2019s update helper");
    EXPECT_EQ(failure(C::missingAppBundleInArchive, "").presentation(),
              (UpdateFailurePresentation{"update.missingAppBundleInArchive", "Application missing from update",
                                         "The update could not be completed.",
                                         "Keep the installed version and wait for a compatible update."}));
    EXPECT_EQ(failure(C::unknown, "").presentation().title, "Update failed");
}

// The helper's errors tell what happened; the category's suggestion gives the advice, once. A
// helper that was never installed is not called broken.
TEST(UpdateFailure, HelperFailuresGiveTheirAdviceOnceAndANeverInstalledHelperIsNotBroken) {
    struct Case {
        const char* what;
        ClassifiedError error;
        std::string title;
        std::string advice;
    };
    // Helper errors with no flag set mean repair. Both the plain and the preflight type are tried,
    // because the preflight one adds a sentence of its own. The advice strings are fragments from
    // inside the suggestion, not whole sentences.
    const std::vector<Case> cases{
        {"repair", ClassifiedError(WardkeepRepairRequiredError{}), "Update helper needs repair", "repair the Privileged Helper"},
        {"preflight repair", ClassifiedError(ProtectedUpdatePreflightError{{}}), "Update helper needs repair",
         "repair the Privileged Helper"},
        {"never installed", ClassifiedError(WardkeepRepairRequiredError{.notInstalled = true}), "Update helper not installed",
         "install the Privileged Helper"},
        {"preflight, never installed", ClassifiedError(ProtectedUpdatePreflightError{{.notInstalled = true}}),
         "Update helper not installed", "install the Privileged Helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes the category and the description from ClassifiedError and joins them again as an
        // UpdateFailure. The description must come without the advice here, since the category's
        // suggestion adds it; with the advice in both, the count below would be 2.
        const UpdateFailurePresentation shown = failure(c.error.category(), c.error.description()).presentation();
        EXPECT_EQ(shown.title, c.title);
        const std::string alert = shown.message + " " + shown.recoverySuggestion.value_or("");
        std::size_t mentions = 0;
        // Each search restarts one character after the last hit, so it can't find the same hit
        // again and the loop ends at npos. The phrase can't overlap itself, so a step of one
        // counts each occurrence once.
        for (std::size_t at = alert.find("Settings > Advanced"); at != std::string::npos;
             at = alert.find("Settings > Advanced", at + 1))
            ++mentions;
        EXPECT_EQ(mentions, 1u) << alert;
        EXPECT_NE(shown.recoverySuggestion.value_or("").find(c.advice), std::string::npos) << alert;
        const bool neverInstalled = c.title == "Update helper not installed";
        // Both sides are booleans, so the check runs in both directions: a never installed helper
        // must not be described with "could not verify", and one that needs repair must be.
        EXPECT_EQ(alert.find("could not verify") == std::string::npos, neverInstalled) << alert;
    }
    // The services' own sentences keep their advice (the runner's and the log's).
    EXPECT_NE(WardkeepRepairRequiredError{}.description().find("Repair the Privileged Helper in Settings > Advanced"),
              std::string::npos);
    EXPECT_NE(WardkeepRepairRequiredError{.notInstalled = true}.description().find("Install the Privileged Helper"),
              std::string::npos);
}

TEST(UpdateFailure, MessagesAreRedactedAndOnlyAnEmptyResultUsesTheDefault) {
    // The whole address goes, with path and query, so the token in the query goes too; the words
    // around it stay.
    EXPECT_EQ(failure(C::networkDownloadFailed, "see https://x.test/y?token=1 now").presentation().message,
              "see [redacted URL] now");
    // The placeholder counts as text, so a message that is nothing but an address doesn't fall
    // back to the category's default.
    EXPECT_EQ(failure(C::networkDownloadFailed, "https://x.test/y").presentation().message, "[redacted URL]");
    // Blank is not empty: three spaces pass through untrimmed and keep the default from being
    // used.
    EXPECT_EQ(failure(C::networkDownloadFailed, "   ").presentation().message, "   ");
    // description() redacts as well, so this text can't show what the presentation hides. The
    // scheme word Bearer stays and only the value after it is replaced.
    EXPECT_EQ(failure(C::installationFailed, "Authorization: Bearer abc").description(),
              "[update.installationFailed] Authorization: Bearer <redacted>");
}

TEST(UpdateFailure, PresentationOfAnyError) {
    // presentationOf() recognises this case itself and gives it its own code, title and
    // suggestion. categoryOf() puts the same case of a Homebrew plan error under
    // installationFailed, so the two functions can't stand in for each other.
    const UpdateFailurePresentation changed = presentationOf(TypedPlanError{SparkleTypedPlanError{
        SparkleTypedPlanError::Kind::installedStateChanged, std::nullopt}});
    EXPECT_EQ(changed.code, "update.installedStateChanged");
    EXPECT_EQ(changed.title, "Installed app changed");
    EXPECT_EQ(changed.message,
              "The installed application changed again while Tandrel refreshed it. Nothing was downloaded or "
              "installed.");
    EXPECT_EQ(changed.recoverySuggestion, "Run a fresh scan, then try the update again.");
    // The case is recognised for other builders too, whether the error is a plain value, as for
    // the App Store, or carries a Kind, as for GitHub.
    for (const TypedPlanError& other :
         {TypedPlanError{AppStoreTypedPlanError::installedStateChanged},
          TypedPlanError{GitHubTypedPlanError{GitHubTypedPlanError::Kind::installedStateChanged, std::nullopt}}})
        EXPECT_EQ(presentationOf(other).code, "update.installedStateChanged");

    const UpdateFailurePresentation otherCase = presentationOf(TypedPlanError{
        SparkleTypedPlanError{SparkleTypedPlanError::Kind::unsupportedArtifact, ArtifactType::tar}});
    EXPECT_EQ(otherCase.code, "update.unknown");

    const UpdateFailurePresentation foreign = presentationOf(ForeignError{"GET https://h.test/a failed"});
    EXPECT_EQ(foreign, (UpdateFailurePresentation{"update.unknown", "Update failed", "GET [redacted URL] failed",
                                                  "Review the details before trying again."}));
    EXPECT_EQ(presentationOf(ForeignError{""}).message, "The update could not be completed.");

    // An UpdateFailure already holds its category, and presentationOf() keeps it: the code is
    // update.appRunning, not update.unknown. categoryOf() treats the same type differently and
    // gives installationFailed.
    EXPECT_EQ(presentationOf(failure(C::appRunning, "Quit Foo.")).code, "update.appRunning");
    EXPECT_EQ(presentationOf(UnverifiedPackageExecutionError{"Foo.pkg"}).message,
              "Installer couldn't be verified for Foo.pkg. Tandrel does not have a complete package verification "
              "profile, so the package was not opened and no system changes were made.");
    EXPECT_EQ(presentationOf(SparkleSignatureValidationError::invalidSignature).message,
              "The downloaded update does not match the publisher's Sparkle signature. Nothing was extracted or "
              "installed.");
}

TEST(UpdateFailure, AnErrorWithItsOwnDescriptionIsShownWithIt) {
    struct Case {
        UpdateErrorValue error;
        std::string message;
    };
    // For an UpdateExecutionError the kind supplies the prefix and the detail follows:
    // installationError with "token=abc disk full" starts with "Installation error: ", and of the
    // detail just abc is replaced. The preflight row shows the inner helper sentence first, then
    // the sentence that the installed app was not changed.
    const Case cases[] = {
        // The helper's errors without their advice: the category's suggestion gives it.
        {WardkeepRepairRequiredError{true},
         "Tandrel could not verify its privileged helper. This protected command was not started."},
        {ProtectedUpdatePreflightError{WardkeepRepairRequiredError{false}},
         "Tandrel could not verify its privileged helper. This protected command was not started. The update did not "
         "start and the installed app was not changed."},
        {UpdateExecutionError{UpdateExecutionError::Kind::unsupportedFormat, "Provider 'x' is not registered"},
         "Unsupported format: Provider 'x' is not registered"},
        {UpdateExecutionError{UpdateExecutionError::Kind::installationError, "token=abc disk full"},
         "Installation error: token=<redacted> disk full"},
        // An enumeration's sentence comes from the free description() beside it.
        {AppBundleBackupRetentionError::active,
         "The previous update's recovery record or backup could not be safely reconciled with the installed "
         "application. Tandrel left the installed application and backup unchanged."},
    };
    for (const auto& c : cases) {
        const auto presentation = presentationOf(c.error);
        EXPECT_EQ(presentation.code, "update.unknown");
        EXPECT_EQ(presentation.message, c.message);
    }
}

TEST(UpdateFailure, ContextJson) {
    UpdateFailureContext context;
    context.hardwareArch = CPUArchitecture::arm64;
    context.processArch = CPUArchitecture::arm64;
    context.sourceIdentifier = "sparkle";
    context.sourceType = AppSourceType::sparkle;
    context.sourceMetadata = {{"downloadURL", "https://e.test/a.zip"}};
    context.artifactType = ArtifactType::zip;
    context.installedSlices = BinarySlices{false, true};

    const auto text = encodeRecordText(context, DateEncoding::secondsSince2001);
    ASSERT_TRUE(text.has_value());
    // An unset optional is left out with its key, not written as null. Searching the whole text
    // for null works because no value set above contains that word.
    EXPECT_EQ(text->find("selectedURL"), std::string::npos);
    EXPECT_EQ(text->find("null"), std::string::npos);
    const auto back = decodeRecordText<UpdateFailureContext>(*text, DateEncoding::secondsSince2001);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, context);

    // Reading accepts more than the encoder wrote above: null for sourceType counts as unset.
    // artifactType, installedSlices and selectedURL are missing here as well and don't prevent
    // decoding, and an empty sourceMetadata object is enough.
    const auto nullType = decodeRecordText<UpdateFailureContext>(
        R"({"hardwareArch":"x86_64","processArch":"x86_64","isRosetta":false,"sourceType":null,"sourceMetadata":{}})",
        DateEncoding::secondsSince2001);
    ASSERT_TRUE(nullType.has_value());
    EXPECT_EQ(nullType->sourceType, std::nullopt);

    // Without sourceMetadata and sourceType the record is refused, instead of being read with an
    // empty map.
    EXPECT_FALSE(decodeRecordText<UpdateFailureContext>(
                     R"({"hardwareArch":"x86_64","processArch":"x86_64","isRosetta":false})",
                     DateEncoding::secondsSince2001)
                     .has_value());
    // An unknown architecture name refuses the whole record; it isn't replaced by a default, and
    // the valid processArch doesn't rescue it.
    EXPECT_FALSE(decodeRecordText<UpdateFailureContext>(
                     R"({"hardwareArch":"i386","processArch":"x86_64","isRosetta":false,"sourceMetadata":{}})",
                     DateEncoding::secondsSince2001)
                     .has_value());
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

// A plan builder's error has no text for the user; the log names its case, so a refused
// preparation says why.
TEST(TypedPlanErrorDebugTextTest, NamesTheBuilderAndTheCase) {
    using Sparkle = SparkleTypedPlanError;
    // The text is the builder's name, a dot and the case name. An unsupportedArtifact error also
    // carries the type, added in brackets: ArtifactType::pkg gives
    // sparkle.unsupportedArtifact(pkg). installedStateChanged occurs for several builders, so the
    // case without the prefix wouldn't tell which one refused.
    const std::vector<std::pair<TypedPlanError, std::string>> cases = {
        {Sparkle{Sparkle::Kind::insecureMetadataOrigin}, "sparkle.insecureMetadataOrigin"},
        {Sparkle{Sparkle::Kind::installedStateChanged}, "sparkle.installedStateChanged"},
        {Sparkle{Sparkle::Kind::unsupportedArtifact, ArtifactType::pkg}, "sparkle.unsupportedArtifact(pkg)"},
        {CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::invalidArtifactSHA256}, "customRule.invalidArtifactSHA256"},
        {GitHubTypedPlanError{GitHubTypedPlanError::Kind::selectedArtifactMissingFromRelease},
         "gitHub.selectedArtifactMissingFromRelease"},
        {GoogleUpdateTypedPlanError{GoogleUpdateTypedPlanError::Kind::installedStateChanged},
         "googleUpdate.installedStateChanged"},
        {UnknownTypedPlanError::appIdentifierMismatch, "unknown.appIdentifierMismatch"},
        {HomebrewTypedPlanError::appStoreOwnershipMismatch, "homebrew.appStoreOwnershipMismatch"},
        {AppStoreTypedPlanError::installedStateChanged, "appStore.installedStateChanged"},
    };
    for (const auto& [error, expected] : cases) EXPECT_EQ(debugText(error), expected);
    // An error passed on keeps its own text.
    const std::string signature = debugText(TypedPlanError{SparkleSignatureValidationError::invalidSignature});
    // Checks the prefix only, so the wording after it may change; the size check below makes sure
    // something follows the dot.
    EXPECT_TRUE(signature.starts_with("signature.")) << signature;
    EXPECT_GT(signature.size(), std::string("signature.").size());
}

// What the user reads of a refused preparation says what was refused, not only "Review the details".
TEST(TypedPlanErrorDebugTextTest, TheUserReadsWhatWasRefused) {
    using Sparkle = SparkleTypedPlanError;
    // The expected strings are fragments, so the sentences around them can change. Insecure
    // addresses get plain words from both builders, and an unsupported artifact names its type.
    // The last two rows carry the case name itself in brackets, so what a user reports still tells
    // which check refused the update.
    const std::vector<std::pair<TypedPlanError, std::string>> cases = {
        {Sparkle{Sparkle::Kind::insecureArtifactURL}, "over an insecure connection (http, not https)"},
        {GitHubTypedPlanError{GitHubTypedPlanError::Kind::insecureArtifactURL}, "over an insecure connection"},
        {Sparkle{Sparkle::Kind::unsupportedArtifact, ArtifactType::pkg}, "cannot install (pkg)"},
        {CustomRuleTypedPlanError{CustomRuleTypedPlanError::Kind::invalidArtifactSHA256}, "(invalidArtifactSHA256)"},
        {AppStoreTypedPlanError::appStoreReceiptMissing, "(appStoreReceiptMissing)"},
    };
    for (const auto& [error, expected] : cases) {
        const UpdateFailurePresentation shown = presentationOf(ClassifiedError(error));
        EXPECT_NE(shown.message.find(expected), std::string::npos) << shown.message;
        EXPECT_NE(shown.message, std::string(UpdateFailureTexts::genericMessage()));
    }
}

}  // namespace
}  // namespace tandrel

/*
 * Supplies the wording for update failures in two forms: a compile-time table with one row of
 * fixed texts per category, and small functions that return a fixed sentence or build one around
 * labels from the caller. The table is private to this file and is read through
 * updateErrorCategoryTable(), and its row order is tied to the numeric values of the enum. The
 * functions keep no state and insert their arguments unchanged; redaction happens later, when
 * UpdateFailure::presentation or presentationOf handles a message. Fixed sentences come back as
 * views of literals, built ones as strings that own their text.
 */
#include "model/UpdateFailureTexts.h"

// Every user-facing text of the update failure taxonomy lives in this file: the fixed texts of the
// 42 categories and the sentences the checks before a download write. Apostrophes are written as
// the texts have them (the typographic one in "Allow Tandrel’s update helper").

namespace tandrel {

namespace {

// Each row gives the category, its enumerator's spelling, a title, a message and a suggestion. The
// suggestion is optional, and cancelled is the one row without it. Many messages state how far the
// update got, so a category fits only a step for which its sentence is true:
// packagePostconditionUnavailable says the installer was not opened, while
// packagePostconditionFailed says that system changes may have occurred. Check that statement
// before using an existing category at a new step. The outer braces initialise the std::array and
// the inner ones the array inside it.
constexpr std::array<UpdateErrorCategoryTexts, kUpdateErrorCategoryCount> kCategoryTable = {{
    {UpdateErrorCategory::wrongArchitecture, "wrongArchitecture", "Incompatible update",
     "This update does not contain a compatible build for this computer.",
     "Keep the installed version and wait for a compatible update."},
    {UpdateErrorCategory::missingAppBundleInArchive, "missingAppBundleInArchive", "Application missing from update",
     "The update could not be completed.",
     "Keep the installed version and wait for a compatible update."},
    {UpdateErrorCategory::sourceConflictAppStore, "sourceConflictAppStore", "Update source conflict",
     "The update could not be completed.",
     "Review the details before trying again."},
    {UpdateErrorCategory::permissionDenied, "permissionDenied", "Permission required",
     "Tandrel could not obtain the access required for this update.",
     "Review the requested access, then retry from Tandrel."},
    {UpdateErrorCategory::disabledCask, "disabledCask", "Homebrew update unavailable",
     "The update could not be completed.",
     "Review the details before trying again."},
    {UpdateErrorCategory::authRequiredDownload, "authRequiredDownload", "Download authentication required",
     "The update could not be completed.",
     "Review the details before trying again."},
    {UpdateErrorCategory::caskConflict, "caskConflict", "Homebrew conflict",
     "The update could not be completed.",
     "Review the details before trying again."},
    {UpdateErrorCategory::signatureValidationFailed, "signatureValidationFailed", "Update verification failed",
     "Tandrel could not authenticate the update, so nothing was installed.",
     "Do not bypass this check. Try again after the publisher replaces the update."},
    {UpdateErrorCategory::networkDownloadFailed, "networkDownloadFailed", "Download failed",
     "Tandrel could not download the update.",
     "Check your connection and try again."},
    {UpdateErrorCategory::checksumMismatch, "checksumMismatch", "Downloaded file changed",
     "Tandrel could not authenticate the update, so nothing was installed.",
     "Do not bypass this check. Try again after the publisher replaces the update."},
    {UpdateErrorCategory::installationFailed, "installationFailed", "Installation failed",
     "The update could not be completed.",
     "Review the details before trying again."},
    {UpdateErrorCategory::parsingError, "parsingError", "Update information is invalid",
     "The update could not be completed.",
     "Review the details before trying again."},
    {UpdateErrorCategory::unsupportedFormat, "unsupportedFormat", "Unsupported update",
     "The update could not be completed.",
     "Keep the installed version and wait for a compatible update."},
    {UpdateErrorCategory::cancelled, "cancelled", "Update cancelled",
     "The update was cancelled.",
     std::nullopt},
    {UpdateErrorCategory::appRunning, "appRunning", "Application is running",
     "The update could not be completed.",
     "Quit the application and try again."},
    {UpdateErrorCategory::missingMetadata, "missingMetadata", "Update information is incomplete",
     "The update could not be completed.",
     "Review the details before trying again."},
    {UpdateErrorCategory::mutationDisabled, "mutationDisabled", "Update installation paused",
     "Tandrel's safety control paused installation before this update started.",
     "Keep the safety control enabled until the update path has been reviewed, then retry from Tandrel."},
    {UpdateErrorCategory::appStoreAutomationUnavailable, "appStoreAutomationUnavailable", "App Store update unavailable",
     "Tandrel could not start this App Store update, so nothing was changed.",
     "Keep the update in Tandrel and try again. Tandrel will never open the App Store as a fallback."},
    {UpdateErrorCategory::unknownCandidateNotAuthenticated, "unknownCandidateNotAuthenticated", "Update couldn't be verified",
     "Tandrel found an installer through an unknown source, but could not authenticate it. Nothing was downloaded, opened, or installed.",
     "Choose Retry Update to run verification again. If it still fails, keep the installed version and review the app's source settings; there is no verification bypass."},
    {UpdateErrorCategory::candidatePublisherMismatch, "candidatePublisherMismatch", "Update publisher couldn't be verified",
     "The downloaded application's publisher does not match the installed application. Nothing was installed.",
     "Keep the installed version. Do not bypass this check; retry only after the publisher supplies a correctly signed update."},
    {UpdateErrorCategory::candidateIdentityMissing, "candidateIdentityMissing", "Update identity is missing",
     "The downloaded application does not contain the publisher identity required by the installed application. Nothing was installed.",
     "Keep the installed version. Do not bypass this check; retry only after the publisher supplies a correctly signed update."},
    {UpdateErrorCategory::candidateAuthenticationMissing, "candidateAuthenticationMissing", "Update bytes couldn't be authenticated",
     "The installed application has no verifiable Apple publisher identity, and the update bytes were not authenticated by an accepted signature, digest, key, or source transaction. Nothing was installed.",
     "For a custom rule, configure the exact artifact SHA-256 pin and retry. Otherwise, wait for a signed or source-authenticated update."},
    {UpdateErrorCategory::candidateNotarizationDowngrade, "candidateNotarizationDowngrade", "Notarization downgrade blocked",
     "The installed application is notarized, but the downloaded replacement is not. Tandrel blocked the security downgrade and installed nothing.",
     "Keep the notarized installed version and wait for the publisher to provide a notarized update."},
    {UpdateErrorCategory::notarizationVerificationUnavailable, "notarizationVerificationUnavailable", "Notarization couldn't be verified",
     "Tandrel could not establish a trustworthy notarization result for the installed or downloaded application. Nothing was installed.",
     "Check your network connection and try again. Tandrel permits a legacy non-notarized update only after it proves the installed app is also non-notarized and the Team ID is unchanged."},
    {UpdateErrorCategory::downgradeBlocked, "downgradeBlocked", "Older version blocked",
     "Automatic updates never replace an app with an older version. Nothing was downloaded or installed.",
     "Review the installed and proposed versions, then start the update individually if you intentionally need an authenticated recovery downgrade."},
    {UpdateErrorCategory::downgradeRecoveryNotAuthorized, "downgradeRecoveryNotAuthorized", "Older version not installed",
     "The authenticated older version was not approved for this exact app and installed state. Nothing was installed.",
     "Keep the installed version, or start the individual update again and approve the recovery only after reviewing its authenticated publisher and version details."},
    {UpdateErrorCategory::licenseReviewRequired, "licenseReviewRequired", "Check license before updating",
     "This update needs a license review before installation. Nothing was installed.",
     "Review this version individually and check the publisher's upgrade terms and your license coverage."},
    {UpdateErrorCategory::publisherMigrationConfirmationRequired, "publisherMigrationConfirmationRequired", "Publisher change needs approval",
     "The existing publisher authenticated an identity change, but this exact migration was not approved in Tandrel. Nothing was installed.",
     "Start this update individually and approve it only after reviewing the old and new bundle IDs, publisher identities, and authenticated reason."},
    {UpdateErrorCategory::versionTransitionAmbiguous, "versionTransitionAmbiguous", "Update versions couldn't be compared",
     "Tandrel could not reliably compare the installed and proposed versions. Nothing was downloaded or installed.",
     "Keep the installed version and wait for corrected update metadata."},
    {UpdateErrorCategory::minimumOSIncompatible, "minimumOSIncompatible", "This update requires newer macOS",
     "This computer does not meet the update's stated minimum macOS requirement. Nothing was downloaded or installed.",
     "Keep the installed version, or update the system before trying again."},
    {UpdateErrorCategory::minimumOSMetadataMalformed, "minimumOSMetadataMalformed", "Compatibility couldn't be confirmed",
     "Tandrel could not establish a trustworthy minimum-macOS requirement from the available source and staged-artifact evidence. Nothing was installed.",
     "Retry verification in Tandrel. If compatibility remains unresolved, keep the installed version and wait for corrected publisher metadata or packaging."},
    {UpdateErrorCategory::bundleIdentityMismatch, "bundleIdentityMismatch", "Update identity couldn't be verified",
     "The downloaded application does not match the installed application's identity. Nothing was installed.",
     "Keep the installed version. A later trust phase will support authenticated publisher migrations with scoped confirmation inside Tandrel."},
    {UpdateErrorCategory::pkgVerificationRequired, "pkgVerificationRequired", "Installer couldn't be verified",
     "Tandrel does not have a complete verification profile for this package. The package was not opened and no system changes were made.",
     "Keep the installed version. Do not bypass this check; package support returns only after the publisher, notarization, source-integrity, and post-install checks are defined and tested."},
    {UpdateErrorCategory::packageNotAuthenticated, "packageNotAuthenticated", "Installer couldn't be verified",
     "Tandrel could not authenticate this installer. It was not opened, administrator access was not requested, and no system changes were made.",
     "Choose Retry Update to run verification again. Do not open the installer manually or bypass this check."},
    {UpdateErrorCategory::packagePublisherMismatch, "packagePublisherMismatch", "Installer publisher didn't match",
     "The installer's Developer ID Installer identity did not match the selected application's qualified publisher profile. It was not opened and no system changes were made.",
     "Choose Retry Update to run verification again. Do not open the installer manually or bypass this check."},
    {UpdateErrorCategory::packagePostconditionUnavailable, "packagePostconditionUnavailable", "Installation couldn't be verified",
     "Tandrel could not determine how to verify this installer's result. It was not opened and no system changes were made.",
     "Keep the installed version and retry only after Tandrel has a qualified post-install verification profile."},
    {UpdateErrorCategory::packagePostconditionFailed, "packagePostconditionFailed", "Installation couldn't be confirmed",
     "The system installer finished, but Tandrel could not confirm that the application was updated. System changes may have occurred.",
     "Choose Retry Verification. Tandrel will not run the installer again while the installed state is uncertain."},
    {UpdateErrorCategory::wardkeepRepairRequired, "wardkeepRepairRequired", "Update helper needs repair",
     "Tandrel could not verify its privileged helper. The protected operation was not run and no system changes were made. Tandrel did not request or handle an administrator password.",
     "Open Settings > Advanced, repair the Privileged Helper, then retry from Tandrel. The system may show its own authorization dialog; Tandrel never receives that credential."},
    {UpdateErrorCategory::wardkeepApprovalRequired, "wardkeepApprovalRequired", "Allow Tandrel’s update helper",
     "The system must enable Tandrel's update helper service before Tandrel can use it.",
     "Enable the helper service in Settings > Advanced, then retry the update. The helper does not need to be reinstalled."},
    {UpdateErrorCategory::wardkeepNotInstalled, "wardkeepNotInstalled", "Update helper not installed",
     "Tandrel's privileged helper is not installed on this computer. The protected operation was not run and no system changes were made. Tandrel did not request or handle an administrator password.",
     "Open Settings > Advanced, install the Privileged Helper (it says what this system needs for it), then retry from Tandrel."},
    {UpdateErrorCategory::wardkeepNotRunning, "wardkeepNotRunning", "Update helper not running",
     "Tandrel's privileged helper is installed but not running. The protected operation was not run and no system changes were made.",
     "Once it runs (Settings > Advanced offers the command to copy), retry from Tandrel. Repairing the helper does not start it."},
    {UpdateErrorCategory::wardkeepUnavailable, "wardkeepUnavailable", "Update helper not set up",
     "Tandrel cannot set up its privileged helper by itself on this computer. The protected operation was not run and no system changes were made.",
     "Follow the reason shown, which says how an administrator sets the helper up, or keep this application in a folder you own, where updates need no helper."},
    {UpdateErrorCategory::wardkeepRefused, "wardkeepRefused", "Update helper refused Tandrel",
     "Tandrel's privileged helper is running but refused this account or this copy of Tandrel. The protected operation was not run and no system changes were made.",
     "Follow the reason shown: an administrator adds this account to the helper's group, or you start the Tandrel in /Applications; then retry from Tandrel. Repairing the helper does not change whom it serves."},
    {UpdateErrorCategory::transactionRecoveryRequired, "transactionRecoveryRequired", "Recovery required",
     "The update changed the installed application, but Tandrel could not complete an automatic restore. The last-known-good backup and recovery record were preserved.",
     "Do not retry the update or move either application copy. Open Settings > Advanced, repair the Privileged Helper, then relaunch Tandrel so recovery can resume from its durable record."},
    {UpdateErrorCategory::backupRetentionActive, "backupRetentionActive", "Previous backup still protected",
     "Tandrel is still protecting the last-known-good backup from the previous update. This update stopped before changing the installed application or backup.",
     "Keep both application copies in place. Relaunch Tandrel to reconcile the previous transaction, then scan again. A completed backup can rotate after the installed application and the next update are authenticated."},
    {UpdateErrorCategory::unknown, "unknown", "Update failed",
     "The update could not be completed.",
     "Review the details before trying again."},
}};

// Proves that a category's numeric value is also its row index. The enum values therefore have to
// run from 0 without gaps, in the same order as the rows. It is constexpr so that the assertion
// below can run it during the build. Only the first field of a row is compared: a wrong spelling
// in the second field, or texts swapped between two rows, still pass.
constexpr bool tableFollowsDeclarationOrder() {
    // Index 0 must hold the value 0 (wrongArchitecture) and index 13 the value 13 (cancelled). If
    // the rows of caskConflict and signatureValidationFailed changed places, index 6 would hold
    // the value 7 and the loop would return false there. The loop runs over the array's size, so
    // an enumerator whose value is not below kUpdateErrorCategoryCount is not looked at.
    for (std::size_t i = 0; i < kCategoryTable.size(); ++i)
        if (static_cast<std::size_t>(kCategoryTable[i].category) != i) return false;
    // Reached only when each row sits at the index of its own category, which is what makes a
    // lookup by index equal to a search.
    return true;
}
// A new enumerator needs its row at the same position, and the count has to grow with it. More
// rows than the count do not compile at all. With too few rows, the elements at the end get
// default values; a category left at 0 matches index 0 only, so the assertion stops the build.
static_assert(tableFollowsDeclarationOrder(), "one row per category, in declaration order");

}  // namespace

// Returns a reference to the one table, which has static storage, so the reference stays valid for
// the whole run and nothing is copied. Because of the assertion above, a caller may index it with
// the category's numeric value instead of searching, as long as that value is below
// kUpdateErrorCategoryCount.
const std::array<UpdateErrorCategoryTexts, kUpdateErrorCategoryCount>& updateErrorCategoryTable() {
    return kCategoryTable;
}

namespace UpdateFailureTexts {

// The title presentationOf uses when an error has no presentation of its own. The unknown row of
// the table holds the same words as a separate literal, so a change of wording has to be made in
// both places to keep the two alike. The view points at a literal and stays valid for the whole
// run.
std::string_view unknownTitle() { return "Update failed"; }
// Stands in when an error's description is empty after redaction, for example for a ForeignError
// with an empty message. Several table rows repeat this sentence as their own literal and do not
// follow a change made here.
std::string_view genericMessage() { return "The update could not be completed."; }
// presentationOf attaches this to each error that reaches its last branch, whatever the category.
// The unknown row carries the same words separately.
std::string_view genericSuggestion() { return "Review the details before trying again."; }

// For a failure where the same download may work later without anyone changing anything. The
// networkDownloadFailed row would send the user to check the connection, which does not help when
// the server is the cause; UpdateFailure::recoverySuggestion is the field that lets such advice
// replace the row's.
std::string_view downloadServerBusySuggestion() {
    return "The update server could not deliver the update just now. Try again later.";
}
// Unlike the busy-server advice, this sends the user back to checking for updates, since a later
// check may offer a different address, and it names the publisher as the one to act if that does
// not help. The two literals are joined as they stand, so the space after "keeps" has to stay.
std::string_view downloadAddressFailedSuggestion() {
    return "The update is not available at its download address. Check for updates again later; if it keeps "
           "failing, the publisher must fix the download.";
}
// Ties the next attempt to a change by the publisher, where the two suggestions above ask the user
// only to come back later.
std::string_view downloadRefusedSuggestion() {
    return "Keep the installed version and try again after the publisher fixes the download.";
}

// The one presentation here with its code written out, because no row of the table stands for this
// case. presentationOf returns it as it is for a ClassifiedError that reports
// isInstalledStateChanged(), so nothing of the error's own description is shown. The message says
// that nothing was downloaded or installed, so an error type should report that state only from a
// step before the download.
UpdateFailurePresentation installedStateChangedPresentation() {
    return UpdateFailurePresentation{
        .code = "update.installedStateChanged",
        .title = "Installed app changed",
        .message = "The installed application changed again while Tandrel refreshed it. Nothing was downloaded or "
                   "installed.",
        .recoverySuggestion = "Run a fresh scan, then try the update again.",
    };
}

// The argument lands in the middle of a sentence and a full stop follows it directly, so pass a
// non-empty name without closing punctuation: "Foo.pkg" gives "Installer couldn't be verified for
// Foo.pkg. Tandrel does not have ...". The conversion to std::string makes the first + a string
// concatenation, and the literals after it are appended to that.
// UnverifiedPackageExecutionError::description() returns this text.
std::string unverifiedPackageDescription(std::string_view packageDescription) {
    return "Installer couldn't be verified for " + std::string(packageDescription) +
           ". Tandrel does not have a complete package verification profile, so the package was not opened and no "
           "system changes were made.";
}

// Written for a package recognised before the download, so it can say that nothing was downloaded.
// The pkgVerificationRequired row says only that the package was not opened, which also holds
// after a download. The literal before " A complete" ends without a space, so the leading space
// there is what separates the two sentences.
std::string packageVerificationRequiredMessage() {
    return "Tandrel identified the selected update as a package before download. Nothing was downloaded or "
           "installed."
           " A complete package verification profile must authenticate the publisher, notarization, source "
           "integrity, target relationship, and post-install result before Tandrel can request administrator "
           "access.";
}

// The sentence supplies both "macOS" and "or later", so requiredVersion is the bare number: "Foo"
// and "14.0" give "Foo requires macOS 14.0 or later for this update." It names the application and
// the version, which the fixed text of the minimumOSIncompatible row cannot do.
std::string minimumOSIncompatibleMessage(std::string_view appName, std::string_view requiredVersion) {
    return std::string(appName) + " requires macOS " + std::string(requiredVersion) +
           " or later for this update. Nothing was downloaded or installed.";
}

// The rejected value comes first and the application second, the reverse of
// minimumOSIncompatibleMessage. Both are string views, so swapped arguments compile and only the
// sentence shows the mistake. No quotation marks are added here: the caller passes the value with
// them.
std::string minimumOSMetadataMalformedMessage(std::string_view quotedValue, std::string_view appName) {
    // The test is on the text as passed, quotes included. A view of length 0 becomes "an empty
    // value", while a pair of quotes with nothing between them has length 2 and is shown as it is.
    // Both branches build a std::string, which gives the conditional one type and lets the + below
    // concatenate.
    const std::string value = quotedValue.empty() ? std::string("an empty value") : std::string(quotedValue);
    // Says that nothing was downloaded, so it fits a check of the source's metadata. The
    // minimumOSMetadataMalformed row also speaks of the staged artifact and claims only that
    // nothing was installed.
    return "The update source supplied " + value + " as the minimum macOS version for " + std::string(appName) +
           ". Tandrel could not confirm compatibility, so nothing was downloaded or installed.";
}

// The arguments follow the order of the sentence: the version found, the application, then the
// installed version. With "version 1.2", "Foo" and "version 1.3" it reads "Tandrel found version
// 1.2 for Foo, but version 1.3 is currently installed." The word "version" has to be part of the
// label, because the sentence adds none.
std::string downgradeBlockedMessage(std::string_view candidateLabel, std::string_view appName,
                                    std::string_view installedLabel) {
    // Each view is copied into the result, so the caller's text has to live only until the call
    // returns. No comparison is made here: the caller has already decided that the candidate is
    // the older one.
    return "Tandrel found " + std::string(candidateLabel) + " for " + std::string(appName) + ", but " +
           std::string(installedLabel) +
           " is currently installed. Automatic updates never downgrade an app. Nothing was downloaded or installed.";
}

// Takes the installed label first and the candidate second, the opposite of
// downgradeBlockedMessage. Swapped labels would compile and present the installed version as the
// proposed one.
std::string versionTransitionAmbiguousMessage(std::string_view installedLabel, std::string_view candidateLabel) {
    // "version 5" and "build 7a" give "Tandrel could not reliably compare version 5 with proposed
    // build 7a." The word "proposed" comes from here, so the candidate's label should not repeat
    // it.
    return "Tandrel could not reliably compare " + std::string(installedLabel) + " with proposed " +
           std::string(candidateLabel) + ". Nothing was downloaded or installed.";
}

}  // namespace UpdateFailureTexts

}  // namespace tandrel

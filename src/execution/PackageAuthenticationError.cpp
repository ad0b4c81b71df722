/*
 * Builds the errors of package installation and gives each one its user text and its category. The
 * factories set the kind together with just the payload members that the text of that kind reads;
 * the other members keep their defaults. The description then picks a sentence by kind and fills
 * in the payload. The category mapping also looks at the kind alone, and the classification of
 * failed runs relies on it to tell errors before the installer ran from those after it. A new kind
 * therefore needs a sentence, a category and, if it carries data, a way to fill it.
 */
#include "execution/PackageAuthenticationError.h"

#include "base/Text.h"

namespace tandrel {

namespace {

// The sorted order makes the text the same however the teams were added: B and A read as "A, B".
std::string teamsText(const std::set<std::string>& teams) {  // a std::set is sorted ascending
    return joinedText(std::vector<std::string>(teams.begin(), teams.end()), ", ");
}

}  // namespace

// The expected side is a set because a profile may accept several teams, while the package has one
// actual team.
PackageAuthenticationError PackageAuthenticationError::publisherMismatch(std::set<std::string> expected, std::string actual) {
    PackageAuthenticationError error(Kind::publisherMismatch);
    error.expectedTeams = std::move(expected);
    error.actual = std::move(actual);
    return error;
}

// Reuses the payload of publisherMismatch and then changes the kind. The two kinds differ in their
// sentence and also in their category, so the kind must be replaced before the error is returned.
PackageAuthenticationError PackageAuthenticationError::targetApplicationPublisherMismatch(std::set<std::string> expected,
                                                                                          std::string actual) {
    PackageAuthenticationError error = publisherMismatch(std::move(expected), std::move(actual));
    error.kind = Kind::targetApplicationPublisherMismatch;
    return error;
}

// The path goes into subject, the member that requiredReceiptMissing uses for its receipt
// identifier; the kind tells which of the two it is.
PackageAuthenticationError PackageAuthenticationError::payloadOutsideProfile(std::string path) {
    PackageAuthenticationError error(Kind::payloadOutsideProfile);
    error.subject = std::move(path);
    return error;
}

PackageAuthenticationError PackageAuthenticationError::requiredReceiptMissing(std::string identifier) {
    PackageAuthenticationError error(Kind::requiredReceiptMissing);
    error.subject = std::move(identifier);
    return error;
}

// The status is kept as a number and turned to text only in the description: 1 gives "The system
// installer failed with status 1."
PackageAuthenticationError PackageAuthenticationError::installerFailed(std::int32_t status) {
    PackageAuthenticationError error(Kind::installerFailed);
    error.status = status;
    return error;
}

// The kind is not checked here. It has to be one whose sentence reads expected and actual; the two
// publisher kinds take their expected side from expectedTeams, which this factory leaves empty.
PackageAuthenticationError PackageAuthenticationError::mismatch(Kind kind, std::string expected, std::string actual) {
    PackageAuthenticationError error(kind);
    error.expected = std::move(expected);
    error.actual = std::move(actual);
    return error;
}

std::string PackageAuthenticationError::description() const {
    switch (kind) {
    case Kind::publisherMismatch:
        return "The installer was signed by Team ID " + actual + ", but this profile requires " + teamsText(expectedTeams) + ".";
    case Kind::payloadOutsideProfile: return "The installer declared an unexpected payload path: " + subject + ".";
    case Kind::targetApplicationIdentityMismatch:
        return "The installer contained bundle identifier " + actual + ", but " + expected + " was required.";
    case Kind::targetApplicationPublisherMismatch:
        return "The packaged application was signed by Team ID " + actual + ", but this profile requires " +
               teamsText(expectedTeams) + ".";
    case Kind::targetApplicationVersionMismatch:
        return "The packaged application version was " + actual + ", but " + expected + " was required.";
    case Kind::targetApplicationBuildMismatch:
        return "The packaged application build was " + actual + ", but " + expected + " was required.";
    case Kind::installerFailed: return "The system installer failed with status " + std::to_string(status) + ".";
    case Kind::installedBundleIdentifierMismatch:
        return "The installed bundle identifier was " + actual + ", but " + expected + " was required.";
    case Kind::installedVersionMismatch: return "The installed version was " + actual + ", but " + expected + " was required.";
    case Kind::installedBuildMismatch: return "The installed build was " + actual + ", but " + expected + " was required.";
    case Kind::requiredReceiptMissing:
        return "The expected package receipt " + subject + " was not present after installation.";
    case Kind::planMismatch: return "The package no longer matches this update plan.";
    case Kind::profileUnavailable: return "Tandrel does not have a qualified verification profile for this installer.";
    case Kind::sourceNotAllowed: return "This installer profile is not authorized for the selected update source.";
    case Kind::installedStateChanged: return "The installed application changed after this update was checked.";
    case Kind::artifactDigestInvalid: return "Tandrel could not bind the downloaded installer to a SHA-256 digest.";
    case Kind::artifactDigestMismatch: return "The installer did not match its authenticated SHA-256 digest.";
    case Kind::artifactSizeInvalid: return "The installer had an invalid byte count.";
    case Kind::artifactSizeMismatch: return "The installer did not match its authenticated size.";
    case Kind::sourceIntegrityMissing: return "The installer bytes were not authenticated by the selected source.";
    case Kind::installerSignatureInvalid: return "The installer did not have a valid Developer ID Installer signature.";
    case Kind::installerTimestampInvalid: return "The installer signature did not have an acceptable secure timestamp.";
    case Kind::gatekeeperRejected: return "Apple's installer security assessment rejected the package.";
    case Kind::notarizationRejected: return "Tandrel could not verify that Apple notarized this installer.";
    case Kind::compatibilityRejected: return "Tandrel could not verify that this installer is compatible with this computer.";
    case Kind::packageRelationshipMismatch: return "The package identifiers did not match the selected application.";
    case Kind::installScriptsForbidden: return "The installer contained privileged scripts that this profile does not permit.";
    case Kind::targetApplicationMissing: return "The installer did not contain the selected application.";
    case Kind::targetApplicationTrustValidationFailed:
        return "The packaged application's signature, nested code, resources, or notarization could not be verified.";
    case Kind::postconditionUnavailable: return "Tandrel could not determine how to verify the installation result.";
    case Kind::targetApplicationCouldNotTerminateBeforeInstallation:
        return "The application could not be closed safely before installation.";
    case Kind::targetApplicationCouldNotTerminateAfterInstallation:
        return "The installer relaunched the application and Tandrel could not close it before verification.";
    case Kind::helperRevalidationFailed:
        return "The privileged helper rejected the installer during its independent signature, publisher, or launch-policy revalidation.";
    case Kind::installedApplicationMissing: return "The expected application was not present after the system installer finished.";
    case Kind::installedStateUnchanged: return "The installed application did not change after the system installer finished.";
    }
    // Every declared kind returns above; this covers a value that matches no enumerator.
    return {};
}

UpdateErrorCategory updateErrorCategory(const PackageAuthenticationError& error) {
    using E = PackageAuthenticationError::Kind;
    switch (error.kind) {
        // Only the installer's own publisher has this category; a mismatch in the packaged
        // application falls to the default below.
        case E::publisherMismatch: return UpdateErrorCategory::packagePublisherMismatch;
        case E::profileUnavailable: return UpdateErrorCategory::pkgVerificationRequired;
        case E::postconditionUnavailable: return UpdateErrorCategory::packagePostconditionUnavailable;
        // This group decides more than the category. isPostInstallerCase tests for
        // packagePostconditionFailed, so a kind moved in or out also changes the sentence the user
        // gets and whether the application counts as possibly changed.
        case E::installerFailed:
        case E::installedBundleIdentifierMismatch:
        case E::installedVersionMismatch:
        case E::installedBuildMismatch:
        case E::requiredReceiptMissing:
        case E::targetApplicationCouldNotTerminateAfterInstallation:
        case E::installedApplicationMissing:
        case E::installedStateUnchanged: return UpdateErrorCategory::packagePostconditionFailed;
        // A kind without a case of its own lands here and is then treated as a failure before the
        // installer ran. One that arises after the installer must be listed in the group above.
        // installedStateChanged belongs here because it concerns a change since the update was
        // checked, unlike installedStateUnchanged, which is found after installation.
        default: return UpdateErrorCategory::packageNotAuthenticated;
    }
}

}  // namespace tandrel

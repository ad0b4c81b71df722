/*
 * Decides whether an update may cost the user a new licence or a renewal, and carries that warning
 * to a yes or no. evaluate and forHomebrewPackage return at most one review, from the first rule
 * that matches, so the more specific reasons are tested before the plain major-version comparison.
 * A review words itself through explanation and alert, confirm shows it on a sheet, and make ties
 * an accepted review to one installation and candidate.
 */
#include "model/UpdateLicenseReview.h"

#include "base/Regex.h"
#include "base/Text.h"
#include "model/HomebrewOutdatedItem.h"
#include "model/AppUpdateInfo.h"
#include "model/RecordCoding.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

namespace {

// The incoming identifier or token is lower-cased before it is compared, so both constants must be
// written in lower case or they would never match.
constexpr std::string_view kListedBundleIdentifier = "pl.maketheweb.cleanshotx";
constexpr std::string_view kListedHomebrewToken = "cleanshot";

constexpr std::string_view kGeneralSentence =
    "Tandrel cannot check your purchase or subscription. Check the publisher's upgrade terms and your license "
    "before continuing. The new version may ask you to activate or pay, and restoring an older version may be "
    "necessary.";

UpdateLicenseReview makeReview(UpdateLicenseReview::Reason reason, std::string name, std::string installed,
                               std::string target) {
    return {reason, std::move(name), std::move(installed), std::move(target)};
}

}  // namespace

// The return after the switch is reached only by a value outside the enumeration.
std::string_view UpdateLicenseReview::reasonSentence(Reason reason) {
    switch (reason) {
        case Reason::limitedUpdatePeriod:
            return "This app offers licenses with a limited period of included updates. Even a minor update may "
                   "require renewal.";
        case Reason::publisherUpgrade:
            return "The publisher identifies this release as an upgrade that needs review. It may require a new "
                   "license or renewal.";
        case Reason::majorVersion:
            return "This is a major version upgrade. Some apps charge separately for major upgrades.";
        case Reason::unknownCoverage: return "Tandrel could not determine license coverage for this update.";
    }
    return "";
}

bool UpdateLicenseReview::isMajorVersionIncrease(std::string_view installed, std::string_view candidate) {
    const auto a = VersionComparator::parseComponents(installed).components;
    const auto b = VersionComparator::parseComponents(candidate).components;
    if (a.empty() || b.empty()) return false;
    return a.front() < b.front();
}

// A minimum that cannot be read counts as not met, so "v2" or "2." asks for a review without any
// comparison. An installed version equal to the minimum meets it.
bool UpdateLicenseReview::isBelowMinimumAutoupdateVersion(std::string_view installed, std::string_view minimum) {
    const std::string trimmed = trimWhitespace(minimum);
    static const Regex dottedDigits = Regex::fromLiteral(R"(^\d+(?:\.\d+)*$)");
    if (trimmed.empty() || !dottedDigits.matchesWhole(trimmed)) return true;
    return VersionComparator::compare(installed, trimmed) == -1;
}

std::optional<UpdateLicenseReview> UpdateLicenseReview::evaluate(const AppInstallation& installation,
                                                                 const AppUpdateInfo& candidate) {
    // Stands before the other rules, so an App Store candidate gets no review even when its major
    // version rises.
    if (UpdateSourceAdapterRegistry::sourceType(candidate.providerIdentifier, AppSourceType::custom) ==
        AppSourceType::appStore)
        return std::nullopt;
    const auto review = [&](Reason reason) {
        return makeReview(reason, installation.name, installation.currentVersion, candidate.latestVersion);
    };
    if (toLower(installation.bundleIdentifier) == kListedBundleIdentifier) return review(Reason::limitedUpdatePeriod);
    if (candidate.payloadFlag(UpdatePayloadKey::publisherUpgradeReviewRequired)) return review(Reason::publisherUpgrade);
    if (const auto minimum = candidate.payloadValue(UpdatePayloadKey::sparkleMinimumAutoupdateVersion)) {
        // The build number is preferred over the version: with version 3.1, build 310 and a
        // minimum of 300, 310 is compared and no review follows, while 3.1 would have fallen below
        // it.
        const std::string& installedBuild =
            installation.buildNumber ? *installation.buildNumber : installation.currentVersion;
        if (isBelowMinimumAutoupdateVersion(installedBuild, *minimum)) return review(Reason::publisherUpgrade);
    }
    // Notes matched to a different version could mention a charge that does not concern this
    // candidate, so they are searched only when no result is attached or its version matched.
    const bool notesTrusted = !candidate.releaseNotesResult || candidate.releaseNotesResult->versionMatched;
    if (notesTrusted && candidate.releaseNotes) {
        // Case is ignored and the phrase must end at a word boundary: "Requires a new license" and
        // "upgrade fee" match, "upgrade fees" does not.
        static const Regex paidWording = Regex::fromLiteral(
            R"((?i)\b(paid upgrade|requires? (?:a )?(?:new licen[cs]e|licen[cs]e renewal)|upgrade (?:fee|pricing))\b)");
        if (paidWording.find(*candidate.releaseNotes)) return review(Reason::publisherUpgrade);
    }
    if (isMajorVersionIncrease(installation.currentVersion, candidate.latestVersion))
        return review(Reason::majorVersion);
    return std::nullopt;
}

std::optional<UpdateLicenseReview> UpdateLicenseReview::forHomebrewPackage(const HomebrewOutdatedItem& item) {
    // The name may carry a path in front of the token, so only the last piece is compared:
    // "owner/tap/name" is tested as "name".
    const auto pieces = splitNonEmpty(item.name, '/');
    // The "?" is for display; the version rule below tests the optionals themselves, so it is
    // never parsed as a version.
    const std::string installed = item.installedVersion.value_or("?");
    const std::string latest = item.latestVersion.value_or("?");
    if (!pieces.empty() && toLower(pieces.back()) == kListedHomebrewToken)
        return makeReview(Reason::limitedUpdatePeriod, item.name, installed, latest);
    if (item.installedVersion && item.latestVersion) {
        if (isMajorVersionIncrease(*item.installedVersion, *item.latestVersion))
            return makeReview(Reason::majorVersion, item.name, installed, latest);
        return std::nullopt;
    }
    // With either version missing no comparison is possible, and the user is asked rather than the
    // update passed without a warning.
    return makeReview(Reason::unknownCoverage, item.name, installed, latest);
}

std::string UpdateLicenseReview::explanation() const {
    std::string text = appName;
    text.append(": ").append(installedVersion).append(" \u2192 ").append(targetVersion).append("\n\n");
    text.append(reasonSentence(reason)).append(" ").append(kGeneralSentence);
    return text;
}

LicenseReviewAlert UpdateLicenseReview::alert() const {
    // All four members are strings, so this order must follow the struct's; swapped titles would
    // still compile and mislabel the buttons.
    return {"Check license before updating", explanation(), "Cancel", "Install This Version"};
}

void UpdateLicenseReview::confirm(const UpdateLicenseReview& review, LicenseReviewSheetPresenting& presenter,
                                  std::stop_token stop, std::function<void(bool)> completion) {
    // On this path completion runs before confirm returns, so a caller must be ready for its
    // answer during the call.
    if (presenter.sheetWindowState() != LicenseReviewSheetPresenting::WindowState::available ||
        stop.stop_requested()) {
        completion(false);
        return;
    }
    presenter.presentSheet(review.alert(),
                           [stop, completion = std::move(completion)](LicenseReviewSheetButton button) {
                               // Cancellation is tested again because it may arrive while the
                               // sheet is open; an accepting click then still answers false.
                               completion(button == LicenseReviewSheetButton::installThisVersion &&
                                          !stop.stop_requested());
                           });
}

UpdateLicenseApproval UpdateLicenseApproval::make(const AppInstallation& installation, const AppUpdateInfo& candidate,
                                                  UpdateLicenseReview review) {
    // The path is standardised so that two spellings of one location compare equal. The values are
    // positional and mostly strings, so their order must follow the struct's.
    return {installation.id,
            candidate.id,
            standardizedFilePath(installation.installLocation).string(),
            installation.bundleIdentifier,
            installation.currentVersion,
            installation.buildNumber,
            candidate.latestVersion,
            candidate.latestBuildNumber,
            candidate.providerIdentifier,
            std::move(review)};
}

}  // namespace tandrel

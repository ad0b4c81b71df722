/*
 * Decides what the detail pane says and shows for a row, apart from any widget. The status row and
 * the content sections each take the row together with its presentation, and both use the same
 * licence review, so the collapsed button and the open card stay complementary. The architecture
 * text comes either from a pending switch or from an update plan made for the current machine.
 * Nothing is stored between calls; collapsed state, operation and branch selection are passed in
 * by the caller.
 */
#include "app/detail/DetailFacts.h"

#include "base/Text.h"
#include "model/HomebrewVendorUpdatePolicy.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/VersionBranchSelection.h"
#include "plan/UpdateArchitectureSelection.h"
#include "settings/Localization.h"
#include "sources/UpdateProvider.h"

namespace tandrel::DetailFacts {

namespace {

std::string installedArchitectureName(const AppInstallation& installation) {
    if (!installation.identity) return "Unknown";
    const BinarySlices& slices = installation.identity->detectedBinaryArchitectures;
    // Both slices must be tested before either one alone, or a universal binary would be named
    // after a single processor.
    if (slices.arm64 && slices.x86_64) return "Universal";
    if (slices.arm64) return "arm64";
    if (slices.x86_64) return "Intel";
    return "Unknown";
}

// The names must be spelled as in installedArchitectureName, because architectureSummary compares
// the two as text to tell whether anything changes.
std::string hintName(ArtifactArchHint hint) {
    switch (hint) {
        case ArtifactArchHint::arm64: return "arm64";
        case ArtifactArchHint::x86_64: return "Intel";
        case ArtifactArchHint::universal2: return "Universal";
        case ArtifactArchHint::unknown: return "Unknown";
    }
    return "Unknown";
}

bool isActiveForStrip(UpdateOperationState state) {
    using State = UpdateOperationState;
    // Finished states count as well, so the strip can still show how an operation ended.
    return state == State::queued || state == State::running || state == State::completed || state == State::failed ||
           state == State::cancelled;
}

// What a failed check or refresh says happened. A failed transfer has its kind's name ("Offline",
// "Source timed out") before its detail; any other failure is the source's own, whose text names
// what failed ("Update check failed: …", "Network error: …") and stands alone; a bare reason gets
// "Source unavailable" before it.
std::string checkFailureText(const CandidateRefreshFailure& failure, std::string_view separator) {
    const std::string kind = localized(displayName(failure.kind));
    // With no detail the kind stands alone, without a dangling separator.
    if (failure.detail.empty()) return kind;
    // Both conditions are needed: a labelled text under another kind still gets the kind's name in
    // front.
    if (failure.kind == CandidateRefreshFailureKind::sourceUnavailable &&
        UpdateProviderError::beginsWithLabel(failure.detail))
        return failure.detail;
    return kind + std::string(separator) + failure.detail;
}

}  // namespace

std::string architectureSummary(const AppWithUpdate& row, const ArchitectureContext& context) {
    const std::string installed = installedArchitectureName(row.installation);
    if (!row.updateInfo) return installed;
    // A pending switch is answered first, from its own target, without making a plan. An Intel
    // installation offered the native build reads "Intel -> arm64".
    if (row.updateInfo->archMigrationNeedsConfirmation()) {
        // Any target other than x86_64 is written as arm64.
        const bool toIntel = row.updateInfo->archMigrationToArch() == CPUArchitecture::x86_64;
        return installed + " -> " + (toIntel ? "Intel" : "arm64");
    }
    const UpdatePlan plan = makeUpdatePlan(row.installation, *row.updateInfo, context);
    if (!plan.selectedArtifact) return installed;
    // A download that does not say which processors it is for offers no change to name.
    if (plan.selectedArtifact->archHint == ArtifactArchHint::unknown) return installed;
    const std::string offered = hintName(plan.selectedArtifact->archHint);
    // An arrow appears only for a real change: Universal offered to Universal stays "Universal",
    // while Intel offered Universal reads "Intel -> Universal".
    if (offered == installed) return installed;
    return installed + " -> " + offered;
}

std::string thisComputerText(const ArchitectureContext& context) {
    // Any host that is not arm64 is written as x86_64.
    const std::string machine = context.hostArch == CPUArchitecture::arm64 ? "arm64" : "x86_64";
    return localized("This computer: ") + machine;
}

std::optional<std::string> architectureHelp(const AppWithUpdate& row) {
    if (!row.updateInfo) return std::nullopt;
    if (row.updateInfo->archMigrationNeedsConfirmation())
        return localized("Confirm before downloading the arm64 build.");
    // Outside a pending switch the help is the reason stored in the payload, and statusRow uses
    // the summary when there is none.
    return row.updateInfo->payloadValue(UpdatePayloadKey::archSelectionReason);
}

std::optional<Url> openableWebsiteURL(const std::optional<ResolvedWebsite>& website) {
    if (!website) return std::nullopt;
    // The scheme is lowered before the comparison, so "HTTPS" is accepted while a scheme such as
    // "file" gives no link.
    const std::string scheme = toLower(website->url.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    return website->url;
}

// Gives none both without update information and when the evaluation finds nothing to review;
// callers treat the two alike.
std::optional<UpdateLicenseReview> licenseReview(const AppWithUpdate& row) {
    if (!row.updateInfo) return std::nullopt;
    return UpdateLicenseReview::evaluate(row.installation, *row.updateInfo);
}

DetailStatusRow statusRow(const AppWithUpdate& row, const AppUpgradeDetailPresentation& presentation,
                          const std::optional<DetailOperation>& operation, bool isLicenseWarningCollapsed,
                          const ArchitectureContext& context, const DetailDateFormatting& formatting) {
    DetailStatusRow status;
    const AppSourceType source =
        UpdateSourceAdapterRegistry::sourceType(row.installation.providerIdentifier, AppSourceType::unknown);
    status.source = {{localized(displayName(source)), "shippingbox", DetailColor::secondary}, ""};

    const std::string summary = architectureSummary(row, context);
    const bool pendingSwitch = row.updateInfo && row.updateInfo->archMigrationNeedsConfirmation();
    // The tooltip has two lines: the help, or else the summary, and then this computer's
    // processor.
    status.architecture = {{summary, "cpu", pendingSwitch ? DetailColor::amber : DetailColor::secondary},
                           architectureHelp(row).value_or(summary) + "\n" + thisComputerText(context)};

    const std::string freshness = AppUpgradeDetailPresentation::freshnessText(presentation.candidateFreshness, formatting);
    // A stale candidate comes first because there is still an update to show, only unconfirmed. A
    // failed check without update information comes next, and the plain freshness text is left for
    // the rest.
    if (const auto* stale = std::get_if<UpdateCandidateFreshness::Stale>(&presentation.candidateFreshness.value)) {
        const std::string failure = checkFailureText(stale->failure, ": ");
        // Joins two sentences without doubling the full stop: "Offline" becomes "Offline. " before
        // the retry advice, and a text already ending in a full stop gets just a space.
        status.freshness = {{freshness, "wifi.exclamationmark", DetailColor::red},
                            failure + (failure.ends_with('.') ? " " : ". ") +
                                localized("Retry to confirm the update before installation.")};
    } else if (row.checkFailure && !row.updateInfo) {
        // The check reached no source: its reason, not "Checked just now".
        const std::string reason = checkFailureText(*row.checkFailure, " \u00B7 ");
        // The visible text parts kind and detail with a middle dot, the tooltip with a colon.
        status.freshness = {{reason, "wifi.exclamationmark", DetailColor::red}, checkFailureText(*row.checkFailure, ": ")};
    } else {
        status.freshness = {{freshness, "clock", DetailColor::secondary}, freshness};
    }

    // An address without a host leaves the text after the label empty.
    if (const auto url = openableWebsiteURL(row.resolvedWebsite))
        status.website = DetailWebsiteLink{*url, localized("Open official site: ") + url->host().value_or("")};

    status.showsProgress = operation && isActiveForStrip(operation->state);
    // The counterpart of the licence card in contentSections: with an update available and a
    // review present, collapsed shows this button and expanded shows the card.
    status.showsLicenseWarningButton = presentation.status == AppStatus::updateAvailable && row.updateInfo &&
                                       licenseReview(row).has_value() && isLicenseWarningCollapsed;
    return status;
}

DetailContentSections contentSections(const AppWithUpdate& row, const AppUpgradeDetailPresentation& presentation,
                                      bool isLicenseWarningCollapsed, bool hasVersionBranchSelection) {
    DetailContentSections sections;
    const bool updatesAvailable = presentation.status == AppStatus::updateAvailable;
    const std::optional<UpdateLicenseReview> review = licenseReview(row);
    // A row without update information counts as unknown, which is neither of the two sources
    // tested below.
    const AppSourceType updateSource =
        row.updateInfo ? UpdateSourceAdapterRegistry::sourceType(row.updateInfo->providerIdentifier, AppSourceType::custom)
                       : AppSourceType::unknown;

    // A stored selection keeps the picker visible even when the row itself has no branch provider.
    sections.showsVersionBranchPicker = versionBranchProvider(row).has_value() || hasVersionBranchSelection;
    sections.showsEditionsCard = row.newerInstalledEdition.has_value();
    // The flag counts only when its text is exactly "true" and the update is on offer within the
    // installed edition; a missing key hides the note.
    sections.showsMaintenanceNote = row.updateInfo && row.updateInfo->payloadValue("tableauMaintenance") == "true" &&
                                    row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition();
    if (updatesAvailable && row.updateInfo && review && !isLicenseWarningCollapsed) sections.licenseCard = review;
    // Needs the review to be absent, so the caption and the card never appear together. App Store
    // updates get no caption.
    sections.showsLicenseCaption = updatesAvailable && !review && updateSource != AppSourceType::appStore;
    if (updatesAvailable && row.updateInfo && updateSource == AppSourceType::homebrew) {
        // The note is set only when the payload is classified as having its own updater; other
        // Homebrew updates leave it empty.
        if (const auto updater = classifyHomebrewUpdate(row.updateInfo->actionPayload))
            sections.vendorUpdaterNote = updater->instructions;
    }
    return sections;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// newly added reason.
std::string licenseReviewMessage(UpdateLicenseReview::Reason reason) {
    switch (reason) {
        case UpdateLicenseReview::Reason::limitedUpdatePeriod:
            return localized("Your license may include updates only for a limited time. Check that it covers this "
                             "version before installing.");
        case UpdateLicenseReview::Reason::publisherUpgrade:
            return localized("The publisher flagged this release for review. A new license or renewal may be required.");
        case UpdateLicenseReview::Reason::majorVersion:
            return localized("Major upgrades may require a new license or renewal. Check your license coverage before "
                             "installing.");
        case UpdateLicenseReview::Reason::unknownCoverage:
            return localized("Your license coverage could not be verified. Check with the publisher before installing.");
    }
    // Reached only for a value outside the listed reasons, which gives an empty message.
    return {};
}

}  // namespace tandrel::DetailFacts

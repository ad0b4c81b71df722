/*
 * Drives the detail pane as its user and its engine would. A test hands the pane an app, then
 * changes the fake engine's rows or operations or answers a stored size lookup, and reads back
 * what the pane now shows. The pane keeps some state of its own, the looked-up size and whether
 * the licence card is collapsed, and several tests fix when that state survives and when it is
 * reset. The remaining tests pass rows straight to DetailFacts, which works out the sections and
 * status facts without a pane.
 */
#include "app/detail/AppUpgradeDetailView.h"

#include <gtest/gtest.h>

#include "DetailFakes.h"
#include "model/VersionBranchSelection.h"

namespace tandrel {
namespace {

using State = UpdateOperationState;
using test::listRow;
using test::withUpdate;

// A row whose update is a new major version: the licence review says majorVersion.
AppWithUpdate majorUpdate(const std::string& name) {
    AppWithUpdate row = withUpdate(listRow(name, "sparkle"), "2.0");
    // Names the candidate's source as well, since the licence rules read it there: the same kind
    // of row from "appStore" gets no review.
    row.updateInfo->providerIdentifier = "sparkle";
    return row;
}

// Member order matters. The pane is built from `services`, and members are destroyed in reverse,
// so the pane goes away before the engine whose signals it follows.
struct DetailPane : ::testing::Test {
    test::DetailServices services;
    std::vector<Url> opened;
    AppUpgradeDetailView pane{{services.detailEngine, *services.preferences, services.workspace,
                               [this](const Url& url) { opened.push_back(url); }, {"en_US", "UTC"}}};
    test::FakeDetailEngine& engine = services.detailEngine;
};

// The app handed to setApp is a fallback. While the engine lists a row with the same id, that row
// is shown, and the signals sent by setRows and setOperations are enough to bring the pane up to
// date.
TEST_F(DetailPane, FollowsTheEnginesRowAndOperation) {
    const AppWithUpdate snapshot = listRow("Atlas");
    pane.setApp(snapshot);
    EXPECT_EQ(pane.displayedApp(), snapshot);  // the engine does not list it

    // Made from the snapshot, so it keeps the same id and the pane can recognise it in the
    // engine's list.
    const AppWithUpdate newer = withUpdate(snapshot, "3.0");
    engine.setRows({listRow("Other"), newer});
    EXPECT_EQ(pane.presentation().latestVersion, "3.0");
    // Another order, the row gone, then back: always the engine's row as it is now.
    const AppWithUpdate newest = withUpdate(snapshot, "4.0");
    // The match now sits first instead of second, so a remembered position would pick "Other".
    engine.setRows({newest, listRow("Other")});
    EXPECT_EQ(pane.presentation().latestVersion, "4.0");
    // The list is as long as before but lacks the app, so the pane falls back to the snapshot and
    // its older data.
    engine.setRows({listRow("Other"), listRow("Third")});
    EXPECT_EQ(pane.displayedApp(), snapshot);
    engine.setRows({listRow("Other"), newer});
    EXPECT_EQ(pane.presentation().latestVersion, "3.0");

    const DetailOperation failed = test::operation(newer, State::failed);
    const DetailOperation queued = test::operation(newer, State::queued);
    const DetailOperation other = test::operation(listRow("Other"), State::running);
    // The other app's running operation is ignored although it comes first. Of the two that belong
    // to this row, the queued one wins over the failed one listed before it.
    engine.setOperations({other, failed, queued});
    EXPECT_EQ(pane.activeOperation(), queued);
    const DetailOperation cancelled = test::operation(newer, State::cancelled);
    // With no unfinished operation left, the failed one is chosen over the cancelled one.
    engine.setOperations({failed, cancelled});
    EXPECT_EQ(pane.activeOperation(), failed);
    engine.setOperations({other});
    EXPECT_FALSE(pane.activeOperation());
}

TEST_F(DetailPane, PayloadSizeWinsOverTheLookup) {
    AppWithUpdate row = majorUpdate("Atlas");
    // 48200000 bytes read as "48 MB" in decimal units; dividing by 1024 twice would give about 46.
    row.updateInfo->actionPayload["downloadSize"] = "48200000";
    pane.setApp(row);
    ASSERT_EQ(engine.sizeLookups.size(), 1u);
    // The lookup is made even though the payload has a size, and its late answer must not replace
    // that size.
    engine.sizeLookups[0].done("12 MB");
    EXPECT_EQ(pane.downloadSizeText(), "48 MB");

    AppWithUpdate plain = majorUpdate("Basil");
    pane.setApp(plain);
    // Lookups are appended, so the second app's request is at index 1. Until it is answered there
    // is no text to show.
    ASSERT_EQ(engine.sizeLookups.size(), 2u);
    EXPECT_FALSE(pane.downloadSizeText());
    engine.sizeLookups[1].done("12 MB");
    EXPECT_EQ(pane.downloadSizeText(), "12 MB");
}

// A row without an update is looked up too, with the flag passed as false. An answer without a
// value leaves the size empty.
TEST_F(DetailPane, NoUpdateStillLooksUpAndShowsNoSize) {
    pane.setApp(listRow("Atlas"));
    ASSERT_EQ(engine.sizeLookups.size(), 1u);
    EXPECT_FALSE(engine.sizeLookups[0].isUpdateAvailable);
    engine.sizeLookups[0].done(std::nullopt);
    EXPECT_FALSE(pane.downloadSizeText());
}

// The size and the collapsed card belong to the selected app. They are dropped when another id is
// selected and kept when the same one is set again.
TEST_F(DetailPane, SelectionChangeResetsSizeAndLicenceCard) {
    const AppWithUpdate a = majorUpdate("Atlas");
    const AppWithUpdate b = majorUpdate("Basil");
    pane.setApp(a);
    engine.sizeLookups[0].done("5 MB");
    pane.setLicenseWarningCollapsed(true);
    // Collapsing moves the warning from the content into a button in the status row, so it can
    // still be reached.
    EXPECT_FALSE(pane.contentSections().licenseCard);
    EXPECT_TRUE(pane.statusRow().showsLicenseWarningButton);

    pane.setApp(b);
    EXPECT_FALSE(pane.downloadSizeText());
    EXPECT_FALSE(pane.isLicenseWarningCollapsed());
    EXPECT_TRUE(pane.contentSections().licenseCard);
    // One lookup per selection: the second app asked for its own size.
    EXPECT_EQ(engine.sizeLookups.size(), 2u);

    // The same application handed in again keeps the state.
    pane.setLicenseWarningCollapsed(true);
    pane.setApp(b);
    EXPECT_TRUE(pane.isLicenseWarningCollapsed());
    EXPECT_EQ(engine.sizeLookups.size(), 2u);
}

// The collapsed state holds for one particular review. It survives changes to the row that leave
// the review alone and ends when the review's reason changes.
TEST_F(DetailPane, NewReviewExpandsTheCardAgain) {
    AppWithUpdate row = majorUpdate("Atlas");
    engine.setRows({row});
    pane.setApp(row);
    pane.setLicenseWarningCollapsed(true);

    AppWithUpdate sameReview = row;
    // New release notes change the row but not the reason for the review, so the card stays
    // collapsed.
    sameReview.updateInfo->releaseNotes = "Faster.";
    engine.setRows({sameReview});
    EXPECT_TRUE(pane.isLicenseWarningCollapsed());

    AppWithUpdate publisher = row;
    // The flag moves the reason from majorVersion to publisherUpgrade, a warning the user has not
    // yet put away, so the card opens again.
    publisher.updateInfo->actionPayload["publisherUpgradeReviewRequired"] = "true";
    engine.setRows({publisher});
    EXPECT_FALSE(pane.isLicenseWarningCollapsed());
    ASSERT_TRUE(pane.contentSections().licenseCard);
    EXPECT_EQ(pane.contentSections().licenseCard->reason, UpdateLicenseReview::Reason::publisherUpgrade);
}

TEST_F(DetailPane, ContentSections) {
    struct Case {
        const char* name;
        AppWithUpdate row;
        // Expected presence of the licence card, the licence caption, the maintenance note and the
        // vendor updater note, in that order.
        bool card, caption, maintenance, vendor;
    };
    AppWithUpdate appStore = withUpdate(listRow("Store"), "1.1");
    appStore.updateInfo->providerIdentifier = "appStore";
    AppWithUpdate vendor = withUpdate(listRow("Logi"), "1.1");
    vendor.updateInfo->providerIdentifier = "homebrew";
    vendor.updateInfo->actionPayload = {{"token", "logi-options+"}};
    // Keeps the token and changes the provider alone, to show that the vendor note depends on
    // both.
    AppWithUpdate vendorElsewhere = vendor;
    vendorElsewhere.updateInfo->providerIdentifier = "sparkle";
    AppWithUpdate maintenance = withUpdate(listRow("Tableau Desktop"), "1.1");
    maintenance.updateInfo->actionPayload = {{"tableauMaintenance", "true"}};
    AppWithUpdate maintenanceCase = maintenance;
    maintenanceCase.updateInfo->actionPayload = {{"tableauMaintenance", "True"}};
    AppWithUpdate noInfo = listRow("Bare");
    noInfo.updateInfo.reset();
    // Version 2.0 from majorUpdate raises the card, while the 1.1 offers below it are small enough
    // to need the caption alone. The App Store row gets neither, nor does a row without update
    // information. "True" is not accepted for the maintenance flag, so that row keeps the caption
    // but loses the note.
    const std::vector<Case> cases = {
        {"major version", majorUpdate("Atlas"), true, false, false, false},
        {"App Store without review", appStore, false, false, false, false},
        {"Homebrew vendor updater", vendor, false, true, false, true},
        {"vendor rule off Homebrew", vendorElsewhere, false, true, false, false},
        {"maintenance", maintenance, false, true, true, false},
        {"maintenance in other case", maintenanceCase, false, true, false, false},
        {"no update information", noInfo, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sections = DetailFacts::contentSections(c.row, AppUpgradeDetailPresentation::make(c.row), false, false);
        EXPECT_EQ(sections.licenseCard.has_value(), c.card);
        EXPECT_EQ(sections.showsLicenseCaption, c.caption);
        EXPECT_EQ(sections.showsMaintenanceNote, c.maintenance);
        EXPECT_EQ(sections.vendorUpdaterNote.has_value(), c.vendor);
        // Card and caption exclude each other, whatever the row.
        EXPECT_FALSE(sections.licenseCard && sections.showsLicenseCaption);
    }
    // Collapsing removes the card without showing the caption.
    const AppWithUpdate atlas = majorUpdate("Atlas");
    const auto collapsed = DetailFacts::contentSections(atlas, AppUpgradeDetailPresentation::make(atlas), true, false);
    EXPECT_FALSE(collapsed.licenseCard);
    EXPECT_FALSE(collapsed.showsLicenseCaption);
    // A stored branch selection keeps the picker.
    EXPECT_TRUE(DetailFacts::contentSections(noInfo, AppUpgradeDetailPresentation::make(noInfo), false, true)
                    .showsVersionBranchPicker);
}

TEST_F(DetailPane, ArchitectureSummary) {
    // Sets the address both as the download URL and in the payload, so the two agree whichever one
    // is read.
    const auto withArtifact = [](AppWithUpdate row, const std::string& url) {
        row.updateInfo->downloadURL = Url::parse(url);
        row.updateInfo->actionPayload["downloadURL"] = url;
        return row;
    };
    struct Case {
        const char* name;
        AppWithUpdate row;
        const char* summary;
        DetailColor color;
    };
    // The slices are given as arm64 first, then Intel: false, true is an Intel build and true,
    // false an arm64 one.
    const AppWithUpdate intel = test::withSlices(withUpdate(listRow("A", "sparkle")), BinarySlices{false, true});
    const AppWithUpdate universal = test::withSlices(withUpdate(listRow("A", "sparkle")), BinarySlices{true, true});
    AppWithUpdate pending = intel;
    // The target equals what is installed, yet the summary still shows a transition in amber,
    // because the confirmation flag decides and not a comparison of the two sides.
    pending.updateInfo->actionPayload = {{"archMigrationRequiresConfirmation", "true"}, {"archMigrationToArch", "x86_64"}};
    AppWithUpdate pendingNoTarget = intel;
    pendingNoTarget.updateInfo->actionPayload = {{"archMigrationRequiresConfirmation", "true"}};
    AppWithUpdate noInfo = test::withSlices(listRow("A"), BinarySlices{true, false});
    noInfo.updateInfo.reset();
    // An arrow is expected just for the rows with the confirmation flag. A file name without an
    // architecture, such as a.zip, leaves the installed one standing alone, and missing slices
    // read "Unknown".
    const std::vector<Case> cases = {
        {"no update information", noInfo, "arm64", DetailColor::secondary},
        {"no identity", test::withSlices(listRow("A"), std::nullopt), "Unknown", DetailColor::secondary},
        {"pending switch to Intel", pending, "Intel -> Intel", DetailColor::amber},
        {"pending switch without target", pendingNoTarget, "Intel -> arm64", DetailColor::amber},
        {"universal offered universal",
         withArtifact(universal, "https://example.com/a-universal.zip"), "Universal", DetailColor::secondary},
        {"a download that names no architecture", withArtifact(intel, "https://example.com/a.zip"), "Intel",
         DetailColor::secondary},
    };
    ArchitectureContext context;
    context.hostArch = CPUArchitecture::arm64;
    context.preferredArch = CPUArchitecture::arm64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto row = DetailFacts::statusRow(c.row, AppUpgradeDetailPresentation::make(c.row), std::nullopt, false,
                                                context);
        EXPECT_EQ(row.architecture.label.text, c.summary);
        EXPECT_EQ(row.architecture.label.color, c.color);
        EXPECT_TRUE(row.architecture.help.ends_with("\nThis computer: arm64")) << row.architecture.help;
    }
    // The payload names no target and no context is passed, and the text still says arm64, the
    // same target the summary gave for this row.
    EXPECT_EQ(DetailFacts::architectureHelp(pendingNoTarget), "Confirm before downloading the arm64 build.");
}

TEST_F(DetailPane, SourceAndFreshnessFacts) {
    // A provider that is not recognised is labelled "Other" with a generic symbol.
    AppWithUpdate row = withUpdate(listRow("A", "no-such-provider"));
    row.updateInfoOrigin = UpdateInfoOrigin::stale({}, {CandidateRefreshFailureKind::offline, "", std::nullopt});
    const auto status = DetailFacts::statusRow(row, AppUpgradeDetailPresentation::make(row), std::nullopt, false, {},
                                               {"en_US", "UTC"});
    EXPECT_EQ(status.source.label, (DetailLabel{"Other", "shippingbox", DetailColor::secondary}));
    EXPECT_EQ(status.freshness.label.symbol, "wifi.exclamationmark");
    EXPECT_EQ(status.freshness.label.color, DetailColor::red);
    EXPECT_EQ(status.freshness.help, "Offline. Retry to confirm the update before installation.");
    // The date comes from a default provenance, so the comparison stops at the fixed words before
    // it.
    EXPECT_TRUE(status.freshness.label.text.starts_with("Offline \u00B7 checked "));
}

}  // namespace
}  // namespace tandrel

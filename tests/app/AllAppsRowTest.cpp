/*
 * Checks what one row of the all-apps list shows by building AllAppsMasterRowView as a plain value
 * and calling its query methods, with no window involved. Applications come from the list fakes,
 * are bent into the wanted state by wrappers or direct field changes, and go into a row through
 * `view`. Since tests also change a row after querying it, the answers must follow the fields as
 * they are at each call. The last test turns to the row's equality, which has to notice some field
 * changes and ignore others.
 */
#include <gtest/gtest.h>

#include "app/list/AllAppsMasterRowView.h"
#include "app/ListFakes.h"

namespace tandrel {
namespace {

using test::listRow;
using test::withSlices;
using test::withUpdate;
using Dot = AllAppsMasterRowView::DotColor;

// The defaults matter to the expectations: with the dots off, a row without an update has no dot
// at all, so a dot seen in a default row comes from an update, a stale candidate or a recovery
// hold.
AllAppsMasterRowView view(AppWithUpdate app, bool dots = false, bool badge = true) {
    AllAppsMasterRowView row;
    row.app = std::move(app);
    row.showUpToDateDots = dots;
    row.showArchBadge = badge;
    return row;
}

TEST(AllAppsRow, DotArrowPillsAndBadge) {
    EXPECT_EQ(view(listRow("A")).statusDot(), std::nullopt);
    EXPECT_EQ(view(listRow("A"), true).statusDot(), Dot::green);

    // The dots flag stays off here, so amber does not depend on it. The version is trimmed for
    // display: " 2.1 " is shown as "2.1".
    AllAppsMasterRowView update = view(withUpdate(listRow("A"), " 2.1 "));
    EXPECT_EQ(update.statusDot(), Dot::amber);
    EXPECT_EQ(update.arrowVersion(), "2.1");
    // Only the origin changes, on the row just queried. Red outranks amber, while the update
    // itself stays visible with the same version.
    update.app.updateInfoOrigin = UpdateInfoOrigin::stale({}, {});
    EXPECT_EQ(update.statusDot(), Dot::red);
    EXPECT_TRUE(update.isStale());
    EXPECT_EQ(update.arrowVersion(), "2.1");  // the arrow stays amber beside a stale candidate

    // Trimming leaves nothing of a blank version, and that gives no arrow rather than an arrow
    // with empty text.
    EXPECT_EQ(view(withUpdate(listRow("A"), "   ")).arrowVersion(), std::nullopt);

    // This row never goes through withUpdate, so listRow must already fill updateInfo for the
    // dereference below.
    AppWithUpdate beta = listRow("A");
    beta.updateInfo->stability = UpdateStability::beta;
    EXPECT_EQ(view(beta).stabilityPill(), "BETA");
    EXPECT_EQ(view(listRow("A")).stabilityPill(), std::nullopt);

    // The first slice flag is ARM and the second Intel: {true, false} reads "ARM64", {false, true}
    // reads "Intel". Both flags false and no slice information at all come out alike, without a
    // badge.
    EXPECT_EQ(view(withSlices(listRow("A"), BinarySlices{true, true})).architectureBadge(), "Universal");
    EXPECT_EQ(view(withSlices(listRow("A"), BinarySlices{true, false})).architectureBadge(), "ARM64");
    EXPECT_EQ(view(withSlices(listRow("A"), BinarySlices{false, true})).architectureBadge(), "Intel");
    EXPECT_EQ(view(withSlices(listRow("A"), BinarySlices{})).architectureBadge(), std::nullopt);
    EXPECT_EQ(view(withSlices(listRow("A"), std::nullopt)).architectureBadge(), std::nullopt);
    EXPECT_EQ(view(withSlices(listRow("A"), BinarySlices{true, true}), false, false).architectureBadge(), std::nullopt);
    EXPECT_EQ(view(listRow("A", "sparkle")).sourceLabel(), "Sparkle");
}

TEST(AllAppsRow, CandidateOutsideTheEditionShowsNoUpdate) {
    // Version 2023.3.2 is installed and is offered 2024.1, but a 2024.1.0 of the same bundle
    // identifier already sits beside it under its own path.
    AppWithUpdate outside = withUpdate(listRow("Product 2023.3"), "2024.1");
    outside.installation.bundleIdentifier = std::string(kEditionProductBundleIdentifier);
    outside.installation.currentVersion = "2023.3.2";
    outside.installation.installLocation = "/Applications/Product 2023.3.app";
    outside.newerInstalledEdition = test::makeInstallation("2024.1.0", std::nullopt,
                                                           std::string(kEditionProductBundleIdentifier),
                                                           "/Applications/Product 2024.1.app");
    // If the setup stops meeting the edition rule, the test ends here instead of failing further
    // down for a misleading reason.
    ASSERT_TRUE(outside.candidateOutsideInstalledEdition());
    const auto row = view(outside);
    EXPECT_FALSE(row.hasVisibleUpdate());
    EXPECT_EQ(row.arrowVersion(), std::nullopt);
    EXPECT_FALSE(row.showsLicenseMark());
    EXPECT_EQ(row.statusDot(), std::nullopt);
    EXPECT_TRUE(row.showsEditionMark());
}

// A held application says so on its status line with a red dot, whether or not an update shows.
TEST(AllAppsRow, AHeldApplicationSaysSo) {
    for (const AppWithUpdate& app : {withUpdate(listRow("A")), listRow("A")}) {
        AllAppsMasterRowView row = view(app);
        EXPECT_EQ(row.recoveryStatus(), std::nullopt);
        // The hold's sentence is not what the status line shows: its presence alone switches the
        // line to the fixed short text, and the dot to red.
        row.recoveryHold = "A needs recovery: its last update did not finish cleanly.";
        EXPECT_EQ(row.recoveryStatus(), "Needs recovery");
        EXPECT_EQ(row.statusDot(), Dot::red);
    }
}

TEST(AllAppsRow, EqualityCoversShownValuesOnly) {
    const AllAppsMasterRowView base = view(withUpdate(listRow("A", "sparkle")));
    struct Change {
        const char* what;
        std::function<void(AllAppsMasterRowView&)> apply;
        bool equal;
    };
    // The expected result is the last value of each entry. The latest version is compared as
    // stored, so a trailing space counts although the arrow trims it. The "slices" entry rebuilds
    // the row with the default flags, the same ones the base has, so that the slices are what
    // differs.
    const Change changes[] = {
        {"bundle identifier", [](auto& r) { r.app.installation.bundleIdentifier = "other"; }, true},
        {"build number", [](auto& r) { r.app.installation.buildNumber = "9"; }, true},
        {"release notes", [](auto& r) { r.app.updateInfo->releaseNotes = "notes"; }, true},
        {"candidate provider", [](auto& r) { r.app.updateInfo->providerIdentifier = "x"; }, true},
        {"text scale", [](auto& r) { r.textScale = 1.5; }, false},
        {"greyed out", [](auto& r) { r.isGreyedOut = true; }, false},
        {"name", [](auto& r) { r.app.installation.name = "B"; }, false},
        {"version", [](auto& r) { r.app.installation.currentVersion = "1.1"; }, false},
        {"source type", [](auto& r) { r.app.installation.providerIdentifier = "github"; }, false},
        {"latest untrimmed", [](auto& r) { r.app.updateInfo->latestVersion = "2.0 "; }, false},
        {"stability", [](auto& r) { r.app.updateInfo->stability = UpdateStability::beta; }, false},
        {"stale", [](auto& r) { r.app.updateInfoOrigin = UpdateInfoOrigin::stale({}, {}); }, false},
        {"update", [](auto& r) { r.app.baseIsUpdateAvailable = false; }, false},
        {"slices", [](auto& r) { r = view(withSlices(r.app, BinarySlices{true, false})); }, false},
        {"recovery hold", [](auto& r) { r.recoveryHold = "A needs recovery"; }, false},
    };
    for (const Change& change : changes) {
        // Each entry starts from a fresh copy, so changes do not pile up and a failure points to a
        // single field.
        AllAppsMasterRowView changed = base;
        change.apply(changed);
        EXPECT_EQ(changed == base, change.equal) << change.what;
    }
}

}  // namespace
}  // namespace tandrel

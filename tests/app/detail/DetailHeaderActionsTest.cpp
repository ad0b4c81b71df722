/*
 * Checks what the head of the detail pane shows and does for one row: the status badge, the
 * version line, the freshness text, and the buttons with their titles and help. The badge and fact
 * tests call free or static functions on a row and the presentation made from it. The button tests
 * go through a fixture that joins HeaderActions to the fake engine and a settings store, so an
 * action is judged by the engine calls it leaves, the settings it changes or the migration row it
 * keeps pending. Many rows meet several conditions at once, which pins down the order in which the
 * rules apply.
 */
#include <gtest/gtest.h>

#include "DetailFakes.h"
#include "app/detail/AppUpgradeDetailView.h"
#include "app/detail/DetailFacts.h"
#include "app/detail/DetailHeader.h"
#include "app/detail/HeaderActions.h"

namespace tandrel {
namespace {

using test::listRow;
using test::providerRow;
using test::withUpdate;

// The failure kind is fixed at timedOut and callers vary the detail, which the Retry help repeats
// after naming the app. The provenance is left at its defaults because these tests compare no
// date.
UpdateInfoOrigin staleOrigin(std::string detail = "The request timed out.") {
    return UpdateInfoOrigin::stale({}, {CandidateRefreshFailureKind::timedOut, std::move(detail), std::nullopt});
}

// Payload of an update that has to be confirmed as an architecture switch first. With a current
// origin it turns the button title into "Switch".
const std::map<std::string, std::string> kMigration = {{"archMigrationRequiresConfirmation", "true"}};

// Each row is paired with the one badge it must get. Rows that satisfy two or three rules at once
// show which rule is asked first.
TEST(StatusBadge, FirstMatchingRuleDecides) {
    struct Case {
        const char* name;
        AppWithUpdate row;
        const char* text;
        const char* symbol;
        DetailColor color;
    };
    AppWithUpdate available = withUpdate(listRow("A"));
    // Carries the branch flag, a stale origin and an available update together, so the expected
    // badge proves that the branch rule comes before the other two.
    AppWithUpdate branch = available;
    branch.updateInfo->actionPayload["versionBranchUnavailable"] = "";
    branch.updateInfoOrigin = staleOrigin();
    AppWithUpdate stale = available;
    stale.updateInfoOrigin = staleOrigin();
    // Has the error status but no recorded check failure. The badge therefore reads "Up to Date";
    // "Check Failed" is expected for the row below, which has a failure and no candidate.
    AppWithUpdate failed = test::withStatus(listRow("A"), AppStatus::error);
    AppWithUpdate newer = listRow("A");
    // The row's own installation serves as the newer edition, since the badge text names no
    // version from it.
    newer.newerInstalledEdition = newer.installation;
    AppWithUpdate checkFailed = listRow("A");
    checkFailed.updateInfo.reset();
    checkFailed.checkFailure = CandidateRefreshFailure{CandidateRefreshFailureKind::sourceUnavailable,
                                                       "The server answered 500.", std::nullopt};
    const std::vector<Case> cases = {
        {"branch flag beats stale and available", branch, "Branch check unavailable", "exclamationmark.circle",
         DetailColor::secondary},
        {"stale beats available", stale, "Update needs refresh", "exclamationmark.arrow.triangle.2.circlepath",
         DetailColor::red},
        {"update available", available, "Update Available", "arrow.down.circle.fill", DetailColor::amber},
        {"error status reads up to date", failed, "Up to Date", "checkmark.circle.fill", DetailColor::green},
        {"newer edition", newer, "Newer edition already installed", "square.stack", DetailColor::secondary},
        {"every source failed", checkFailed, "Check Failed", "exclamationmark.triangle.fill", DetailColor::red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto badge = detailStatusBadge(c.row, AppUpgradeDetailPresentation::make(c.row));
        EXPECT_EQ(badge.label, (DetailLabel{c.text, c.symbol, c.color}));
    }
    // The failed check's status row names the reason instead of "Checked just now".
    const auto status = DetailFacts::statusRow(checkFailed, AppUpgradeDetailPresentation::make(checkFailed),
                                               std::nullopt, false, {});
    EXPECT_EQ(status.freshness.label.text, "Source unavailable \u00B7 The server answered 500.");
    EXPECT_EQ(status.freshness.label.color, DetailColor::red);
    // Each failure is named by what happened: a failed transfer by its kind, a source's own failure
    // by the label its text carries, never both.
    struct Failure {
        CandidateRefreshFailureKind kind;
        const char* detail;
        const char* shown;
    };
    // Under sourceUnavailable, a detail that opens with its own label, such as "Network error: ",
    // is shown alone, while the plain "The server answered 500." above gets "Source unavailable"
    // in front. The offline and timedOut kinds keep their name in front, even when the detail
    // starts with "Network error: ".
    const Failure failures[] = {
        {CandidateRefreshFailureKind::sourceUnavailable, "Update check failed: The feed server answered with HTTP status 404.",
         "Update check failed: The feed server answered with HTTP status 404."},
        {CandidateRefreshFailureKind::sourceUnavailable, "Update check failed: Failed to parse appcast XML",
         "Update check failed: Failed to parse appcast XML"},
        {CandidateRefreshFailureKind::sourceUnavailable, "Network error: Could not resolve host",
         "Network error: Could not resolve host"},
        {CandidateRefreshFailureKind::offline, "Network error: No network", "Offline \u00B7 Network error: No network"},
        {CandidateRefreshFailureKind::timedOut, "Checking took longer than 45 seconds.",
         "Source timed out \u00B7 Checking took longer than 45 seconds."},
    };
    for (const Failure& f : failures) {
        // Starts from a row without a candidate, so the text comes from the check failure and not
        // from a stale origin.
        AppWithUpdate row = checkFailed;
        row.checkFailure = CandidateRefreshFailure{f.kind, f.detail, std::nullopt};
        EXPECT_EQ(DetailFacts::statusRow(row, AppUpgradeDetailPresentation::make(row), std::nullopt, false, {})
                      .freshness.label.text,
                  f.shown);
    }
    // The test never assigns a status to this row; it set a failure and removed the candidate.
    EXPECT_EQ(checkFailed.status(), AppStatus::error);
    // A stale row with an update still shows its latest version in the version line.
    EXPECT_EQ(detailVersionLine(stale, AppUpgradeDetailPresentation::make(stale)).latestVersion, "2.0");
}

// Both rows have beta information. The second has no update pending, so its version line names
// neither a latest version nor a pill.
TEST(StatusBadge, VersionLinePillOnlyForAPendingUnstableUpdate) {
    AppWithUpdate beta = withUpdate(listRow("A"));
    beta.updateInfo->stability = UpdateStability::beta;
    EXPECT_EQ(detailVersionLine(beta, AppUpgradeDetailPresentation::make(beta)).stabilityPill, "BETA");
    AppWithUpdate upToDate = listRow("A");
    upToDate.updateInfo->stability = UpdateStability::beta;
    const auto line = detailVersionLine(upToDate, AppUpgradeDetailPresentation::make(upToDate));
    EXPECT_FALSE(line.latestVersion);
    EXPECT_FALSE(line.stabilityPill);
}

// HeaderActions is constructed from members of `services`, so `services` has to be declared first.
// Swapping the two would hand it objects that do not exist yet.
struct HeaderActionsFixture : ::testing::Test {
    test::DetailServices services;
    HeaderActions actions{services.detailEngine, *services.preferences};

    HeaderActionsContent contentFor(const AppWithUpdate& row, std::optional<DetailOperation> op = std::nullopt,
                                    std::optional<bool> available = std::nullopt) {
        // Without an explicit flag, availability is taken from the presentation's status. A test
        // passes the flag itself when the row alone would not count as updatable, for instance
        // because it has no candidate.
        const bool isAvailable = available.value_or(AppUpgradeDetailPresentation::make(row).status ==
                                                    AppStatus::updateAvailable);
        return actions.content({row, std::move(op), isAvailable, row.installation.name, std::nullopt, std::nullopt});
    }
};

// The title and the help follow separate rules: the title varies with the payload and provider,
// while the help stays "Update Atlas" in each case but the stale one.
TEST_F(HeaderActionsFixture, PrimaryTitleAndHelp) {
    struct Case {
        const char* name;
        AppWithUpdate row;
        const char* title;
        const char* help;
    };
    AppWithUpdate staleMigration = providerRow("Atlas", "1.0", "2.0", "sparkle", kMigration);
    staleMigration.updateInfoOrigin = staleOrigin("Connection lost.");
    AppWithUpdate noInfo = listRow("Atlas");
    noInfo.updateInfo.reset();
    // Payload flags are compared exactly, so "TRUE" does not open the maintenance updater. A
    // vendor title needs both the known token and the homebrew provider: "logi-options+" from
    // another source falls back to "Update". A homebrew token without a vendor rule leaves the
    // pending switch to decide, giving "Switch".
    const std::vector<Case> cases = {
        {"stale wins over a pending switch", staleMigration, "Retry",
         "Retry Atlas's update source. Connection lost."},
        {"maintenance", providerRow("Atlas", "1", "2", "homebrew", {{"tableauMaintenance", "true"}}), "Open updater",
         "Update Atlas"},
        {"maintenance needs the exact value", providerRow("Atlas", "1", "2", "homebrew", {{"tableauMaintenance", "TRUE"}}),
         "Update", "Update Atlas"},
        {"vendor updater", providerRow("Atlas", "1", "2", "homebrew", {{"token", "logi-options+"}}),
         "Update in Logi Options+", "Update Atlas"},
        {"vendor rule needs the Homebrew source", providerRow("Atlas", "1", "2", "no-such-source", {{"token", "logi-options+"}}),
         "Update", "Update Atlas"},
        {"Homebrew without a vendor rule, switch pending",
         providerRow("Atlas", "1", "2", "homebrew", {{"token", "atlas"}, {"archMigrationRequiresConfirmation", "true"}}),
         "Switch", "Update Atlas"},
        {"no update information", noInfo, "Update", "Update Atlas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HeaderActions::primaryTitle(c.row), c.title);
        EXPECT_EQ(HeaderActions::primaryHelp(c.row, "Atlas"), c.help);
    }
}

TEST_F(HeaderActionsFixture, FormFollowsTheOperation) {
    using Form = HeaderActionsContent::Form;
    using State = UpdateOperationState;
    const AppWithUpdate available = withUpdate(listRow("Atlas"));
    AppWithUpdate adoptable = listRow("Atlas");
    adoptable.installation.homebrewStatus = HomebrewStatus::eligibleForAdoption("atlas", "1.0");
    struct Case {
        const char* name;
        // A reference, so the rows must be named locals that outlive the table. A temporary
        // written inside the list would be destroyed before the loop reads it.
        const AppWithUpdate& row;
        std::optional<State> state;
        Form form;
    };
    // Queued and running replace the update row with the capsule, but downloading does not. The
    // last two cases use the same adoptable row: a completed operation still attached to it hides
    // the adopt button, and without the operation the button appears.
    const std::vector<Case> cases = {
        {"available, no operation", available, std::nullopt, Form::updateRow},
        {"queued", available, State::queued, Form::updatingCapsule},
        {"running", available, State::running, Form::updatingCapsule},
        {"downloading shows the update row", available, State::downloading, Form::updateRow},
        {"completed without an update: nothing, no adoption", adoptable, State::completed, Form::nothing},
        {"adoptable without an operation", adoptable, std::nullopt, Form::adoptButton},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<DetailOperation> op;
        if (c.state) op = test::operation(c.row, *c.state);
        EXPECT_EQ(contentFor(c.row, op).form, c.form);
    }
}

TEST_F(HeaderActionsFixture, UpdateRowWithoutInformationAndSkip) {
    AppWithUpdate row = listRow("Atlas");
    row.updateInfo.reset();
    // Availability is forced to true because the row has no candidate to derive it from. This
    // reaches the update row with nothing to name in it.
    const auto content = contentFor(row, std::nullopt, true);
    EXPECT_EQ(content.form, HeaderActionsContent::Form::updateRow);
    EXPECT_EQ(content.primaryTitle, "Update");
    // The version is simply missing from the text, which is why the expected string ends in a
    // space.
    EXPECT_EQ(content.skipHelp, "Skip version ");
    EXPECT_FALSE(content.downloadSizeText);
    // Without a candidate there is no version to build an id from, so nothing may be stored.
    actions.skip(row);
    EXPECT_TRUE(services.preferences->settings().skippedUpdateIds.empty());
    // Two presses reach the engine as two requests; HeaderActions does not merge repeated ones.
    actions.primaryAction(row);
    actions.primaryAction(row);
    EXPECT_EQ(services.detailEngine.calls, (std::vector<std::string>{"performUpdate Atlas", "performUpdate Atlas"}));

    const AppWithUpdate available = withUpdate(listRow("Atlas"), "3.1");
    EXPECT_EQ(contentFor(available).skipHelp, "Skip version 3.1");
    // The stored id joins the bundle identifier and the offered version with "::", so skipping 3.1
    // is recorded for that version of this app.
    actions.skip(available);
    EXPECT_EQ(services.preferences->settings().skippedUpdateIds,
              (std::set<std::string>{available.installation.bundleIdentifier + "::3.1"}));
}

// Title and action are decided apart: a stale origin makes the button read "Retry", yet the
// pending switch decides what pressing it does.
TEST_F(HeaderActionsFixture, StaleRowNeedingMigrationOpensTheSheet) {
    AppWithUpdate row = providerRow("Atlas", "1.0", "2.0", "sparkle", kMigration);
    row.updateInfoOrigin = staleOrigin();
    EXPECT_EQ(contentFor(row).primaryTitle, "Retry");
    // The row is held back as the pending migration and performUpdate is not called, so no update
    // starts before the switch is confirmed.
    actions.primaryAction(row);
    EXPECT_TRUE(services.detailEngine.calls.empty());
    ASSERT_TRUE(actions.pendingMigrationApp());
    EXPECT_EQ(actions.pendingMigrationApp()->id(), row.id());
    actions.clearPendingMigrationApp();
    EXPECT_FALSE(actions.pendingMigrationApp());
}

}  // namespace
}  // namespace tandrel

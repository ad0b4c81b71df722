/*
 * Covers when an update needs the user to think about the license, and how the answer is obtained.
 * UpdateLicenseReview::evaluate() or forHomebrewPackage() returns a review with a reason, or
 * nothing when no question is needed. A review supplies its own alert text, and confirm() shows
 * that alert through a sheet and reports yes or no by callback. UpdateLicenseApproval ties a
 * review to one installation and one candidate.
 */
#include "model/UpdateLicenseReview.h"

#include <gtest/gtest.h>

#include "model/HomebrewOutdatedItem.h"
#include "model/AppUpdateInfo.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

using test::makeCandidate;
using test::makeInstallation;
using Reason = UpdateLicenseReview::Reason;

constexpr const char* kGeneral =
    "Tandrel cannot check your purchase or subscription. Check the publisher's upgrade terms and your license before "
    "continuing. The new version may ask you to activate or pay, and restoring an older version may be necessary.";

TEST(UpdateLicenseReview, ExplanationText) {
    const UpdateLicenseReview review{Reason::majorVersion, "Notes", "1.2", "2.0"};
    // The escapes are the UTF-8 bytes of a right arrow. Starting with a std::string is needed,
    // since + can't join two plain literals or a literal and kGeneral.
    EXPECT_EQ(review.explanation(), std::string("Notes: 1.2 \xE2\x86\x92 2.0\n\n") +
                                        "This is a major version upgrade. Some apps charge separately for major "
                                        "upgrades. " + kGeneral);
    const auto alert = review.alert();
    EXPECT_EQ(alert.messageText, "Check license before updating");
    EXPECT_EQ(alert.informativeText, review.explanation());
    EXPECT_EQ(alert.cancelButtonTitle, "Cancel");
    EXPECT_EQ(alert.confirmButtonTitle, "Install This Version");
}

TEST(UpdateLicenseReview, RulesInOrder) {
    struct Row {
        const char* name;
        const char* bundle;
        const char* installed;
        std::optional<std::string> installedBuild;
        const char* target;
        std::optional<std::string> provider;
        std::map<std::string, std::string> payload;
        std::optional<std::string> notes;
        // Three states: unset attaches no result and the notes still count, true lets them count,
        // and false makes them ignored, as they describe another version.
        std::optional<bool> notesMatched;  // a releaseNotesResult with this versionMatched
        std::optional<Reason> expected;
    };
    // Order matters where two rules apply. The appStore row has a listed bundle and goes from 1.0
    // to 2.0, yet gives no review, so the provider is decided first. For the Sparkle minimum 2.0,
    // build 150 is compared when there is one and passes; without a build, version 1.9 is compared
    // and is below. A minimum that can't be read, 2.0b1 or blank, asks for a review even from 9.0.
    // Major means the first number: 3.9 to 4.0 counts, 3.9 to 3.10 doesn't.
    const Row rows[] = {
        {"store never", "pl.maketheweb.cleanshotx", "1.0", {}, "2.0", "appStore", {}, {}, {}, std::nullopt},
        {"listed bundle", "PL.MakeTheWeb.CleanShotX", "4.1", {}, "4.1.1", "sparkle", {}, {}, {},
         Reason::limitedUpdatePeriod},
        {"listed without provider", "pl.maketheweb.cleanshotx", "4.1", {}, "4.1.1", std::nullopt, {}, {}, {},
         Reason::limitedUpdatePeriod},
        {"publisher flag", "com.x", "1.0", {}, "1.1", "sparkle", {{"publisherUpgradeReviewRequired", "true"}}, {}, {},
         Reason::publisherUpgrade},
        {"publisher flag in capitals", "com.x", "1.0", {}, "1.1", "sparkle",
         {{"publisherUpgradeReviewRequired", "TRUE"}}, {}, {}, std::nullopt},
        {"build above minimum", "com.x", "1.9", "150", "1.9.5", "sparkle",
         {{"sparkleMinimumAutoupdateVersion", "2.0"}}, {}, {}, std::nullopt},
        {"version below minimum", "com.x", "1.9", {}, "1.9.5", "sparkle",
         {{"sparkleMinimumAutoupdateVersion", "2.0"}}, {}, {}, Reason::publisherUpgrade},
        {"unreadable minimum", "com.x", "9.0", {}, "9.1", "sparkle", {{"sparkleMinimumAutoupdateVersion", "2.0b1"}},
         {}, {}, Reason::publisherUpgrade},
        {"blank minimum", "com.x", "9.0", {}, "9.1", "sparkle", {{"sparkleMinimumAutoupdateVersion", " "}}, {}, {},
         Reason::publisherUpgrade},
        {"paid wording", "com.x", "1.0", {}, "1.1", "sparkle", {}, "This is a Paid Upgrade for everyone.", {},
         Reason::publisherUpgrade},
        {"licence wording", "com.x", "1.0", {}, "1.1", "sparkle", {}, "It requires a new licence.", true,
         Reason::publisherUpgrade},
        {"plural does not match", "com.x", "1.0", {}, "1.1", "sparkle", {}, "No paid upgrades here.", {},
         std::nullopt},
        {"notes of another version", "com.x", "1.0", {}, "1.1", "sparkle", {}, "paid upgrade", false, std::nullopt},
        {"major version", "com.x", "3.9", {}, "4.0", "github", {}, {}, {}, Reason::majorVersion},
        {"minor version", "com.x", "3.9", {}, "3.10", "github", {}, {}, {}, std::nullopt},
        {"blank installed", "com.x", " ", {}, "4.0", "github", {}, {}, {}, std::nullopt},
    };
    for (const auto& row : rows) {
        auto installation = makeInstallation(row.installed, row.installedBuild, row.bundle);
        installation.name = "Shot";
        auto candidate = makeCandidate(row.target, std::nullopt, row.provider, row.payload);
        candidate.releaseNotes = row.notes;
        if (row.notesMatched)
            candidate.releaseNotesResult =
                ReleaseNotesResult{row.notes, {}, ReleaseNotesSourceType::sparkle, *row.notesMatched, 1, {}, {}};
        const auto review = UpdateLicenseReview::evaluate(installation, candidate);
        EXPECT_EQ(review ? std::optional<Reason>(review->reason) : std::nullopt, row.expected) << row.name;
        if (review) {
            EXPECT_EQ(review->appName, "Shot");
            EXPECT_EQ(review->installedVersion, row.installed);
            EXPECT_EQ(review->targetVersion, row.target);
        }
    }
}

TEST(UpdateLicenseReview, HomebrewPackages) {
    auto item = [](std::string name, std::optional<std::string> installed, std::optional<std::string> latest) {
        HomebrewOutdatedItem outdated;
        outdated.name = std::move(name);
        outdated.installedVersion = std::move(installed);
        outdated.latestVersion = std::move(latest);
        return outdated;
    };
    // The listed cask is found with its tap prefix and in other letter case, while the review
    // keeps the name as given. A missing version is shown as a question mark. For other packages a
    // missing installed version gives unknownCoverage, because there is nothing to compare 2.0
    // with; with both known, 1.4 to 2.0 is major and 1.4 to 1.5 needs no review.
    const struct {
        HomebrewOutdatedItem item;
        std::optional<UpdateLicenseReview> expected;
    } rows[] = {
        {item("cleanshot", {}, {}), UpdateLicenseReview{Reason::limitedUpdatePeriod, "cleanshot", "?", "?"}},
        {item("homebrew/cask/CleanShot", "4.0", "4.1"),
         UpdateLicenseReview{Reason::limitedUpdatePeriod, "homebrew/cask/CleanShot", "4.0", "4.1"}},
        {item("tool", {}, "2.0"), UpdateLicenseReview{Reason::unknownCoverage, "tool", "?", "2.0"}},
        {item("tool", "1.4", "2.0"), UpdateLicenseReview{Reason::majorVersion, "tool", "1.4", "2.0"}},
        {item("tool", "1.4", "1.5"), std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(UpdateLicenseReview::forHomebrewPackage(row.item), row.expected) << row.item.name;
}

// Plays the window and the user. With an answer set, presentSheet() calls back before it returns;
// without one it keeps the callback in pending, and the test decides when the user replies.
class ScriptedSheet final : public LicenseReviewSheetPresenting {
public:
    WindowState state = WindowState::available;
    std::optional<LicenseReviewSheetButton> answer;  // none: the sheet stays open
    std::vector<LicenseReviewAlert> shown;
    std::function<void(LicenseReviewSheetButton)> pending;

    WindowState sheetWindowState() const override { return state; }
    void presentSheet(const LicenseReviewAlert& alert, std::function<void(LicenseReviewSheetButton)> onEnd) override {
        shown.push_back(alert);
        if (answer)
            onEnd(*answer);
        else
            pending = std::move(onEnd);
    }
};

TEST(UpdateLicenseReview, ConfirmAsksOnlyWhenASheetCanBeShown) {
    const UpdateLicenseReview review{Reason::publisherUpgrade, "App", "1.0", "1.1"};
    // Works only for sheets that reply at once or aren't shown. The callback refers to the local
    // result, so calling it after this lambda has returned would write to a dead variable; the
    // open sheet below therefore calls confirm() directly.
    auto ask = [&](ScriptedSheet& sheet, std::stop_token stop = {}) {
        std::optional<bool> result;
        UpdateLicenseReview::confirm(review, sheet, stop, [&](bool yes) { result = yes; });
        return result;
    };

    ScriptedSheet install;
    install.answer = LicenseReviewSheetButton::installThisVersion;
    EXPECT_EQ(ask(install), true);
    ASSERT_EQ(install.shown.size(), 1u);
    EXPECT_EQ(install.shown[0], review.alert());

    ScriptedSheet cancel;  // Return answers Cancel
    cancel.answer = LicenseReviewSheetButton::cancel;
    EXPECT_EQ(ask(cancel), false);

    // The scripted answer is a yes, so false can come only from the window state: with no window,
    // or one busy with another sheet, nothing is presented and the update isn't approved.
    for (const auto state : {LicenseReviewSheetPresenting::WindowState::noWindow,
                             LicenseReviewSheetPresenting::WindowState::showingSheet}) {
        ScriptedSheet busy;
        busy.state = state;
        busy.answer = LicenseReviewSheetButton::installThisVersion;
        EXPECT_EQ(ask(busy), false);
        EXPECT_TRUE(busy.shown.empty());
    }

    std::stop_source cancelled;
    cancelled.request_stop();
    // Reuses the sheet that said yes before. Its list still has one entry, so a stop requested
    // beforehand answers no without opening the sheet again.
    EXPECT_EQ(ask(install, cancelled.get_token()), false);
    EXPECT_EQ(install.shown.size(), 1u);

    // Cancelled while the sheet is open: a yes no longer counts.
    ScriptedSheet open;
    std::stop_source source;
    std::optional<bool> result;
    UpdateLicenseReview::confirm(review, open, source.get_token(), [&](bool yes) { result = yes; });
    EXPECT_FALSE(result.has_value());
    source.request_stop();
    // confirm() must look at the stop token again when the answer arrives, not just before showing
    // the sheet.
    open.pending(LicenseReviewSheetButton::installThisVersion);
    EXPECT_EQ(result, false);
}

TEST(UpdateLicenseApproval, MatchesOnlyTheSameInstallationAndCandidate) {
    const auto installation = makeInstallation("1.0", "10", "com.x", "/Applications/./X.app");
    const auto candidate = makeCandidate("2.0", "20", "sparkle");
    const UpdateLicenseReview review{Reason::majorVersion, "App", "1.0", "2.0"};
    const auto approval = UpdateLicenseApproval::make(installation, candidate, review);
    // The path is normalised when the approval is made: /Applications/./X.app becomes
    // /Applications/X.app, so these two spellings of one place give the same path.
    EXPECT_EQ(approval.path, "/Applications/X.app");
    EXPECT_EQ(approval, UpdateLicenseApproval::make(installation, candidate, review));
    auto noBuild = installation;
    noBuild.buildNumber.reset();
    EXPECT_NE(approval, UpdateLicenseApproval::make(noBuild, candidate, review));
    auto otherCandidate = candidate;
    // Just the id changes, so a fresh candidate with the same version needs a new approval.
    otherCandidate.id = Uuid::random();
    EXPECT_NE(approval, UpdateLicenseApproval::make(installation, otherCandidate, review));
}

}  // namespace
}  // namespace tandrel

// The upgrade preflight against the fake brew: the decision table, a bad name refused before any
// brew call, and the review text of one batch.

#include "homebrew/HomebrewUpgradePreflight.h"

#include <gtest/gtest.h>

#include "process/ProcessRunner.h"
#include "support/FakeBrew.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

// Runs the upgrade preflight against a scripted brew in a temporary directory, then checks the
// review text built from items prepared by hand. A test registers canned answers keyed by brew's
// argument string and calls prepare, which yields either a prepared item with a disposition or an
// error with a message. Those key strings have to change together with the arguments the preflight
// passes. The helper here leaves both versions empty by default, so versions found in a result
// were filled in from brew's answers.
HomebrewOutdatedItem package(std::string name, std::optional<std::string> installed = std::nullopt,
                             std::optional<std::string> latest = std::nullopt) {
    HomebrewOutdatedItem item;
    item.name = std::move(name);
    item.installedVersion = std::move(installed);
    item.latestVersion = std::move(latest);
    return item;
}

namespace fs = std::filesystem;
using Kind = HomebrewOutdatedKind;
using test::FakeBrew;
using test::TempDir;

// Members are initialised in declaration order, and both the fake brew and the preflight build
// paths from the directory, so it has to stay first. The lookup lambda captures this, so a fixture
// must not be copied or moved.
struct PreflightFixture {
    TempDir dir;
    FakeBrew brew{dir / "homebrew", dir / "Applications"};
    // The fake brew's folder comes first in PATH, so a plain "brew" resolves there before the
    // system folders are searched.
    HomebrewUpgradePreflight preflight{
        std::make_shared<DefaultShellExecutor>(
            std::make_shared<ProcessRunner>(), 30,
            EnvironmentMap{{"PATH", (dir / "homebrew" / "bin").string() + ":/usr/bin:/bin"}}),
        [this](const std::string& app) -> std::optional<fs::path> {
            // Only the last path component is looked up: "Suite/Suite Tool.app" becomes
            // Applications/Suite Tool.app. An application that is not on disk gives no path.
            const fs::path path = dir / "Applications" / fs::path(app).filename();
            return fs::exists(path) ? std::optional(path) : std::nullopt;
        }};

    // The entries are pasted inside the array brackets, so an empty string yields an empty list
    // and two comma-separated objects yield two entries. The exit status applies to the outdated
    // answer alone.
    void formula(const std::string& name, const std::string& entry, const std::string& outdated, int outdatedExit) {
        brew.setAnswer("info --formula --json=v2 " + name, R"({"formulae":[)" + entry + R"(],"casks":[]})");
        brew.setAnswer("outdated --formula --json=v2 " + name, R"({"formulae":[)" + outdated + R"(],"casks":[]})",
                       outdatedExit);
    }
    // Casks registered here are reported outdated from 3.0 to 4.0, so different verdicts among
    // them come from the info entry and the bundles on disk. With --greedy brew also lists casks
    // that update themselves.
    void cask(const std::string& token, const std::string& entry) {
        brew.setAnswer("info --cask --json=v2 " + token, R"({"formulae":[],"casks":[)" + entry + "]}");
        brew.setAnswer("outdated --cask --greedy --json=v2 " + token,
                       R"({"formulae":[],"casks":[{"name":")" + token +
                           R"(","installed_versions":["3.0"],"current_version":"4.0"}]})");
    }
};

TEST(HomebrewUpgradePreflight, DecisionTableAgainstTheFakeBrew) {
    PreflightFixture f;
    const std::string outdatedWget = R"({"name":"wget","installed_versions":["1.21.3"],"current_version":"1.21.4"})";
    // brew outdated may exit with 1 because it found something outdated. With a matching entry in
    // the list, 1 here and 0 for the next formula both end as ready.
    f.formula("wget", R"({"name":"wget","full_name":"wget","installed":[{"version":"1.21.3"}],"pinned":false,
               "homepage":"https://www.gnu.org/software/wget/"})", outdatedWget, 1);
    // The entry's own names are just "foo"; the tap stands in a separate field, and the request
    // for user/tap/foo still has to match.
    f.formula("user/tap/foo", R"({"name":"foo","full_name":"foo","tap":"user/tap","installed":[{"version":"1"}]})",
              R"({"name":"foo","tap":"user/tap","installed_versions":["1"],"current_version":"2"})", 0);
    // The empty outdated answer would read as up to date, as it does for curl, so the expected
    // verdict shows that the pin is decided first.
    f.formula("pinnedone", R"({"name":"pinnedone","installed":[{}],"pinned":true})", "", 0);
    f.formula("curl", R"({"name":"curl","installed":[{}]})", "", 0);
    // Same empty list as curl but exit status 1: nothing is named to explain the failure, so the
    // state counts as unverifiable and not as current.
    f.formula("jq", R"({"name":"jq","installed":[{}]})", "", 1);
    f.formula("gone", R"({"name":"gone","installed":[]})", "", 0);
    // The info answer matches the request, but the outdated answer names wget, so its versions
    // must not be taken over for this package.
    f.formula("other", R"({"name":"other","installed":[{}]})", outdatedWget, 0);
    f.formula("twice", R"({"name":"twice","installed":[{}]},{"name":"twice","installed":[{}]})", "", 0);
    // An ordinary literal, because a raw string would not turn \xe9 into the single byte that
    // makes this text invalid UTF-8.
    f.formula("latin", "{\"name\":\"latin\",\"desc\":\"caf\xe9\",\"installed\":[{}]}", outdatedWget, 0);
    // A warning precedes the error, so the expected message proves that the last line is picked,
    // without its line break.
    f.brew.setAnswer("info --formula --json=v2 unknown", "", 1, 0,
                     "Warning: x\nError: No available formula with the name \"unknown\".\n");
    f.brew.setAnswer("info --formula --json=v2 garbled", "Not JSON at all\n");
    f.cask("storeapp", R"({"token":"storeapp","installed":"3.0","artifacts":[{"app":["Store.app"]}]})");
    test::writeAppBundle(f.dir / "Applications" / "Store.app", "org.example.store", "3.0");
    // This receipt marks the bundle as installed by the App Store. The suite cask has the same
    // shape without one and ends with kUpdateFromApps.
    f.dir.write("Applications/Store.app/Contents/_MASReceipt/receipt", "r");
    f.cask("manualone", R"({"token":"manualone","installed":"3.0","installer":{"manual":"Setup.app"},
            "artifacts":[{"app":[{"target":"Nowhere.app"}]}]})");
    // No bundle is written for this application, so the lookup finds nothing and the cask is
    // ready; suite, whose bundle exists, is sent to the apps instead.
    f.cask("cleanshot", R"({"token":"cleanshot","installed":"3.0","artifacts":[{"app":["CleanShot X.app"]}]})");
    // An application in a sub-folder of the cask lands as its last path component.
    f.cask("suite", R"({"token":"suite","installed":"3.0","artifacts":[{"app":["Suite/Suite Tool.app"]}]})");
    test::writeAppBundle(f.dir / "Applications" / "Suite Tool.app", "org.example.suite", "3.0");

    struct Case {
        std::string name;
        Kind kind;
        std::optional<BrewUpgradeDisposition> verdict;  // none: the message is thrown
        std::string_view thrown = {};
    };
    using D = BrewUpgradeDisposition;
    const Case cases[] = {
        {"wget", Kind::formula, D::ready()},
        {"user/tap/foo", Kind::formula, D::ready()},
        {"pinnedone", Kind::formula,
         D::attention(std::string(HomebrewUpgradePreflight::kPinned), BrewJobFollowUp::attention)},
        {"curl", Kind::formula, D::current()},
        {"jq", Kind::formula, std::nullopt, HomebrewUpgradePreflight::kUnverifiable},
        {"gone", Kind::formula, std::nullopt, HomebrewUpgradePreflight::kNotInstalled},
        {"other", Kind::formula, std::nullopt, HomebrewUpgradePreflight::kDifferentPackage},
        {"twice", Kind::formula, std::nullopt, HomebrewUpgradePreflight::kMetadataUnverified},
        {"latin", Kind::formula, std::nullopt, HomebrewUpgradePreflight::kUnverifiable},  // not UTF-8
        // No JSON: brew's own last error line when it failed, else a sentence; never the JSON reader's text.
        {"unknown", Kind::formula, std::nullopt, "Error: No available formula with the name \"unknown\"."},
        {"garbled", Kind::formula, std::nullopt, HomebrewUpgradePreflight::kUnreadableAnswer},
        {"storeapp", Kind::cask,
         D::attention(std::string(HomebrewUpgradePreflight::kAppStoreManaged), BrewJobFollowUp::apps)},
        {"manualone", Kind::cask,
         D::attention(std::string(HomebrewUpgradePreflight::kPublisherInstaller), BrewJobFollowUp::instructions)},
        {"cleanshot", Kind::cask, D::ready()},
        {"suite", Kind::cask,
         D::attention(std::string(HomebrewUpgradePreflight::kUpdateFromApps), BrewJobFollowUp::apps)},
    };
    for (const Case& c : cases) {
        const auto result = f.preflight.prepare(package(c.name), c.kind);
        if (c.verdict) {
            // Fatal, because the next line dereferences the result; a failure here ends the whole
            // table, not just this row.
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
            EXPECT_EQ(result->disposition, *c.verdict) << c.name;
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            if (!c.thrown.empty()) EXPECT_EQ(result.error().message, c.thrown) << c.name;
            else EXPECT_EQ(result.error().kind, BrewPreflightError::Kind::invalidJSON) << c.name;
        }
    }

    const auto wget = f.preflight.prepare(package("wget"), Kind::formula);
    EXPECT_EQ(wget->item.installedVersion, "1.21.3");
    EXPECT_EQ(wget->item.latestVersion, "1.21.4");
    EXPECT_EQ(wget->item.homepageURL->absoluteString(), "https://www.gnu.org/software/wget/");
    EXPECT_FALSE(wget->licenseReview);
    // The licence review is carried beside the disposition: cleanshot is ready to upgrade and
    // still asks for one, while wget has none.
    const auto cleanshot = f.preflight.prepare(package("cleanshot"), Kind::cask);
    ASSERT_TRUE(cleanshot->licenseReview);
    EXPECT_EQ(cleanshot->licenseReview->reason, UpdateLicenseReview::Reason::limitedUpdatePeriod);
}

TEST(HomebrewUpgradePreflight, PinnedSkipsTheUpdateCheckAndBadNamesRunNothing) {
    PreflightFixture f;
    f.formula("pinnedone", R"({"name":"pinnedone","installed":[{}],"pinned":true})", "", 0);
    // These cover a space, shell syntax, a leading dash that brew would take for an option, one
    // path part more than user/tap/foo, and the empty name.
    for (const std::string name : {"bad name", "a;b", "-rf", "a/b/c/d", "$(id)", ""}) {
        const auto result = f.preflight.prepare(package(name), Kind::cask);
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(result.error().message, HomebrewUpgradePreflight::kInvalidName);
    }
    // Checked before the valid name is prepared, since the list of invocations accumulates.
    // Afterwards it holds a single info call, so the pin spared the outdated query.
    EXPECT_TRUE(f.brew.invocations().empty());
    ASSERT_TRUE(f.preflight.prepare(package("pinnedone"), Kind::formula).has_value());
    EXPECT_EQ(f.brew.invocations(), std::vector<std::string>{"info --formula --json=v2 pinnedone"});
}

TEST(HomebrewUpgradePreflight, ReviewTextOfABatch) {
    const PreparedBrewUpgrade pinned{
        package("foo"), BrewUpgradeDisposition::attention("Pinned.", BrewJobFollowUp::attention), std::nullopt};
    const PreparedBrewUpgrade ready{package("bar", "1.0", "2.0"), BrewUpgradeDisposition::ready(), std::nullopt};
    auto text = BrewUpgradeReviewText::make({pinned, ready});
    // The count covers ready items only: two go in, one is ready, and the pinned one appears in
    // the detail text instead.
    EXPECT_EQ(text.informative, "1 packages can be upgraded. Other packages will remain unchanged.");
    EXPECT_EQ(text.detail, "foo: Pinned.");
    EXPECT_EQ(text.confirmTitle, "Upgrade Eligible Packages");
    // With no ready item in the batch there is nothing to confirm, so the button offers the
    // results.
    EXPECT_EQ(BrewUpgradeReviewText::make({pinned}).confirmTitle, "Show Results");
    // The detail line is "x: " plus the message, so a message of length - 3 characters makes it
    // exactly length long, for example 3 + 236 = 239.
    for (auto [length, height] : {std::pair{239, 80}, {600, 200}, {900, 280}}) {
        const PreparedBrewUpgrade item{
            package("x"), BrewUpgradeDisposition::attention(std::string(length - 3, 'm'), BrewJobFollowUp::retry), std::nullopt};
        EXPECT_EQ(BrewUpgradeReviewText::make({item}).detailHeight, height) << length;
    }
}

}  // namespace
}  // namespace tandrel

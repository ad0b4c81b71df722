// Outdated-list parsing and the cask enrichment: the verbose lines, the name guard that keeps
// outside text off the shell, and one "brew info" call for all casks against the fake brew.

#include "app/homebrew/HomebrewOutdatedParsing.h"

#include <gtest/gtest.h>

#include "support/FakeBrew.h"
#include "support/TempDir.h"
#include "base/PropertyList.h"
#include "process/ProcessRunner.h"
#include "process/ShellExecutor.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::FakeBrew;
using test::TempDir;

// Follows brew's verbose outdated listing through to the finished rows: text is parsed into items,
// the cask items become one info command, and the JSON that comes back is read into an enrichment
// and applied to those items. Two tests run the command through DefaultShellExecutor with a PATH
// that puts the fake brew first, so the command text itself is exercised. Reading versions from
// app bundles and finding an app by name in a list of folders are tested separately. Expected
// items come from row(), where a version left out is nullopt, not an empty string.
HomebrewOutdatedItem row(std::string name, std::optional<std::string> installed = std::nullopt,
                         std::optional<std::string> latest = std::nullopt) {
    HomebrewOutdatedItem item;
    item.name = std::move(name);
    item.installedVersion = std::move(installed);
    item.latestVersion = std::move(latest);
    return item;
}

TEST(OutdatedParsing, VerboseLinesTable) {
    struct Case {
        std::string_view output;
        std::vector<HomebrewOutdatedItem> rows;
    };
    // Expected rows are in name order, not input order: wget is read first and comes last. Both
    // "<" and "!=" separate installed from latest, and libpng's two installed versions stay one
    // string, "1.6.39, 1.6.40". A bare "foo" gives a row with no versions. Repeated names are
    // kept, so foo with latest 2 and foo with latest 3 are two rows.
    const Case cases[] = {
        {"wget (1.21.3) < 1.21.4\nGit (2.1) != 2.2\nlibpng (1.6.39, 1.6.40) < 1.6.43\n",
         {row("Git", "2.1", "2.2"), row("libpng", "1.6.39, 1.6.40", "1.6.43"), row("wget", "1.21.3", "1.21.4")}},
        {"\n\n  wget (1.0) < 1.1   \n\n", {row("wget", "1.0", "1.1")}},
        {"==> Outdated Formulae\nfoo\n", {row("foo")}},
        {"user/tap/foo (1) < 2\nfoo (1) < 2\nfoo (1) < 3\n",
         {row("foo", "1", "2"), row("foo", "1", "3"), row("user/tap/foo", "1", "2")}},
        {"", {}},
        // Words that are not Homebrew names never become rows.
        {"Error: something went wrong\nWarning: x\n-rf (1) < 2\n$(id) (1) < 2\n`id`\n", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parseOutdatedOutput(c.output), c.rows) << c.output;
}

TEST(OutdatedParsing, AnInjectedLineOffersNoRowAndRunsNothing) {
    TempDir dir;
    const fs::path marker = dir / "MARKER";
    FakeBrew brew{dir / "homebrew", dir / "Applications"};
    const std::string output = "$(touch " + marker.string() + ") (1) < 2\nfirefox (1) < 2\n";
    const auto items = parseOutdatedOutput(output);
    ASSERT_EQ(items, std::vector<HomebrewOutdatedItem>{row("firefox", "1", "2")});

    // The parser has already dropped the injected name, so it is put back by hand to show that
    // caskInfoCommand filters names on its own and does not depend on its caller.
    auto withInjected = items;
    withInjected.push_back(row("$(touch " + marker.string() + ")"));
    const auto command = caskInfoCommand(withInjected);
    EXPECT_EQ(command, "brew info --cask --json=v2 firefox");
    DefaultShellExecutor shell(std::make_shared<ProcessRunner>(), 30,
                               EnvironmentMap{{"PATH", (dir / "homebrew" / "bin").string() + ":/usr/bin:/bin"}});
    // Running the command is what gives the marker check its meaning: had the name reached the
    // shell, its $(touch ...) would have created MARKER. Only the presence of a result is required
    // here, whatever the exit code.
    ASSERT_TRUE(shell.run(*command).has_value());
    EXPECT_FALSE(fs::exists(marker));
    // If no name passes the guard there is no command at all, rather than a "brew info" without
    // names. Unfiltered, "-rf" would read as options and "a;b" as two commands.
    EXPECT_FALSE(caskInfoCommand({row("-rf"), row("a;b")}));
}

TEST(OutdatedParsing, BundleVersionsFromXmlAndBinaryPlists) {
    TempDir dir;
    test::writeAppBundle(dir / "A.app", "org.example.a", "1.2");
    // The pair holds the short version first and CFBundleVersion second; the second is nullopt
    // here because this bundle yields only 1.2.
    EXPECT_EQ(installedBundleVersions(dir / "A.app"), (std::pair<std::string, std::optional<std::string>>{"1.2", {}}));
    const PropertyList binary = PropertyList::dictionary(
        {{"CFBundleShortVersionString", PropertyList::string("3.0")}, {"CFBundleVersion", PropertyList::string("300")}});
    // The binary plist has the same file name as the XML one, so the reader has to tell the
    // formats apart by content.
    dir.write("B.app/Contents/Info.plist", *writePropertyList(binary, PlistFormat::binary));
    EXPECT_EQ(installedBundleVersions(dir / "B.app"),
              (std::pair<std::string, std::optional<std::string>>{"3.0", "300"}));
    dir.write("C.app/Contents/Info.plist",
              *writePropertyList(PropertyList::dictionary({{"CFBundleVersion", PropertyList::string("9")}}),
                                 PlistFormat::xml));
    // CFBundleVersion alone is not enough: without a short version there is no result, just as for
    // a bundle that does not exist.
    EXPECT_FALSE(installedBundleVersions(dir / "C.app"));
    EXPECT_FALSE(installedBundleVersions(dir / "Missing.app"));
}

// Each cask has a different shape: alpha's installer is an object with a manual entry, beta has a
// pkg artifact and a .pkg url, gamma's installer is an array, and delta has only an app. Gamma
// also mixes an object into its app names and lists a second app artifact, so reading must get
// past both to reach Store.app.
constexpr std::string_view kCasks = R"({"formulae":[],"casks":[
 {"token":"alpha","homepage":"https://alpha.example","installer":{"manual":"Alpha Installer.app"},
  "artifacts":[{"app":["Alpha.app"]}]},
 {"token":"beta","homepage":"https://beta.example","url":"https://beta.example/Beta.pkg",
  "artifacts":[{"pkg":["Beta.pkg"]}]},
 {"token":"gamma","installer":["manual"],"artifacts":[{"app":["Gamma.app", {"x":1}]},{"app":["Store.app"]}]},
 {"token":"delta","artifacts":[{"app":["Delta.app"]}]}
]})";

TEST(OutdatedParsing, OneInfoCallEnrichesAllCasks) {
    TempDir dir;
    FakeBrew brew{dir / "homebrew", dir / "Applications"};
    const fs::path apps = dir / "Applications";
    test::writeAppBundle(apps / "Store.app", "org.example.store", "1.0");
    dir.write("Applications/Store.app/Contents/_MASReceipt/receipt", "r");
    test::writeAppBundle(apps / "Alpha.app", "org.example.alpha", "1.0");
    test::writeAppBundle(apps / "Delta.app", "org.example.delta", "5.0");
    // The names in this key follow the order of the items below, not the order of the casks in the
    // JSON, where gamma comes before delta.
    brew.setAnswer("info --cask --json=v2 alpha beta delta gamma", std::string(kCasks));

    std::vector<HomebrewOutdatedItem> items = {row("alpha", "1.0", "2.0"), row("beta", "1", "2"),
                                               row("delta", "4.0", "5.0"), row("gamma", "1", "2")};
    const auto command = caskInfoCommand(items);
    ASSERT_TRUE(command);
    DefaultShellExecutor shell(std::make_shared<ProcessRunner>(), 30,
                               EnvironmentMap{{"PATH", (dir / "homebrew" / "bin").string() + ":/usr/bin:/bin"}});
    const auto result = shell.run(*command);
    ASSERT_TRUE(result.has_value());
    // The first callback finds nothing, so each application found comes from the second, which
    // looks only in the temporary folder and not in the machine's own Applications.
    const CaskApplicationLookup lookup{
        [](const std::string&) { return std::optional<fs::path>(); },
        [&](const std::string& name) { return findApplicationInFolders({apps}, name); }};
    const auto enrichment = readCaskEnrichment(result->exitCode, result->standardOutput, lookup);
    ASSERT_TRUE(enrichment);
    EXPECT_EQ(brew.invocations(), std::vector<std::string>{"info --cask --json=v2 alpha beta delta gamma"});

    // Rows may have changed while the command ran; a tap-qualified name is not the token "beta".
    items.push_back(row("user/tap/beta", "1", "2"));
    // Five items go in and three come out. Delta's row says 4.0, but Delta.app on disk is 5.0,
    // equal to the latest, so the row goes; Alpha.app is 1.0 against 2.0, so alpha stays.
    const auto rows = applyCaskEnrichment(items, *enrichment);
    // gamma's copy came from the App Store; delta's installed copy is already the latest.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "alpha");
    EXPECT_TRUE(rows[0].isManualInstaller);
    EXPECT_EQ(rows[0].homepageURL->absoluteString(), "https://alpha.example");
    EXPECT_EQ(rows[0].installedVersion, "1.0");
    EXPECT_EQ(rows[1].name, "beta");
    EXPECT_TRUE(rows[1].hasDirectPackageInstaller);
    EXPECT_FALSE(rows[1].isManualInstaller);
    // Comparing with a plain row shows that nothing from beta was copied to the tap-qualified
    // name.
    EXPECT_EQ(rows[2], row("user/tap/beta", "1", "2"));
}

TEST(OutdatedParsing, FailedOrMalformedAnswersLeaveTheRowsAsParsed) {
    const CaskApplicationLookup none{};
    // The JSON is well formed here, so it is the exit code of 1 alone that rejects it. The next
    // three exit with 0 and fail on content: text that is not JSON, an object without casks, and a
    // cask that is a number.
    EXPECT_FALSE(readCaskEnrichment(1, kCasks, none));
    EXPECT_FALSE(readCaskEnrichment(0, "Error: not json", none));
    EXPECT_FALSE(readCaskEnrichment(0, "{}", none));
    EXPECT_FALSE(readCaskEnrichment(0, R"({"casks":[1]})", none));
    EXPECT_FALSE(caskInfoCommand({}));
}

// A cask's "app" artifact is found by its last path component, as a bundle folder or a plain
// file, in the first folder that holds it.
TEST(OutdatedParsing, AppArtifactsAreFoundByTheirLastPathComponent) {
    test::TempDir dir;
    const std::filesystem::path first = dir / "Applications", second = dir / "home" / "Applications";
    test::writeAppBundle(first / "Plain.app", "org.example.plain", "1.0");
    test::writeAppBundle(second / "Suite Tool.app", "org.example.suite", "1.0");
    dir.write("home/Applications/Launcher.app", "a file, not a bundle folder");
    // A trailing slash does not hide the last component: "Vendor/Suite/Suite Tool.app/" still
    // finds "Suite Tool.app". The names "Suite/..", ".", "/" and "" must be refused outright,
    // since joined to a folder they would lead to that folder, its surroundings or the root, which
    // exist and would pass for a found app.
    const struct {
        const char* name;
        std::optional<std::filesystem::path> found;
    } rows[] = {
        {"Plain.app", first / "Plain.app"},
        {"Suite/Suite Tool.app", second / "Suite Tool.app"},
        {"Vendor/Suite/Suite Tool.app/", second / "Suite Tool.app"},
        {"Launcher.app", second / "Launcher.app"},
        {"Missing.app", std::nullopt},
        {"Suite/..", std::nullopt},
        {".", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(findApplicationInFolders({first, second}, row.name), row.found) << row.name;
}

}  // namespace
}  // namespace tandrel

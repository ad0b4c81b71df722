/*
 * Checks how a GitHub repository is derived from what an app carries with it: free text, updater
 * settings, package files and its property list. Text and file parsers yield an owner and a name
 * or nothing, a separate check decides whether such a pair may go into a request path, and the app
 * name supplies search terms. The bundle tests write real files into a temporary directory and
 * also fix the order in which they are consulted.
 */
#include "sources/GitHubRepositoryEvidence.h"

#include <gtest/gtest.h>

#include "sources/ElectronUpdaterParsing.h"
#include "support/BundleBuilder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Hint = std::optional<GitHubRepositoryHint>;

// The host is matched without regard to case, but owner and name keep theirs. The name ends at a
// slash, question mark, hash, comma or closing bracket. A ".git" ending is cut only in lower case,
// so "r.GIT" stays whole, and a bare "owner/name" is not enough.
TEST(GitHubRepositoryHintTest, RepositoryInText) {
    const std::pair<const char*, Hint> rows[] = {
        {"git+https://github.com/owner/name.git", GitHubRepositoryHint{"owner", "name"}},
        {"see https://GITHUB.COM/Owner/Repo/releases/tag/v1", GitHubRepositoryHint{"Owner", "Repo"}},
        {"(https://github.com/o/r.git).", GitHubRepositoryHint{"o", "r"}},
        {"https://github.com/o/r.GIT", GitHubRepositoryHint{"o", "r.GIT"}},
        {"https://github.com/o/r#readme", GitHubRepositoryHint{"o", "r"}},
        {"https://github.com/o/r?tab=1 more", GitHubRepositoryHint{"o", "r"}},
        {"https://www.github.com/o/r, and", GitHubRepositoryHint{"o", "r"}},
        {"owner/name", std::nullopt},
        {"https://gitlab.com/o/r", std::nullopt},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(gitHubRepositoryInText(text), expected) << text;
}

TEST(GitHubRepositoryHintTest, OnlyNamesThatFitARequestPathAreValid) {
    // An owner may have letters, digits and inner hyphens, up to 39 characters. A repository name
    // may also have dots and underscores, but not be "." or "..". Slash, question mark and hash
    // are refused because they would change the path or the query of the request.
    const std::tuple<std::string, std::string, bool> rows[] = {
        {"foo", "bar", true},        {"a-b-1", "x.y_z-2", true}, {"", "bar", false},  {"-foo", "bar", false},
        {std::string(39, 'a'), "r", true},              {"o", ".", false},    {"o", "..", false},
        {"o", "r/../x", false},      {"o", "r?x", false},        {"o", "r#x", false}, {"o", "", false},
        {"o_o", "r", false},         {"o", std::string(101, 'r'), false},
    };
    for (const auto& [owner, repo, valid] : rows)
        EXPECT_EQ((GitHubRepositoryHint{owner, repo}.isValid()), valid) << owner << "/" << repo;
    EXPECT_FALSE((GitHubRepositoryHint{std::string(40, 'a'), "r"}.isValid()));
}

TEST(GitHubRepositoryHintTest, SearchNames) {
    // The first name loses a final "Launcher" and then a final "App", in that order: "Foo App
    // Launcher" shrinks to "foo", but "Foo Launcher App" only to "foo launcher". The hyphenated
    // and joined forms keep all words. Equal forms appear once, and a blank name gives one empty
    // string.
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"Foo Bar Launcher", {"foo bar", "foo-bar-launcher", "foobarlauncher"}},
        {"Foo App Launcher", {"foo", "foo-app-launcher", "fooapplauncher"}},
        {"Foo Launcher App", {"foo launcher", "foo-launcher-app", "foolauncherapp"}},
        {"Foo", {"foo"}},
        {"   ", {""}},
    };
    for (const auto& [name, expected] : rows) EXPECT_EQ(repositorySearchNames(name), expected) << name;
}

TEST(GitHubRepositoryHintTest, ElectronUpdateConfiguration) {
    using namespace ElectronUpdaterParsing;
    // A valid url wins even when owner and repo are present. Quotes around values are removed.
    const auto generic = parseUpdateConfig("provider: generic\nurl: 'https://dl.example/dl/mac'\nowner: o\nrepo: r\n");
    ASSERT_TRUE(generic);
    EXPECT_EQ(std::get<GenericFeed>(*generic).url.absoluteString(), "https://dl.example/dl/mac");
    EXPECT_EQ(parseUpdateConfig("URL: \"https://x.example/\"\n"), UpdateConfig(GenericFeed{*Url::parse("https://x.example/")}));
    // A commented url line and one that is no address fall through to owner and repo.
    EXPECT_EQ(parseUpdateConfig("url: https://x.example/ # c\nowner: \"Me\"\nrepo: 'App'\n"), UpdateConfig(GitHubFeed{"Me", "App"}));
    // The owner consists of a lone quote and ends up empty. The parser still returns the pair; it
    // is isValid() that refuses an empty owner.
    EXPECT_EQ(parseUpdateConfig("url: not-a-url\nowner: '\"'\nrepo: r\n"), UpdateConfig(GitHubFeed{"", "r"}));
    EXPECT_FALSE(parseUpdateConfig("provider: s3\nbucket: b\n"));

    // The slash at the end matters: without it, resolving a relative path would replace "dl"
    // instead of adding to it.
    const auto base = *Url::parse("https://dl.example/dl/");
    EXPECT_EQ(parseLatestInfo("version: 2.0.0\npath: App-2.0.0-mac.zip\n", base),
              (ElectronUpdaterLatestInfo{"2.0.0", Url::parse("https://dl.example/dl/App-2.0.0-mac.zip")}));
    EXPECT_EQ(parseLatestInfo("version: 1.2.3\n", base), (ElectronUpdaterLatestInfo{"1.2.3", std::nullopt}));
    // A version has to be three plain numbers. Quotes, a leading v, a beta suffix and a single
    // number each make the whole text unusable.
    for (const char* text : {"version: '1.2.3'\n", "version: v1.2.3\n", "version: 1.2.3-beta.1\n", "version: 7\n"})
        EXPECT_FALSE(parseLatestInfo(text, base)) << text;
}

TEST(GitHubRepositoryHintTest, BundleFilesInTheirOrder) {
    test::TempDir dir;
    // Both app-update.yml files: only the first is read, and a generic first file gives nothing.
    const auto electron = test::BundleBuilder(dir.path())
                              .name("Electron")
                              .file("Contents/Resources/app-update.yml", "url: https://dl.example/\n")
                              .file("Contents/Resources/app.asar.unpacked/app-update.yml", "owner: o\nrepo: r\n")
                              .write();
    EXPECT_FALSE(electronUpdaterRepository(electron));
    const auto electronGitHub = test::BundleBuilder(dir.path())
                                    .name("ElectronGitHub")
                                    .file("Contents/Resources/app.asar.unpacked/app-update.yml", "owner: O\nrepo: R\n")
                                    .write();
    // With the first location absent, the second is read.
    EXPECT_EQ(electronUpdaterRepository(electronGitHub), (GitHubRepositoryHint{"O", "R"}));

    // The first package.json gives nothing usable (homepage not a text): the second is read.
    const auto package = test::BundleBuilder(dir.path())
                             .name("Package")
                             .file("Contents/Resources/app/package.json", R"({"repository": "o/r", "homepage": 5})")
                             .file("Contents/Resources/app.asar.unpacked/package.json",
                                   R"({"repository": {"url": "git+https://github.com/owner/name.git"}})")
                             .write();
    // "o/r" is no full address, so the first file yields nothing. Unlike the updater files above,
    // that does not end the search.
    EXPECT_EQ(packageJSONRepository(package), (GitHubRepositoryHint{"owner", "name"}));

    const auto plist = test::BundleBuilder(dir.path())
                           .name("Plist")
                           .extra("NSHumanReadableCopyright", "https://github.com/second/repo")
                           .extra("CFBundleGetInfoString", "Built from https://github.com/first/repo.")
                           .extra("CSResourcesFileMapped", true)
                           .write();
    auto app = test::makeInstallation("1.0", std::nullopt, "com.example.plist", plist);
    EXPECT_EQ(infoPlistRepository(app), (GitHubRepositoryHint{"first", "repo"}));
    app.installLocation = dir / "Missing.app";
    // A missing bundle gives no repository and raises no error.
    EXPECT_FALSE(infoPlistRepository(app));
}

}  // namespace
}  // namespace tandrel

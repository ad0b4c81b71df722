/*
 * Feeds small hand-made JSON and HTML inputs to the release parsers and compares the results.
 * parseRelease turns one release object into a version, a best download for the given architecture
 * and a JSON list of the usable assets. parseReleasePageLinks produces the same kind of result
 * from a page's links, and selectNewestRelease picks among several results. The tests share no
 * state, so they can run in any order.
 */
#include "sources/GitHubReleaseParsing.h"

#include <gtest/gtest.h>

#include "base/Dates.h"
#include "base/Json.h"

namespace tandrel {
namespace {

using namespace GitHubReleaseParsing;

// Keeps the order of the names and ends each URL with the name, so a test can recognise the chosen
// asset by the last path component. Starting from an explicit array makes push_back append each
// pair of members as one object, and makes an empty list of names give [] and not null.
nlohmann::json assets(std::initializer_list<std::string> names, const std::string& base = "https://github.com/o/r/releases/download/v1/") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& name : names) list.push_back({{"name", name}, {"browser_download_url", base + name}});
    return list;
}

// One "v" goes, whatever follows it: "version-2" becomes "ersion-2" and "vv1" becomes "v1". A
// capital "V" stays, and tagName keeps the tag as it was given.
TEST(GitHubReleaseParsingTest, TagsLoseOneLowerCaseV) {
    const std::pair<const char*, const char*> rows[] = {
        {"v2.3.1", "2.3.1"}, {"V2.3.1", "V2.3.1"}, {"version-2", "ersion-2"}, {"2.3.1", "2.3.1"}, {"vv1", "v1"}};
    for (const auto& [tag, version] : rows) {
        const auto release = parseRelease({{"tag_name", tag}}, CPUArchitecture::arm64);
        ASSERT_TRUE(release) << tag;
        EXPECT_EQ(release->tagName, tag);
        EXPECT_EQ(release->latestVersion, version) << tag;
    }
}

// The lowest score wins and architecture outweighs container: for arm64 a universal zip (2) beats
// an arm64 dmg (10). Files for the other architecture are not a fallback, so an arm64 dmg alone
// gives an x86_64 host nothing. "App-b.dmg" and "App-a.dmg" score the same, and the name decides,
// not the order in the list.
TEST(GitHubReleaseParsingTest, AssetChoiceByArchitectureAndContainer) {
    struct Row {
        CPUArchitecture arch;
        std::vector<std::string> names;
        std::optional<std::string> chosen;
    };
    const Row rows[] = {
        {CPUArchitecture::arm64, {"App-universal.zip", "App-arm64.dmg"}, "App-universal.zip"},
        {CPUArchitecture::arm64, {"App-x86_64.dmg", "App.zip"}, "App.zip"},
        {CPUArchitecture::x86_64, {"App-arm64.dmg"}, std::nullopt},
        {CPUArchitecture::x86_64, {"App-arm64.dmg", "App-intel.pkg", "App-x64.dmg"}, "App-x64.dmg"},
        {CPUArchitecture::arm64, {"B.dmg", "A-universal.dmg"}, "A-universal.dmg"},
        {CPUArchitecture::arm64, {"App-b.dmg", "App-a.dmg"}, "App-a.dmg"},
        {CPUArchitecture::arm64, {"Setup.exe", "app.deb", "App-1.0-win-x64.exe", "app.AppImage"}, std::nullopt},
        {CPUArchitecture::arm64, {"Emacs-29.1-setup.exe", "App.tar.gz"}, "App.tar.gz"},
        {CPUArchitecture::arm64, {"App-universal-arm64.zip", "App-arm64.pkg"}, "App-universal-arm64.zip"},
    };
    for (const auto& row : rows) {
        nlohmann::json list = nlohmann::json::array();
        // Spelled out here because assets() takes an initializer list, which cannot be made from
        // the row's vector.
        for (const auto& name : row.names)
            list.push_back({{"name", name}, {"browser_download_url", "https://github.com/o/r/releases/download/v1/" + name}});
        const auto url = selectAsset(list, row.arch);
        EXPECT_EQ(url ? std::optional(url->lastPathComponent()) : std::nullopt, row.chosen) << row.names.front();
    }

    // The scores behind the table: extension rank plus ten times the architecture rank.
    const auto candidates = buildAssetCandidates(assets({"App-universal.zip", "App-arm64.dmg", "Emacs-29.1-setup.exe", "App.tar.gz"}));
    ASSERT_EQ(candidates.size(), 4u);
    // Universal has architecture rank 0 and zip has extension rank 2, so 0 * 10 + 2 = 2.
    EXPECT_EQ(assetScore(candidates[0], CPUArchitecture::arm64), 2);
    // An exact architecture has rank 1 and dmg has rank 0, so 1 * 10 + 0 = 10.
    EXPECT_EQ(assetScore(candidates[1], CPUArchitecture::arm64), 10);
    // A name without an architecture has rank 2, so this .exe gets 2 * 10 + 4 = 24. It stays in
    // the list and loses to the tar.gz by a single point.
    EXPECT_EQ(assetScore(candidates[2], CPUArchitecture::arm64), 24);
    // Only the last suffix counts as the extension, so "App.tar.gz" is ranked by "gz": 2 * 10 + 3
    // = 23.
    EXPECT_EQ(candidates[3].ext, "gz");
    EXPECT_EQ(assetScore(candidates[3], CPUArchitecture::arm64), 23);
}

// The http dmg would score best by container, so choosing the pkg shows that the scheme is checked
// before the ranking.
TEST(GitHubReleaseParsingTest, OnlyHttpsAssetsAreCandidates) {
    nlohmann::json list = nlohmann::json::array(
        {{{"name", "App.dmg"}, {"browser_download_url", "http://github.com/o/r/releases/download/v1/App.dmg"}},
         {{"name", "App.zip"}, {"browser_download_url", "file:///tmp/App.zip"}},
         {{"name", "App.pkg"}, {"browser_download_url", "https://github.com/o/r/releases/download/v1/App.pkg"}}});
    const auto release = parseRelease({{"tag_name", "v1"}, {"assets", list}}, CPUArchitecture::arm64);
    ASSERT_TRUE(release && release->downloadURL);
    EXPECT_EQ(release->downloadURL->absoluteString(), "https://github.com/o/r/releases/download/v1/App.pkg");
    // Compared as exact text, so key order and spacing matter. The URL doubles as the identifier,
    // and no variant key is written when the name gives no hint.
    EXPECT_EQ(*release->artifactPayload,
              R"([{"arch":"unknown","container":"pkg","identifier":"https://github.com/o/r/releases/download/v1/App.pkg","url":"https://github.com/o/r/releases/download/v1/App.pkg"}])");
}

TEST(GitHubReleaseParsingTest, ArtifactPayloadListsEveryMacAssetWithHints) {
    // The host is x86_64, so the arm64 dmg cannot be the download, yet it must still appear in the
    // payload: the list is not narrowed to one architecture. "notes.txt" is in neither.
    const auto release = parseRelease({{"tag_name", "v2.0"}, {"assets", assets({"App-2.0-beta-arm64.dmg", "App.tar.gz", "notes.txt"})}},
                                      CPUArchitecture::x86_64);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->downloadURL->lastPathComponent(), "App.tar.gz");
    const auto decoded = UpdateArtifactCandidate::decodeList(*release->artifactPayload);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].archHint, ArtifactArchHint::arm64);
    EXPECT_EQ((*decoded)[0].variantHint, "beta");
    EXPECT_EQ((*decoded)[1].containerType, ArtifactType::tar);

    // No macOS asset: neither a download nor a payload.
    const auto windowsOnly = parseRelease({{"tag_name", "v2.0"}, {"assets", assets({"Setup.exe"})}}, CPUArchitecture::arm64);
    EXPECT_FALSE(windowsOnly->downloadURL);
    EXPECT_FALSE(windowsOnly->artifactPayload);
}

// A draft is refused only when the member is a real boolean true; the string "true" has the wrong
// type and is ignored. A tag is required, so a numeric one leaves no release at all.
TEST(GitHubReleaseParsingTest, ReleaseMembersOfTheWrongTypeCountAsMissing) {
    EXPECT_FALSE(parseRelease({{"tag_name", "v1"}, {"draft", true}}, CPUArchitecture::arm64));
    EXPECT_TRUE(parseRelease({{"tag_name", "v1"}, {"draft", "true"}}, CPUArchitecture::arm64));
    EXPECT_FALSE(parseRelease({{"tag_name", 12}}, CPUArchitecture::arm64));

    // Without a "prerelease" member the version text decides, and "-beta.2" marks it. An explicit
    // false takes precedence over the text.
    EXPECT_TRUE(parseRelease({{"tag_name", "v3.0.0-beta.2"}}, CPUArchitecture::arm64)->isPreRelease);
    EXPECT_FALSE(parseRelease({{"tag_name", "v3.0.0-beta.2"}, {"prerelease", false}}, CPUArchitecture::arm64)->isPreRelease);

    // The numeric html_url and the numbers in the asset list are skipped, and the rest of the
    // release is still read.
    const auto plain = parseRelease({{"tag_name", "v1"}, {"published_at", "2024-05-01T10:20:30Z"}, {"html_url", 5},
                                     {"assets", nlohmann::json::array({1, 2})}},
                                    CPUArchitecture::arm64);
    EXPECT_EQ(plain->publishedDate, parseISO8601("2024-05-01T10:20:30Z"));
    EXPECT_FALSE(plain->htmlURL);
    EXPECT_FALSE(plain->releaseNotes);
    const auto fractional = parseRelease({{"tag_name", "v1"}, {"published_at", "2024-05-01T10:20:30.123Z"}}, CPUArchitecture::arm64);
    // A double of this size cannot hold .123 exactly, hence the tolerance.
    EXPECT_NEAR(*fractional->publishedDate, *plain->publishedDate + 0.123, 1e-6);
    EXPECT_FALSE(parseRelease({{"tag_name", "v1"}, {"published_at", ""}}, CPUArchitecture::arm64)->publishedDate);
}

TEST(GitHubReleaseParsingTest, NewestReleaseByVersionThenDate) {
    // Uses one string for both tag and version, since only version and date matter to the choice.
    const auto release = [](std::string version, std::optional<double> date = std::nullopt) {
        ResolvedGitHubRelease r;
        r.tagName = r.latestVersion = std::move(version);
        r.publishedDate = date;
        return r;
    };
    // Parts compare as numbers, so 10 is above 9; compared as text, "1.9.0" would win.
    EXPECT_EQ(selectNewestRelease({release("1.9.0"), release("1.10.0")})->latestVersion, "1.10.0");
    EXPECT_EQ(selectNewestRelease({release("2.0", 10), release("2.0", 20)})->publishedDate, 20);
    // A tag that is no version number ranks below even 0.1.
    EXPECT_EQ(selectNewestRelease({release("latest"), release("0.1")})->latestVersion, "0.1");
    // With equal versions the dated release wins over the undated one, also when it comes first.
    EXPECT_EQ(selectNewestRelease({release("2.0", 10), release("2.0")})->publishedDate, 10);
    EXPECT_FALSE(selectNewestRelease({}));
}

// Of the nine links two survive. A repeated link counts once, and links with a query, a port,
// another tag, a deeper path or another letter case in owner and repository are dropped. Single
// quotes and upper-case HTML are accepted.
TEST(GitHubReleaseParsingTest, ReleasePageLinksGiveTheTagsAssetsOnce) {
    const std::string html = R"(
        <a class="x" href="/o/r/releases/download/v1.2.0/App.dmg">App.dmg</a>
        <a href='/o/r/releases/download/v1.2.0/App.dmg'>again</a>
        <a href="/o/r/releases/download/v1.2.0/App.dmg?x=1">query</a>
        <a href="https://github.com:8443/o/r/releases/download/v1.2.0/Port.dmg">port</a>
        <a href="/o/r/releases/download/v1.1.0/Old.dmg">other tag</a>
        <a href="/o/r/releases/download/v1.2.0/nested/Deep.dmg">nested</a>
        <a href="/O/R/releases/download/v1.2.0/Case.dmg">case</a>
        <a href="/o/r/releases/download/v1.2.0/App-arm64.zip?a=1&amp;b=2">escaped</a>
        <A HREF="/o/r/releases/download/v1.2.0/App-universal.zip">upper</A>)";
    const auto release = parseReleasePageLinks(html, "o", "r", "v1.2.0", CPUArchitecture::x86_64);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->tagName, "v1.2.0");
    EXPECT_EQ(release->latestVersion, "1.2.0");
    EXPECT_EQ(release->htmlURL->absoluteString(), "https://github.com/o/r/releases/tag/v1.2.0");
    // The universal zip scores 2 and App.dmg, which names no architecture, scores 20.
    EXPECT_EQ(release->downloadURL->absoluteString(), "https://github.com/o/r/releases/download/v1.2.0/App-universal.zip");
    const auto listed = UpdateArtifactCandidate::decodeList(*release->artifactPayload);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].identifier, "https://github.com/o/r/releases/download/v1.2.0/App.dmg");

    // A page with no asset for the wanted tag gives no release, not one with an empty list.
    EXPECT_FALSE(parseReleasePageLinks("<a href=\"/o/r/releases/download/v9/App.dmg\">", "o", "r", "v1.2.0",
                                       CPUArchitecture::arm64));
    EXPECT_FALSE(parseReleasePageLinks(std::string(maxReleasePageBytes + 1, ' '), "o", "r", "v1", CPUArchitecture::arm64));
}

// The host must be exactly "github.com" in lower case over https. Even the default port 443 is
// refused, as are a user name, a query, a fragment and a ".." step in the path.
TEST(GitHubReleaseParsingTest, GitHubWebAddressesAndTags) {
    const std::pair<const char*, bool> rows[] = {
        {"https://github.com/o/r/releases/tag/v1", true},  {"http://github.com/o/r", false},
        {"https://GitHub.com/o/r", false},                 {"https://github.com:443/o/r", false},
        {"https://u@github.com/o/r", false},               {"https://github.com/o/r?x", false},
        {"https://github.com/o/r#x", false},               {"https://github.com/o/../r", false},
        {"https://api.github.com/o/r", false},
    };
    // The parse result is dereferenced unchecked, so a new row has to be a text that Url::parse
    // accepts.
    for (const auto& [text, expected] : rows) EXPECT_EQ(isGitHubWebURL(*Url::parse(text)), expected) << text;

    EXPECT_EQ(releaseTagFromURL(*Url::parse("https://github.com/o/r/releases/tag/v1.2")), "v1.2");
    // The path must go on after "tag"; without a further component there is no tag to return.
    EXPECT_FALSE(releaseTagFromURL(*Url::parse("https://github.com/o/r/releases/tag")));
    EXPECT_FALSE(releaseTagFromURL(*Url::parse("https://github.com/o/r/releases")));
}

}  // namespace
}  // namespace tandrel

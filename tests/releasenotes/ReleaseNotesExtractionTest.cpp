/*
 * Checks the text-level steps that turn a fetched page or feed into release notes, with literal
 * input and no network. The resolver's functions find feed and notes links in a page, parse feeds
 * into entries of title, link and content, and cut one version's section out of a page. The
 * formatter then turns an entry's HTML into the text shown to the reader, a path that the CDATA
 * test follows from end to end. The functions are called without an object, so the tests share no
 * state and can run in any order.
 */
#include "releasenotes/ReleaseNotesFormatter.h"
#include "releasenotes/ReleaseNotesResolver.h"
#include "releasenotes/ReleaseNotesXMLFeedParser.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

Url url(std::string_view text) { return *Url::parse(text); }

// Keeps order and duplicates, so comparing the strings also checks ranking and removal of repeats.
std::vector<std::string> texts(const std::vector<Url>& urls) {
    std::vector<std::string> out;
    for (const Url& u : urls) out.push_back(u.absoluteString());
    return out;
}

TEST(ReleaseNotesFeedLinks, TypesAndRel) {
    const std::string page = R"~(<html><head>
        <link rel="alternate" type="application/rss+xml" href="/feed.rss">
        <link rel="alternate feed" type="application/atom+xml" href="https://other.test/atom">
        <link rel="alternate" type="application/rss+xml; charset=utf-8" href="/charset.rss">
        <link rel="stylesheet" type="text/xml" href="/style.xml">
        <LINK REL='Alternate' TYPE='application/feed+json' HREF='feed.json'>
        <link rel="alternate" type="application/rss+xml" href="/feed.rss">
        <link rel="alternate" type="application/rss+xml" href="file:///etc/passwd">
        <link rel="alternate" type="application/rss+xml" href="javascript:alert(1)">
        </head></html>)~";
    // The rel value is read as a list of words in any letter case, and a relative address is
    // resolved against the page, so feed.json lands under /dir/. The type must match in full: the
    // one with a charset parameter is left out. The second /feed.rss is dropped as a repeat, and
    // the rest keep page order.
    EXPECT_EQ(texts(ReleaseNotesResolver::feedLinks(page, url("https://app.test/dir/index.html"))),
              (std::vector<std::string>{"https://app.test/feed.rss", "https://other.test/atom",
                                        "https://app.test/dir/feed.json", "file:///etc/passwd",
                                        "javascript:alert(1)"}));
}

TEST(ReleaseNotesFeedLinks, CommonFeedAddressesOnTheSiteRoot) {
    // The guesses sit on the site root, so the page's path and query play no part. An address that
    // is not a web address gives no guesses.
    EXPECT_EQ(texts(ReleaseNotesResolver::commonFeedURLs(url("https://app.test:8443/a/b?q=1"))),
              (std::vector<std::string>{"https://app.test/releases.xml", "https://app.test/releases.json",
                                        "https://app.test/feed.xml", "https://app.test/rss.xml",
                                        "https://app.test/atom.xml"}));
    EXPECT_TRUE(ReleaseNotesResolver::commonFeedURLs(url("file:///Applications/A.app")).empty());
}

TEST(ReleaseNotesLinks, Scores) {
    // The two /page rows differ in their title attribute alone, which is worth 3 for release notes
    // and 1 for a changelog. The last row shows address, text and label adding up.
    const struct {
        const char* href;
        const char* text;
        const char* aria;
        const char* title;
        int score;
    } cases[] = {
        {"/releasenotes.xml", "Release Notes", "", "", 8},
        {"/page", "More", "", "Release notes", 3},
        {"/page", "More", "", "Changelog", 1},
        {"/about", "About", "", "", 0},
        {"/changelog?app=x", "What's New", "Release notes", "", 14},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReleaseNotesResolver::linkScore(c.href, c.text, c.aria, c.title), c.score) << c.href;
    }
}

TEST(ReleaseNotesLinks, SameHostHttpOnlyBestFirst) {
    const std::string page = R"~(
        <a href="/news/changelog">Changelog</a>
        <a href="/b-releasenotes">Release <b>notes</b></a>
        <a href="/a-releasenotes">Release&nbsp;notes</a>
        <a href="/news/changelog" title="Release notes">Changelog</a>
        <a href="https://elsewhere.test/releasenotes">Release notes</a>
        <a href="mailto:changelog@app.test">changelog</a>
        <a href="javascript:releasenotes()">Release notes</a>
        <a href="#whatsnew">What's new</a>
        <a href="/about">About</a>)~";
    // The a- and b- links score the same, so the address decides and a- comes first although it
    // stands later in the page. Tags and the non-breaking space inside link text do not hinder a
    // match. The changelog address occurs twice but is listed once, a bare fragment is resolved
    // against the page itself, and the link scoring zero is left out along with those to other
    // hosts or schemes.
    EXPECT_EQ(texts(ReleaseNotesResolver::releaseNotesLinks(page, url("https://app.test/index.html"))),
              (std::vector<std::string>{"https://app.test/news/changelog", "https://app.test/a-releasenotes",
                                        "https://app.test/b-releasenotes", "https://app.test/index.html#whatsnew"}));
}

TEST(ReleaseNotesJSONFeed, ItemsAndShapes) {
    const auto entries = ReleaseNotesResolver::parseJSONFeed(R"({"version":"https://jsonfeed.org/version/1.1","items":[
        {"title":"2.0","content_html":"<p>html</p>","content_text":"text","url":"https://a.test/2"},
        {"content_text":"text only","url":"not a url","external_url":"https://a.test/x"},
        {"title":"local","external_url":"file:///etc/hosts"}]})");
    ASSERT_EQ(entries.size(), 3u);
    // HTML content is preferred when an item offers both kinds.
    EXPECT_EQ(entries[0], (ReleaseNotesFeedEntry{"2.0", url("https://a.test/2"), "<p>html</p>"}));
    // A url that does not parse leaves the entry without a link, even though external_url holds a
    // usable one here.
    EXPECT_EQ(entries[1], (ReleaseNotesFeedEntry{std::nullopt, std::nullopt, "text only"}));
    // An item with nothing but a title is still kept as an entry.
    EXPECT_EQ(entries[2], (ReleaseNotesFeedEntry{"local", std::nullopt, std::nullopt}));
    // A single item that is not an object voids the whole feed, including the good item before it.
    EXPECT_TRUE(ReleaseNotesResolver::parseJSONFeed(R"({"items":[{"title":"a"}, 3]})").empty());
    EXPECT_TRUE(ReleaseNotesResolver::parseJSONFeed("[1]").empty());
    // Either sign is enough: a body whose first visible character opens a JSON value, or a JSON
    // content type in any letter case. It is only a guess at the format, since "[1]" passes here
    // and still yields no entries above.
    EXPECT_TRUE(ReleaseNotesResolver::looksLikeJSON("  \n [1]", std::string("text/plain")));
    EXPECT_TRUE(ReleaseNotesResolver::looksLikeJSON("<rss/>", std::string("application/feed+JSON")));
    EXPECT_FALSE(ReleaseNotesResolver::looksLikeJSON("<rss/>", std::nullopt));
}

TEST(ReleaseNotesXMLFeed, RssItemsKeepTheFirstUsableLink) {
    const auto entries = ReleaseNotesXMLFeedParser::parse(R"(<?xml version="1.0"?>
        <rss version="2.0"><channel><title>Channel</title><link>https://app.test/</link>
        <item><title>2.0</title><link>not a link</link><link>https://app.test/2.0</link>
              <link>https://app.test/other</link><description>&lt;p&gt;Escaped&lt;/p&gt;</description></item>
        <item><title>1.0</title><link>file:///etc/passwd</link><description>Intro<b>Bold</b> Tail</description></item>
        </channel></rss>)");
    ASSERT_EQ(entries.size(), 2u);
    // The channel's own title and link do not leak into the items. Within an item the unparsable
    // link is passed over, the next one is taken, and later ones do not replace it.
    EXPECT_EQ(entries[0], (ReleaseNotesFeedEntry{"2.0", url("https://app.test/2.0"), "<p>Escaped</p>"}));
    // Text inside nested elements joins the description while the tags themselves vanish, with no
    // space put in their place.
    EXPECT_EQ(entries[1], (ReleaseNotesFeedEntry{"1.0", std::nullopt, "IntroBold Tail"}));
}

TEST(ReleaseNotesXMLFeed, AtomEntriesKeepTheLastAlternateLink) {
    const auto entries = ReleaseNotesXMLFeedParser::parse(R"(<feed xmlns="http://www.w3.org/2005/Atom">
        <entry><title>3.1</title>
          <link rel="alternate" href="https://app.test/a"/>
          <link rel="enclosure" href="https://app.test/file.zip"/>
          <link href="https://app.test/b"/>
          <content type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml"><p>Fixed</p><p>crash</p></div></content>
        </entry>
        <entry><title>3.0</title><summary>Short</summary><content>Long</content></entry>
        <entry><title>broken</title><summary>never closed)");
    // The input stops inside the third entry, which is dropped because it never closes; the two
    // complete ones before it survive.
    ASSERT_EQ(entries.size(), 2u);
    // A link without rel counts as an alternate, so it replaces the first one, and the enclosure
    // between them is ignored.
    EXPECT_EQ(entries[0].link, url("https://app.test/b"));
    // Real child elements contribute just their text, so the paragraph break is lost, whereas
    // escaped or CDATA markup stays intact as text.
    EXPECT_EQ(entries[0].content, "Fixedcrash");
    EXPECT_EQ(entries[1], (ReleaseNotesFeedEntry{"3.0", std::nullopt, "Short"}));
}

// A feed as publishers write it: HTML notes inside CDATA, with a namespaced content element whose
// prefix the document never declares.
TEST(ReleaseNotesXMLFeed, CdataHtmlNotesReachTheReaderAsText) {
    const std::string feed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0">
  <channel>
    <title>App updates</title>
    <item>
      <title>Version 4.2</title>
      <link>https://app.test/releases/4.2</link>
      <pubDate>Mon, 07 Dec 2026 10:00:00 +0000</pubDate>
      <content:encoded><![CDATA[
        <h2>What&#8217;s new</h2>
        <ul><li>Faster sync &amp; search</li><li>Dark mode</li><li></li></ul>
        <script>track()</script>
      ]]></content:encoded>
    </item>
  </channel>
</rss>)";
    // The body starts with "<" and the type is not JSON, so the text takes the XML route.
    const auto entries = ReleaseNotesResolver::parseFeed(feed, std::string("application/rss+xml"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Version 4.2");
    EXPECT_EQ(entries[0].link, url("https://app.test/releases/4.2"));
    ASSERT_TRUE(entries[0].content);
    // CDATA leaves the entities undecoded, so the formatter has to resolve them. It also sets the
    // heading in bold, turns list items into bullets, and drops the empty item and the script.
    EXPECT_EQ(ReleaseNotesFormatter::displayText(*entries[0].content),
              "**What\u2019s new**\n\n• Faster sync & search\n• Dark mode");
}

TEST(ReleaseNotesPages, ReleaseNotesPageTest) {
    EXPECT_TRUE(ReleaseNotesResolver::looksLikeReleaseNotesPage("<title>Changelog</title><p>Hello</p>"));
    EXPECT_TRUE(ReleaseNotesResolver::looksLikeReleaseNotesPage("<h3>What's New</h3>"));
    // With no telling title or heading, two different version numbers are needed; the single one
    // in the last case is not enough.
    EXPECT_TRUE(ReleaseNotesResolver::looksLikeReleaseNotesPage("<p>1.0 then 1.1</p>"));
    EXPECT_FALSE(ReleaseNotesResolver::looksLikeReleaseNotesPage("<title>Home</title><p>Now 1.0</p>"));
}

TEST(ReleaseNotesPages, VersionSections) {
    const std::string page = "<h1>Notes</h1><h2>Version 2.1</h2><ul><li>New</li></ul><h2>Version 2.0</h2><p>Old</p>";
    // A section runs from below its heading to the next heading, so the heading's own text is not
    // part of the result.
    const auto matched = ReleaseNotesResolver::versionSectionText(page, std::string("2.0"));
    ASSERT_TRUE(matched);
    EXPECT_EQ(matched->text, "Old");
    EXPECT_TRUE(matched->versionMatched);
    // When the wanted version is not on the page, or none is asked for, the first section with a
    // version heading is returned. "Notes" names no version and is skipped, and the flag tells the
    // caller that the text is only a fallback.
    for (const auto& target : {std::optional<std::string>("3.0"), std::optional<std::string>()}) {
        const auto first = ReleaseNotesResolver::versionSectionText(page, target);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->text, "• New");
        EXPECT_FALSE(first->versionMatched);
    }
    // Pseudo-headings count only on pages without any h1-h6.
    EXPECT_FALSE(ReleaseNotesResolver::versionSectionText("<h1>About</h1><div>v1.2</div><p>x</p>", std::nullopt));
    // With no real headings, the bold version numbers mark the sections. The target 1.2 matches
    // 1.2.0, so the second section is returned rather than the first.
    const auto pseudo = ReleaseNotesResolver::versionSectionText(
        "<div><strong>1.3.0</strong> fixes</div><p>Crash fix</p><strong>1.2.0</strong><p>Older</p>",
        std::string("1.2"));
    ASSERT_TRUE(pseudo);
    EXPECT_EQ(pseudo->text, "Older");
    EXPECT_TRUE(pseudo->versionMatched);
}

}  // namespace
}  // namespace tandrel

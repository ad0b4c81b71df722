#include "model/SparkleAppcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/Dates.h"
#include "support/Fixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

std::string fixture(const std::string& name) { return test::readFile(test::fixturePath(name)); }

std::string url(const std::optional<Url>& value) { return value ? value->absoluteString() : std::string("<none>"); }

SparkleAppcast parse(std::string_view feed) {
    auto appcast = parseSparkleAppcast(feed);
    EXPECT_TRUE(appcast.has_value()) << (appcast ? "" : appcast.error().description());
    return appcast ? *appcast : SparkleAppcast{};
}

TEST(SparkleAppcast, ThreeItemFeedGivesVersionsEnclosuresChannelsDeltasAndDates) {
    const SparkleAppcast appcast = parse(fixture("sparkle/appcast.xml"));

    EXPECT_EQ(appcast.title, "Example App Changelog");
    EXPECT_EQ(appcast.description, "Most recent changes.");
    EXPECT_EQ(appcast.language, "en");
    // The "atom:link" of the channel is tested under its qualified name and does not replace it.
    EXPECT_EQ(url(appcast.link), "https://example.test/app");
    ASSERT_EQ(appcast.items.size(), 3u);

    // A beta whose version comes only from the enclosure; the ".delta" file is not listed.
    const SparkleAppcastItem& beta = appcast.items[0];
    EXPECT_EQ(beta.version, "300");
    EXPECT_EQ(beta.shortVersionString, "3.0b1");
    EXPECT_EQ(beta.channel, "Beta");
    EXPECT_TRUE(beta.isPreRelease);
    EXPECT_EQ(url(beta.downloadURL), "https://example.test/updates/App-3.0b1.zip");
    EXPECT_FALSE(beta.isDelta);
    ASSERT_EQ(beta.enclosures.size(), 1u);
    EXPECT_EQ(beta.fileLength, 52000);
    EXPECT_EQ(beta.edSignature, "c2lnbmF0dXJlLW9mLXRoZS16aXA=");
    EXPECT_EQ(beta.minimumOSVersion, "13.0");
    EXPECT_EQ(beta.publishedDate, 1727776800.0);  // 2024-10-01T10:00:00Z
    // The notes were written as CDATA and are kept, with the wording the paid-upgrade review reads.
    ASSERT_TRUE(beta.releaseNotes.has_value());
    EXPECT_NE(beta.releaseNotes->find("This is a paid upgrade"), std::string::npos);
    EXPECT_EQ(beta.releaseNotes->front(), '<');  // trimmed

    // The version element wins over the enclosure's attribute, though it comes last; the disk
    // image replaces the delta zip as the download, and its length and signature come last.
    const SparkleAppcastItem& release = appcast.items[1];
    EXPECT_EQ(release.version, "210");
    EXPECT_FALSE(release.isPreRelease);
    EXPECT_EQ(url(release.downloadURL), "https://example.test/updates/App-2.1.dmg");
    EXPECT_FALSE(release.isDelta);
    ASSERT_EQ(release.enclosures.size(), 2u);
    EXPECT_TRUE(release.enclosures[0].isDelta);
    EXPECT_EQ(release.enclosures[1].os, "macos");
    EXPECT_EQ(release.edSignature, "ZGlzay1pbWFnZQ==");
    EXPECT_EQ(release.fileLength, 64000);
    EXPECT_EQ(url(release.releaseNotesURL), "https://example.test/notes/2.1.html");
    EXPECT_EQ(release.minimumOSVersion, "");             // empty element: empty text
    EXPECT_EQ(release.minimumAutoupdateVersion, std::nullopt);  // empty element: none
    EXPECT_EQ(release.publishedDate, 1727776800.0);
    EXPECT_EQ(release.releaseNotes, std::nullopt);

    // The short version becomes the version; exe and tar.xz are refused, TAR.GZ is accepted.
    const SparkleAppcastItem& old = appcast.items[2];
    EXPECT_EQ(old.version, "2.0");
    ASSERT_EQ(old.enclosures.size(), 1u);
    EXPECT_EQ(url(old.downloadURL), "https://example.test/updates/App-2.0.TAR.GZ");
    EXPECT_EQ(old.enclosures[0].fileLength, std::nullopt);
    EXPECT_EQ(old.fileLength, std::nullopt);
    EXPECT_EQ(old.releaseNotes, "Plain notes.");
    EXPECT_TRUE(old.publishedDate.has_value());
}

TEST(SparkleAppcast, DatesParseStrictlyInTheFiveForms) {
    constexpr double kUtc = 1727776800.0;  // 2024-10-01T10:00:00Z
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case zoned[] = {
        {"Tue, 01 Oct 2024 10:00:00 +0000", kUtc},
        {"Tue, 01 Oct 2024 10:00:00 UTC", kUtc},
        {"Tue, 01 Oct 2024 03:00:00 -0700", kUtc},
        {"Tue, 01 Oct 2024 10:00:00 GMT", kUtc},
        {"Tue, 01 Oct 2024 12:00:00 +0200", kUtc},
        {"2024-10-01T10:00:00+0000", kUtc},
        {"01/10/2024", std::nullopt},
        {"2024-13-45", std::nullopt},
        {"2024-10-01 trailing", std::nullopt},
        {"Tue, 01 Oct 2024", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : zoned) EXPECT_EQ(parseAppcastDate(c.text), c.expected) << c.text;

    // The forms without a zone read in the system time zone, whatever it is here.
    const auto withTime = parseAppcastDate("2024-10-01 10:00:00");
    const auto dayOnly = parseAppcastDate("2024-10-01");
    ASSERT_TRUE(withTime && dayOnly);
    EXPECT_EQ(*withTime - *dayOnly, 10 * 3600.0);
    EXPECT_LE(std::abs(*withTime - kUtc), 14 * 3600.0);
}

// The exact RFC 822 reader must give what the general (ICU) reading gives for every text it
// answers, and leave every other text to it. Each row is compared with the five patterns read one
// after another by ICU alone; rows marked fast must be answered by the exact reader itself.
TEST(SparkleAppcast, ExactDateReaderAgreesWithTheGeneralReading) {
    static constexpr std::string_view kPatterns[] = {
        "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz", "yyyy-MM-dd'T'HH:mm:ssZ",
        "yyyy-MM-dd HH:mm:ss",         "yyyy-MM-dd",
    };
    const auto general = [](std::string_view text) -> std::optional<double> {
        for (std::string_view pattern : kPatterns)
            if (auto date = parseDateWithPattern(text, pattern)) return date;
        return std::nullopt;
    };
    struct Row {
        const char* text;
        bool fast;
    };
    const Row rows[] = {
        {"Tue, 01 Oct 2024 10:00:00 +0000", true},
        {"Tue, 01 Oct 2024 10:00:00 GMT", true},
        {"Tue, 01 Oct 2024 10:00:00 UTC", true},
        {"Tue, 01 Oct 2024 12:30:00 +0230", true},
        {"Mon, 30 Sep 2024 23:59:59 -1100", true},
        {"Thu, 29 Feb 2024 00:00:00 +0000", true},
        {"Sat, 01 Jan 2000 00:00:00 +1400", true},
        {"Wed, 31 Dec 1969 23:59:59 GMT", true},
        {"Mon, 01 Jan 1900 00:00:00 +0000", true},
        {"Thu, 31 Dec 2099 12:00:00 -0000", true},
        // Publishers write weekdays that do not fit the date; the general reading goes by the date.
        {"Wed, 01 Oct 2024 10:00:00 +0000", true},
        {"Sun, 29 Feb 2032 23:59:59 -0930", true},
        {"Mon, 01 Jan 1900 00:00:00 GMT", true},
        {"Fri, 31 Dec 2099 12:00:00 UTC", true},
        // Left to the general reading: other shapes, cases, zones and impossible values.
        {"Wed, 01 Oct 2024 10:00:00 +0000 ", false},
        {"Mon, 29 Feb 2023 00:00:00 +0000", false},
        {"Xyz, 01 Oct 2024 10:00:00 +0000", false},
        {"Tue; 01 Oct 2024 10:00:00 +0000", false},
        {"Fri, 29 Feb 2023 00:00:00 +0000", false},
        {"Tue, 1 Oct 2024 10:00:00 +0000", false},
        {"tue, 01 oct 2024 10:00:00 +0000", false},
        {"TUE, 01 OCT 2024 10:00:00 GMT", false},
        {"Tue, 01 Oct 2024 10:00:00 PST", false},
        {"Tue, 01 Oct 2024 10:00:00 EDT", false},
        {"Tue, 01 Oct 2024 10:00:00 GMT+02:00", false},
        {"Tue, 01 Oct 2024 10:00:00 +02:00", false},
        {"Tue, 01 Oct 2024 10:00:00 Z", false},
        {"Tue, 01 Oct 2024 24:00:00 +0000", false},
        {"Tue, 01 Oct 2024 10:60:00 +0000", false},
        {"Tue, 01 Oct 2024 10:00:60 +0000", false},
        {"Tue, 32 Oct 2024 10:00:00 +0000", false},
        {"Tue, 01 Oct 24 10:00:00 +0000", false},
        {"Fri, 01 Oct 1582 10:00:00 +0000", false},
        {"Tue, 01 Oct 2024 10:00:00 +1500", false},
        {"Tue, 01 Oct 2024 10:00:00 +0000 ", false},
        {"Tue, 01 Oct 2024 10:00 +0000", false},
        {"2024-10-01T10:00:00+0000", false},
        {"2024-10-01T10:00:00Z", false},
        {"2024-10-01 10:00:00", false},
        {"2024-10-01", false},
        {"01/10/2024", false},
        {"", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parseRFC822Date(row.text).has_value(), row.fast) << row.text;
        EXPECT_EQ(parseAppcastDate(row.text), general(row.text)) << row.text;
    }

    // Every weekday name over dates spread across 1900-2099 (month ends, leap days, every zone
    // form): the exact reader answers each and agrees with the general reading.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kZones[] = {"+0000", "GMT", "UTC", "-0800", "+0530", "+1400", "-1159"};
    int compared = 0;
    for (double seconds = -2208988800.0; seconds < 4102444800.0; seconds += 86400.0 * 97 + 3637) {
        const std::string date = formatDateWithPattern(seconds, "dd MMM yyyy HH:mm:ss", "en_US_POSIX", "UTC");
        for (const char* day : kDays) {
            const std::string text = std::string(day) + ", " + date + " " + kZones[compared % 7];
            ++compared;
            ASSERT_TRUE(parseRFC822Date(text).has_value()) << text;
            ASSERT_EQ(parseRFC822Date(text), general(text)) << text;
        }
    }
    EXPECT_GT(compared, 5000);
}

TEST(SparkleAppcast, ItemRules) {
    const SparkleAppcast appcast = parse(R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"
        xmlns:other="urn:other"><channel><title>First</title>
      <item><title>no version at all</title>
        <enclosure url="https://e.test/a.zip"/></item>
      <item><sparkle:channel>BETA</sparkle:channel>
        <enclosure url="https://e.test/a.dmg" sparkle:version="1" delta="true" sparkle:os="windows"/>
        <enclosure url="not a url" sparkle:version="9"/>
        <enclosure/>
        <enclosure url="https://e.test/b.dmg" sparkle:delta="True"/></item>
      <item><sparkle:version>5</sparkle:version><sparkle:channel>stable</sparkle:channel>
        <other:link>https://e.test/ignored</other:link></item>
      <title>   </title>
    </channel></rss>)");

    // The empty channel title after the items clears the first one.
    EXPECT_EQ(appcast.title, std::nullopt);
    ASSERT_EQ(appcast.items.size(), 2u);

    const SparkleAppcastItem& beta = appcast.items[0];
    EXPECT_EQ(beta.version, "1");
    EXPECT_TRUE(beta.isPreRelease);
    ASSERT_EQ(beta.enclosures.size(), 2u);
    EXPECT_TRUE(beta.enclosures[0].isDelta);
    EXPECT_FALSE(beta.enclosures[1].isDelta);  // "True" is not "true"
    EXPECT_EQ(url(beta.downloadURL), "https://e.test/b.dmg");
    EXPECT_FALSE(beta.isDelta);

    EXPECT_EQ(appcast.items[1].version, "5");
    EXPECT_FALSE(appcast.items[1].isPreRelease);
    EXPECT_TRUE(appcast.items[1].enclosures.empty());
    EXPECT_EQ(appcast.items[1].downloadURL, std::nullopt);
}

TEST(SparkleAppcast, DeltasAreNeverTheDownload) {
    const SparkleAppcast appcast = parse(R"(<rss><channel><item><sparkle:version
        xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">7</sparkle:version>
        <enclosure url="https://e.test/d1.zip" deltaFrom="6" length="5" sparkle:edSignature="ZA=="
          xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"/>
        <enclosure url="https://e.test/d2.zip" deltaFromVersion="5"/></item></channel></rss>)");
    ASSERT_EQ(appcast.items.size(), 1u);
    EXPECT_EQ(appcast.items[0].enclosures.size(), 2u);
    EXPECT_EQ(appcast.items[0].downloadURL, std::nullopt);
    EXPECT_FALSE(appcast.items[0].isDelta);
    EXPECT_EQ(appcast.items[0].fileLength, std::nullopt);
    EXPECT_EQ(appcast.items[0].edSignature, std::nullopt);
}

// The one-pass lookup of an enclosure's attributes finds what a search per name finds: the first
// attribute in either Sparkle namespace before any without a namespace, never one in another
// namespace, and never a name that only shares a length or a prefix with the one asked for.
TEST(SparkleAppcast, EnclosureAttributesFoundInOnePassMatchTheSearchPerName) {
    const std::string sparkle(kSparkleXMLNamespaceURI);
    const std::string alternative(kSparkleAlternativeXMLNamespaceURI);
    const std::vector<std::vector<XmlAttribute>> lists = {
        {{"version", "", "version", "bare"}, {"version", sparkle, "sparkle:version", "sparkle"}},
        {{"version", alternative, "s:version", "alternative"}, {"version", sparkle, "sparkle:version", "second"}},
        {{"length", "urn:other", "o:length", "other"}, {"length", "", "length", "12"}, {"length", "", "length", "13"}},
        {{"url", "", "url", "https://e.test/a.zip"}, {"url", sparkle, "sparkle:url", "https://e.test/s.zip"}},
        {{"urx", "", "urx", "same length"}, {"deltaFromX", "", "deltaFromX", "longer"}, {"delt", "", "delt", "shorter"},
         {"aVeryLongAttributeNameIndeed", "", "aVeryLongAttributeNameIndeed", "beyond every name"}},
        {{"deltaFrom", sparkle, "sparkle:deltaFrom", "6"}, {"edSignature", "", "edSignature", "c2ln"},
         {"dsaSignature", alternative, "s:dsaSignature", "ZHNh"}, {"os", "", "os", "macos"},
         {"arch", "", "arch", "arm64"}, {"shortVersionString", "", "shortVersionString", "1.0"},
         {"delta", "", "delta", "true"}, {"deltaFromVersion", "", "deltaFromVersion", "5"}},
        {},
    };
    using Name = SparkleEnclosureAttributes::Name;
    const std::pair<Name, std::string_view> names[] = {
        {Name::url, "url"},
        {Name::length, "length"},
        {Name::os, "os"},
        {Name::arch, "arch"},
        {Name::version, "version"},
        {Name::shortVersionString, "shortVersionString"},
        {Name::dsaSignature, "dsaSignature"},
        {Name::edSignature, "edSignature"},
        {Name::delta, "delta"},
        {Name::deltaFrom, "deltaFrom"},
        {Name::deltaFromVersion, "deltaFromVersion"},
    };
    for (std::size_t list = 0; list < lists.size(); ++list) {
        const SparkleEnclosureAttributes found(lists[list]);
        for (const auto& [name, text] : names) {
            EXPECT_EQ(found.find(name), findSparkleAttribute(lists[list], text)) << "list " << list << ", " << text;
            EXPECT_EQ(found.value(name), sparkleAttribute(lists[list], text)) << "list " << list << ", " << text;
            const XmlAttribute* bare = nullptr;
            for (const XmlAttribute& attribute : lists[list])
                if (bare == nullptr && attribute.namespaceURI.empty() && attribute.localName == text) bare = &attribute;
            EXPECT_EQ(found.bare(name), bare) << "list " << list << ", " << text;
        }
    }
    // The delta rule reads the same attributes.
    EXPECT_TRUE(SparkleEnclosureAttributes(lists[5]).isDelta(false));
    EXPECT_FALSE(SparkleEnclosureAttributes(lists[0]).isDelta(false));
    EXPECT_TRUE(SparkleEnclosureAttributes(lists[0]).isDelta(true));
}

TEST(SparkleAppcast, MalformedFeedGivesNoAppcast) {
    EXPECT_FALSE(parseSparkleAppcast("<rss><channel><item></channel>").has_value());
    EXPECT_FALSE(parseSparkleAppcast("").has_value());
}

}  // namespace
}  // namespace tandrel

// The documented forms of Sparkle feeds read by both appcast readers: the shared model's parser
// and the Sparkle provider's own. Each fixture is one form; both readers must give the same items,
// versions, channels and links from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/SparkleAppcast.h"
#include "model/SparkleEnclosureSelector.h"
#include "sources/SparkleProvider.h"
#include "support/Fixtures.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

std::string fixture(const std::string& name) { return test::readFile(test::fixturePath("sparkle/forms/" + name)); }

std::string text(const std::optional<Url>& url) { return url ? url->absoluteString() : std::string("-"); }
std::string text(const std::optional<std::string>& value) { return value ? *value : std::string("-"); }

struct ExpectedItem {
    std::string version;
    std::string shortVersion;  // "-" for none
    std::string channel;       // "-" for none
    std::string notes;         // release-notes address, "-" for none
    std::string download;      // "-" for none
    bool informational = false;
};

struct Form {
    std::string file;
    std::string language;
    std::string channelLink;  // "-" for none
    std::vector<ExpectedItem> items;
};

void expectItem(const SparkleAppcastItem& item, const ExpectedItem& expected, const std::string& where) {
    EXPECT_EQ(item.version, expected.version) << where;
    EXPECT_EQ(text(item.shortVersionString), expected.shortVersion) << where;
    EXPECT_EQ(text(item.channel), expected.channel) << where;
    EXPECT_EQ(item.isPreRelease, expected.channel == "beta") << where;
    EXPECT_EQ(text(item.releaseNotesURL), expected.notes) << where;
    EXPECT_EQ(text(item.downloadURL), expected.download) << where;
    EXPECT_FALSE(item.isDelta) << where;
}

TEST(SparkleFeedForms, BothReadersGiveTheItemsVersionsChannelsAndLinks) {
    const std::string t = "https://example.test/";
    const Form forms[] = {
        // A version nested in the informational marker is not the item's version.
        {"informational.xml", "en", t + "app",
         {{"300", "3.0", "-", "-", "-", true}, {"240", "2.4", "-", "-", t + "App-2.4.zip", true}}},
        // Either Sparkle namespace under any prefix; "sparkle:" bound elsewhere is not Sparkle.
        {"other-prefix.xml", "en", "-",
         {{"200", "2.0", "beta", t + "notes/2.0.html", t + "App-2.0.dmg"},
          {"190", "1.9", "-", "-", t + "App-1.9.zip"}}},
        // Relative addresses resolve against the feed's address (https://example.test/app/appcast.xml).
        {"relative.xml", "en", t,
         {{"2.0", "-", "-", t + "app/notes/2.0.html", t + "app/downloads/App-2.0.zip"},
          {"1.0", "-", "-", t + "notes/1.0.html", "https://cdn.example.test/App-1.0.zip"}}},
        // The notes link in the program's language, else the unmarked one, else the first.
        {"localised-notes.xml", "en", "-",
         {{"3.0", "-", "-", t + "en/3.0.html", "-"}, {"2.0", "-", "-", t + "es/2.0.html", "-"}}},
        {"localised-notes.xml", "pt-BR", "-",
         {{"3.0", "-", "-", t + "3.0.html", "-"}, {"2.0", "-", "-", t + "pt-BR/2.0.html", "-"}}},
        {"localised-notes.xml", "de_AT", "-",
         {{"3.0", "-", "-", t + "de/3.0.html", "-"}, {"2.0", "-", "-", t + "es/2.0.html", "-"}}},
        // Enclosures in a deltas element or with deltaFrom are never the download.
        {"deltas.xml", "en", "-", {{"300", "-", "-", "-", t + "App-3.0.zip"}, {"290", "-", "-", "-", "-"}}},
        // Channels are read; only http and https links are kept (the javascript: channel link is no homepage).
        {"channels.xml", "en", "-",
         {{"400", "-", "beta", "-", t + "App-4.0b.zip"},
          {"300", "-", "nightly", "http://example.test/notes/3.0.html", t + "App-3.0n.zip"},
          {"200", "-", "-", "-", t + "App-2.0.zip"}}},
        // A feed declared in windows-1252 reads through the converter of that encoding.
        {"windows-1252.xml", "en", "-", {{"1.2", "-", "-", "-", t + "App-1.2.zip"}}},
    };

    for (const Form& form : forms) {
        SCOPED_TRACE(form.file + " in " + form.language);
        const std::string bytes = fixture(form.file);
        const SparkleFeedContext context{.feedURL = Url::parse("https://example.test/app/appcast.xml"),
                                         .language = form.language};
        const auto shared = parseSparkleAppcast(bytes, {}, context);
        const auto provider = parseProviderSparkleAppcast(bytes, {}, context);
        ASSERT_TRUE(shared.has_value()) << shared.error().description();
        ASSERT_TRUE(provider.has_value()) << provider.error().description();
        EXPECT_EQ(text(shared->link), form.channelLink);
        EXPECT_EQ(text(provider->link), form.channelLink);
        ASSERT_EQ(shared->items.size(), form.items.size());
        ASSERT_EQ(provider->items.size(), form.items.size());
        for (std::size_t i = 0; i < form.items.size(); ++i) {
            expectItem(shared->items[i], form.items[i], "shared item " + std::to_string(i));
            expectItem(provider->items[i], form.items[i], "provider item " + std::to_string(i));
            EXPECT_EQ(provider->items[i].isInformationalUpdate, form.items[i].informational) << i;
        }
    }
}

TEST(SparkleFeedForms, DeltasGiveNeitherDownloadNorItsLengthAndSignature) {
    const std::string bytes = fixture("deltas.xml");
    const auto shared = parseSparkleAppcast(bytes);
    const auto provider = parseProviderSparkleAppcast(bytes);
    ASSERT_TRUE(shared && provider);
    for (const SparkleAppcastItem* item : {static_cast<const SparkleAppcastItem*>(&shared->items[0]),
                                           static_cast<const SparkleAppcastItem*>(&provider->items[0])}) {
        EXPECT_EQ(item->fileLength, 30000);
        EXPECT_EQ(item->edSignature, "ZnVsbA==");
        const auto chosen = SparkleEnclosureSelector::select(*item, CPUArchitecture::arm64);
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->url.absoluteString(), "https://example.test/App-3.0.zip");
    }
    // The shared reader lists archives only; the provider lists the .delta file as well.
    EXPECT_EQ(shared->items[0].enclosures.size(), 2u);
    ASSERT_EQ(provider->items[0].enclosures.size(), 3u);
    EXPECT_TRUE(provider->items[0].enclosures[1].isDelta && provider->items[0].enclosures[2].isDelta);
    // Only deltas: nothing to download.
    EXPECT_FALSE(SparkleEnclosureSelector::select(shared->items[1], CPUArchitecture::arm64).has_value());
    EXPECT_FALSE(SparkleEnclosureSelector::select(provider->items[1], CPUArchitecture::arm64).has_value());
    EXPECT_EQ(provider->items[1].fileLength, std::nullopt);
}

TEST(SparkleFeedForms, EnclosuresOutsideTheWebAreDroppedWithAWarning) {
    const std::string bytes = fixture("foreign-schemes.xml");
    test::LogRecorder log;
    const auto shared = parseSparkleAppcast(bytes);
    const auto provider = parseProviderSparkleAppcast(bytes);
    ASSERT_TRUE(shared && provider);
    ASSERT_EQ(shared->items.size(), 2u);
    ASSERT_EQ(provider->items.size(), 2u);
    for (const SparkleAppcastItem* item : {static_cast<const SparkleAppcastItem*>(&shared->items[0]),
                                           static_cast<const SparkleAppcastItem*>(&provider->items[0])}) {
        // Only the https enclosure is listed, and it is the download with its own length.
        ASSERT_EQ(item->enclosures.size(), 1u);
        EXPECT_EQ(item->enclosures[0].url.absoluteString(), "https://example.test/App-3.0.zip");
        EXPECT_EQ(text(item->downloadURL), "https://example.test/App-3.0.zip");
        EXPECT_EQ(item->fileLength, 31000);
    }
    const auto candidates = ProviderSparkleEnclosureSelector::artifactCandidates(provider->items[0]);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(text(candidates[0].url), "https://example.test/App-3.0.zip");
    // An item with only a file: enclosure has nothing to download, whatever the scheme's case.
    for (const SparkleAppcastItem* item : {static_cast<const SparkleAppcastItem*>(&shared->items[1]),
                                           static_cast<const SparkleAppcastItem*>(&provider->items[1])}) {
        EXPECT_TRUE(item->enclosures.empty());
        EXPECT_EQ(item->downloadURL, std::nullopt);
    }
    EXPECT_TRUE(ProviderSparkleEnclosureSelector::artifactCandidates(provider->items[1]).empty());
    // Each reader says what it dropped: three schemes in the first item, one in the second.
    const std::vector<std::string> dropped = {
        R"(Dropped an appcast enclosure whose address is not http or https (scheme "file"))",
        R"(Dropped an appcast enclosure whose address is not http or https (scheme "ftp"))",
        R"(Dropped an appcast enclosure whose address is not http or https (scheme "smb"))",
        R"(Dropped an appcast enclosure whose address is not http or https (scheme "file"))"};
    EXPECT_EQ(log.messages(kSparkleAppcastLogCategory), dropped);
    EXPECT_EQ(log.messages(kSparkleLogCategory), dropped);
}

TEST(SparkleFeedForms, Windows1252TextIsConverted) {
    const auto appcast = parseSparkleAppcast(fixture("windows-1252.xml"));
    ASSERT_TRUE(appcast.has_value()) << appcast.error().description();
    EXPECT_EQ(appcast->title, "Caf\u00e9 \u201cNotes\u201d \u20ac");
    ASSERT_EQ(appcast->items.size(), 1u);
    EXPECT_EQ(appcast->items[0].title, "Version 1.2 \u2013 r\u00e9sum\u00e9");
}

TEST(SparkleFeedForms, RelativeAddressesNeedTheFeedAddress) {
    // Without the feed's address a relative enclosure cannot be fetched and is not listed.
    const auto appcast = parseSparkleAppcast(fixture("relative.xml"));
    ASSERT_TRUE(appcast.has_value());
    EXPECT_EQ(appcast->items[0].downloadURL, std::nullopt);
    EXPECT_EQ(appcast->items[1].downloadURL, std::nullopt);
}

}  // namespace
}  // namespace tandrel

/*
 * Exercises the Sparkle provider from raw feed text up to the outcome of an update check. The
 * first tests call the parser, the enclosure selector and the item rules directly on small inputs
 * made by the helpers below. The later ones write an app bundle to a temporary directory, serve a
 * feed from a local server, and then look at the provider's answer, the requests it sent and what
 * it logged. In those checks the feed address reaches the provider through the bundle's SUFeedURL,
 * and a route has to be registered before the check that relies on it. The plan builders here
 * return fixed errors, so no plan is built.
 */
#include "sources/SparkleProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;
using test::TempDir;

// Leaves rss and channel open, so it is only well formed together with kRssEnd. It also binds the
// sparkle prefix to Sparkle's namespace; without that binding the sparkle: elements in the test
// bodies would not count as Sparkle's.
constexpr std::string_view kRss =
    R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)";
constexpr std::string_view kRssEnd = "</channel></rss>";

// The body becomes the content of the channel, so channel elements such as link and title can
// stand next to the items. An empty body still gives a well-formed feed with no items.
std::string feed(const std::string& body) { return std::string(kRss) + body + std::string(kRssEnd); }

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed parse the caller gets an empty appcast, so callers assert the number of items
// before indexing into them.
ProviderSparkleAppcast parse(const std::string& body) {
    auto parsed = parseProviderSparkleAppcast(feed(body));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : ProviderSparkleAppcast{};
}

// The address is dereferenced without a check, so pass only addresses that parse. Leaving out arch
// and os gives an enclosure without those attributes, which the selector has to judge by other
// means, such as its file name.
SparkleEnclosure enclosure(const std::string& url, std::optional<std::string> arch = std::nullopt,
                           std::optional<std::string> os = std::nullopt, bool delta = false) {
    SparkleEnclosure e{*Url::parse(url)};
    e.arch = std::move(arch);
    e.os = std::move(os);
    e.isDelta = delta;
    return e;
}

// The validators a client would have kept from an earlier answer. The entity tag keeps its own
// quotes, as in "\"abc\"", because it is compared with the If-None-Match header as it stands.
ConditionalRequestEvidence evidenceOf(std::optional<std::string> entityTag,
                                      std::optional<std::string> lastModified = std::nullopt) {
    ConditionalRequestEvidence evidence;
    evidence.entityTag = std::move(entityTag);
    evidence.lastModified = std::move(lastModified);
    return evidence;
}

// An item with versions only: no date, channel or enclosures. Tests of the choice between items
// then set just the field whose effect they check.
ProviderSparkleAppcastItem item(std::string version, std::optional<std::string> shortVersion = std::nullopt) {
    ProviderSparkleAppcastItem i;
    i.version = std::move(version);
    i.shortVersionString = std::move(shortVersion);
    return i;
}

// ---- appcast reading ----

TEST(ProviderAppcastParser, KeepsEscapedTextAndCDATAReleaseNotes) {
    // The same &amp; appears in the title and inside CDATA. XML resolves it in ordinary text, so
    // the title reads "Fixes & more", but CDATA is literal, so the notes keep &amp; and stay valid
    // HTML.
    const auto appcast = parse(
        R"(<title>A &amp; B</title><link>https://example.com/app</link><item><title>Fixes &amp; more</title>
           <description><![CDATA[<p>Fixes &amp; more</p>]]></description>
           <sparkle:shortVersionString>2.1</sparkle:shortVersionString></item>)");
    EXPECT_EQ(appcast.title, "A & B");
    ASSERT_EQ(appcast.items.size(), 1u);
    EXPECT_EQ(appcast.items[0].title, "Fixes & more");
    EXPECT_EQ(appcast.items[0].releaseNotes, "<p>Fixes &amp; more</p>");
    // A short version alone is the item's version.
    EXPECT_EQ(appcast.items[0].version, "2.1");
    EXPECT_EQ(appcast.link->absoluteString(), "https://example.com/app");
}

// The download sits between two deltas, one marked by sparkle:delta and one by sparkle:deltaFrom.
// A reader that simply took the first or the last enclosure would get the wrong address, length or
// signature.
TEST(ProviderAppcastParser, EnclosuresDeltasAndFileTypes) {
    const auto appcast = parse(
        R"(<item><sparkle:version>300</sparkle:version>
             <enclosure url="https://example.com/A-delta.zip" sparkle:delta="true" length="10" sparkle:edSignature="zipsig"/>
             <enclosure url="https://example.com/A.dmg" length="2000"/>
             <enclosure url="https://example.com/A.delta" sparkle:deltaFrom="200" length="5" sparkle:edSignature="deltasig"/>
           </item>)");
    ASSERT_EQ(appcast.items.size(), 1u);
    const auto& i = appcast.items[0];
    EXPECT_EQ(i.downloadURL->absoluteString(), "https://example.com/A.dmg");
    EXPECT_FALSE(i.isDelta);
    EXPECT_EQ(i.fileLength, 2000);            // the last full enclosure with a length
    EXPECT_EQ(i.edSignature, std::nullopt);   // the .dmg carries none; a delta's is not the download's
    ASSERT_EQ(i.enclosures.size(), 3u);       // the .delta file is listed all the same
    EXPECT_TRUE(i.enclosures[0].isDelta);
    EXPECT_TRUE(i.enclosures[2].isDelta);     // deltaFrom marks a delta too
}

// Three items go in and two come out. The first has its version in an element, the second has
// none, and the third takes both of its versions from enclosure attributes.
TEST(ProviderAppcastParser, ItemMarkersVersionsAndDates) {
    const auto appcast = parse(
        R"(<item><sparkle:version>5</sparkle:version><sparkle:channel>beta</sparkle:channel>
             <sparkle:informationalUpdate/><sparkle:minimumAutoupdateVersion></sparkle:minimumAutoupdateVersion>
             <pubDate>Tue, 10 Jun 2025 14:00:00 +0000</pubDate></item>
           <item><title>no version</title></item>
           <item><enclosure url="https://example.com/B.zip" sparkle:version="7" sparkle:shortVersionString="1.7"/>
             <pubDate>10/06/2025</pubDate></item>
           <link>https://example.com/after</link>)");
    ASSERT_EQ(appcast.items.size(), 2u);
    // Refers into appcast, which is a local copy returned by parse, so it stays valid to the end
    // of the test.
    const auto& first = appcast.items[0];
    EXPECT_TRUE(first.isInformationalUpdate);
    // Nothing in version 5 suggests a pre-release; the beta channel is what sets the flag.
    EXPECT_TRUE(first.isPreRelease);
    EXPECT_EQ(first.channel, "beta");
    EXPECT_EQ(first.minimumAutoupdateVersion, "");  // kept even when empty
    // Seconds since 1970: 10 June 2025 begins at 1749513600 in UTC, and 14 hours add 50400.
    EXPECT_EQ(first.publishedDate, 1749564000.0);
    EXPECT_EQ(appcast.items[1].version, "7");
    EXPECT_EQ(appcast.items[1].shortVersionString, "1.7");
    // A date in an unknown form costs the item only its date. 10/06/2025 is not read, yet the item
    // keeps version 7.
    EXPECT_FALSE(appcast.items[1].publishedDate.has_value());
    // The item without a version is dropped and closed: the channel link after it is still read.
    ASSERT_TRUE(appcast.link.has_value());
    EXPECT_EQ(appcast.link->absoluteString(), "https://example.com/after");

    // The parser also takes a plain ISO date with no time, beside the RSS form used in the first
    // item.
    EXPECT_TRUE(ProviderSparkleAppcastXMLParser::parseDate("2025-06-10").has_value());
}

TEST(ProviderAppcastParser, SparkleNamesGoByNamespaceNotPrefixAndMalformedFeeds) {
    // The prefix "sparkle" bound to a foreign namespace is not Sparkle's: nothing gives a version.
    auto other = parseProviderSparkleAppcast(
        R"(<rss xmlns:sparkle="https://other.example/ns"><channel><item><sparkle:informationalUpdate/>
           <sparkle:version>3</sparkle:version></item></channel></rss>)");
    // The feed is well formed, so parsing succeeds; it is the item that is lost, for want of a
    // version. Asserting first keeps the next line from dereferencing an error.
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->items.empty());

    // The item is still open when the channel closes. Badly nested XML must give an error, not an
    // empty appcast, since an empty feed counts as up to date further down.
    EXPECT_FALSE(parseProviderSparkleAppcast("<rss><channel><item></channel>").has_value());
}

// ---- enclosure rules ----

TEST(ProviderSparkleEnclosureSelector, ArchitectureCompatibility) {
    // One case: the enclosures of an item, the architecture of the Mac, and whether the item
    // should be offered to it.
    struct Row {
        std::vector<SparkleEnclosure> enclosures;
        CPUArchitecture preferred;
        bool compatible;
    };
    // Incompatible means that macOS enclosures name known architectures and the preferred one is
    // not among them. So an empty list, an unrecognised name such as "ppc", or a list with only
    // Windows files rules nothing out. The last row shows that the system is looked at first: the
    // x86_64 file is for Windows, which leaves only arm64 for macOS.
    const std::vector<Row> rows = {
        {{}, CPUArchitecture::arm64, true},
        {{enclosure("https://e.com/a.dmg", "arm64")}, CPUArchitecture::x86_64, false},
        {{enclosure("https://e.com/a.dmg", "arm64"), enclosure("https://e.com/d.zip", "x86_64", {}, true)},
         CPUArchitecture::x86_64, true},  // deltas count
        {{enclosure("https://e.com/a.dmg", "arm64, x86_64")}, CPUArchitecture::x86_64, true},
        {{enclosure("https://e.com/a.dmg", "ppc")}, CPUArchitecture::x86_64, true},
        {{enclosure("https://e.com/a.exe", "arm64", "windows")}, CPUArchitecture::x86_64, true},  // nothing for macOS
        {{enclosure("https://e.com/a.exe", "x86_64", "windows"), enclosure("https://e.com/a.dmg", "arm64", "macos")},
         CPUArchitecture::x86_64, false},
    };
    // The row index goes into the failure message because the rows have no names of their own.
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SparkleAppcastItem i;
        i.version = "1";
        i.enclosures = rows[index].enclosures;
        EXPECT_EQ(ProviderSparkleEnclosureSelector::isArchitectureCompatible(i, rows[index].preferred),
                  rows[index].compatible)
            << "row " << index;
    }
}

// The hint comes from the arch attribute when it names something known, otherwise from words in
// the file name. "App-intel.zip" marked "ppc" therefore ends up as x86_64.
TEST(ProviderSparkleEnclosureSelector, HintsAndArtifactCandidates) {
    EXPECT_EQ(ProviderSparkleEnclosureSelector::archHint(enclosure("https://e.com/App-2.0-universal.dmg")),
              ArtifactArchHint::universal2);
    EXPECT_EQ(ProviderSparkleEnclosureSelector::archHint(enclosure("https://e.com/App-arm64.zip", "x86_64")),
              ArtifactArchHint::x86_64);  // the attribute wins over the name
    EXPECT_EQ(ProviderSparkleEnclosureSelector::archHint(enclosure("https://e.com/App-intel.zip", "ppc")),
              ArtifactArchHint::x86_64);  // an attribute naming nothing falls back to the name

    SparkleAppcastItem i;
    i.version = "1";
    // Four enclosures of which two should survive: the delta cannot be installed as a full
    // download and the .exe is for Windows. The remaining two keep their feed order.
    i.enclosures = {enclosure("https://e.com/App-arm64-beta.zip"), enclosure("https://e.com/d.zip", {}, {}, true),
                    enclosure("https://e.com/App.exe", {}, "windows"), enclosure("https://e.com/App.pkg", "universal")};
    const auto candidates = ProviderSparkleEnclosureSelector::artifactCandidates(i);
    ASSERT_EQ(candidates.size(), 2u);
    // The address itself serves as the candidate's identifier.
    EXPECT_EQ(candidates[0].identifier, "https://e.com/App-arm64-beta.zip");
    EXPECT_EQ(candidates[0].archHint, ArtifactArchHint::arm64);
    // With no arch attribute, the name App-arm64-beta.zip supplies both hints: arm64 for the
    // architecture and beta for the variant.
    EXPECT_EQ(candidates[0].variantHint, "beta");
    EXPECT_EQ(candidates[0].containerType, ArtifactType::zip);
    EXPECT_EQ(candidates[1].archHint, ArtifactArchHint::universal2);
    EXPECT_EQ(candidates[1].containerType, ArtifactType::pkg);
    // An enclosure without a length leaves the size unknown instead of reporting 0.
    EXPECT_FALSE(candidates[1].expectedByteCount.has_value());
}

// ---- item rules ----

TEST(SparkleProviderRules, FeedCandidates) {
    // Turns the candidate addresses into text but keeps their order, since the provider tries them
    // in that order.
    const auto texts = [](std::string_view url) {
        std::vector<std::string> out;
        for (const Url& u : SparkleProvider::feedCandidates(*Url::parse(url))) out.push_back(u.absoluteString());
        return out;
    };
    // A version folder leads to the next three majors and then to the same path without the
    // folder. For v5 that is v6, v7, v8 and finally /updates/appcast.xml; the feed itself is not
    // in the list.
    EXPECT_EQ(texts("https://example.com/updates/v5/appcast.xml"),
              (std::vector<std::string>{"https://example.com/updates/v6/appcast.xml",
                                        "https://example.com/updates/v7/appcast.xml",
                                        "https://example.com/updates/v8/appcast.xml",
                                        "https://example.com/updates/appcast.xml"}));
    EXPECT_TRUE(texts("https://example.com/appcast.xml").empty());
    // "vendor" starts with a v but has no number after it, so it is not taken for a version
    // folder.
    EXPECT_TRUE(texts("https://example.com/vendor/appcast.xml").empty());
    // Leading zeros: no replacement matches, and the feed itself is not tried again.
    EXPECT_EQ(texts("https://example.com/v05/appcast.xml"),
              (std::vector<std::string>{"https://example.com/appcast.xml"}));
}

TEST(SparkleProviderRules, NewestItemChoice) {
    SparkleProviderArguments arguments;
    arguments.identity = ProviderIdentity::sparkle();
    // The provider needs a builder to be constructed, but filterItems does not build plans. Should
    // one be asked for after all, the test gets an error rather than a made-up candidate.
    struct NoBuilder final : SparkleTypedPlanBuilding {
        std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&,
                                                                                           const AppInstallation&,
                                                                                           double, const TypedPlanInputs&) const override {
            return std::unexpected(TypedPlanError{SparkleTypedPlanError{SparkleTypedPlanError::Kind::unexpectedProvider}});
        }
        std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                             const AppInstallation&,
                                                                             const TypedPlanInputs&) const override {
            return std::unexpected(TypedPlanError{SparkleTypedPlanError{SparkleTypedPlanError::Kind::unexpectedProvider}});
        }
    };
    // The default client has no server behind it, which is enough because these rules work on
    // items already in memory.
    const SparkleProvider provider(arguments, HttpClient{}, std::make_shared<NoBuilder>());

    // Numeric builds decide before display versions.
    auto chosen = provider.filterItems({item("99", "1.10"), item("120", "1.2")}, std::nullopt);
    // The two orders disagree on purpose: build 120 is above 99, while display version 1.2 is
    // below 1.10. Comparing display versions first would pick 99.
    EXPECT_EQ(chosen->version, "120");

    // Equal versions: the full release before the delta; then the later date; then feed order.
    auto full = item("2.0");
    auto delta = item("2.0");
    delta.isDelta = true;
    // The delta is placed first, so feed order alone would choose it and the check would fail.
    EXPECT_FALSE(provider.filterItems({delta, full}, std::nullopt)->isDelta);
    auto older = item("2.0");
    older.publishedDate = 100;
    older.title = "older";
    auto newer = item("2.0");
    newer.publishedDate = 200;
    newer.title = "newer";
    // Again the expected item comes second, so only the date, 200 against 100, can make it win.
    EXPECT_EQ(provider.filterItems({older, newer}, std::nullopt)->title, "newer");
    // Once one of the two has no date, dates no longer decide. The choice falls back to feed
    // order, and the undated item is first.
    older.publishedDate.reset();
    EXPECT_EQ(provider.filterItems({older, newer}, std::nullopt)->title, "older");

    // Pre-releases are skipped without beta updates; a pinned branch keeps its major only.
    EXPECT_EQ(provider.filterItems({item("1.9"), item("2.0-beta.1")}, std::nullopt)->version, "1.9");
    // Major 2 is pinned, so 3.1 is left out although it is the highest, and 2.4 beats nothing but
    // itself.
    EXPECT_EQ(provider.filterItems({item("1.9"), item("2.4"), item("3.1")}, VersionBranchSelection{2, "sparkle"})->version,
              "2.4");
    // A pinned branch without a matching item gives no item at all. Falling back to 3.1 would move
    // the user off the branch.
    EXPECT_FALSE(provider.filterItems({item("3.1")}, VersionBranchSelection{2, "sparkle"}).has_value());

    // An older display version with a newer numeric build is not older.
    auto installed = test::makeInstallation("2.0", "100");
    // The spaces around 101 are ignored, so it compares as a number with the installed build 100
    // and is newer even though 1.9 is below 2.0.
    EXPECT_TRUE(SparkleProvider::isNewerBuild(installed, item(" 101 ", "1.9")));
    EXPECT_FALSE(SparkleProvider::isNewerBuild(installed, item("1.9.1", "1.9")));
}

// ---- the provider against a feed server ----

struct RecordingBuilder final : SparkleTypedPlanBuilding {
    // Mutable because the interface's makeCandidate is const, yet each call has to be noted down.
    mutable std::vector<UpdateInfo> seen;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                                       const AppInstallation&,
                                                                                       double, const TypedPlanInputs&) const override {
        seen.push_back(info);
        // The two methods fail with different kinds, so a test can tell from the error which of
        // them the provider called.
        return std::unexpected(TypedPlanError{SparkleTypedPlanError{SparkleTypedPlanError::Kind::insecureArtifactURL}});
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
        return std::unexpected(TypedPlanError{SparkleTypedPlanError{SparkleTypedPlanError::Kind::installedStateChanged}});
    }
};

// Common ground for the tests that fetch feeds: a server that answers for both host names, a
// directory for the bundles, and a builder that remembers what it received. gtest makes a new
// fixture for each test, so routes, requests and recorded calls do not carry over.
class SparkleProviderTest : public ::testing::Test {
protected:
    LocalHttpServer server{LocalHttpServer::Options{.hostNames = {"example.com", "feeds.example.com"}}};
    TempDir dir;
    // Shared with the providers made below, so that a test can still read what was recorded after
    // handing the builder over.
    std::shared_ptr<RecordingBuilder> builder = std::make_shared<RecordingBuilder>();

    // Each call makes a new provider on the same server and builder. The preferred architecture is
    // given explicitly, so results do not depend on the machine that runs the tests.
    SparkleProvider provider(CPUArchitecture preferred = CPUArchitecture::arm64, VersionBranchSelections branches = {}) {
        SparkleProviderArguments arguments;
        arguments.identity = ProviderIdentity::sparkle();
        arguments.architectureContext.preferredArch = preferred;
        arguments.versionBranches = std::move(branches);
        return SparkleProvider(arguments, HttpClient(server.clientConfig()), builder);
    }

    // The bundle is written before the installation is made, because the installation only points
    // to its location and the provider looks inside it for a framework, a receipt or SUFeedURL.
    AppInstallation app(BundleBuilder bundle, std::string version, std::optional<std::string> build = std::nullopt) {
        const auto location = bundle.write();
        return test::makeInstallation(std::move(version), std::move(build), "com.example.app", location);
    }
    // The feed address is stored in the bundle and not in the installation. Each call uses the
    // name App in the same directory, so finish with one installation before making the next with
    // a different feed.
    AppInstallation sparkleApp(const std::string& feedURL, std::string version = "2.0",
                               std::optional<std::string> build = std::nullopt) {
        return app(BundleBuilder(dir.path()).name("App").extra("SUFeedURL", feedURL.c_str()), std::move(version),
                   std::move(build));
    }

    // Host and path in order of arrival. The scheme is left out, so use this to check which feeds
    // were asked and in what order, not how.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const RecordedRequest& r : server.requests()) paths.push_back(r.host() + r.path);
        return paths;
    }
};

// An item with separate build and display versions, 210 and 2.1, and one signed full archive, from
// which the payload test expects both size entries and the signature.
const std::string kReleaseItem = R"(<item><title>2.1</title><sparkle:version>210</sparkle:version>
    <sparkle:shortVersionString>2.1</sparkle:shortVersionString>
    <sparkle:minimumSystemVersion>12.0</sparkle:minimumSystemVersion>
    <enclosure url="https://example.com/App-2.1.zip" length="1234" sparkle:edSignature="c2lnbmF0dXJl"/></item>)";

TEST_F(SparkleProviderTest, ConditionalRequestsAndPayload) {
    // Answers like a real feed host: a request that carries the current entity tag gets 304 with
    // no feed, and other requests get the feed with both validators.
    server.route("GET", "/appcast.xml", [](const RecordedRequest& request) {
        if (request.header("If-None-Match") == "\"abc\"") return CannedResponse::text("", 304);
        return CannedResponse::text(feed("<link>https://example.com/appcast.xml</link>" + kReleaseItem))
            .withHeader("ETag", "\"abc\"")
            .withHeader("Last-Modified", "Tue, 10 Jun 2025 14:00:00 GMT");
    });
    const auto installation = sparkleApp("https://example.com/appcast.xml");
    auto sparkle = provider();

    auto answer = sparkle.checkForUpdate(installation, {});
    ASSERT_TRUE(answer.has_value()) << providerErrorDescription(answer.error());
    ASSERT_TRUE(answer->has_value());
    // The answer has two layers: the outer one holds an error when the check fails, the inner one
    // is empty when the app is up to date. Both are asserted above, so the double dereference is
    // valid.
    const UpdateInfo& info = **answer;
    // The display version becomes latestVersion, while the build 210 is carried separately.
    EXPECT_EQ(info.latestVersion, "2.1");
    EXPECT_EQ(info.latestBuildNumber, "210");
    EXPECT_EQ(info.appId, installation.id);
    EXPECT_EQ(info.providerIdentifier, "sparkle");
    EXPECT_EQ(info.minimumOSVersion, "12.0");
    EXPECT_EQ(info.downloadURL->absoluteString(), "https://example.com/App-2.1.zip");
    EXPECT_EQ(info.homepageURL->absoluteString(), "https://example.com");  // the link is the feed itself
    const std::map<std::string, std::string> expected = {
        {"downloadURL", "https://example.com/App-2.1.zip"},
        {"sparkleSignatureArtifactURL", "https://example.com/App-2.1.zip"},
        {"feedURL", "https://example.com/appcast.xml"},
        {"etag", "\"abc\""},
        {"lastModified", "Tue, 10 Jun 2025 14:00:00 GMT"},
        {"artifactCandidates", *UpdateArtifactCandidate::encodeList(
                                   {UpdateArtifactCandidate::fromURL(*Url::parse("https://example.com/App-2.1.zip"))})},
        {"downloadSize", "1234"},
        {"sparkleFileLength", "1234"},
        {"sparkleEdSignature", "c2lnbmF0dXJl"},
    };
    // Compares the whole map, so an added, renamed or missing key fails the test. A change to the
    // payload has to be reflected here.
    EXPECT_EQ(info.actionPayload, expected);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("User-Agent"), "Sparkle/2.0");
    // A plain check sends no validators. With them the server could answer 304, leaving no feed to
    // read an update from.
    EXPECT_FALSE(server.requests()[0].header("If-None-Match").has_value());

    // Cleared so that index 0 below is the request of the refresh and not that of the first check.
    server.clearRequests();
    const auto evidence = evidenceOf("\"abc\"", "Tue, 10 Jun 2025 14:00:00 GMT");
    auto refreshed = sparkle.refreshCandidate(installation, evidence, {});
    ASSERT_TRUE(refreshed.has_value());
    // 304 is a result of its own: neither an error nor an answer that the app is up to date.
    EXPECT_EQ(refreshed->kind, ProviderCandidateRefreshResult::Kind::notModified);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("If-Modified-Since"), "Tue, 10 Jun 2025 14:00:00 GMT");
}

TEST_F(SparkleProviderTest, SiblingFeedsAreTriedInOrderBeforeReportingAnOlderFeed) {
    test::LogRecorder logs;
    // Only the installed feed has a route; the four siblings answer 404. It offers 1.5 against the
    // installed 2.0, which is what sends the provider looking further.
    server.route("GET", "/app/v2/appcast.xml",
                 CannedResponse::text(feed("<item><sparkle:version>1.5</sparkle:version></item>")));
    const auto installation = sparkleApp("https://feeds.example.com/app/v2/appcast.xml", "2.0");
    const auto evidence = evidenceOf("\"x\"");

    auto answer = provider().refreshCandidate(installation, evidence, {});
    ASSERT_FALSE(answer.has_value());
    // The final error describes the installed feed. The 404s of the siblings were only attempts
    // and must not replace it.
    EXPECT_EQ(providerErrorDescription(answer.error()),
              "Update check failed: The feed only advertises releases older than the installed app.");
    EXPECT_EQ(requestedPaths(), (std::vector<std::string>{
                                    "feeds.example.com/app/v2/appcast.xml", "feeds.example.com/app/v3/appcast.xml",
                                    "feeds.example.com/app/v4/appcast.xml", "feeds.example.com/app/v5/appcast.xml",
                                    "feeds.example.com/app/appcast.xml"}));
    // Only the installed feed is asked with the evidence.
    const auto requests = server.requests();
    // An entity tag belongs to one address. Sent to a sibling feed, it could at best match by
    // accident and hide that feed's content.
    EXPECT_TRUE(requests[0].header("If-None-Match").has_value());
    EXPECT_FALSE(requests[1].header("If-None-Match").has_value());

    const auto messages = logs.messages("SparkleProvider");
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Feed version 1.5 is older than installed 2.0"), messages.end());
    // Addresses are redacted in the log.
    const auto failures = std::count_if(messages.begin(), messages.end(), [](const std::string& message) {
        // Only the start and end of the message are compared, since the address between them is
        // redacted.
        return message.starts_with("Failed to fetch feed ") &&
               message.ends_with("The feed server answered with HTTP status 404.");
    });
    EXPECT_EQ(failures, 4);
}

TEST_F(SparkleProviderTest, FeedRedirectsKeepOrRaiseTheSchemeAndRelativeAddressesFollowThem) {
    // The enclosure address is relative, so the result shows which address the provider resolved
    // it against.
    const std::string body = feed(R"(<item><sparkle:version>2.1</sparkle:version>
        <enclosure url="downloads/App-2.1.zip" length="5"/></item>)");
    server.routeForHost("feeds.example.com", "GET", "/appcast.xml",
                        [body](const RecordedRequest&) { return CannedResponse::text(body); });
    // Registers the four redirects from /http-to-http to /https-to-https, each leading to the feed
    // on the other host. The lambda keeps its own string of the target scheme because it runs
    // later, when a request arrives.
    for (const char* from : {"http", "https"})
        for (const char* to : {"http", "https"})
            server.routeForHost("example.com", "GET", std::string("/") + from + "-to-" + to,
                                [to = std::string(to)](const RecordedRequest&) {
                                    return CannedResponse::redirect(302, to + "://feeds.example.com/appcast.xml");
                                });
    struct Row {
        const char* from;
        const char* to;
        bool followed;
    };
    // Only the step from https down to http is refused, since it would give up the protection the
    // feed address started with.
    const Row rows[] = {{"http", "http", true}, {"http", "https", true}, {"https", "https", true}, {"https", "http", false}};
    const SparkleProvider sparkle = provider();
    for (const Row& row : rows) {
        const auto start = *Url::parse(std::string(row.from) + "://example.com/" + row.from + "-to-" + row.to);
        const auto fetched = sparkle.fetchAppcast(start, std::nullopt, {});
        // Checks both outcomes at once. As an ASSERT it also guards the dereference below, because
        // a row that should be followed has a value once this line has passed.
        ASSERT_EQ(fetched.has_value(), row.followed) << start.absoluteString();
        if (!row.followed) continue;
        ASSERT_EQ(fetched->appcast.items.size(), 1u);
        EXPECT_EQ(fetched->appcast.items[0].downloadURL->absoluteString(),
                  std::string(row.to) + "://feeds.example.com/downloads/App-2.1.zip");
    }
}

TEST_F(SparkleProviderTest, UnreachableFeedIsAFailureNotUpToDate) {
    server.route("GET", "/appcast.xml", CannedResponse::text("busy", 503));
    const auto installation = sparkleApp("https://example.com/appcast.xml");
    auto sparkle = provider();
    // Runs with and without stored evidence, because a refresh that holds evidence must not take a
    // 503 for an unchanged feed.
    for (const auto& evidence : {std::optional<ConditionalRequestEvidence>{},
                                 std::optional<ConditionalRequestEvidence>{evidenceOf("e")}}) {
        auto answer = sparkle.refreshCandidate(installation, evidence, {});
        ASSERT_FALSE(answer.has_value());
        // The server answered: the source failed, not the network.
        EXPECT_EQ(providerErrorDescription(answer.error()),
                  "Update check failed: The feed server answered with HTTP status 503.");
    }

    // A feed address of another scheme is never fetched.
    const auto local = sparkleApp("file:///etc/passwd");
    auto answer = sparkle.checkForUpdate(local, {});
    ASSERT_FALSE(answer.has_value());
    // std::get throws when the variant holds another type, so this line checks the type of the
    // error as well as its kind.
    EXPECT_EQ(std::get<UpdateProviderError>(answer.error()).kind, UpdateProviderError::Kind::networkError);

    // A feed that is not XML fails to parse; with nothing else fetched the check fails.
    server.route("GET", "/broken.xml", CannedResponse::text("<rss><channel>"));
    auto broken = sparkle.checkForUpdate(sparkleApp("https://example.com/broken.xml"), {});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(providerErrorDescription(broken.error()), "Update check failed: Failed to parse appcast XML");

    // A feed that answers without anything usable is up to date.
    server.route("GET", "/empty.xml", CannedResponse::text(feed("")));
    auto empty = sparkle.checkForUpdate(sparkleApp("https://example.com/empty.xml"), {});
    ASSERT_TRUE(empty.has_value());
    // The outer value is present and the inner one empty: the check worked and found nothing to
    // offer. The cases above must not end here.
    EXPECT_FALSE(empty->has_value());
}

TEST_F(SparkleProviderTest, DeclinesAndFeedURLFailures) {
    auto sparkle = provider();
    // Contains Sparkle and an App Store receipt at once. The receipt decides, so the app is
    // declined despite the framework.
    const auto store = app(BundleBuilder(dir.path())
                               .name("Store")
                               .folder("Contents/Frameworks/Sparkle.framework")
                               .file("Contents/_MASReceipt/receipt", "r"),
                           "1.0");
    EXPECT_FALSE(sparkle.canHandle(store));
    auto declined = sparkle.checkForUpdate(store, {});
    ASSERT_FALSE(declined.has_value());
    EXPECT_EQ(providerErrorDescription(declined.error()), "App not supported: com.example.app");

    const auto framework = app(BundleBuilder(dir.path()).name("Framework").folder("Contents/Frameworks/Sparkle.framework"), "1.0");
    // The framework alone is enough to claim the app; a missing feed address is reported only when
    // the check runs.
    EXPECT_TRUE(sparkle.canHandle(framework));
    const auto plain = app(BundleBuilder(dir.path()).name("Plain"), "1.0");
    EXPECT_FALSE(sparkle.canHandle(plain));

    test::LogRecorder logs;
    // SUFeedURL is present but is the number 5. The key is enough for canHandle, yet it holds no
    // usable address, so the check fails without sending a request.
    const auto numeric = app(BundleBuilder(dir.path()).name("Numeric").extra("SUFeedURL", 5), "1.0");
    EXPECT_TRUE(sparkle.canHandle(numeric));
    auto noFeed = sparkle.checkForUpdate(numeric, {});
    ASSERT_FALSE(noFeed.has_value());
    EXPECT_EQ(providerErrorDescription(noFeed.error()),
              "Update check failed: The application includes Sparkle but does not publish a feed URL.");
    // The log uses the installation's name, App, and not the bundle name Numeric.
    EXPECT_EQ(logs.messages("SparkleProvider"), std::vector<std::string>{"No Sparkle feed URL found for App"});
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SparkleProviderTest, ForeignArchitectureNewerBuildAndHomepage) {
    server.route("GET", "/appcast.xml", CannedResponse::text(feed(
        R"(<link>https://example.com/notes.html</link>
           <item><sparkle:version>101</sparkle:version><sparkle:shortVersionString>1.9</sparkle:shortVersionString>
             <sparkle:informationalUpdate/><sparkle:minimumAutoupdateVersion>90</sparkle:minimumAutoupdateVersion>
             <enclosure url="https://example.com/App-arm.dmg" sparkle:arch="arm64" length="0"/></item>)")));
    // Installed 2.0 (100): the item's display version is older but its build is newer.
    const auto installation = sparkleApp("https://example.com/appcast.xml", "2.0", "100");

    // The only enclosure is for arm64 and the provider prefers x86_64. The update is still
    // reported, but without a download address.
    auto answer = provider(CPUArchitecture::x86_64).checkForUpdate(installation, {});
    ASSERT_TRUE(answer.has_value()) << providerErrorDescription(answer.error());
    ASSERT_TRUE(answer->has_value());
    const UpdateInfo& info = **answer;
    EXPECT_EQ(info.latestVersion, "1.9");
    EXPECT_FALSE(info.downloadURL.has_value());
    // Here the channel link differs from the feed address, so it is kept whole as the homepage and
    // not cut down to the host.
    EXPECT_EQ(info.homepageURL->absoluteString(), "https://example.com/notes.html");
    const auto& payload = info.actionPayload;
    EXPECT_FALSE(payload.contains("downloadURL"));
    EXPECT_FALSE(payload.contains("sparkleSignatureArtifactURL"));
    EXPECT_FALSE(payload.contains("downloadSize"));  // a length of 0 is no length
    EXPECT_FALSE(payload.contains("sparkleFileLength"));
    EXPECT_EQ(payload.at("feedURL"), "https://example.com/appcast.xml");
    // The arm64 file stays listed as a candidate even though it was not chosen as the download.
    EXPECT_TRUE(payload.contains("artifactCandidates"));
    EXPECT_EQ(payload.at("publisherUpgradeReviewRequired"), "true");
    EXPECT_EQ(payload.at("sparkleMinimumAutoupdateVersion"), "90");
}

TEST_F(SparkleProviderTest, PinnedBranches) {
    server.route("GET", "/appcast.xml", CannedResponse::text(feed(
        R"(<item><sparkle:version>3.0</sparkle:version></item><item><sparkle:version>2.5</sparkle:version></item>)")));
    const auto installation = sparkleApp("https://example.com/appcast.xml", "2.1");
    const std::string key = versionBranchInstallationKey(installation);

    // Selections are looked up by the installation's key. With major 2 pinned, 2.5 is offered to
    // the installed 2.1 and the higher 3.0 is passed over.
    auto inBranch = provider(CPUArchitecture::arm64, {{key, {2, "sparkle"}}}).checkForUpdate(installation, {});
    ASSERT_TRUE(inBranch.has_value());
    EXPECT_EQ((*inBranch)->latestVersion, "2.5");

    // The pin says major 1 but 2.1 is installed, so it no longer fits the app. The check reports
    // that and does not silently follow either branch.
    auto moved = provider(CPUArchitecture::arm64, {{key, {1, "github"}}}).checkForUpdate(installation, {});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(std::get<VersionBranchError>(moved.error()), VersionBranchError::installedMajorVersionChanged());

    const auto onFour = sparkleApp("https://example.com/appcast.xml", "4.0");
    // The pin fits the installed 4.0, but the feed only has 3.0 and 2.5. That is an error of its
    // own, so the user is not told that the app is up to date.
    auto none = provider(CPUArchitecture::arm64, {{versionBranchInstallationKey(onFour), {4, "sparkle"}}})
                    .checkForUpdate(onFour, {});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(std::get<VersionBranchError>(none.error()), VersionBranchError::feedHasNoUsableRelease());
}

TEST_F(SparkleProviderTest, PlanBuildingIsPassedThrough) {
    auto sparkle = provider();
    UpdateInfo info;
    info.latestVersion = "9";
    auto candidate = sparkle.makeCandidate(info, test::makeInstallation("1"), 5.0);
    ASSERT_FALSE(candidate.has_value());
    // The builder's own error comes back unchanged, which shows that the provider neither wraps
    // nor replaces it.
    EXPECT_EQ(std::get<SparkleTypedPlanError>(candidate.error()).kind, SparkleTypedPlanError::Kind::insecureArtifactURL);
    ASSERT_EQ(builder->seen.size(), 1u);
    EXPECT_EQ(builder->seen[0].latestVersion, "9");
}

}  // namespace
}  // namespace tandrel

#include "sources/AppStoreProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "support/BundleBuilder.h"
#include "support/FakeTool.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::CannedResponse;
using test::FakeResponse;
using test::FakeTool;
using test::LocalHttpServer;
using test::LogRecorder;
using test::RecordedRequest;
using test::TempDir;

using Opt = std::optional<std::string>;
const EnvironmentMap kToolEnvironment{{"PATH", "/usr/bin:/bin"}};

// Answers from a map the test fills. A bundle identifier that is not in it gives no product, so
// tests that leave the map empty run without this source.
class FakeSoftwareMap final : public SoftwareMapReading {
public:
    // std::less<> lets find() take the string_view directly, without building a std::string for
    // each lookup.
    std::map<std::string, SoftwareMapProduct, std::less<>> products;
    std::optional<SoftwareMapProduct> productForBundleIdentifier(std::string_view bundleIdentifier) override {
        auto found = products.find(bundleIdentifier);
        if (found == products.end()) return std::nullopt;
        return found->second;
    }
};

// The message has to follow the provider's tag at once, but the line may go on after it, so this
// also matches longer messages with the same beginning.
bool hasLine(const LogRecorder& recorder, UpdateLogLevel level, const std::string& message) {
    const std::string levelName(logLevelName(level));
    // The lines are held in one local list, because begin() and end() below must belong to the
    // same container.
    const auto lines = recorder.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(levelName) != std::string::npos &&
               line.find("[AppStoreProvider] " + message) != std::string::npos;
    });
}

TEST(AppStoreProviderTest, VersionRules) {
    struct SplitCase {
        std::string installed;
        Opt build, storeVersion, expected;
        Opt display, buildNumber;
    };
    // The expected version is read as a build number only if it is a single part while the
    // installed and the store version both have several, and an installed build is known. So
    // "1234" beside 2.3.1, build 1200 and store 2.3.1 is a build; take away the build or the store
    // version and it is a display version. Blank text and "(null)" count as nothing. Dots at the
    // edges do not make several parts, so "..5.." is still a build.
    const std::vector<SplitCase> splits = {
        {"2.3.1", "1200", "2.3.1", std::nullopt, std::nullopt, std::nullopt},
        {"2.3.1", "1200", "2.3.1", " (null) ", std::nullopt, std::nullopt},
        {"2.3.1", "1200", "2.3.1", "", std::nullopt, std::nullopt},
        {"2.3.1", "1200", "2.3.1", "1234", std::nullopt, "1234"},
        {"2.3.1", "1200", "2.3.1", " 2.3.1\n", "2.3.1", std::nullopt},
        {"2.3.1", "1200", "2.4", "2.4", "2.4", std::nullopt},
        {"2.3.1", "1200", std::nullopt, "1234", "1234", std::nullopt},
        {"2.3.1", std::nullopt, "2.3.1", "1234", "1234", std::nullopt},
        {"2.3.1", " ", "2.3.1", "1234", "1234", std::nullopt},
        {"2", "1200", "2.3.1", "1234", "1234", std::nullopt},
        {"2.3.1", "1200", "2", "1234", "1234", std::nullopt},
        {"2.3.1", "1200", "2.3.1", "2.4", "2.4", std::nullopt},
        {"2.3.1", "1200", "2.3.1", "..5..", std::nullopt, "..5.."},
    };
    for (const auto& c : splits) {
        auto [display, build] = AppStoreProvider::splitExpectedBundleVersion(c.installed, c.build, c.storeVersion,
                                                                             c.expected);
        // The installed and expected texts name the failing row, since the loop gives no other
        // hint.
        EXPECT_EQ(display, c.display) << c.installed << " / " << c.expected.value_or("-");
        EXPECT_EQ(build, c.buildNumber) << c.installed << " / " << c.expected.value_or("-");
    }

    struct LatestCase {
        std::string installed;
        Opt mas, expectedDisplay, store;
        std::string latest;
    };
    // A blank mas answer counts as none. After that an expected 5.5 beats the store's 5.2, but an
    // expected 4.0 does not when 5.0 is installed. The result does not fall below the installed
    // version here, as the store's 4.9 shows. With nothing known at all it is "0.0.0".
    const std::vector<LatestCase> latests = {
        {"5.0", "5.1", std::nullopt, "5.2", "5.1"},
        {"5.0", " 4.0 ", "6.0", "5.2", "4.0"},  // mas is taken without comparison
        {"5.0", "", "5.5", "5.2", "5.5"},
        {"5.0", std::nullopt, "4.0", "5.2", "5.2"},
        {"5.0", std::nullopt, std::nullopt, "4.9", "5.0"},
        {" ", std::nullopt, std::nullopt, std::nullopt, "0.0.0"},
    };
    for (const auto& c : latests)
        EXPECT_EQ(AppStoreProvider::selectLatestAppStoreVersion(c.installed, c.mas, c.expectedDisplay, c.store),
                  c.latest)
            << c.installed;

    // Blanks around a build are ignored. Equal builds are not older, and a missing or blank one on
    // either side gives false, so no update is announced without two builds to compare.
    EXPECT_TRUE(AppStoreProvider::isInstalledBuildOlder("1200", " 1234"));
    EXPECT_FALSE(AppStoreProvider::isInstalledBuildOlder("1234", "1234"));
    EXPECT_FALSE(AppStoreProvider::isInstalledBuildOlder(std::nullopt, "1234"));
    EXPECT_FALSE(AppStoreProvider::isInstalledBuildOlder("1200", " "));
}

TEST(AppStoreProviderTest, RecognisesIPhoneApplications) {
    TempDir dir;
    // Each bundle gets its own name, so the bundles do not overwrite one another in the shared
    // folder.
    auto make = [&](const std::string& name) { return BundleBuilder(dir.path()).name(name).noExecutable(); };
    EXPECT_TRUE(AppStoreProvider::isIOSAppBundle(make("A").extra("DTPlatformName", "iPhoneOS").write()));
    EXPECT_TRUE(AppStoreProvider::isIOSAppBundle(make("B").extra("LSRequiresIPhoneOS", true).write()));
    EXPECT_FALSE(AppStoreProvider::isIOSAppBundle(make("C").extra("LSRequiresIPhoneOS", false).write()));
    EXPECT_FALSE(AppStoreProvider::isIOSAppBundle(make("D").extra("DTPlatformName", "macosx").write()));
    // The key has to be a real boolean; the text "yes" does not count as true.
    EXPECT_FALSE(AppStoreProvider::isIOSAppBundle(make("E").extra("LSRequiresIPhoneOS", "yes").write()));
    // A bundle without an Info.plist gives a plain false and not an error.
    EXPECT_FALSE(AppStoreProvider::isIOSAppBundle(make("F").noInfoPlist().write()));
}

// Members are built in the order they are declared, and that order matters: both tools need the
// folder, and the cache needs the path of mas. The server's handler keeps a pointer to this
// object, so a Fixture must stay where it was created.
struct Fixture {
    TempDir dir;
    // Lookup answers by the query text after "?", read on the server's thread: only the loopback
    // orders a test's answers before the requests, which the thread sanitizer does not see.
    // Declared before the server, whose end joins its threads.
    std::mutex lookupsMutex;
    std::map<std::string, CannedResponse> lookups;
    // Takes the place of the iTunes host. The provider reaches it through the client configuration
    // made in provider(), and requests() then shows what was asked.
    LocalHttpServer server{LocalHttpServer::Options{{"itunes.apple.com"}}};
    FakeTool mdls{dir.path(), "mdls"};
    FakeTool mas{dir.path(), "mas"};
    // Starts at zero and is not moved by the tests here, so time does not pass for the cache.
    ManualClock clock{0};
    std::shared_ptr<MasOutdatedCache> cache = std::make_shared<MasOutdatedCache>(
        MasToolConfiguration::atPath(mas.path(), kToolEnvironment), std::make_shared<ProcessRunner>(), clock);
    std::shared_ptr<FakeSoftwareMap> softwareMap = std::make_shared<FakeSoftwareMap>();

    // The query has to match the request's text exactly, with the same parameter order and percent
    // signs, or the default answer is given instead.
    void answerLookup(const std::string& query, CannedResponse response) {
        std::lock_guard lock(lookupsMutex);
        lookups[query] = std::move(response);
    }

    Fixture() {
        // Covers calls that ask about one bundle. The plain "outdated" call is left for each test
        // to answer.
        mas.onPrefix({"outdated", "--bundle"}, FakeResponse{});
        server.route("GET", "/lookup", [this](const RecordedRequest& request) {
            std::lock_guard lock(lookupsMutex);
            auto found = lookups.find(request.query);
            // A query without a prepared answer gets a valid, empty result list, so a test sees
            // "not found" and not a failed request.
            return found == lookups.end() ? CannedResponse::text(R"({"results":[]})") : found->second;
        });
    }

    // Each provider gets its own process runner and client but shares the fixture's cache and
    // software map, so answers put into the map after this call still count.
    AppStoreProvider provider(std::shared_ptr<ConfigManager> config = std::make_shared<ConfigManager>()) {
        AppStoreProviderServices services;
        services.outdatedCache = cache;
        services.httpClient = HttpClient(server.clientConfig());
        services.mdlsPath = mdls.path();
        services.processRunner = std::make_shared<ProcessRunner>();
        services.toolEnvironment = kToolEnvironment;
        services.softwareMap = softwareMap;
        return AppStoreProvider(AppStoreProviderArguments{ProviderIdentity::appStore(), std::move(config), nullptr},
                                std::move(services));
    }

    // Writes a bundle with a store receipt and returns the matching installation. The build is set
    // on the installation only, not in the bundle. The version is handed to the builder before it
    // is moved into the installation; the other way round the bundle would get an emptied text.
    AppInstallation install(const std::string& bundleIdentifier, std::string version,
                            std::optional<std::string> build = std::nullopt, bool iPhone = false) {
        BundleBuilder builder(dir.path());
        builder.name(bundleIdentifier).bundleIdentifier(bundleIdentifier).version(version).noExecutable().file(
            "Contents/_MASReceipt/receipt", "receipt");
        // Written in small letters here and as "iPhoneOS" in the bundle test above; both have to
        // be recognised.
        if (iPhone) builder.extra("DTPlatformName", "iphoneos");
        AppInstallation app;
        app.id = Uuid::random();
        app.name = "Sample";
        app.bundleIdentifier = bundleIdentifier;
        app.currentVersion = std::move(version);
        app.buildNumber = std::move(build);
        app.installLocation = builder.write();
        return app;
    }

    void answerMdls(const AppInstallation& app, std::string output) {
        // The bundle's path is part of the expected arguments, so each application can have its
        // own App ID.
        mdls.on({"-name", "kMDItemAppStoreAdamID", "-raw", app.installLocation.string()},
                FakeResponse{.standardOutput = std::move(output)});
    }
};

// Takes the inner fields of a single result, without the braces around them.
std::string lookupBody(const std::string& fields) { return R"({"resultCount":1,"results":[{)" + fields + "}]}"; }

TEST(AppStoreProviderTest, OnlyReceiptBundlesHomebrewDoesNotOwn) {
    Fixture f;
    auto provider = f.provider();
    AppInstallation app = f.install("com.example.store", "1.0");
    EXPECT_TRUE(provider.canHandle(app));

    AppInstallation adopted = app;
    adopted.homebrewStatus = HomebrewStatus::adopted("store");
    AppInstallation noReceipt = app;
    std::filesystem::remove(app.installLocation / "Contents/_MASReceipt/receipt");
    for (const auto& candidate : {adopted, noReceipt}) {
        EXPECT_FALSE(provider.canHandle(candidate));
        auto result = provider.checkForUpdate(candidate, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(std::get<UpdateProviderError>(result.error()),
                  UpdateProviderError::unsupportedApp("com.example.store"));
    }
    // Neither refusal sent a lookup: the provider decides before it uses the network.
    EXPECT_TRUE(f.server.requests().empty());
}

TEST(AppStoreProviderTest, ConfigurationFailurePassesThrough) {
    Fixture f;
    // Points at a folder that does not exist, so the configuration cannot be loaded and the check
    // ends with that error.
    auto provider = f.provider(std::make_shared<ConfigManager>(ConfigSearchLocations{f.dir / "nothing", std::nullopt}));
    auto result = provider.checkForUpdate(f.install("com.example.store", "1.0"), {});
    ASSERT_FALSE(result);
    // The error can hold several types. This stops the test if it holds another one, since
    // std::get would throw.
    ASSERT_TRUE(std::holds_alternative<ConfigError>(result.error()));
    EXPECT_EQ(std::get<ConfigError>(result.error()).kind, ConfigError::Kind::fileNotFound);
}

TEST(AppStoreProviderTest, MasLatestWinsExceptForIPhoneApplications) {
    Fixture f;
    // The leading number is the App ID. It is tied to a bundle by the mdls answers below, 42 for
    // the Mac application and 43 for the iPhone one.
    f.mas.on({"outdated"}, FakeResponse{.standardOutput = "42 Mac (5.0 -> 5.1)\n43 Phone (5.0 -> 5.1)\n"});
    f.answerLookup("bundleId=com.example.mac&country=us", CannedResponse::text(lookupBody(R"("kind":"mac-software","version":"5.2","trackId":42)")));
    f.answerLookup("bundleId=com.example.phone&country=us", CannedResponse::text(lookupBody(R"("kind":"mac-software","version":"5.2","trackId":43)")));
    auto provider = f.provider();
    AppInstallation mac = f.install("com.example.mac", "5.0");
    AppInstallation phone = f.install("com.example.phone", "5.0", std::nullopt, true);
    f.answerMdls(mac, "42\n");
    f.answerMdls(phone, "43\n");

    auto macInfo = provider.checkForUpdate(mac, {});
    ASSERT_TRUE(macInfo && *macInfo);
    // Both sources know a newer version, and 5.1 from mas is taken although the lookup offers 5.2.
    EXPECT_EQ((*macInfo)->latestVersion, "5.1");
    EXPECT_EQ((*macInfo)->appId, mac.id);
    EXPECT_EQ((*macInfo)->providerIdentifier, "appStore");
    // The whole map is compared, so an additional key would fail as well. The address is built
    // from the App ID.
    EXPECT_EQ((*macInfo)->actionPayload, (std::map<std::string, std::string>{
                                             {"appStoreURL", "https://apps.apple.com/app/id42"},
                                             {"appStoreID", "42"},
                                             {"appStoreUpdateAvailable", "true"}}));

    auto phoneInfo = provider.checkForUpdate(phone, {});
    ASSERT_TRUE(phoneInfo && *phoneInfo);
    // Same data as for the Mac application, but the entry from mas is passed over and the lookup's
    // 5.2 is used. It is still above the installed 5.0, so the update flag is set.
    EXPECT_EQ((*phoneInfo)->latestVersion, "5.2");
    EXPECT_EQ((*phoneInfo)->actionPayload.at("appStoreUpdateAvailable"), "true");
}

TEST(AppStoreProviderTest, ExpectedBuildNumberFromTheSoftwareMap) {
    Fixture f;
    f.mas.on({"outdated"}, FakeResponse{});
    // The blanks around the number test the trimming. The App ID 77 differs from the lookup's 99
    // so that the payload shows which source it came from.
    f.softwareMap->products["com.example.build"] = SoftwareMapProduct{" 1234 ", 77};
    f.answerLookup("bundleId=com.example.build&country=us", CannedResponse::text(lookupBody(R"("kind":"mac-software","version":"2.3.1","trackId":99)")));
    auto provider = f.provider();
    auto info = provider.checkForUpdate(f.install("com.example.build", "2.3.1", "1200"), {});
    // The display versions are equal at 2.3.1, so the flag can only come from the builds: 1200 is
    // older than 1234.
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->latestVersion, "2.3.1");
    EXPECT_EQ((*info)->latestBuildNumber, "1234");
    EXPECT_EQ((*info)->actionPayload.at("appStoreUpdateAvailable"), "true");
    // The software map's number comes before the lookup's trackId.
    EXPECT_EQ((*info)->actionPayload.at("appStoreID"), "77");
}

TEST(AppStoreProviderTest, FallsBackToLookupByMetadataAppID) {
    Fixture f;
    f.mas.on({"outdated"}, FakeResponse{});
    // The first lookup fails, which leaves the App ID from mdls as the way to the second answer.
    f.answerLookup("bundleId=com.example.fallback&country=us", CannedResponse::text("gone", 404));
    f.answerLookup("id=42&country=us", CannedResponse::text(lookupBody(
        R"("kind":"mac-software","version":"3.0","trackId":42,"releaseNotes":"  Fixes.\n",)"
        R"("sellerUrl":"https://vendor.example/","trackViewUrl":"https://apps.apple.com/app/x/id42",)"
        R"("currentVersionReleaseDate":"2024-03-01T12:00:00Z","fileSizeBytes":"1048576")")));
    auto provider = f.provider();
    AppInstallation app = f.install("com.example.fallback", "2.0");
    f.answerMdls(app, "42\n");

    // Has to exist before the check runs, as its lines are looked up afterwards.
    LogRecorder recorder;
    auto info = provider.checkForUpdate(app, {});
    ASSERT_TRUE(info && *info);
    EXPECT_TRUE(hasLine(recorder, UpdateLogLevel::warning, "iTunes lookup failed with status: 404"));
    EXPECT_TRUE(hasLine(recorder, UpdateLogLevel::debug, "Falling back to iTunes lookup by App ID: 42"));
    EXPECT_TRUE(hasLine(recorder, UpdateLogLevel::debug, "App Store file size for Sample: 1048576 bytes"));
    EXPECT_TRUE(hasLine(recorder, UpdateLogLevel::debug, "App Store check for Sample: installed=2.0, latest=3.0"));
    EXPECT_EQ((*info)->latestVersion, "3.0");
    EXPECT_EQ((*info)->releaseNotes, "Fixes.");
    // With notes in the answer there is no separate address for them; compare the last fallback
    // test, where the notes are missing and the address is set.
    EXPECT_EQ((*info)->releaseNotesURL, std::nullopt);
    EXPECT_EQ((*info)->homepageURL, Url::parse("https://vendor.example/"));
    // 2024-03-01T12:00:00Z in Unix seconds.
    EXPECT_EQ((*info)->publishedDate, 1709294400.0);
    EXPECT_EQ((*info)->actionPayload.at("downloadSize"), "1048576");
    // Built from the number 42 and not taken from trackViewUrl, which has another path.
    EXPECT_EQ((*info)->actionPayload.at("appStoreURL"), "https://apps.apple.com/app/id42");
}

TEST(AppStoreProviderTest, OtherKindKeepsEverythingButItsVersion) {
    Fixture f;
    f.mas.on({"outdated"}, FakeResponse{});
    f.answerLookup("bundleId=com.example.ios&country=us", CannedResponse::text(lookupBody(
        R"("kind":"software","version":"9.0","trackId":555,"releaseNotes":" \n ",)"
        R"("trackViewUrl":"https://apps.apple.com/app/ios/id555")")));
    auto provider = f.provider();
    LogRecorder recorder;
    auto info = provider.checkForUpdate(f.install("com.example.ios", "1.0"), {});
    ASSERT_TRUE(info && *info);
    // The kind is not "mac-software", so its version 9.0 is ignored and the installed 1.0 stands.
    // The flag is then left out entirely and not set to "false".
    EXPECT_EQ((*info)->latestVersion, "1.0");
    EXPECT_FALSE((*info)->actionPayload.contains("appStoreUpdateAvailable"));
    // The App ID is still taken from this answer, although its version was not.
    EXPECT_EQ((*info)->actionPayload.at("appStoreID"), "555");
    // White-space notes are kept as an empty text, so there is no notes address.
    EXPECT_EQ((*info)->releaseNotes, "");
    EXPECT_EQ((*info)->releaseNotesURL, std::nullopt);
    // "(null)" from the metadata tool: no lookup by App ID.
    EXPECT_EQ(f.server.requests().size(), 1u);
    EXPECT_TRUE(recorder.messages("AppStoreProvider").size() == 1u);
}

TEST(AppStoreProviderTest, NothingKnownAnswersInstalledWithTheSearchPage) {
    Fixture f;
    // A failing mas run does not fail the check; it simply adds no version.
    f.mas.on({"outdated"}, FakeResponse{.exitCode = 1});
    auto provider = f.provider();
    // Holds the characters that would start a new parameter or a fragment in an address. They must
    // appear as %26, %3D and %23, both in the search page and in the lookup.
    const std::string identifier = "com.example.odd&entity=x#y";
    LogRecorder recorder;
    auto info = provider.checkForUpdate(f.install(identifier, "4.0"), {});
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->latestVersion, "4.0");
    const std::string search = "https://apps.apple.com/search?term=com.example.odd%26entity%3Dx%23y";
    // No source gave an App ID, so the payload has neither the ID nor the update flag, only the
    // search page.
    EXPECT_EQ((*info)->actionPayload,
              (std::map<std::string, std::string>{{"appStoreURL", search}}));
    // Without any notes, the page stands in as their address, unlike the blank notes in the test
    // above.
    EXPECT_EQ((*info)->releaseNotesURL, Url::parse(search));
    EXPECT_EQ((*info)->homepageURL, Url::parse(search));
    EXPECT_EQ((*info)->releaseNotes, std::nullopt);
    // The identifier could not add a parameter to the lookup; the empty list is not logged.
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.server.requests()[0].query, "bundleId=com.example.odd%26entity%3Dx%23y&country=us");
    EXPECT_EQ(recorder.messages("AppStoreProvider"),
              std::vector<std::string>{"App Store check for Sample: installed=4.0, latest=4.0"});
}

TEST(AppStoreProviderTest, MetadataAppIDParsing) {
    Fixture f;
    auto provider = f.provider();
    struct Case {
        std::string output;
        std::optional<std::int64_t> expected;
    };
    // Blanks and a plus sign are accepted, so " +7 " gives 7. Negative numbers and trailing
    // letters are refused, and so is a number of twenty nines, which does not fit in 64 bits.
    const std::vector<Case> cases = {{"123\n", 123}, {" +7 ", 7},           {"(null)", std::nullopt},
                                     {"", std::nullopt}, {"-5", std::nullopt}, {"12x", std::nullopt},
                                     {"99999999999999999999", std::nullopt}};
    int index = 0;
    for (const auto& c : cases) {
        // A new bundle for each row gives a new path, so each row's mdls answer belongs to that
        // row alone.
        AppInstallation app = f.install("com.example.id" + std::to_string(index++), "1.0");
        f.answerMdls(app, c.output);
        EXPECT_EQ(provider.appStoreAdamID(app.installLocation, {}), c.expected) << c.output;
    }
    // A path with shell characters reaches the tool as one argument.
    AppInstallation odd = f.install("com.example.q'$(x)", "1.0");
    f.answerMdls(odd, "8\n");
    EXPECT_EQ(provider.appStoreAdamID(odd.installLocation, {}), 8);
}

}  // namespace
}  // namespace tandrel

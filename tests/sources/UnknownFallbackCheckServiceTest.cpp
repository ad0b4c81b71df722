/*
 * Runs the fallback update check for applications without a known source against a local HTTP
 * server that answers under several public host names. The fixture holds a temporary directory for
 * application bundles, the server, a clock that moves only when a test moves it, and the service
 * settings. A typical test adds routes, builds a service with make(), runs one step or the whole
 * of detect(), then compares the answer, the recorded requests, the log and the cache. Settings
 * are changed before the service is built. The last test wires the real providers into a registry
 * and checks their order.
 */
#include "sources/UnknownFallbackCheckService.h"
#include "base/Json.h"
#include "sources/GitHubRepositoryEvidence.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "base/Regex.h"
#include "sources/AppStoreProvider.h"
#include "sources/CustomRuleProvider.h"
#include "sources/GitHubProvider.h"
#include "sources/GitHubReleaseService.h"
#include "sources/GoogleUpdateProvider.h"
#include "sources/HomebrewProvider.h"
#include "sources/SourceAdapters.h"
#include "sources/SparkleProvider.h"
#include "sources/UnknownFallbackProvider.h"
#include "support/BundleBuilder.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"
#include "process/ProcessRunner.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::RecordedRequest;

// Two releases, newest first. Only 2.0 carries notes, a signature and the length 4321, so choosing
// the 1.5 item by mistake would break several expectations at once. The notes are padded with
// spaces to show that they get trimmed.
constexpr std::string_view kAppcast = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
<title>App</title><link>https://feeds.example/a.xml</link>
<item><title>2.0</title><sparkle:version>200</sparkle:version><sparkle:shortVersionString>2.0</sparkle:shortVersionString>
<description><![CDATA[ New things ]]></description>
<enclosure url="https://feeds.example/App-2.0.zip" length="4321" sparkle:edSignature="c2ln" type="application/octet-stream"/></item>
<item><title>1.5</title><sparkle:version>150</sparkle:version><sparkle:shortVersionString>1.5</sparkle:shortVersionString>
<enclosure url="https://feeds.example/App-1.5.zip" length="1" type="application/octet-stream"/></item>
</channel></rss>)";

// Satisfies the providers' need for a plan builder while refusing every request. The two methods
// return different errors, so an unexpected planning call shows which of them was reached.
struct NoPlans final : UnknownTypedPlanBuilding {
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&, const AppInstallation&, double,
                                                                 const TypedPlanInputs&) const override {
        return std::unexpected(UnknownTypedPlanError::appIdentifierMismatch);
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
        return std::unexpected(UnknownTypedPlanError::installedStateChanged);
    }
};

// The same refusals behind the interface that SparkleProvider takes. The Unknown error converts
// into TypedPlanError, so no Sparkle-specific error is needed.
struct NoSparklePlans final : SparkleTypedPlanBuilding {
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&, const AppInstallation&, double,
                                                                 const TypedPlanInputs&) const override {
        return std::unexpected(UnknownTypedPlanError::appIdentifierMismatch);
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
        return std::unexpected(UnknownTypedPlanError::installedStateChanged);
    }
};

// The same refusals again, for the builder interface that CustomRuleProvider::make takes.
struct NoCustomPlans final : CustomRuleTypedPlanBuilding {
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&, const AppInstallation&, double,
                                                                 const TypedPlanInputs&) const override {
        return std::unexpected(UnknownTypedPlanError::appIdentifierMismatch);
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
        return std::unexpected(UnknownTypedPlanError::installedStateChanged);
    }
};

class UnknownFallbackCheckServiceTest : public ::testing::Test {
protected:
    // Both architectures are pinned so that results do not depend on the machine running the
    // tests. GitHub is off unless a test turns it on before building its service.
    UnknownFallbackCheckServiceTest() {
        settings.architectureContext.hostArch = CPUArchitecture::arm64;
        settings.architectureContext.preferredArch = CPUArchitecture::arm64;
        settings.enableGitHub = false;
    }

    // Takes the client configuration as an argument so that a test can pass an altered one, or one
    // whose server is already gone. The service, the GitHub factory and the App Store lookup all
    // get the same client. The clock lambdas capture this and read now on each call, so moving now
    // also ages the caches of services already built; nothing made from the result may be used
    // after the fixture ends.
    UnknownFallbackCheckServiceDependencies dependencies(const HttpClientConfig& config) {
        HttpClient http(config);
        return UnknownFallbackCheckServiceDependencies{
            .http = http,
            .makeGitHubService = GitHubReleaseService::factory(GitHubReleaseServiceDependencies{
                .http = http,
                .defaults = nullptr,
                .classificationCache = std::make_shared<GitHubClassificationCache>(dir / "Support", [this] { return now; }),
                .releaseNotes = nullptr,
                .architectureOverrides = nullptr,
                .caskHomepage = {},
                .caskToken = {},
                .wallClock = [this] { return now; },
            }),
            .appStoreLookup = std::make_shared<ITunesLookup>(http),
            .architectureOverrides = nullptr,
            .curatedFeed = {},
            .wallClock = [this] { return now; },
        };
    }
    // Each call gives a new service with an empty answer cache. It dereferences server, so it
    // cannot be used once a test has reset that pointer.
    std::shared_ptr<UnknownFallbackCheckService> make() {
        return std::make_shared<UnknownFallbackCheckService>(settings, dependencies(server->clientConfig()));
    }
    // The name is always "App", whatever the bundle is called, because the expected log lines
    // contain it. Some tests pass a path at which they have written no bundle.
    AppInstallation installation(const std::filesystem::path& bundle, std::string version = "1.0",
                                 std::string bundleIdentifier = "com.example.app") {
        auto app = test::makeInstallation(std::move(version), std::nullopt, std::move(bundleIdentifier), bundle);
        app.name = "App";
        return app;
    }
    // Compared before and after a check to tell an answer from the cache, which leaves the count
    // unchanged, from one that went to the network.
    std::size_t requestCount() const { return server->requests().size(); }

    test::TempDir dir;
    // Held by pointer so that the offline test can destroy the server halfway through.
    std::unique_ptr<test::LocalHttpServer> server = std::make_unique<test::LocalHttpServer>(test::LocalHttpServer::Options{
        {"api.github.com", "github.com", "feeds.example", "dl.example", "itunes.apple.com",
         "downloads.curated-publisher.example"}});
    // Advanced by hand, so cache expiry is tested without waiting.
    double now = 1'750'000'000;
    UnknownFallbackCheckServiceSettings settings;
};

// Goes through the provider rather than the service alone, which covers the identity the provider
// puts on the answer as well as the cached second check.
TEST_F(UnknownFallbackCheckServiceTest, InstalledSparkleFeedAnswersThroughTheProviderAndIsCached) {
    server->routeForHost("feeds.example", "GET", "/a.xml",
                         [](const RecordedRequest&) { return CannedResponse::text(std::string(kAppcast)); });
    const auto bundle = test::BundleBuilder(dir.path()).name("App").extra("SUFeedURL", "https://feeds.example/a.xml").write();
    auto service = make();
    UnknownFallbackProvider provider(ProviderIdentity::unknownFallback(), service, std::make_shared<NoPlans>());
    test::LogRecorder log;
    const auto answer = provider.checkForUpdate(installation(bundle), {});
    // The answer has two layers: the outer one says whether the check could be carried out, the
    // inner one whether it found an update.
    ASSERT_TRUE(answer && *answer);
    const UpdateInfo& info = **answer;
    // The top-level identifier is that of the fallback provider; the source that really answered
    // is kept in the payload as unknownDiscoveredProvider.
    EXPECT_EQ(info.providerIdentifier, "unknownFallback");
    EXPECT_EQ(info.latestVersion, "2.0");
    EXPECT_EQ(info.downloadURL->absoluteString(), "https://feeds.example/App-2.0.zip");
    EXPECT_EQ(info.releaseNotes, "New things");
    EXPECT_EQ(info.homepageURL->absoluteString(), "https://feeds.example");
    EXPECT_EQ(info.actionPayload.at("unknownDiscoveredProvider"), "sparkle");
    EXPECT_EQ(info.actionPayload.at("unknownDiscoveryOrigin"), "installedSparkleFeed");
    EXPECT_EQ(info.actionPayload.at("unknownMetadataOrigin"), "https://feeds.example/a.xml");
    // Payload values are text, so the length attribute 4321 comes back as a string.
    EXPECT_EQ(info.actionPayload.at("sparkleFileLength"), "4321");
    EXPECT_EQ(info.actionPayload.at("sparkleEdSignature"), "c2ln");
    EXPECT_EQ(info.actionPayload.at("downloadURL"), "https://feeds.example/App-2.0.zip");
    const auto messages = log.messages("UnknownSource");
    EXPECT_NE(std::ranges::find(messages, "Found update via Sparkle feed"), messages.end());
    // The feed must be the very first request, so the application's own feed is asked before any
    // other source.
    const auto feedRequest = server->requests().front();
    EXPECT_EQ(feedRequest.header("Accept"), "application/xml,application/rss+xml,application/json,text/plain,*/*");

    const std::size_t before = requestCount();
    // Exactly 1800 later the stored answer still counts; the test further down moves the clock by
    // 1800.5 and sees new requests.
    now += 1800;
    ASSERT_TRUE(provider.checkForUpdate(installation(bundle), {}));
    EXPECT_EQ(requestCount(), before);
    EXPECT_EQ(log.messages("UnknownSource").back(),
              "Using cached fallback detection result for com.example.app: latest=2.0");
}

// The configured address ends in "mac" without a slash, so that last segment is replaced: /dl/mac
// leads to /dl/latest-mac.yml, and the relative path in the feed resolves to
// /dl/App-2.0.0-mac.zip.
TEST_F(UnknownFallbackCheckServiceTest, ElectronFeedBesideTheConfiguredAddress) {
    server->routeForHost("dl.example", "GET", "/dl/latest-mac.yml", [](const RecordedRequest&) {
        return CannedResponse::text("version: 2.0.0\npath: App-2.0.0-mac.zip\nsha512: x\n");
    });
    const auto bundle = test::BundleBuilder(dir.path())
                            .name("App")
                            .file("Contents/Resources/app-update.yml", "provider: generic\nurl: 'https://dl.example/dl/mac'\n")
                            .write();
    auto service = make();
    const auto answer = service->checkElectronUpdater(installation(bundle), {});
    ASSERT_TRUE(answer && *answer);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/dl/latest-mac.yml");
    // The query is matched by pattern because the number varies in form, with or without a
    // fraction. Matching the whole query also rules out any further parameter.
    EXPECT_TRUE(Regex::fromLiteral(R"(ts=[0-9]+(\.[0-9]+)?)").matchesWhole(requests[0].query)) << requests[0].query;
    EXPECT_EQ((*answer)->downloadURL->absoluteString(), "https://dl.example/dl/App-2.0.0-mac.zip");
    // Called directly, this step labels its answer "custom"; the Sparkle answer above, which came
    // through the provider, carries "unknownFallback".
    EXPECT_EQ((*answer)->providerIdentifier, "custom");
    EXPECT_EQ((*answer)->actionPayload.at("unknownDiscoveryOrigin"), "installedElectronConfiguration");
    // The origin is the address from the application's configuration, not that of the metadata
    // file fetched beside it.
    EXPECT_EQ((*answer)->actionPayload.at("unknownMetadataOrigin"), "https://dl.example/dl/mac");
    // The expected text is built from the recorded request target, since the evidence includes the
    // ts value that was sent.
    EXPECT_EQ((*answer)->releaseNotesResult->evidence,
              (std::vector<std::string>{"electron-updater latest-mac.yml parsed from https://dl.example" + requests[0].target,
                                        "Rejected: electron-updater metadata has no release notes fields"}));

    // A pre-release version is no answer; a download address that is not https is not offered.
    server->routeForHost("dl.example", "GET", "/dl/latest-mac.yml",
                         [](const RecordedRequest&) { return CannedResponse::text("version: 1.2.3-beta.1\n"); });
    // The same service sees the new route at once, so this step, when called directly, does not
    // reuse its earlier answer. A refused version leaves the outer value set and the inner one
    // empty, which means no update rather than an error.
    const auto beta = service->checkElectronUpdater(installation(bundle), {});
    ASSERT_TRUE(beta);
    EXPECT_FALSE(*beta);
    server->routeForHost("dl.example", "GET", "/dl/latest-mac.yml", [](const RecordedRequest&) {
        return CannedResponse::text("version: 2.0.0\npath: http://dl.example/App.zip\n");
    });
    // The update itself is still reported. Only the download is withheld, and the configured
    // address is offered as the website instead.
    const auto plain = service->checkElectronUpdater(installation(bundle), {});
    ASSERT_TRUE(plain && *plain);
    EXPECT_FALSE((*plain)->downloadURL);
    EXPECT_EQ((*plain)->actionPayload.at("websiteURL"), "https://dl.example/dl/mac");
}

TEST_F(UnknownFallbackCheckServiceTest, CuratedFeedRefusesWhatItCannotTrustAndCachesNothingThen) {
    const CuratedPublisherFeed curated;
    // Builds a feed with a single release whose version and address agree. Padding with trailing
    // spaces keeps the JSON valid, so the two large rows differ only in byte count; a size of 0
    // adds nothing.
    const auto feedBody = [&](const std::string& current, std::size_t size = 0) {
        nlohmann::json feed = {{"currentRelease", current},
                               {"releases", nlohmann::json::array({{{"version", current},
                                                                    {"updateTo", {{"version", current},
                                                                                  {"url", curated.downloadURLText(current)}}}}})}};
        std::string text = feed.dump();
        // The comparison must come first: the sizes are unsigned, so subtracting from a smaller
        // size would wrap round to a huge padding length.
        if (size > text.size()) text.append(size - text.size(), ' ');
        return text;
    };
    struct Row {
        const char* name;
        CannedResponse response;
        std::optional<std::string> failure;  // none: an answer
    };
    const std::string unavailable = "Update check failed: The publisher release feed is unavailable.";
    // The limit is inclusive: 2,000,000 bytes pass and one more fails. A 206 is refused even
    // though its body is complete, and so is a redirect to the same host and path. In the last row
    // every field agrees on "2.4", yet the two-part version is rejected where "2.4.0" is accepted.
    const Row rows[] = {
        {"2,000,000 bytes", CannedResponse::text(feedBody("2.4.0", 2'000'000)), std::nullopt},
        {"2,000,001 bytes", CannedResponse::text(feedBody("2.4.0", 2'000'001)), unavailable},
        {"206", CannedResponse::text(feedBody("2.4.0"), 206), unavailable},
        {"redirect", CannedResponse::redirect(302, curated.feedURL()->absoluteString() + "?moved"), unavailable},
        {"inconsistent", CannedResponse::text(feedBody("2.4")),
         "Update check failed: The publisher release metadata is inconsistent."},
    };
    // The bundle identifier is the curated publisher's, and 2.3.9 is just below the offered 2.4.0,
    // so an accepted feed must give an update.
    const auto app = installation(dir / "Curated.app", "2.3.9", curated.bundleIdentifier);
    for (const auto& row : rows) {
        server->routeForHost(curated.downloadHost, "GET", "/desktop/releases/darwin/universal/RELEASES.json",
                             [response = row.response](const RecordedRequest&) { return response; });
        // A new service for each row is essential. The application and the clock stay the same, so
        // the answer cached in the first row would otherwise be returned for all the rows after
        // it.
        auto service = make();
        const auto first = service->detect(app, {});
        if (!row.failure) {
            ASSERT_TRUE(first && *first) << row.name;
            EXPECT_EQ((*first)->latestVersion, "2.4.0");
            EXPECT_EQ((*first)->downloadURL->absoluteString(), curated.downloadURLText("2.4.0"));
            EXPECT_TRUE(service->cachedResult(service->cacheKey(app)).has_value());
            continue;
        }
        // The outer value must be empty: a refused feed is a failure and must not pass for "no
        // update".
        ASSERT_FALSE(first) << row.name;
        EXPECT_EQ(providerErrorDescription(first.error()), *row.failure) << row.name;
        // Caching a failure would hide a repaired feed until the entry expired.
        EXPECT_FALSE(service->cachedResult(service->cacheKey(app)).has_value()) << row.name;
    }
}

TEST_F(UnknownFallbackCheckServiceTest, WithEveryServerDownTheDetectionFailsCachesNothingAndLogsEachStep) {
    const auto bundle = test::BundleBuilder(dir.path())
                            .name("App")
                            .extra("SUFeedURL", "https://feeds.example/a.xml")
                            .file("Contents/Resources/app-update.yml", "url: https://dl.example/dl/\n")
                            .write();
    // Adds GitHub as the fourth step, so that its failure appears in the log too.
    settings.enableGitHub = true;
    auto config = server->clientConfig();
    config.networkPathAvailable = [] { return false; };  // the machine is offline
    // The configuration was copied beforehand because server is null from here on; for the same
    // reason the service is built by hand instead of with make().
    server.reset();
    auto service = std::make_shared<UnknownFallbackCheckService>(settings, dependencies(config));
    const auto app = installation(bundle);
    // The second round uses the same service. Had the first failure been stored, the four steps
    // would not be logged again.
    for (int round = 0; round < 2; ++round) {
        test::LogRecorder log;
        // No source could be asked: a failure, never "no update".
        const auto answer = service->detect(app, {});
        ASSERT_FALSE(answer);
        // The error is a variant, and get_if gives null for any other alternative, so the pointer
        // is checked before it is used.
        const auto* failure = std::get_if<UpdateProviderError>(&answer.error());
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->kind, UpdateProviderError::Kind::networkError);
        // The cause from the HTTP layer is kept beside the general networkError kind, so a caller
        // can tell being offline from other network failures.
        EXPECT_EQ(failure->transfer, HttpError::Kind::notConnectedToInternet);
        std::vector<std::string> failed;
        for (const auto& message : log.messages("UnknownSource"))
            if (message.find(" check failed for App") != std::string::npos) failed.push_back(message.substr(0, message.find(' ')));
        // Only the text before the first space is kept, so the App Store message shrinks to "App".
        // The list also fixes the order of the steps: the installed Sparkle feed, the Electron
        // feed, the App Store, then GitHub.
        EXPECT_EQ(failed, (std::vector<std::string>{"Sparkle", "electron-updater", "App", "GitHub"})) << round;
        EXPECT_FALSE(service->cachedResult(service->cacheKey(app)).has_value());
    }
}

TEST_F(UnknownFallbackCheckServiceTest, NothingFoundIsCachedAndGitHubIsAskedOnlyWhenEnabled) {
    // The application's own feed cannot be read, but the App Store answered: nothing found, not
    // cached, and no failure.
    const auto withFeed =
        test::BundleBuilder(dir.path()).name("Fed").extra("SUFeedURL", "https://feeds.example/gone.xml").write();
    // No routes are added in this test, so the feed named in the bundle cannot be read.
    auto service = make();
    const auto fed = installation(withFeed, "1.0", "com.example.fed");
    const auto unreadFeed = service->detect(fed, {});
    ASSERT_TRUE(unreadFeed);
    EXPECT_FALSE(*unreadFeed);
    // Storing "nothing found" here would keep the unread feed from being tried again for the whole
    // lifetime of the entry.
    EXPECT_FALSE(service->cachedResult(service->cacheKey(fed)).has_value());

    const auto bundle = test::BundleBuilder(dir.path()).name("App").write();
    EXPECT_FALSE(service->hasGitHubService());
    const auto app = installation(bundle);
    // Drops the requests made for the first application, so the host check below covers only this
    // one.
    server->clearRequests();
    ASSERT_TRUE(service->detect(app, {}));
    for (const auto& request : server->requests()) EXPECT_NE(request.host(), "api.github.com");
    const std::size_t before = requestCount();
    test::LogRecorder log;
    // The first check found nothing and had no unreadable feed of its own to hold against it, so
    // the empty result was stored and answers this call without a request.
    ASSERT_TRUE(service->detect(app, {}));
    EXPECT_EQ(requestCount(), before);
    EXPECT_EQ(log.messages("UnknownSource").back(), "Skipping fallback detection for com.example.app (cached: no update)");
    // Just past the 1800 lifetime, so the stored empty result no longer counts and the sources are
    // asked again.
    now += 1800.5;
    ASSERT_TRUE(service->detect(app, {}));
    EXPECT_GT(requestCount(), before);
}

TEST_F(UnknownFallbackCheckServiceTest, AppStoreListingBecomesAStoreAnswer) {
    ITunesLookup::Result result;
    result.trackId = 123;
    // The trailing newline must not reach the reported version. Notes made up only of spaces count
    // as no notes at all.
    result.version = "3.1\n";
    result.releaseNotes = "  ";
    const auto app = installation(dir / "App.app");
    const auto info = UnknownFallbackCheckService::makeAppStoreUpdateInfo(app, result);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->latestVersion, "3.1");
    EXPECT_FALSE(info->releaseNotes);
    EXPECT_EQ(info->releaseNotesURL->absoluteString(), "https://apps.apple.com/app/id123");
    EXPECT_EQ(info->actionPayload.at("appStoreID"), "123");
    EXPECT_FALSE(info->actionPayload.contains("unknownDiscoveryOrigin"));
    // A version that is blank after trimming gives no answer, even though the listing has a valid
    // track number.
    result.version = " ";
    EXPECT_FALSE(UnknownFallbackCheckService::makeAppStoreUpdateInfo(app, result));

    test::LogRecorder log;
    auto service = make();
    // The identifier is passed in capitals and logged in lower case, so the rule that skips the
    // App Store for this application does not depend on case.
    const auto skipped = service->checkAppStore(installation(dir / "U.app", "1.0", "COM.UTMAPP.UTM"), {});
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(log.messages("UnknownSource").back(),
              "Skipping App Store fallback for App (com.utmapp.utm) to prefer direct download");
    // The skip is decided before anything is sent.
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(UnknownFallbackCheckServiceTest, SourceRegistrySetUpRegistersTheRealProvidersInOrder) {
    const HttpClient http(server->clientConfig());
    const auto plans = std::make_shared<NoPlans>();
    // The factories below capture local variables by reference, so neither they nor the adapters
    // made from them may be used after this test returns.
    SourceProviderFactories factories;
    factories.appStore = [&](const AppStoreProviderArguments& a) {
        AppStoreProviderServices services;
        services.httpClient = http;
        services.planBuilder = plans;
        return std::make_shared<AppStoreProvider>(a, services);
    };
    factories.sparkle = [&](const SparkleProviderArguments& a) {
        return std::make_shared<SparkleProvider>(a, http, std::make_shared<NoSparklePlans>());
    };
    factories.homebrew = [&](const HomebrewProviderArguments& a) {
        HomebrewCache::Options options;
        options.processRunner = std::make_shared<ProcessRunner>();
        options.clock = std::make_shared<ManualClock>();
        HomebrewProvider::Dependencies dependencies;
        dependencies.cache = std::make_shared<HomebrewCache>(options);
        dependencies.httpClient = http;
        return std::make_shared<HomebrewProvider>(a.architectureContext, dependencies, a.identity);
    };
    factories.googleUpdate = [&](const GoogleUpdateProviderArguments& a) {
        return std::make_shared<GoogleUpdateProvider>(a, GoogleUpdateProviderDependencies{http, {}, plans});
    };
    factories.custom = [&](const CustomRuleProviderArguments& a) {
        return CustomRuleProvider::make(a, http, std::make_shared<NoCustomPlans>());
    };
    // Reuses the GitHub factory from the fixture's dependencies, so the provider gets services
    // tied to the local server and the test clock.
    const auto gitHubServices = dependencies(server->clientConfig()).makeGitHubService;
    factories.github = [&](const GitHubProviderArguments& a) {
        return std::make_shared<GitHubProvider>(a, GitHubProviderDependencies{gitHubServices, electronUpdaterRepository, plans});
    };
    factories.unknownFallback = UnknownFallbackCheckService::providerFactory(dependencies(server->clientConfig()), plans);

    ProviderSettingsSnapshot snapshot;
    snapshot.customAppRules["com.example.app"] =
        CustomAppRule{"com.example.app", "https://example.com/v.json", "v", std::nullopt, std::nullopt};
    // The factories are moved from here, so every one of them has to be set before this line.
    const auto adapters = makeSourceAdapters(std::move(factories));
    SourceRegistry registry;
    test::LogRecorder log;
    // The recorder already exists at this point because the message from clear() is the first one
    // expected, even for an empty registry.
    registry.clear();
    registerProviders(adapters, snapshot, settings.architectureContext, std::make_shared<ConfigManager>(ConfigSearchLocations{}),
                      registry);
    // Registration follows a fixed order, not the priority: homebrew with 80 comes before
    // googleUpdate with 85.
    EXPECT_EQ(log.messages("SourceRegistry"),
              (std::vector<std::string>{"Cleared registered providers",
                                        "Registered provider: appStore with priority 100",
                                        "Registered provider: sparkle with priority 90",
                                        "Registered provider: homebrew with priority 80",
                                        "Registered provider: googleUpdate with priority 85",
                                        "Registered provider: custom with priority 70",
                                        "Registered provider: github with priority 60",
                                        "Registered provider: unknownFallback with priority 10"}));
    // Lookup order goes by descending priority, so googleUpdate now comes before homebrew.
    EXPECT_EQ(registry.providerIdentifiersByPriority(),
              (std::vector<std::string>{"appStore", "sparkle", "googleUpdate", "homebrew", "custom", "github",
                                        "unknownFallback"}));
    // The cast gives null both for an absent provider and for one of another class, so this shows
    // that the real type sits behind the identifier.
    EXPECT_NE(std::dynamic_pointer_cast<GitHubProvider>(registry.provider("github")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<UnknownFallbackProvider>(registry.provider("unknownFallback")), nullptr);
}

}  // namespace
}  // namespace tandrel

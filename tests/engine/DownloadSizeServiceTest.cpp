// Download sizes against a local HTTPS server and a fake brew.
#include <future>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "engine/DownloadSizeService.h"
#include "support/FakeTool.h"
#include "support/LocalHttpServer.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::CannedResponse;

struct DownloadSizeServiceTest : ::testing::Test {
    test::LocalHttpServer server{test::LocalHttpServer::Options{{"itunes.apple.com", "example.com"}}};
    test::TempDir dir;
    test::FakeTool brew{dir.path(), "brew"};
    ManualClock clock;
    std::shared_ptr<ProcessRunner> runner = std::make_shared<ProcessRunner>(clock);
    DownloadSizeService service{HttpClient(server.clientConfig()), runner, options()};

    DownloadSizeService::Options options() {
        DownloadSizeService::Options o;
        o.brewCommand = {brew.pathString()};
        o.environment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
        return o;
    }
    void SetUp() override {
        server.route("GET", "/app.zip", CannedResponse::text(std::string(1'500'000, 'x')));
        server.route("GET", "/empty.zip", CannedResponse::text(""));
        server.route("GET", "/missing.zip", CannedResponse::text(std::string(2'000'000, 'x'), 404));
        server.route("GET", "/lookup", [](const test::RecordedRequest& request) {
            const std::string body = request.query.find("number") != std::string::npos
                                         ? R"({"results":[{"fileSizeBytes":123456789}]})"
                                         : request.query.find("missing") != std::string::npos
                                               ? R"({"resultCount":0,"results":[]})"
                                               : R"({"results":[{"fileSizeBytes":"+123456789"}]})";
            return CannedResponse::text(body).withContentType("application/json");
        });
    }
    static AppInstallation installation(std::optional<std::string> provider, std::string bundleIdentifier = "com.example.app") {
        return test::makeInstallation("1.0", std::nullopt, std::move(bundleIdentifier), "/Applications/App.app",
                                      std::move(provider));
    }
    static AppUpdateInfo info(std::map<std::string, std::string> payload, std::optional<std::string> url = std::nullopt) {
        AppUpdateInfo candidate = test::makeCandidate("2.0", std::nullopt, std::nullopt, std::move(payload));
        if (url) candidate.downloadURL = Url::parse(*url);
        return candidate;
    }
};

TEST_F(DownloadSizeServiceTest, EstimateTable) {
    const std::string zip = "https://example.com/app.zip";
    struct Case {
        const char* name;
        AppInstallation installation;
        std::optional<AppUpdateInfo> info;
        bool available;
        std::optional<std::string> expected;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"no update available", installation("sparkle"), info({{"downloadSize", "5000000"}}, zip), false, std::nullopt, 0},
        {"size in the payload", installation("sparkle"), info({{"downloadSize", "5000000"}}, zip), true, "5 MB", 0},
        {"zero in the payload falls through", installation("sparkle"), info({{"downloadSize", "0"}}, zip), true, "2 MB", 1},
        {"a negative size falls through", installation("sparkle"), info({{"downloadSize", "-5"}}, zip), true, "2 MB", 1},
        {"not a number falls through", installation("sparkle"), info({{"downloadSize", "big"}}, zip), true, "2 MB", 1},
        {"an error page's length", installation("sparkle"), info({}, "https://example.com/missing.zip"), true, std::nullopt, 1},
        {"an empty download", installation("sparkle"), info({}, "https://example.com/empty.zip"), true, std::nullopt, 1},
        {"the store's size", installation("appStore"), info({}), true, "123 MB", 1},
        {"the store's size as a number", installation("appStore", "number"), info({}), true, std::nullopt, 1},
        {"a failed lookup is not followed by HEAD", installation("appStore", "missing"), info({}, zip), true, std::nullopt, 1},
        {"no means", installation("sparkle"), info({}), true, std::nullopt, 0},
        {"Homebrew with a download URL uses it", installation("homebrew"), info({{"token", "zoom"}}, zip), true, "2 MB", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        EXPECT_EQ(service.estimatedSize(c.installation, c.info, c.available), c.expected);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
    EXPECT_TRUE(brew.invocations().empty());
}

TEST_F(DownloadSizeServiceTest, HeadRequestGivesTheSize) {
    const auto size = service.contentLength(*Url::parse("https://example.com/app.zip"));
    EXPECT_EQ(size, "2 MB");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(DownloadSizeServiceTest, BundleIdentifierIsEscapedInTheLookupQuery) {
    service.appStoreSize("com.a&b=c d");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query, "bundleId=com.a%26b%3Dc%20d&country=us");
    EXPECT_EQ(server.requests()[0].host(), "itunes.apple.com");
}

TEST_F(DownloadSizeServiceTest, CaskSizeComesFromTheCasksDownloadURL) {
    brew.on({"info", "--json=v2", "--cask", "zoom"},
            {R"({"formulae":[],"casks":[{"token":"zoom","url":"https://example.com/app.zip"}]})"});
    brew.on({"info", "--json=v2", "--cask", "broken"}, {R"({"casks":[]})"});
    const AppInstallation zoom = installation("homebrew");
    EXPECT_EQ(service.estimatedSize(zoom, info({{"token", "zoom"}}), true), "2 MB");
    EXPECT_EQ(service.estimatedSize(zoom, info({{"token", "broken"}}), true), std::nullopt);
    // Tokens that would read as an option or break the line are never passed to brew.
    EXPECT_EQ(service.estimatedSize(zoom, info({{"token", "--force"}}), true), std::nullopt);
    EXPECT_EQ(service.estimatedSize(zoom, info({{"token", "zoom\n"}}), true), std::nullopt);
    ASSERT_EQ(brew.invocations().size(), 2u);
    EXPECT_EQ(brew.invocations()[0].arguments, (std::vector<std::string>{"info", "--json=v2", "--cask", "zoom"}));
}

TEST_F(DownloadSizeServiceTest, HangingBrewIsEndedByItsTimeOut) {
    brew.otherwise({.standardOutput = "{", .sleepSeconds = 3600});
    auto size = std::async(std::launch::async, [&] { return service.caskDownloadURL("zoom"); });
    ASSERT_TRUE(brew.waitUntilSleeping());
    clock.advance(31);
    ASSERT_EQ(size.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(size.get(), std::nullopt);
}

}  // namespace
}  // namespace tandrel

// Two launches of the engine over a generated library of 50 applications whose Sparkle feeds are
// served by a local HTTPS server: start-up, warm start from the saved cache, scan, check run and
// the saved cache again, with the rows a user would see.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include <gtest/gtest.h>

#include "engine/UpdateEngine.h"
#include "plan/SparkleTypedPlanBuilder.h"
#include "sources/ConfigManager.h"
#include "sources/SparkleProvider.h"
#include "support/BundleBuilder.h"
#include "support/EngineFakes.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

constexpr int kApplications = 50;

std::string twoDigits(int number) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", number);
    return text;
}

std::string appcast(const std::string& version) {
    return R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
           "<item><title>" + version + "</title><sparkle:version>" + version.substr(0, 1) +
           "00</sparkle:version><sparkle:shortVersionString>" + version +
           "</sparkle:shortVersionString><enclosure url=\"https://feeds.example.com/App-" + version +
           ".zip\" length=\"1234\" sparkle:edSignature=\"c2lnbmF0dXJl\"/></item></channel></rss>";
}

struct EngineEndToEndTest : ::testing::Test {
    test::LibraryServices library;
    test::LocalHttpServer server{test::LocalHttpServer::Options{.hostNames = {"feeds.example.com"}}};
    std::mutex feedsMutex;
    std::map<int, std::string> feedVersions;  // application number -> the version its feed offers

    void SetUp() override {
        for (int i = 0; i < kApplications; ++i) {
            const std::string number = twoDigits(i);
            test::BundleBuilder(library.applications)
                .name("App" + number)
                .bundleIdentifier("com.e2e.app" + number)
                .version("1.0")
                .build("100")
                .noExecutable()  // no executable slices to read: the architecture tools stay out of it
                .extra("SUFeedURL", ("https://feeds.example.com/app" + number + ".xml").c_str())
                .write();
            // Every third application has an update.
            feedVersions[i] = i % 3 == 0 ? "2.0" : "1.0";
            server.route("GET", "/app" + number + ".xml", [this, i](const test::RecordedRequest&) {
                std::lock_guard lock(feedsMutex);
                return test::CannedResponse::text(appcast(feedVersions[i]));
            });
        }
    }

    // One launch of the program: a new engine (and settings store) over the same library and cache.
    std::unique_ptr<test::EngineHarness> launch() {
        auto journal = std::make_shared<test::RecordingAdapter::Journal>();
        SourceProviderFactories factories;
        factories.sparkle = [this](const SparkleProviderArguments& arguments) {
            return std::make_shared<SparkleProvider>(arguments, HttpClient(server.clientConfig()),
                                                     std::make_shared<SparkleTypedPlanBuilder>());
        };
        auto harness = std::make_unique<test::EngineHarness>(false, [&](UpdateEngine::Dependencies& d) {
            library.install(d);
            d.providerSetup = test::recordingSetup(std::move(factories), journal,
                                                   std::make_shared<ConfigManager>(ConfigSearchLocations::standard()));
        });
        harness->preferences->setScanPaths(library.scanPaths());
        return harness;
    }

    // The feed requests the server has answered so far.
    std::size_t feedRequests() const {
        return std::ranges::count_if(server.requests(),
                                     [](const test::RecordedRequest& r) { return r.path.starts_with("/app"); });
    }

    // Starts the cold launch and waits until its work is done (the launch's check requested, no
    // check running or waiting) and the saved cache offers `latest` as often as given.
    static void coldLaunch(test::EngineHarness& harness, const test::LogRecorder& log, AppLibraryCache& cache,
                           const std::string& latest, long times) {
        bool started = false;
        harness.engine->runStartupRecovery([&] { started = true; });
        UpdateEngine& engine = *harness.engine;
        const auto finishedChecks = [&] {
            return std::ranges::count_if(log.messages("UpdateCheck"),
                                         [](const std::string& l) { return l.find(" finished ") != l.npos; });
        };
        ASSERT_TRUE(harness.main.runUntil(
            [&] {
                return started && finishedChecks() >= 1 && !engine.isCheckingUpdates() &&
                       !engine.checkScheduler().updateCheckTask && !engine.checkScheduler().queuedUpdateCheck;
            },
            std::chrono::seconds(120)));
        EXPECT_EQ(finishedChecks(), 1) << "one check run per launch";
        ASSERT_TRUE(harness.main.runUntil(
            [&] {
                const auto snapshot = cache.loadUpdateInfoSnapshot(engine.architectureContext());
                return snapshot && std::ranges::count_if(snapshot->records, [&](const CachedUpdateInfoRecord& r) {
                                       return r.updateInfo.latestVersion == latest;
                                   }) == times;
            },
            std::chrono::seconds(60)));
    }

    // What the list shows: "name version status latest".
    static std::vector<std::string> visibleRows(const UpdateEngine& engine) {
        std::vector<std::string> rows;
        for (const AppWithUpdate& row : engine.apps())
            rows.push_back(row.installation.name + " " + row.installation.currentVersion + " " +
                           std::string(rawValue(row.status())) + " " +
                           (row.updateInfo ? row.updateInfo->latestVersion : std::string("-")));
        std::ranges::sort(rows);
        return rows;
    }
    std::vector<std::string> expectedRows() {
        std::lock_guard lock(feedsMutex);
        std::vector<std::string> rows;
        for (const auto& [i, version] : feedVersions) {
            const bool update = version != "1.0";
            rows.push_back("App" + twoDigits(i) + " 1.0 " + (update ? "update_available " + version : "up_to_date 1.0"));
        }
        return rows;
    }
};

TEST_F(EngineEndToEndTest, TwoLaunchesOverFiftyApplications) {
    constexpr std::size_t withUpdate = (kApplications + 2) / 3;
    {
        test::LogRecorder log;
        auto first = launch();
        coldLaunch(*first, log, *library.cache, "2.0", static_cast<long>(withUpdate));
        // The scan's check answers the launch's request too: each feed is asked once.
        EXPECT_EQ(feedRequests(), static_cast<std::size_t>(kApplications));
        EXPECT_EQ(visibleRows(*first->engine), expectedRows());
        EXPECT_EQ(std::ranges::count_if(first->engine->apps(),
                                        [](const AppWithUpdate& r) { return r.status() == AppStatus::updateAvailable; }),
                  static_cast<long>(withUpdate));
    }
    ASSERT_EQ(library.cache->loadInstallations().size(), static_cast<std::size_t>(kApplications));

    // A new release of App00 appears before the second launch.
    {
        std::lock_guard lock(feedsMutex);
        feedVersions[0] = "3.0";
    }
    test::LogRecorder log;
    auto second = launch();
    UpdateEngine& engine = *second->engine;
    // The warm start shows the saved list as the first run left it, before any scan: every row
    // with its saved record, those with an update as updates, the others as up to date.
    ASSERT_TRUE(second->main.runUntil([&] { return engine.apps().size() == static_cast<std::size_t>(kApplications); }));
    EXPECT_FALSE(engine.hasCompletedInitialScan());
    EXPECT_EQ(std::ranges::count_if(engine.apps(),
                                    [](const AppWithUpdate& r) {
                                        return std::holds_alternative<UpdateInfoOrigin::Cached>(r.updateInfoOrigin.value);
                                    }),
              static_cast<long>(kApplications));
    EXPECT_EQ(std::ranges::count_if(engine.apps(),
                                    [](const AppWithUpdate& r) { return r.status() == AppStatus::upToDate; }),
              static_cast<long>(kApplications - withUpdate));
    const auto app00 = std::ranges::find_if(engine.apps(), [](const AppWithUpdate& r) {
        return r.installation.bundleIdentifier == "com.e2e.app00";
    });
    ASSERT_NE(app00, engine.apps().end());
    EXPECT_EQ(app00->updateInfo->latestVersion, "2.0");
    const Uuid app00Id = app00->id();

    const std::size_t requestsBefore = feedRequests();
    coldLaunch(*second, log, *library.cache, "3.0", 1);
    EXPECT_EQ(feedRequests() - requestsBefore, static_cast<std::size_t>(kApplications));
    EXPECT_TRUE(engine.hasCompletedInitialScan());
    EXPECT_EQ(visibleRows(engine), expectedRows());
    for (const AppWithUpdate& row : engine.apps())
        EXPECT_TRUE(std::holds_alternative<UpdateInfoOrigin::Live>(row.updateInfoOrigin.value));

    // The saved cache holds the new release.
    const auto snapshot = library.cache->loadUpdateInfoSnapshot(engine.architectureContext());
    ASSERT_TRUE(snapshot);
    const auto saved = std::ranges::find_if(snapshot->records, [&](const CachedUpdateInfoRecord& record) {
        return record.updateInfo.appInstallationId == app00Id;
    });
    ASSERT_NE(saved, snapshot->records.end());
    EXPECT_EQ(saved->updateInfo.latestVersion, "3.0");
}

}  // namespace
}  // namespace tandrel

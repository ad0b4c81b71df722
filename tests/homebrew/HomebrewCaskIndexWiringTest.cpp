// Discovery, website resolution and the Homebrew provider over one real cask index: a local
// catalogue host and a fake brew stand in for Homebrew's servers and command line.

#include <gtest/gtest.h>

#include "library/AppDiscoveryService.h"
#include "library/WebsiteResolutionService.h"
#include "homebrew/HomebrewCaskIndex.h"
#include "homebrew/HomebrewInventory.h"
#include "sources/HomebrewProvider.h"
#include "support/BundleBuilder.h"
#include "support/CaskCatalogFixture.h"
#include "process/ProcessRunner.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using test::FakeResponse;

// Overrides the architecture question with a fixed answer of two true flags, so the bundles
// written by this test need no real Mach-O executable and no outside tool runs to look inside
// them.
class NoToolsAccess final : public AppBundleAccess {
public:
    BinarySlices executableArchitectures(const fs::path&, const PropertyList&, std::stop_token) const override { return {true, true}; }
};

TEST(HomebrewCaskIndexWiring, ACatalogueBundleIsClassifiedResolvedAndCheckedThroughTheRealIndex) {
    test::CaskIndexFixture fixture;
    fs::create_directories(fixture.dir.path() / "bin");
    test::FakeTool brew(fixture.dir.path() / "bin", "brew");
    // The fake brew replies by argument list. This answer puts the token delta among the installed
    // casks, which is what lets discovery report the app as adopted.
    brew.on({"list", "--cask"}, FakeResponse{"delta\n"});
    // The installed 5.0 against version 5.1 sets up the pending update that the provider is asked
    // about at the end.
    brew.on({"info", "--cask", "--json=v2", "delta"},
            FakeResponse{test::caskInfoAnswer({R"({"token":"delta","installed":"5.0","version":"5.1",
                                                  "artifacts":[{"app":["Delta.app"]}]})"})});
    // This listing is left empty, so the update reported further down cannot have come from it.
    brew.on({"outdated", "--cask", "--greedy", "--json=v2"}, FakeResponse{R"({"formulae":[],"casks":[]})"});

    auto options = fixture.options();
    options.brewCommand = brew.pathString();
    // One index object is handed to discovery, website resolution, the cache and the provider.
    // Separate copies would each have to load the catalogue, and the single request expected at
    // the end would no longer hold.
    const auto index = std::make_shared<HomebrewCaskIndex>(options);
    const auto inventory = std::make_shared<HomebrewInventory>(
        HomebrewInventory::Options{index, options.shellExecutor, brew.pathString(), nullptr});

    const fs::path applications = fixture.dir.path() / "Applications";
    test::BundleBuilder(applications).name("Delta").bundleIdentifier("com.example.delta").version("5.0").write();
    // The second bundle is the counterexample: it must be found by the scan yet end up without
    // Homebrew support.
    test::BundleBuilder(applications).name("Unlisted").bundleIdentifier("com.example.unlisted").version("1.0").write();

    WorkerPool pool(4);
    AppDiscoveryService::Options discoveryOptions;
    discoveryOptions.access = std::make_shared<NoToolsAccess>();
    discoveryOptions.evidence.homebrewCaskIndex = index;
    discoveryOptions.evidence.homebrewInventory = inventory;
    AppDiscoveryService discovery(pool, fixture.dir.path() / "home", discoveryOptions);
    discovery.setScanPaths({applications});
    std::map<std::string, AppInstallation> found;
    // Emplace keeps the first app of a given name, so the size check that follows counts distinct
    // names.
    for (auto& app : discovery.discover()) found.emplace(app.name, app);
    ASSERT_EQ(found.size(), 2u);
    const AppInstallation& delta = found.at("Delta");
    EXPECT_EQ(delta.homebrewStatus, HomebrewStatus::adopted("delta"));
    EXPECT_EQ(delta.providerIdentifier, "homebrew");
    EXPECT_EQ(found.at("Unlisted").homebrewStatus, HomebrewStatus::notSupported());

    // Takes a plain pointer, so the shared index must outlive this service. The local shared
    // pointer above sees to that.
    WebsiteResolutionService websites(index.get());
    const auto website = websites.resolveUncached(delta, std::nullopt);
    ASSERT_TRUE(website);
    EXPECT_EQ(website->url.absoluteString(), "https://delta.example.com");

    HomebrewCache::Options cacheOptions;
    cacheOptions.processRunner = std::make_shared<ProcessRunner>();
    cacheOptions.index = index;
    // The aliasing constructor with an empty owner gives a shared pointer that owns nothing. The
    // shared clock is a static object, and an ordinary shared pointer would try to delete it.
    cacheOptions.clock = std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &BootClock::shared());
    cacheOptions.brewPath = brew.pathString();
    cacheOptions.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
    HomebrewProvider::Dependencies dependencies;
    dependencies.cache = std::make_shared<HomebrewCache>(cacheOptions);
    dependencies.index = index;
    dependencies.httpClient = HttpClient(fixture.server.clientConfig());
    ArchitectureContext arm;
    // Fixing the host architecture keeps the chosen download the same on whichever machine the
    // test runs.
    arm.hostArch = CPUArchitecture::arm64;
    HomebrewProvider provider(arm, dependencies);

    const auto info = provider.checkForUpdate(delta, {});
    // The result has two layers: the first check says that the call succeeded, the second that it
    // found an update.
    ASSERT_TRUE(info);
    ASSERT_TRUE(*info);
    EXPECT_EQ((*info)->latestVersion, "5.1");
    EXPECT_EQ((*info)->actionPayload.at("token"), "delta");
    EXPECT_EQ((*info)->actionPayload.at("downloadURL"), "https://downloads.example.com/delta-universal.dmg");
    // Discovery, website lookup and update check together cost one catalogue request.
    EXPECT_EQ(fixture.catalogueRequests(), 1u);
}

}  // namespace
}  // namespace tandrel

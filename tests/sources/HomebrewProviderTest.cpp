/*
 * Checks which applications the Homebrew source claims, how it arrives at a cask token and a
 * latest version, and what it hands to the plan builder. A test fills the fakes in Fixture, calls
 * make() to wire them into a provider, and then runs a check against a temporary bundle. Versions
 * can come from a scripted brew tool, from the catalogue index, from a verified package profile or
 * from the maintenance check, and the tests settle which of them wins. The fakes are shared with
 * the provider, so what it asked for can be read afterwards.
 */
#include "sources/HomebrewProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "support/BundleBuilder.h"
#include "support/FakeTool.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"
#include "process/ProcessRunner.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::CannedResponse;
using test::FakeTool;
using test::LocalHttpServer;
using test::LogRecorder;
using test::TempDir;

// The exact command line for which the fake brew has an answer. It has to stay equal to the one
// the cache runs, or the scripted JSON is not found.
const std::vector<std::string> kOutdatedArgs = {"outdated", "--cask", "--greedy", "--json=v2"};

class FakeInstalledCasks final : public HomebrewInstalledCaskListing {
public:
    HomebrewInstalledCasks answer;
    // Ignores the flag and returns a copy of the current answer, so a test can change the listing
    // between two providers.
    HomebrewInstalledCasks installedCasks(bool) override { return answer; }
};

class FakeIndex final : public HomebrewCaskIndexLookup {
public:
    bool loaded = false;
    std::map<std::string, std::string> latest;
    std::map<std::string, Url> homepages;
    std::map<std::string, std::vector<UpdateArtifactCandidate>> artifacts;
    std::map<std::string, Url> downloads;
    std::set<std::string> packageTokens;
    // Counts the lookups but not waitUntilRefreshed. Zero shows that a request was refused before
    // the index came into play.
    std::atomic<int> calls{0};
    std::optional<CPUArchitecture> askedArchitecture;

    // The comma operator counts the call first and then yields the value on its right. The lookups
    // below use the same form.
    bool isLoaded() override { return ++calls, loaded; }
    // The only place that sets loaded, so the flag tells a test that the provider asked for the
    // catalogue.
    void ensureLoaded(bool) override { ++calls, loaded = true; }
    std::optional<std::string> latestVersion(const std::string& token) override { return ++calls, find(latest, token); }
    std::optional<Url> homepageURLForToken(const std::string& token) override { return ++calls, find(homepages, token); }
    std::vector<UpdateArtifactCandidate> architectureArtifact(const std::string& token) override {
        ++calls;
        const auto found = artifacts.find(token);
        // An unknown token gives an empty list, where the other lookups give an empty optional.
        return found == artifacts.end() ? std::vector<UpdateArtifactCandidate>{} : found->second;
    }
    std::optional<Url> downloadURL(const std::string& token, CPUArchitecture architecture) override {
        ++calls;
        // Kept so that a test can see that the host architecture was passed on.
        askedArchitecture = architecture;
        return find(downloads, token);
    }
    bool installsPackage(const std::string& token) override { return ++calls, packageTokens.contains(token); }
    // A refresh under way: its catalogue versions arrive when the check waits for them.
    std::map<std::string, std::string> latestAfterRefresh;
    std::vector<std::string> refreshWaits;
    // Moves the refreshed version into latest only when the provider waits. A provider that reads
    // latestVersion first misses it.
    void waitUntilRefreshed(const std::string& token, std::stop_token) override {
        refreshWaits.push_back(token);
        if (const auto found = latestAfterRefresh.find(token); found != latestAfterRefresh.end()) latest[token] = found->second;
    }

private:
    // Returns a copy of the value, so the result stays valid if the map changes later.
    template <class Map>
    static std::optional<typename Map::mapped_type> find(const Map& map, const std::string& key) {
        const auto found = map.find(key);
        if (found == map.end()) return std::nullopt;
        return found->second;
    }
};

class FakeProfiles final : public VerifiedPackageProfileLookup {
public:
    std::map<std::string, std::string> targets;                  // token -> bundle identifier
    std::map<std::string, ExpectedVersion> expected;             // catalogue version -> expected
    std::vector<std::string> asked;                              // catalogue versions asked for
    // An empty result means that the cask has no verified profile. Otherwise the target names the
    // bundle identifier for which the profile holds.
    std::optional<Target> targetApplicationPath(const std::string& token) override {
        const auto found = targets.find(token);
        if (found == targets.end()) return std::nullopt;
        return Target{found->second};
    }
    std::optional<ExpectedVersion> expectedApplicationVersion(const std::string&, const std::string& version) override {
        // Noted before the lookup, so a version the profile does not recognise is recorded too.
        asked.push_back(version);
        const auto found = expected.find(version);
        if (found == expected.end()) return std::nullopt;
        return found->second;
    }
};

class FakePlanBuilder final : public HomebrewTypedPlanBuilding {
public:
    // Empty until makeExecutionPlan is reached. Then it holds installsPackage first and
    // hasAppStoreReceipt second. Mutable because the interface method is const.
    mutable std::optional<std::pair<bool, bool>> planFlags;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&, const AppInstallation&, double,
                                                                 const TypedPlanInputs&) const override {
        return std::unexpected(TypedPlanError(HomebrewTypedPlanError::missingToken));
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs& inputs) const override {
        planFlags = {inputs.installsPackage, inputs.hasAppStoreReceipt};
        return HomebrewExecutionPlan{};
    }
};

// Sets only the facts that matter to these tests. The default bundle identifier is also the one
// the verified package test uses as its target, so changing it here would make that profile stop
// matching.
AppInstallation installation(const std::filesystem::path& location, std::string name, std::string version,
                             HomebrewStatus status = HomebrewStatus::unknown(),
                             std::optional<std::string> build = std::nullopt,
                             std::string bundleIdentifier = "com.example.app") {
    return AppInstallation::make(std::nullopt, std::move(name), std::move(bundleIdentifier), std::move(version),
                                 std::move(build), location, std::nullopt, std::nullopt, std::nullopt,
                                 std::move(status), 1.7e9, std::nullopt);
}

struct Fixture {
    TempDir dir;
    // Comes after dir because the tool is created inside that directory, which must exist first
    // and be removed last.
    FakeTool brew{dir.path(), "brew"};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
    std::shared_ptr<FakeInstalledCasks> installed = std::make_shared<FakeInstalledCasks>();
    std::shared_ptr<FakeIndex> index = std::make_shared<FakeIndex>();
    std::shared_ptr<FakeProfiles> profiles = std::make_shared<FakeProfiles>();
    std::shared_ptr<FakePlanBuilder> builder = std::make_shared<FakePlanBuilder>();
    // Stays null until http() is called, and make() then falls back to a plain client.
    std::unique_ptr<LocalHttpServer> server;
    VendorMaintenanceCheck maintenance;
    ArchitectureContext architecture;

    Fixture() { architecture.hostArch = CPUArchitecture::arm64; }

    void outdated(const std::string& json) { brew.on(kOutdatedArgs, {.standardOutput = json}); }

    // Starts the server on first use. It has to be called before make(), which decides at that
    // moment whether the client is tied to the server.
    LocalHttpServer& http() {
        if (!server) server = std::make_unique<LocalHttpServer>();
        return *server;
    }

    // Creates just the folder with an empty Contents directory. There is no Info.plist, so these
    // tests depend on the path and on the fields of the installation record.
    std::filesystem::path bundle(const std::string& relative) {
        const auto path = dir.path() / relative;
        std::filesystem::create_directories(path / "Contents");
        return path;
    }

    // Builds a new cache on each call, so a second provider does not inherit what the first one
    // read. The architecture, the maintenance check and the client are taken over here and must be
    // set beforehand, while the shared fakes may still be changed afterwards.
    HomebrewProvider make() {
        HomebrewCache::Options options;
        options.processRunner = std::make_shared<ProcessRunner>();
        // This is the listing of installed casks. The index in the dependencies below is the
        // catalogue, a different interface under the same member name.
        options.index = installed;
        options.clock = clock;
        options.brewPath = brew.pathString();
        // A fixed environment, so the result does not depend on the PATH of the machine running
        // the tests.
        options.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
        options.architectureContext = architecture;
        HomebrewProvider::Dependencies dependencies{
            .cache = std::make_shared<HomebrewCache>(std::move(options)),
            .index = index,
            .packageProfiles = profiles,
            .planBuilder = builder,
            .maintenance = maintenance,
            .httpClient = server ? HttpClient(server->clientConfig()) : HttpClient(),
        };
        return HomebrewProvider(architecture, std::move(dependencies));
    }
};

// Unpacks the error for a comparison. If the result is a success, or the variant holds another
// type, it returns a default error instead of letting std::get throw, and the caller's comparison
// can then report the mismatch.
UpdateProviderError providerError(const std::expected<std::optional<UpdateInfo>, ProviderError>& result) {
    EXPECT_FALSE(result.has_value());
    if (result || !std::holds_alternative<UpdateProviderError>(result.error())) return {};
    return std::get<UpdateProviderError>(result.error());
}

TEST(HomebrewProvider, IdentityIsFixed) {
    Fixture f;
    const auto provider = f.make();
    EXPECT_EQ(provider.identifier(), "homebrew");
    EXPECT_EQ(provider.displayName(), "Homebrew");
    EXPECT_EQ(provider.capabilities().rawValue, 147);
    EXPECT_EQ(provider.detectionPriority(), 80);
}

TEST(HomebrewProvider, DecidesWhichApplicationsItHandles) {
    Fixture f;
    f.installed->answer.tokens = {"listed-app"};
    auto provider = f.make();

    // The receipt file inside the bundle is what marks this copy as coming from the App Store.
    const auto store = f.bundle("Applications/Store.app");
    std::filesystem::create_directories(store / "Contents/_MASReceipt");
    std::ofstream(store / "Contents/_MASReceipt/receipt") << "r";

    struct Case {
        std::string label;
        AppInstallation app;
        bool handled;
    };
    // A store receipt outweighs an offer of adoption but not a finished adoption. Without a
    // receipt, a candidate status, a Caskroom path or a listed token is enough. In the listed row
    // the token comes from the file name, "Listed App.app" giving "listed-app", although the
    // application calls itself Other.
    const std::vector<Case> cases = {
        {"store copy", installation(store, "Store", "1.0"), false},
        {"store copy offered for adoption", installation(store, "Store", "1.0", HomebrewStatus::eligibleForAdoption("store", "1.0")), false},
        {"adopted store copy", installation(store, "Store", "1.0", HomebrewStatus::adopted("store")), true},
        {"adoption candidate", installation(f.bundle("Applications/Cand.app"), "Cand", "1.0", HomebrewStatus::eligibleForAdoption("cand", "2.0")), true},
        {"caskroom path", installation(f.bundle("Caskroom/thing/1.0/Thing.app"), "Thing", "1.0"), true},
        {"listed by bundle name", installation(f.bundle("Applications/Listed App.app"), "Other", "1.0"), true},
        {"unknown", installation(f.bundle("Applications/Plain.app"), "Plain", "1.0"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(provider.canHandle(c.app), c.handled) << c.label;

    // The check applies the same rule itself, so a caller that skips canHandle gets an error
    // naming the bundle identifier.
    const auto refused = provider.checkForUpdate(cases[0].app, {});
    EXPECT_EQ(providerError(refused), UpdateProviderError::unsupportedApp("com.example.app"));
}

TEST(HomebrewProvider, GuessesTheTokenFromTheName) {
    EXPECT_EQ(HomebrewProvider::tokenFromName("Foo Bar"), "foo-bar");
    EXPECT_EQ(HomebrewProvider::tokenFromName("Foo Bar.app"), "foo-bar");
    EXPECT_EQ(HomebrewProvider::tokenFromName("Foo.APP"), "foo.app");  // only ".app" itself is removed

    // No cask token and no installed version cached for the guess: no answer, no error.
    Fixture f;
    f.outdated(R"({"casks":[]})");
    f.installed->answer.tokens = {"foo-bar"};
    auto provider = f.make();
    const auto app = installation(f.bundle("Applications/Foo Bar.app"), "Foo Bar", "1.0");
    // The listing alone makes the application handled, which is a weaker condition than having an
    // answer for it.
    ASSERT_TRUE(provider.canHandle(app));
    const auto answer = provider.checkForUpdate(app, {});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);

    // Once the installed version is known the guessed token is used.
    f.installed->answer.installedVersions = {{"foo-bar", "1.0"}};
    // A second provider with its own cache, so the changed listing is read whatever the first
    // cache has kept.
    auto known = f.make();
    const auto info = known.checkForUpdate(app, {});
    ASSERT_TRUE(info.has_value() && info->has_value());
    EXPECT_EQ((*info)->actionPayload.at("token"), "foo-bar");
    // Neither brew nor the index offers a version, so the installed one is reported as the latest.
    EXPECT_EQ((*info)->latestVersion, "1.0");
}

TEST(HomebrewProvider, PicksTheNewestComparableCatalogueVersion) {
    Fixture f;
    // Brew writes the version with a second part after a comma. Only "1.2.3" is compared with the
    // installed 1.0.
    f.outdated(R"({"casks":[{"token":"foo","current_version":"1.2.3,456","homepage":"https://foo.example/home"}]})");
    f.index->latest = {{"foo", "2024.1"}};  // another scale than 1.0: dropped
    f.index->homepages = {{"foo", *Url::parse("https://index.example/")}};
    f.index->downloads = {{"foo", *Url::parse("https://example.com/foo.dmg")}};
    f.index->artifacts = {{"foo", {UpdateArtifactCandidate::fromURL(*Url::parse("https://example.com/foo.dmg"))}}};
    f.index->packageTokens = {"foo"};
    // Routed as GET, but the size probe sends HEAD and takes the 12345 from the length, so the
    // file itself is not fetched.
    f.http().route("GET", "/foo.dmg", CannedResponse::text(std::string(12345, 'x')));
    auto provider = f.make();

    LogRecorder log;
    const auto app = installation(f.bundle("Applications/Foo.app"), "Foo", "1.0", HomebrewStatus::adopted("foo"));
    const auto answer = provider.checkForUpdate(app, {});
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    const UpdateInfo& info = **answer;
    // Of the two candidates 2024.1 is out, and 1.2.3 is newer than 1.0, so brew's version becomes
    // the answer.
    EXPECT_EQ(info.latestVersion, "1.2.3");
    // For an ordinary cask the 456 after the comma is not used as a build number. Only verified
    // packages do that.
    EXPECT_EQ(info.latestBuildNumber, std::nullopt);
    EXPECT_EQ(info.appId, app.id);
    EXPECT_EQ(info.providerIdentifier, "homebrew");
    EXPECT_EQ(info.downloadURL, std::nullopt);  // only in the payload
    EXPECT_EQ(info.homepageURL->absoluteString(), "https://foo.example/home");  // the cache's first
    EXPECT_FALSE(info.isPreRelease);
    EXPECT_EQ(info.actionPayload.at("token"), "foo");
    EXPECT_EQ(info.actionPayload.at("homebrewInstallsPackage"), "true");
    EXPECT_EQ(info.actionPayload.at("downloadURL"), "https://example.com/foo.dmg");
    EXPECT_EQ(info.actionPayload.at("downloadSize"), "12345");
    EXPECT_TRUE(info.actionPayload.contains("artifactCandidates"));
    EXPECT_EQ(f.index->askedArchitecture, CPUArchitecture::arm64);
    // One request in all, and it is asserted because the next line indexes into the list.
    ASSERT_EQ(f.server->requests().size(), 1u);
    EXPECT_EQ(f.server->requests()[0].method, "HEAD");
    EXPECT_EQ(log.messages("HomebrewProvider"),
              std::vector<std::string>{"Latest version for foo: 1.2.3 build=unspecified (installed 1.0 build=missing)"});
}

// The catalogue version is read once the check run's refresh of the cask has run.
TEST(HomebrewProvider, ReadsTheCatalogueAfterTheRefreshOfItsCask) {
    Fixture f;
    // Brew reports nothing outdated, so the only possible source of 1.5 is the refreshed index.
    // Without the wait the answer would stay at 1.0.
    f.outdated(R"({"casks":[]})");
    f.index->latestAfterRefresh = {{"foo", "1.5"}};
    auto provider = f.make();
    const auto app = installation(f.bundle("Applications/Foo.app"), "Foo", "1.0", HomebrewStatus::adopted("foo"));
    const auto answer = provider.checkForUpdate(app, {});
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ((*answer)->latestVersion, "1.5");
    EXPECT_EQ(f.index->refreshWaits, std::vector<std::string>{"foo"});
}

TEST(HomebrewProvider, UpToDateAnswerKeepsTheIndexFactsWithoutProbing) {
    Fixture f;
    f.outdated(R"({"casks":[]})");
    // Cut at the comma this is 1.0, equal to the installed version, so there is no update to
    // measure a download for.
    f.index->latest = {{"foo", "1.0,99"}};
    f.index->homepages = {{"foo", *Url::parse("https://index.example/")}};
    f.index->downloads = {{"foo", *Url::parse("https://example.com/foo.dmg")}};
    // A known token with no artifacts. The payload below then has no artifactCandidates key.
    f.index->artifacts = {{"foo", {}}};
    // No route is needed. The call only ties the client to a local server, so that the absence of
    // requests can be checked.
    f.http();
    auto provider = f.make();

    const auto app = installation(f.bundle("Applications/Foo.app"), "Foo", "1.0", HomebrewStatus::adopted("foo"));
    const auto answer = provider.checkForUpdate(app, {});
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ((*answer)->latestVersion, "1.0");
    EXPECT_EQ((*answer)->homepageURL->absoluteString(), "https://index.example/");
    // Compared as a whole: the download address is kept, but downloadSize is missing because no
    // probe was made, and homebrewInstallsPackage is left out for a cask that is not a package.
    EXPECT_EQ((*answer)->actionPayload,
              (std::map<std::string, std::string>{{"token", "foo"}, {"downloadURL", "https://example.com/foo.dmg"}}));
    EXPECT_TRUE(f.server->requests().empty());
}

TEST(HomebrewProvider, SizeProbeKeepsOnlyAUsableLength) {
    Fixture f;
    auto& server = f.http();
    // The probe gets the length of the body that a GET would return, here 4096.
    server.route("GET", "/big", CannedResponse::text(std::string(4096, 'x')));
    // A length of zero says nothing useful about a download, so it counts as unknown.
    server.route("GET", "/empty", CannedResponse::text(""));
    auto provider = f.make();
    EXPECT_EQ(provider.contentLength(*Url::parse("https://example.com/big"), {}), 4096);
    EXPECT_EQ(provider.contentLength(*Url::parse("https://example.com/empty"), {}), std::nullopt);
    // A host that cannot be reached and a scheme other than http both end in an empty result. The
    // size is an extra, so the probe has no error to report.
    EXPECT_EQ(provider.contentLength(*Url::parse("https://unknown-host.invalid/x"), {}), std::nullopt);
    EXPECT_EQ(provider.contentLength(*Url::parse("file:///etc/passwd"), {}), std::nullopt);
}

TEST(HomebrewProvider, TransitionRule) {
    using T = HomebrewTransition;
    struct Case {
        std::string installed;
        std::optional<std::string> installedBuild;
        std::string candidate;
        std::optional<std::string> candidateBuild;
        T expected;
    };
    // Versions are compared first, after trimming, and builds break a tie or step in when a
    // version is unusable, as an empty text is. When versions and builds point in opposite
    // directions, as from 1.0 build 9 to 1.1 build 3, the answer is undecided, not a guess.
    const std::vector<Case> cases = {
        {"1.0", std::nullopt, "1.1", std::nullopt, T::newer},
        {"1.1", std::nullopt, "1.0", std::nullopt, T::notNewer},
        {" 1.0\n", std::nullopt, "1.0", std::nullopt, T::undecided},
        {"1.0", "5", "1.0", "6", T::newer},
        {"1.0", "6", "1.0", "5", T::notNewer},
        {"", "5", "1.0", "6", T::newer},          // no usable version: the builds decide
        {"0.0.0", std::nullopt, "1.0", std::nullopt, T::undecided},
        {"3.2", std::nullopt, "2024.1", std::nullopt, T::undecided},  // another scale
        {"1.0", "9", "1.1", "3", T::undecided},    // components newer, builds older
        {"1.0", std::nullopt, "1.1-beta", std::nullopt, T::undecided},  // one pre-release
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HomebrewProvider::classifyTransition(c.installed, c.installedBuild, c.candidate, c.candidateBuild),
                  c.expected)
            << c.installed << " -> " << c.candidate;
    }
}

TEST(HomebrewProvider, VerifiedPackageCasksFollowThePublishersVersions) {
    struct Case {
        std::string label;
        // An empty value leaves the index without an entry for the cask.
        std::optional<std::string> catalogVersion;  // from the index, as the catalogue writes it
        std::optional<std::string> installedBuild;
        std::map<std::string, VerifiedPackageProfileLookup::ExpectedVersion> expected;
        std::optional<std::string> failure;
        std::string latest;
        std::optional<std::string> latestBuild;
    };
    // The profile translates the full catalogue text, "5.0,100", into version 5.0 and build 100,
    // and both are needed for a verdict. Each of the first three rows lacks one piece: the
    // catalogue version, a translation, or the installed build. These end in an error rather than
    // a claim that the application is up to date.
    const std::vector<Case> cases = {
        {"no catalogue version", std::nullopt, "10", {},
         "The Homebrew catalog version is unavailable. Try scanning again.", "", std::nullopt},
        {"unrecognised format", "5.0,100", "10", {},
         "The publisher's version format for pkg is not recognized (5.0,100). Tandrel could not confirm whether "
         "this app is up to date.",
         "", std::nullopt},
        {"same version, build missing", "5.0,100", std::nullopt,
         {{"5.0,100", {"5.0", "100"}}},
         "The installed version/build cannot be compared with the publisher's release for pkg. Tandrel could not "
         "confirm whether this app is up to date.",
         "", std::nullopt},
        {"same release", "5.0,100", "100",
         {{"5.0,100", {"5.0", "100"}}}, std::nullopt, "5.0", "100"},
        {"newer release", "5.1,200", "100",
         {{"5.1,200", {"5.1", "200"}}}, std::nullopt, "5.1", "200"},
    };
    for (const auto& c : cases) {
        // Each case gets its own fixture, so the list of versions asked for starts empty.
        Fixture f;
        f.outdated(R"({"casks":[]})");
        if (c.catalogVersion) f.index->latest = {{"pkg", *c.catalogVersion}};
        // Equal to the default bundle identifier of installation(), which is what puts the profile
        // in charge.
        f.profiles->targets = {{"pkg", "com.example.app"}};
        f.profiles->expected = c.expected;
        auto provider = f.make();
        const auto app = installation(f.bundle("Applications/Pkg.app"), "Pkg", "5.0", HomebrewStatus::adopted("pkg"),
                                      c.installedBuild);
        const auto answer = provider.checkForUpdate(app, {});
        if (c.failure) {
            EXPECT_EQ(providerError(answer), UpdateProviderError::checkFailed(*c.failure)) << c.label;
            continue;
        }
        ASSERT_TRUE(answer.has_value() && answer->has_value()) << c.label;
        EXPECT_EQ((*answer)->latestVersion, c.latest) << c.label;
        EXPECT_EQ((*answer)->latestBuildNumber, c.latestBuild) << c.label;
        // The dereference is valid here, because the row without a catalogue version expects a
        // failure and has already left the loop.
        EXPECT_EQ(f.profiles->asked, std::vector<std::string>{*c.catalogVersion}) << c.label;  // not cut or aligned
    }

    // A profile for another application leaves the cask comparison alone.
    Fixture f;
    f.outdated(R"({"casks":[{"token":"pkg","current_version":"5.1,200"}]})");
    // The bundle identifier differs from the installed application's, so the version from brew is
    // cut at the comma to 5.1 and compared as for any other cask.
    f.profiles->targets = {{"pkg", "com.example.other"}};
    auto provider = f.make();
    const auto answer = provider.checkForUpdate(
        installation(f.bundle("Applications/Pkg.app"), "Pkg", "5.0", HomebrewStatus::adopted("pkg")), {});
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    EXPECT_EQ((*answer)->latestVersion, "5.1");
    EXPECT_TRUE(f.profiles->asked.empty());
}

TEST(HomebrewProvider, OlderEditionIsAnsweredByTheMaintenanceCheck) {
    Fixture f;
    // Brew offers the newest edition of the cask. That version must not be given to someone who
    // keeps an older edition.
    f.outdated(R"({"casks":[{"token":"edition","current_version":"2099.1"}]})");
    const std::string product(kEditionProductBundleIdentifier);
    const auto folder = f.dir.path() / "Applications";
    std::filesystem::create_directories(folder);
    // Two editions share a folder and a bundle identifier. This one, 2023.4, is the installation
    // under test.
    const auto older = BundleBuilder(folder).name("Product 2023.4").bundleIdentifier(product).version("2023.4.2")
                           .build("1").noExecutable().write();
    // The 2024.1 neighbour is what makes the first bundle the older edition. Its path is not
    // needed.
    BundleBuilder(folder).name("Product 2024.1").bundleIdentifier(product).version("2024.1.5").build("1")
        .noExecutable().write();
    std::vector<std::string> asked;
    // Assigned before make(), which copies it into the provider. The list is captured by
    // reference, so it can be read after the check.
    f.maintenance = [&](const AppInstallation& app, std::string_view token, std::stop_token) {
        asked.push_back(std::string(token));
        UpdateInfo info;
        info.appId = app.id;
        info.providerIdentifier = "homebrew";
        info.latestVersion = "2023.4.9";
        info.actionPayload = {{"token", std::string(token)}, {"tableauMaintenance", "true"}};
        return info;
    };
    auto provider = f.make();

    const auto app = installation(older, "Product 2023.4", "2023.4.2", HomebrewStatus::adopted("edition"), "1", product);
    const auto answer = provider.checkForUpdate(app, {});
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    // The answer stays within 2023.4 and comes from the maintenance check, not from brew's 2099.1.
    EXPECT_EQ((*answer)->latestVersion, "2023.4.9");
    EXPECT_EQ((*answer)->actionPayload.at("tableauMaintenance"), "true");
    // Called once, with the token of the adopted cask.
    EXPECT_EQ(asked, std::vector<std::string>{"edition"});
}

TEST(HomebrewProvider, ExecutionPlanChecksTheCandidateFirst) {
    Fixture f;
    auto provider = f.make();
    const auto location = f.bundle("Applications/Foo.app");
    // Gives the bundle a store receipt, so that the second plan flag has something to report.
    std::filesystem::create_directories(location / "Contents/_MASReceipt");
    std::ofstream(location / "Contents/_MASReceipt/receipt") << "r";
    const auto app = installation(location, "Foo", "1.0", HomebrewStatus::adopted("foo"));
    f.index->packageTokens = {"foo"};

    UpdateCandidate candidate;
    // Sets all three checked facts on the shared candidate, so nothing is left over from the
    // previous step.
    const auto facts = [&](SourceIdentifier source, Uuid appID, std::optional<std::string> release) {
        candidate.source = source;
        candidate.appID = appID;
        candidate.sourceEvidence.releaseIdentifier = std::move(release);
    };

    // In each refused step a single fact is wrong and the others are right, so the error can be
    // traced to that fact: the source here, then the application, then the token.
    facts(SourceIdentifier{"sparkle"}, app.id, "foo");
    auto result = provider.makeExecutionPlan(candidate, app, {});
    EXPECT_EQ(result.error(), TypedPlanError(HomebrewTypedPlanError::unexpectedProvider));
    facts(SourceIdentifier::homebrew(), Uuid::random(), "foo");
    result = provider.makeExecutionPlan(candidate, app, {});
    EXPECT_EQ(result.error(), TypedPlanError(HomebrewTypedPlanError::appIdentifierMismatch));
    EXPECT_EQ(f.index->calls, 0);  // refused before the index was touched

    facts(SourceIdentifier::homebrew(), app.id, std::nullopt);
    result = provider.makeExecutionPlan(candidate, app, {});
    EXPECT_EQ(result.error(), TypedPlanError(HomebrewTypedPlanError::missingToken));

    // The token is lowered before the lookup. The index knows "foo" as a package, and the first
    // flag below is true although the candidate says "Foo".
    facts(SourceIdentifier::homebrew(), app.id, "Foo");
    result = provider.makeExecutionPlan(candidate, app, {});
    ASSERT_TRUE(result.has_value());
    // The call passed empty inputs, so both flags were filled in by the provider: the first from
    // the index, the second from the receipt in the bundle.
    EXPECT_EQ(f.builder->planFlags, std::make_pair(true, true));
    // The fake starts out not loaded, so the provider must have asked for the catalogue before it
    // looked up the package.
    EXPECT_TRUE(f.index->loaded);
}

}  // namespace
}  // namespace tandrel

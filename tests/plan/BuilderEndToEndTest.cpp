// From a provider's answer, fetched from the local HTTPS server, to an execution plan, with each
// source's real plan builder behind its provider.

#include <gtest/gtest.h>

#include "base/Json.h"

#include "plan/BuilderFixtures.h"
#include "plan/CustomRuleTypedPlanBuilder.h"
#include "plan/AppStoreTypedPlanBuilder.h"
#include "plan/GitHubTypedPlanBuilder.h"
#include "plan/GoogleUpdateTypedPlanBuilder.h"
#include "plan/HomebrewTypedPlanBuilder.h"
#include "plan/SparkleTypedPlanBuilder.h"
#include "plan/UnknownTypedPlanBuilder.h"
#include "sources/AppStoreProvider.h"
#include "sources/CustomRuleProvider.h"
#include "sources/GitHubClassificationCache.h"
#include "sources/GitHubProvider.h"
#include "sources/GitHubReleaseService.h"
#include "sources/GoogleUpdateProvider.h"
#include "sources/HomebrewProvider.h"
#include "sources/SparkleProvider.h"
#include "sources/UnknownFallbackCheckService.h"
#include "sources/UnknownFallbackProvider.h"
#include "support/BundleBuilder.h"
#include "support/FakeTool.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"
#include "process/ProcessRunner.h"

namespace tandrel {
namespace {

using test::BundleBuilder;
using test::CannedResponse;
using test::LocalHttpServer;
using test::TempDir;

// The answer, its candidate and its plan, each step required to succeed.
template <class Provider>
SourceExecutionPlan planThrough(Provider& provider, const AppInstallation& app) {
    // The answer is wrapped twice. The outer test catches a check that ended in an error, the
    // inner one a check that went through but found no update, and both have to pass before
    // **answer may be read.
    auto answer = provider.checkForUpdate(app, {});
    if (!answer || !*answer) {
        // An ASSERT macro returns without a value, so it can't be used in a function that has a
        // result. ADD_FAILURE marks the test as failed, and the empty UserActionPlan gives the
        // caller something to hold. The tests ask for another kind of plan, so they stop at their
        // own null check and report a second failure; the first message is the one to read.
        ADD_FAILURE() << "no update answer";
        return UserActionPlan{};
    }
    auto candidate = provider.makeCandidate(**answer, app, 1.7e9);
    if (!candidate) {
        // The error is a variant, and the message gives the zero-based index of the alternative it
        // holds. To learn the type, count through the alternatives in the variant's declaration.
        ADD_FAILURE() << "candidate refused, error alternative " << candidate.error().index();
        return UserActionPlan{};
    }
    auto plan = provider.makeExecutionPlan(*candidate, app, {});
    if (!plan) {
        ADD_FAILURE() << "plan refused, error alternative " << plan.error().index();
        return UserActionPlan{};
    }
    // The plan sits inside the expected, so returning it by name would copy it; the move takes it
    // out of a local that ends here anyway.
    return std::move(*plan);
}

// GoogleTest builds a new fixture for each test, so the folder and the clock are not shared
// between tests. A test sets up its own server, provider and builder, then hands the provider to
// planThrough.
class BuilderEndToEnd : public ::testing::Test {
protected:
    TempDir dir;
    // The App Store test hands this to its MasOutdatedCache. The Homebrew test makes a clock of
    // its own that starts at 1000, and the GitHub and curated feed tests pass functions that
    // return a fixed time.
    ManualClock clock{0};

    // The identifier goes into the bundle on disk and into the installation record, so the two
    // can't disagree. The record says version 1.0, build 1, which is older than what the servers
    // announce, 2.0 or 2.4.0; an equal version would leave planThrough without an update.
    AppInstallation install(BundleBuilder bundle, const std::string& bundleIdentifier) {
        return test::installationOf(bundle.bundleIdentifier(bundleIdentifier).write(), "1.0", "1",
                                    HomebrewStatus::unknown(), bundleIdentifier);
    }
};

TEST_F(BuilderEndToEnd, CustomRule) {
    // The rule's JSON and the download live on different hosts, and both are named. Only the JSON
    // has a route: the plan is expected to carry the download's address as announced.
    LocalHttpServer server{LocalHttpServer::Options{{"rules.test", "dl.rules.test"}}};
    server.route("GET", "/app.json",
                 CannedResponse::text(R"({"version":"2.0","downloadURL":"https://dl.rules.test/Ruled-2.0.dmg"})")
                     .withContentType("application/json"));
    const auto app = install(BundleBuilder(dir.path()).name("Ruled"), "com.example.ruled");
    // The digest is given in capitals and expected in small letters in the plan, which shows that
    // the normalised form is what travels through candidate and plan.
    const CustomAppRule rule{"com.example.ruled", "https://rules.test/app.json", std::nullopt, std::nullopt,
                             "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"};
    // The map key, the rule's own identifier and the installed app must all say com.example.ruled.
    // The builder refuses a rule whose identifier differs from the app's.
    CustomRuleProvider provider(ProviderIdentity::custom(), {{rule.bundleIdentifier, rule}}, false,
                                HttpClient(server.clientConfig()), std::make_shared<CustomRuleTypedPlanBuilder>());

    const auto plan = planThrough(provider, app);
    // get_if yields null when the plan holds another alternative, so the ASSERT must come before
    // the first use of the pointer. The pointer refers into plan, which therefore has to stay
    // alive as long as it is used.
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    ASSERT_NE(artifact, nullptr);
    EXPECT_EQ(artifact->installStrategy, InstallStrategy::mountDmgCopy);
    EXPECT_EQ(artifact->artifact.url->absoluteString(), "https://dl.rules.test/Ruled-2.0.dmg");
    EXPECT_EQ(artifact->artifact.expectedSHA256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    // The origin is the address the rule names, not the host of the download, so the plan still
    // shows who announced the update.
    EXPECT_EQ(artifact->sourceEvidence.metadataOrigin->absoluteString(), "https://rules.test/app.json");
}

TEST_F(BuilderEndToEnd, GoogleUpdate) {
    LocalHttpServer server{LocalHttpServer::Options{{"update.omaha.test"}}};
    server.route("POST", "/service/update2",
                 CannedResponse::text(
                     R"(<?xml version="1.0" encoding="UTF-8"?><response protocol="3.0" server="prod">)"
                     R"(<app appid="com.example.omaha" status="ok"><updatecheck status="ok">)"
                     R"(<urls><url codebase="https://dl.omaha.test/pkgs/"/></urls><manifest version="2.0">)"
                     R"(<packages><package name="Omaha App.dmg" size="4096"/></packages></manifest>)"
                     R"(</updatecheck></app></response>)")
                     .withContentType("text/xml"));
    // KSUpdateURL points to the route above and KSProductID equals the appid in the answer. If one
    // side is changed, the other has to follow.
    const auto app = install(BundleBuilder(dir.path())
                                 .name("Omaha")
                                 .extra("KSProductID", "com.example.omaha")
                                 .extra("KSUpdateURL", "https://update.omaha.test/service/update2"),
                             "com.example.omaha");
    ArchitectureContext context;
    // The architecture and system version are set by hand, so the outcome doesn't depend on the
    // machine that runs the test.
    context.hostArch = CPUArchitecture::arm64;
    context.osVersion = {14, 5, 0};
    GoogleUpdateProvider provider(GoogleUpdateProviderArguments{ProviderIdentity::googleUpdate(), context},
                                  GoogleUpdateProviderDependencies{
                                      .httpClient = HttpClient(server.clientConfig()),
                                      .homepageForToken = {},
                                      .planBuilder = std::make_shared<GoogleUpdateTypedPlanBuilder>(),
                                  });

    const auto plan = planThrough(provider, app);
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    ASSERT_NE(artifact, nullptr);
    EXPECT_EQ(artifact->installStrategy, InstallStrategy::mountDmgCopy);
    EXPECT_EQ(artifact->artifact.url->absoluteString(), "https://dl.omaha.test/pkgs/Omaha%20App.dmg");
    // The count is the size attribute of the package element; the package itself has no route and
    // can't be measured.
    EXPECT_EQ(artifact->artifact.expectedByteCount, 4096);
}

TEST_F(BuilderEndToEnd, Sparkle) {
    LocalHttpServer server{LocalHttpServer::Options{{"feeds.sparkle.test"}}};
    // The item has a build, 200, as well as a short version, 2.0, against build 1 and version 1.0
    // of the installed app. Its enclosure has a length but no signature attribute, which the last
    // expectation of the test depends on.
    server.route(
        "GET", "/appcast.xml",
        CannedResponse::text(
            R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
            R"(<item><title>2.0</title><sparkle:version>200</sparkle:version><sparkle:shortVersionString>2.0</sparkle:shortVersionString>)"
            R"(<enclosure url="https://feeds.sparkle.test/Sparkled-2.0.zip" length="1234"/></item></channel></rss>)"));
    // SUFeedURL in the bundle is how the provider learns the feed's address, so it must match the
    // host and path of the route.
    const auto app = install(BundleBuilder(dir.path()).name("Sparkled").extra("SUFeedURL", "https://feeds.sparkle.test/appcast.xml"),
                             "com.example.sparkled");
    SparkleProviderArguments arguments;
    arguments.identity = ProviderIdentity::sparkle();
    arguments.architectureContext.preferredArch = CPUArchitecture::arm64;
    SparkleProvider provider(arguments, HttpClient(server.clientConfig()), std::make_shared<SparkleTypedPlanBuilder>());

    const auto plan = planThrough(provider, app);
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    ASSERT_NE(artifact, nullptr);
    EXPECT_EQ(artifact->installStrategy, InstallStrategy::replaceApp);
    // There is no route for the zip, so 1234 can only come from the enclosure's length attribute.
    EXPECT_EQ(artifact->artifact.expectedByteCount, 1234);
    EXPECT_EQ(artifact->packageVerificationAuthorization, std::nullopt);  // no key, no signature
}

TEST_F(BuilderEndToEnd, GitHub) {
    LocalHttpServer server;  // api.github.com and github.com
    const std::string asset = "https://github.com/acme/tool/releases/download/v2.0.0/Tool-universal.zip";
    // nlohmann::json reads a braced list of pairs that start with a string as an object. The outer
    // list and the single asset rely on that, while json::array makes sure that the list around
    // the asset stays an array.
    const nlohmann::json release = {
        {"tag_name", "v2.0.0"},
        {"html_url", "https://github.com/acme/tool/releases/tag/v2.0.0"},
        {"body", "Notes"},
        {"prerelease", false},
        {"assets", nlohmann::json::array({{{"name", "Tool-universal.zip"}, {"browser_download_url", asset}}})}};
    server.route("GET", "/repos/acme/tool/releases/latest",
                 CannedResponse::text(release.dump()).withContentType("application/json"));
    // The body is three letters and no real archive. That is enough, because the strategy expected
    // below, replaceApp, is reached without unpacking anything.
    server.route("GET", "/acme/tool/releases/download/v2.0.0/Tool-universal.zip", CannedResponse::text("zip"));
    const auto app = install(BundleBuilder(dir.path()).name("Tool"), "io.github.acme.tool");

    // The cache and the release service both get this one fixed time, so an entry recorded by the
    // first can't look old or future to the second.
    const double now = 1'750'000'000;
    const auto classification =
        std::make_shared<GitHubClassificationCache>(dir.path() / "Support", [now] { return now; });
    // This has to happen before the check: it ties the bundle identifier to acme/tool, whose
    // latest release the route above serves. The cask and electron-updater lookups passed below
    // are empty and can't supply a repository.
    classification->recordRepository(app.bundleIdentifier, GitHubRepositoryHint{"acme", "tool"});
    HttpClient http(server.clientConfig());
    GitHubProviderArguments arguments;
    arguments.identity = ProviderIdentity::github();
    arguments.architectureContext.hostArch = CPUArchitecture::arm64;
    arguments.architectureContext.preferredArch = CPUArchitecture::arm64;
    GitHubProvider provider(arguments,
                            GitHubProviderDependencies{
                                .makeReleaseService = GitHubReleaseService::factory(GitHubReleaseServiceDependencies{
                                    .http = http,
                                    .defaults = nullptr,
                                    .classificationCache = classification,
                                    .releaseNotes = nullptr,
                                    .architectureOverrides = nullptr,
                                    .caskHomepage = {},
                                    .caskToken = {},
                                    .wallClock = [now] { return now; },
                                }),
                                .electronUpdaterRepository = {},
                                .planBuilder = std::make_shared<GitHubTypedPlanBuilder>(),
                            });

    const auto plan = planThrough(provider, app);
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    ASSERT_NE(artifact, nullptr);
    EXPECT_EQ(artifact->installStrategy, InstallStrategy::replaceApp);
    EXPECT_EQ(artifact->artifact.url->absoluteString(), asset);
    // The revision joins owner, repository and tag, so a plan can be traced to one release.
    EXPECT_EQ(artifact->sourceEvidence.metadataRevision, "github:acme/tool@v2.0.0");
}

TEST_F(BuilderEndToEnd, UnknownSourceCuratedFeedIsPromoted) {
    // The default values of the struct supply the host, the bundle identifier and the download
    // address, so they are not repeated here.
    const CuratedPublisherFeed curated;
    LocalHttpServer server{LocalHttpServer::Options{{curated.downloadHost}}};
    const nlohmann::json feed = {
        {"currentRelease", "2.4.0"},
        {"releases", nlohmann::json::array({{{"version", "2.4.0"},
                                             {"updateTo", {{"version", "2.4.0"}, {"url", curated.downloadURLText("2.4.0")}}}}})}};
    // Unlike the host and the download address, this path is written out, so it has to be changed
    // together with the path the service asks for.
    server.route("GET", "/desktop/releases/darwin/universal/RELEASES.json", CannedResponse::text(feed.dump()));
    const auto app = install(BundleBuilder(dir.path()).name("Curated"), curated.bundleIdentifier);

    UnknownFallbackCheckServiceSettings settings;
    settings.architectureContext.hostArch = CPUArchitecture::arm64;
    settings.architectureContext.preferredArch = CPUArchitecture::arm64;
    // GitHub is switched off and neither a service for it nor an App Store lookup is supplied. The
    // download has to come from the curated feed, which the artifact's identifier confirms at the
    // end.
    settings.enableGitHub = false;
    auto service = std::make_shared<UnknownFallbackCheckService>(
        settings, UnknownFallbackCheckServiceDependencies{
                      .http = HttpClient(server.clientConfig()),
                      .makeGitHubService = {},
                      .appStoreLookup = nullptr,
                      .architectureOverrides = nullptr,
                      .curatedFeed = curated,
                      .wallClock = [] { return 1'750'000'000.0; },
                  });
    UnknownFallbackProvider provider(ProviderIdentity::unknownFallback(), service,
                                     std::make_shared<UnknownTypedPlanBuilder>());

    const auto plan = planThrough(provider, app);
    const auto* artifact = std::get_if<ArtifactExecutionPlan>(&plan);
    ASSERT_NE(artifact, nullptr);
    // The download is planned as a replacement of the app, although the source itself is unknown.
    // A UserActionPlan would already have failed the null check above.
    EXPECT_EQ(artifact->installStrategy, InstallStrategy::replaceApp);
    EXPECT_EQ(artifact->artifact.identifier, "unknown-inspection-curatedPublisherFeed");
    EXPECT_EQ(artifact->artifact.url->absoluteString(), curated.downloadURLText("2.4.0"));
}

// The cask index and the installed-cask listing as the Homebrew provider sees them: one cask.
class OneCaskIndex final : public HomebrewCaskIndexLookup, public HomebrewInstalledCaskListing {
public:
    std::string token;
    std::string version;
    Url download;

    // The parameters have the members' names. In the initialiser list the name outside the
    // parentheses is the member and the one inside is the parameter; in a constructor body the
    // bare name would mean the parameter, which is moved from by then.
    OneCaskIndex(std::string token, std::string version, Url download)
        : token(std::move(token)), version(std::move(version)), download(std::move(download)) {}
    // The index claims to be loaded from the start, which is why ensureLoaded has nothing to do.
    bool isLoaded() override { return true; }
    void ensureLoaded(bool) override {}
    // Tokens are compared exactly, letter case included, and another token gets no version. A
    // provider that asks for the wrong cask therefore finds nothing instead of passing by luck.
    std::optional<std::string> latestVersion(const std::string& asked) override {
        return asked == token ? std::optional(version) : std::nullopt;
    }
    std::optional<Url> homepageURLForToken(const std::string&) override { return std::nullopt; }
    std::vector<UpdateArtifactCandidate> architectureArtifact(const std::string& asked) override {
        if (asked != token) return {};
        return {UpdateArtifactCandidate::fromURL(download)};
    }
    // The architecture is ignored, so a caller gets the same download whichever one it asks for.
    std::optional<Url> downloadURL(const std::string& asked, CPUArchitecture) override {
        return asked == token ? std::optional(download) : std::nullopt;
    }
    // With no package to install, the test needs no verified package profile, and NoProfiles can
    // answer with nothing.
    bool installsPackage(const std::string&) override { return false; }
    // The listing is empty on purpose or not, the test does not lean on it: the adopted cask is
    // stated in the installation record.
    HomebrewInstalledCasks installedCasks(bool) override { return {}; }
};

// Has no profile for any token, which suits a cask that, by OneCaskIndex, installs no package.
class NoProfiles final : public VerifiedPackageProfileLookup {
public:
    std::optional<Target> targetApplicationPath(const std::string&) override { return std::nullopt; }
    std::optional<ExpectedVersion> expectedApplicationVersion(const std::string&, const std::string&) override {
        return std::nullopt;
    }
};

TEST_F(BuilderEndToEnd, Homebrew) {
    LocalHttpServer server;  // example.com answers the download's size probe
    server.route("GET", "/brewed-2.0.dmg", CannedResponse::text(std::string(2048, 'x')));
    test::FakeTool brew{dir.path(), "brew"};
    // The answer is registered for this argument list, so a change in the flags passed to brew has
    // to be followed here. The token and version in the JSON agree with those given to
    // OneCaskIndex below; the two sources describe the same cask.
    brew.on({"outdated", "--cask", "--greedy", "--json=v2"},
            {.standardOutput = R"({"casks":[{"token":"brewed","current_version":"2.0"}]})"});
    const auto index = std::make_shared<OneCaskIndex>("brewed", "2.0", test::url("https://example.com/brewed-2.0.dmg"));
    // The bundle is built without install() because that helper fixes the Homebrew status at
    // unknown, and here the app has to be adopted under the token brewed.
    const auto bundle = BundleBuilder(dir.path()).name("Brewed").bundleIdentifier("com.example.brewed").write();
    const auto app = test::installationOf(bundle, "1.0", "1", HomebrewStatus::adopted("brewed"), "com.example.brewed");

    ArchitectureContext architecture;
    architecture.hostArch = CPUArchitecture::arm64;
    HomebrewCache::Options options;
    // The runner is the real one, so the fake brew is started as a process. It is reached through
    // brewPath; the search path below holds only system folders, not the test's folder.
    options.processRunner = std::make_shared<ProcessRunner>();
    options.index = index;
    options.clock = std::make_shared<ManualClock>(1000);
    options.brewPath = brew.pathString();
    options.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
    options.architectureContext = architecture;
    // The cache takes the options by move, so they must not be used afterwards. The index is
    // shared by the cache and the provider, which keeps both on the same version and download.
    HomebrewProvider provider(architecture, HomebrewProvider::Dependencies{
                                                .cache = std::make_shared<HomebrewCache>(std::move(options)),
                                                .index = index,
                                                .packageProfiles = std::make_shared<NoProfiles>(),
                                                .planBuilder = std::make_shared<HomebrewTypedPlanBuilder>(),
                                                .maintenance = {},
                                                .httpClient = HttpClient(server.clientConfig()),
                                            });

    const auto plan = planThrough(provider, app);
    // The plan names a cask for brew to upgrade and is no ArtifactExecutionPlan, even though the
    // index knows the download's address.
    const auto* cask = std::get_if<HomebrewExecutionPlan>(&plan);
    ASSERT_NE(cask, nullptr);
    EXPECT_EQ(cask->operation, HomebrewOperation::upgradeCask);
    EXPECT_EQ(cask->token, "brewed");
    EXPECT_EQ(cask->expectedVersion.sourceValue, "2.0");
}

TEST_F(BuilderEndToEnd, AppStore) {
    LocalHttpServer server{LocalHttpServer::Options{{"itunes.apple.com"}}};
    server.route("GET", "/lookup",
                 CannedResponse::text(R"({"resultCount":1,"results":[{"kind":"mac-software","version":"2.0","trackId":497}]})"));
    // The same environment serves the mas configuration and the provider's tool environment, so
    // both run the tool under the same search path.
    const EnvironmentMap environment{{"PATH", "/usr/bin:/bin"}};
    test::FakeTool mas{dir.path(), "mas"};
    // The default response lists no app. Version 2.0 and the product number 497 can therefore only
    // come from the lookup route.
    mas.on({"outdated"}, test::FakeResponse{});
    // On macOS an app from the App Store carries its receipt at this path. The content here is
    // just a word, so the test relies on the file being there and not on what it says.
    const auto app = install(BundleBuilder(dir.path()).name("Shop").file("Contents/_MASReceipt/receipt", "receipt"),
                             "com.example.shop");

    AppStoreProviderServices services;
    services.outdatedCache = std::make_shared<MasOutdatedCache>(MasToolConfiguration::atPath(mas.path(), environment),
                                                                std::make_shared<ProcessRunner>(), clock);
    services.httpClient = HttpClient(server.clientConfig());
    services.toolEnvironment = environment;
    services.planBuilder = std::make_shared<AppStoreTypedPlanBuilder>();
    // The services are moved into the provider, so every field has to be filled in before this
    // point.
    AppStoreProvider provider(
        AppStoreProviderArguments{ProviderIdentity::appStore(), std::make_shared<ConfigManager>(), nullptr},
        std::move(services));

    const auto plan = planThrough(provider, app);
    const auto* store = std::get_if<AppStoreExecutionPlan>(&plan);
    ASSERT_NE(store, nullptr);
    // The number is the trackId of the lookup result, which identifies the product to the store
    // independently of the bundle identifier.
    EXPECT_EQ(store->productIdentifier, 497u);
    EXPECT_EQ(store->expectedVersion.sourceValue, "2.0");
}

}  // namespace
}  // namespace tandrel

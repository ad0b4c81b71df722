/*
 * Tests the registry that holds update providers by identifier and priority, and the adapters that
 * fill it from a settings snapshot. The registry tests work on it directly with fake providers.
 * The adapter tests pass in factories that note their arguments and return fakes, so a run can be
 * judged by what reached each factory, what ended up in the registry and what was logged. A run
 * clears the registry, sets the version branches and then lets the adapters register in table
 * order, which is not the same as priority order.
 */
#include "sources/SourceRegistry.h"

#include <gtest/gtest.h>

#include <thread>

#include "process/ProcessRunner.h"
#include "settings/PreferencesStore.h"
#include "sources/SourceAdapters.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"

namespace tandrel {
namespace {

// Stands in wherever only the identity of a provider matters. It claims no app, and both planning
// methods return an error.
class FakeProvider final : public UpdateProvider {
public:
    explicit FakeProvider(ProviderIdentity identity) : UpdateProvider(std::move(identity)) {}

    bool canHandle(const AppInstallation&) override { return false; }
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation&,
                                                                          std::stop_token) override {
        // A successful result holding an empty optional, which is distinct from the error side of
        // the expected.
        return std::optional<UpdateInfo>{};
    }
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&,
                                                                                      const AppInstallation&,
                                                                                      double) override {
        return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
    }
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&,
                                                                         const AppInstallation&,
                                                                         std::stop_token) override {
        return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
    }
};

// Sets only the identifier and leaves the rest of the identity at its defaults, which is enough
// for tests that look providers up by identifier.
std::shared_ptr<UpdateProvider> fake(std::string identifier) {
    ProviderIdentity identity;
    identity.identifier = std::move(identifier);
    return std::make_shared<FakeProvider>(identity);
}

TEST(SourceRegistryTest, PriorityOrderAndReplacement) {
    // Created before the first registration, so that the complete log can be compared at the end.
    test::LogRecorder log;
    SourceRegistry registry;
    EXPECT_TRUE(registry.providerIdentifiersByPriority().empty());

    registry.registerProvider(fake("unknownFallback"), 10);
    registry.registerProvider(fake("github"), 60);
    EXPECT_EQ(registry.providerIdentifiersByPriority(), (std::vector<std::string>{"github", "unknownFallback"}));

    // Registering a known identifier replaces both the provider and its priority: 99 instead of 10
    // moves it ahead of github at 60, while the count stays at 2.
    const auto replacement = fake("unknownFallback");
    registry.registerProvider(replacement, 99);
    EXPECT_EQ(registry.providerIdentifiersByPriority(), (std::vector<std::string>{"unknownFallback", "github"}));
    EXPECT_EQ(registry.provider("unknownFallback"), replacement);
    EXPECT_EQ(registry.providerCount(), 2u);
    EXPECT_EQ(registry.provider("sparkle"), nullptr);

    // The shared pointer keeps the provider alive on its own, so clear drops only the registry's
    // reference.
    const auto held = registry.provider("github");
    registry.clear();
    EXPECT_EQ(registry.providerCount(), 0u);
    EXPECT_TRUE(registry.providerIdentifiersByPriority().empty());
    EXPECT_EQ(held->identifier(), "github");  // a reference handed out stays usable

    // A replacement is logged like any other registration, with its new priority, and the failed
    // lookup of "sparkle" logs nothing under this name.
    EXPECT_EQ(log.messages("SourceRegistry"),
              (std::vector<std::string>{"Registered provider: unknownFallback with priority 10",
                                        "Registered provider: github with priority 60",
                                        "Registered provider: unknownFallback with priority 99",
                                        "Cleared registered providers"}));
}

TEST(SourceRegistryTest, VersionBranchesByInstallationKeySurviveClear) {
    SourceRegistry registry;
    // The key is the lower-cased bundle identifier, a bar and the normalized path:
    // "/Applications/./Tools/../App.app" becomes "/Applications/App.app", which gives the key set
    // below.
    const AppInstallation app =
        test::makeInstallation("12.1", std::nullopt, "Com.Example.App", "/Applications/./Tools/../App.app");
    const VersionBranchSelection pin{12, "sparkle"};
    registry.setVersionBranches({{"com.example.app|/Applications/App.app", pin}});

    EXPECT_EQ(registry.versionBranch(app), pin);
    registry.clear();
    EXPECT_EQ(registry.versionBranch(app), pin);

    // Only the path differs in case from the stored key. The bundle part matches, so the miss
    // shows that the path is compared with its case kept.
    const AppInstallation otherCase =
        test::makeInstallation("12.1", std::nullopt, "com.example.app", "/Applications/APP.app");
    EXPECT_FALSE(registry.versionBranch(otherCase));

    // The new map replaces the old one as a whole, so an empty map removes the pin that clear had
    // left alone.
    registry.setVersionBranches({});
    EXPECT_FALSE(registry.versionBranch(app));
}

// Four threads register 50 providers each under distinct names, and read the ordered list after
// each one so that reads overlap with writes. A lost registration would leave fewer than 200
// entries.
TEST(SourceRegistryTest, ConcurrentRegistrationsAllLand) {
    SourceRegistry registry;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < 50; ++i) {
                registry.registerProvider(fake("p" + std::to_string(t) + "-" + std::to_string(i)), i);
                (void)registry.providerIdentifiersByPriority();
            }
        });
    // Destroying the jthreads joins them, so all registrations are finished before the list is
    // read.
    threads.clear();
    const auto ids = registry.providerIdentifiersByPriority();
    ASSERT_EQ(ids.size(), 200u);
    // Four providers share the top priority 49, and which thread's comes first is not fixed. Only
    // the part from the dash is compared, so "p2-49" and "p0-49" both pass.
    EXPECT_EQ(ids.front().substr(ids.front().find('-')), "-49");
}

// ---- adapters ----

// Factories that build fake providers and remember what each was created from.
struct Recorded {
    std::vector<AppStoreProviderArguments> appStore;
    std::vector<SparkleProviderArguments> sparkle;
    std::vector<HomebrewProviderArguments> homebrew;
    // Holds the contexts passed to the cache callback, which creates no provider, so it is counted
    // apart from the homebrew entries above.
    std::vector<ArchitectureContext> homebrewCache;
    std::vector<GoogleUpdateProviderArguments> googleUpdate;
    std::vector<CustomRuleProviderArguments> custom;
    std::vector<GitHubProviderArguments> github;
    std::vector<UnknownFallbackProviderArguments> unknownFallback;
};

// The lambdas keep a reference to recorded, so it must outlive the factories and any adapters
// built from them. The small make helper is captured by copy because it is local to this function.
SourceProviderFactories recordingFactories(Recorded& recorded) {
    // Builds the fake from the identity found in the arguments, so that a test can tell from the
    // registry which identity an adapter passed on.
    const auto make = [](const ProviderIdentity& identity) { return std::make_shared<FakeProvider>(identity); };
    SourceProviderFactories factories;
    factories.processRunner = std::make_shared<ProcessRunner>();
    factories.appStore = [&recorded, make](const AppStoreProviderArguments& a) {
        recorded.appStore.push_back(a);
        return make(a.identity);
    };
    factories.sparkle = [&recorded, make](const SparkleProviderArguments& a) {
        recorded.sparkle.push_back(a);
        return make(a.identity);
    };
    factories.homebrew = [&recorded, make](const HomebrewProviderArguments& a) {
        recorded.homebrew.push_back(a);
        return make(a.identity);
    };
    factories.homebrewCacheArchitecture = [&recorded](const ArchitectureContext& context) {
        recorded.homebrewCache.push_back(context);
    };
    factories.googleUpdate = [&recorded, make](const GoogleUpdateProviderArguments& a) {
        recorded.googleUpdate.push_back(a);
        return make(a.identity);
    };
    factories.custom = [&recorded, make](const CustomRuleProviderArguments& a) {
        recorded.custom.push_back(a);
        return make(a.identity);
    };
    factories.github = [&recorded, make](const GitHubProviderArguments& a) {
        recorded.github.push_back(a);
        return make(a.identity);
    };
    factories.unknownFallback = [&recorded, make](const UnknownFallbackProviderArguments& a) {
        recorded.unknownFallback.push_back(a);
        return make(a.identity);
    };
    return factories;
}

// recorded must stay declared before adapters: the factories refer to it, and members are
// initialized in declaration order and destroyed in reverse. GoogleTest builds a new fixture for
// each test, so records do not carry over between tests.
struct SourceAdapterSetupTest : ::testing::Test {
    Recorded recorded;
    std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>> adapters = makeSourceAdapters(recordingFactories(recorded));
    std::shared_ptr<ConfigManager> config = std::make_shared<ConfigManager>(ConfigSearchLocations{});
    SourceRegistry registry;
    ArchitectureContext architecture;

    // Clearing does not touch the version branches, so they are set anew on each run. recorded is
    // not emptied either: after a second run in the same test, index 0 is still the first run and
    // back() the latest.
    void run(const ProviderSettingsSnapshot& settings) {
        registry.clear();
        registry.setVersionBranches(settings.versionBranches);
        registerProviders(adapters, settings, architecture, config, registry);
    }

    // Leaves the switches at their defaults, which are on, and adds a custom rule because the
    // custom source registers only when it has one. The version branch gives the tests a value to
    // follow into the factories.
    static ProviderSettingsSnapshot allOn() {
        ProviderSettingsSnapshot settings;
        settings.customAppRules["com.example.app"] = CustomAppRule{"com.example.app", "https://example.com/v.json",
                                                                   "v", std::nullopt, std::nullopt};
        settings.versionBranches["com.example.app|/Applications/App.app"] = {3, "github"};
        return settings;
    }
};

TEST_F(SourceAdapterSetupTest, AdaptersFollowThePolicyTable) {
    // Fatal on a mismatch, since the loop below uses one index for both the adapters and the
    // descriptor rows.
    ASSERT_EQ(adapters.size(), 7u);
    const auto& rows = UpdateSourceAdapterRegistry::adapterDescriptors();
    for (std::size_t i = 0; i < adapters.size(); ++i) EXPECT_EQ(adapters[i]->descriptor(), rows[i]) << i;
}

TEST_F(SourceAdapterSetupTest, EverySourceOnRegistersInTableOrder) {
    // Set before run, which hands the context to the adapters; the checks below expect the same
    // value at the homebrew cache callback, homebrew and googleUpdate.
    architecture.hostArch = CPUArchitecture::arm64;
    test::LogRecorder log;
    run(allOn());

    // Table order puts homebrew (80) before googleUpdate (85), while the priority list below has
    // them the other way round. The message about clearing comes first because run clears even an
    // empty registry.
    EXPECT_EQ(log.messages("SourceRegistry"),
              (std::vector<std::string>{"Cleared registered providers",
                                        "Registered provider: appStore with priority 100",
                                        "Registered provider: sparkle with priority 90",
                                        "Registered provider: homebrew with priority 80",
                                        "Registered provider: googleUpdate with priority 85",
                                        "Registered provider: custom with priority 70",
                                        "Registered provider: github with priority 60",
                                        "Registered provider: unknownFallback with priority 10"}));
    EXPECT_EQ(registry.providerIdentifiersByPriority(),
              (std::vector<std::string>{"appStore", "sparkle", "googleUpdate", "homebrew", "custom", "github",
                                        "unknownFallback"}));
    for (const auto& id : registry.providerIdentifiersByPriority())
        EXPECT_EQ(registry.provider(id)->identity(), ProviderIdentity::forIdentifier(id));

    ASSERT_EQ(recorded.appStore.size(), 1u);
    EXPECT_EQ(recorded.appStore[0].configManager, config);
    // The argument holds only the general executor type, so the cast checks which class was chosen
    // before its timeout is read. The fatal check that follows guards the dereference.
    const auto* shell = dynamic_cast<DefaultShellExecutor*>(recorded.appStore[0].shellExecutor.get());
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->defaultTimeoutSeconds(), 120);

    ASSERT_EQ(recorded.custom.size(), 1u);
    EXPECT_EQ(recorded.custom[0].customRules.size(), 1u);
    EXPECT_EQ(recorded.custom[0].customRules.at("com.example.app").updateURL, "https://example.com/v.json");
    EXPECT_EQ(recorded.sparkle[0].versionBranches, allOn().versionBranches);
    EXPECT_EQ(recorded.github[0].versionBranches, allOn().versionBranches);
    // Comparing with a one-element list also checks that the cache callback ran exactly once.
    EXPECT_EQ(recorded.homebrewCache, std::vector<ArchitectureContext>{architecture});
    EXPECT_EQ(recorded.homebrew[0].architectureContext, architecture);
    EXPECT_EQ(recorded.googleUpdate[0].architectureContext, architecture);
    EXPECT_TRUE(recorded.unknownFallback[0].enableGitHub);
}

TEST_F(SourceAdapterSetupTest, SwitchesAndRules) {
    ProviderSettingsSnapshot off;
    // These are the four sources with a switch that this test turns off. googleUpdate and
    // unknownFallback remain registered with all of them off.
    off.enableAppStore = off.enableSparkle = off.enableHomebrew = off.enableGitHub = false;
    run(off);
    EXPECT_EQ(registry.providerIdentifiersByPriority(), (std::vector<std::string>{"googleUpdate", "unknownFallback"}));
    ASSERT_EQ(recorded.unknownFallback.size(), 1u);
    EXPECT_FALSE(recorded.unknownFallback[0].enableGitHub);  // its check service makes no GitHub lookups
    EXPECT_TRUE(recorded.homebrewCache.empty());
    EXPECT_TRUE(recorded.custom.empty());  // no rules: not registered though no switch turns it off

    // Starts again from the full settings with one switch off, to show that GitHub can go while
    // custom stays. The fallback also stays registered, but is told not to use GitHub.
    ProviderSettingsSnapshot githubOff = allOn();
    githubOff.enableGitHub = false;
    run(githubOff);
    EXPECT_EQ(registry.provider("github"), nullptr);
    EXPECT_NE(registry.provider("custom"), nullptr);
    EXPECT_FALSE(recorded.unknownFallback.back().enableGitHub);
}

TEST_F(SourceAdapterSetupTest, BetaPreferenceReachesOnlyTheFourBetaAwareSources) {
    ProviderSettingsSnapshot settings = allOn();
    settings.showBetaUpdates = true;
    run(settings);
    EXPECT_TRUE(recorded.sparkle.back().showBetaUpdates);
    EXPECT_TRUE(recorded.custom.back().showBetaUpdates);
    EXPECT_TRUE(recorded.github.back().showBetaUpdates);
    EXPECT_TRUE(recorded.unknownFallback.back().showBetaUpdates);

    // The second run appends new records, so back() must now show false; a preference remembered
    // from the first run would still read true.
    settings.showBetaUpdates = false;
    run(settings);
    EXPECT_FALSE(recorded.sparkle.back().showBetaUpdates);
    EXPECT_FALSE(recorded.unknownFallback.back().showBetaUpdates);
}

TEST_F(SourceAdapterSetupTest, EveryRunCreatesFreshProviders) {
    run(allOn());
    // Holding the old provider and shell keeps their addresses in use, so the new objects cannot
    // land on the same ones and make the inequality checks below fail by chance.
    const auto first = registry.provider("sparkle");
    const auto firstShell = recorded.appStore.back().shellExecutor;
    run(allOn());
    EXPECT_NE(registry.provider("sparkle"), first);
    EXPECT_NE(recorded.appStore.back().shellExecutor, firstShell);
    // Still seven after two runs: the registry is cleared in between, so the new providers take
    // the place of the old ones.
    EXPECT_EQ(registry.providerCount(), 7u);
}

TEST(SourceAdaptersTest, SourceWithoutProviderInThisBuildRegistersNothing) {
    test::LogRecorder log;
    SourceRegistry registry;
    // Every factory is left empty. The adapters still exist and are still run, and each one whose
    // source applies logs a message instead of registering.
    const auto adapters = makeSourceAdapters({});
    registerProviders(adapters, ProviderSettingsSnapshot{}, ArchitectureContext{},
                      std::make_shared<ConfigManager>(ConfigSearchLocations{}), registry);
    EXPECT_EQ(registry.providerCount(), 0u);
    const auto messages = log.messages("SourceRegistry");
    // Seven adapters less custom leaves six messages. There is none about clearing, because this
    // test calls registerProviders directly and not through the fixture's run.
    ASSERT_EQ(messages.size(), 6u);  // custom has no rules, so it is not even asked to build
    EXPECT_EQ(messages.front(), "No provider available for appStore");
}

TEST(ProviderSettingsSnapshotTest, TakenFromTheSettings) {
    Settings settings;
    // Changes one switch away from its default and leaves enableAppStore untouched, so the checks
    // tell a copied value from a default one.
    settings.enableSparkle = false;
    settings.showBetaUpdates = true;
    settings.customAppRules["a"] = CustomAppRule{"a", "https://example.com", std::nullopt, std::nullopt, std::nullopt};
    settings.versionBranches["a|/x.app"] = {2, "sparkle"};
    const auto snapshot = ProviderSettingsSnapshot::from(settings);
    EXPECT_TRUE(snapshot.enableAppStore);
    EXPECT_FALSE(snapshot.enableSparkle);
    EXPECT_TRUE(snapshot.showBetaUpdates);
    EXPECT_EQ(snapshot.customAppRules.size(), 1u);
    EXPECT_EQ(snapshot.versionBranches, settings.versionBranches);
}

}  // namespace
}  // namespace tandrel

/*
 * Turns a snapshot of the settings into registered update providers. makeSourceAdapters builds the
 * adapters from the rows of the source policy table and gives them one shared, read-only set of
 * factories; registerProviders then runs them in order. An adapter checks its own switch, if it
 * has one, packs what its provider needs into an arguments struct and passes that with the
 * matching factory to createAndRegister. Adapters keep nothing from a run, so the same set can be
 * used again with a new snapshot.
 */
#include "sources/SourceAdapters.h"

#include <utility>

#include "process/ProcessRunner.h"
#include "base/Log.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "SourceRegistry";

// Registers what the factory made; a build without this source's provider registers nothing.
template <class Factory, class Arguments>
void createAndRegister(const Factory& factory, const Arguments& arguments, SourceRegistry& registry) {
    // Calling an empty std::function throws std::bad_function_call, so this test must come before
    // the call below.
    if (!factory) {
        writeLog("No provider available for " + arguments.identity.identifier, UpdateLogLevel::warning, kCategory);
        return;
    }
    // The priority comes from the identity the provider is created with, not from the adapter's
    // own descriptor.
    const std::int64_t priority = arguments.identity.detectionPriority;
    // A factory may also return null: nothing is registered then, and unlike the case of an empty
    // factory no warning is logged here.
    if (auto provider = factory(arguments)) registry.registerProvider(std::move(provider), priority);
}

}  // namespace

// The values are matched to the snapshot's members by position. The first five are all bool, so
// swapping two of them would still compile and quietly switch the wrong source. The snapshot owns
// its rules and branches, so later changes to the settings do not reach it.
ProviderSettingsSnapshot ProviderSettingsSnapshot::from(const Settings& settings) {
    return {settings.enableAppStore, settings.enableSparkle,  settings.enableHomebrew,  settings.enableGitHub,
            settings.showBetaUpdates, settings.customAppRules, settings.versionBranches};
}

SourceAdapterBase::SourceAdapterBase(AppSourceType type, std::shared_ptr<const SourceProviderFactories> factories)
    : factories_(std::move(factories)) {
    // The row is copied into the adapter. A type without a row yields a null pointer, and
    // descriptor_ then keeps its default value.
    if (const auto* row = UpdateSourceAdapterRegistry::descriptor(type)) descriptor_ = *row;
    // factories() dereferences the pointer without a test, so a null argument is replaced by a set
    // of empty factories; registering then ends in the warning of createAndRegister instead of a
    // crash.
    if (!factories_) factories_ = std::make_shared<const SourceProviderFactories>();
}

void AppStoreSourceAdapter::registerProvider(const ProviderSettingsSnapshot& settings, const ArchitectureContext&,
                                             const std::shared_ptr<ConfigManager>& configManager,
                                             SourceRegistry& registry) const {
    if (!settings.enableAppStore) return;
    // Stays null when there is no process runner. That does not stop the registration: the
    // provider is still created, only without an executor.
    std::shared_ptr<ShellExecutor> shell;
    if (factories().processRunner) {
        shell = std::make_shared<DefaultShellExecutor>(factories().processRunner,
                                                       DefaultShellExecutor::kDefaultTimeoutSeconds);
    }
    AppStoreProviderArguments arguments{ProviderIdentity::appStore(), configManager, std::move(shell)};
    createAndRegister(factories().appStore, arguments, registry);
}

void SparkleSourceAdapter::registerProvider(const ProviderSettingsSnapshot& settings,
                                            const ArchitectureContext& architecture, const std::shared_ptr<ConfigManager>&,
                                            SourceRegistry& registry) const {
    if (!settings.enableSparkle) return;
    // Filled by position, and the order differs from the GitHub arguments: here the beta flag
    // comes before the architecture, there after it.
    SparkleProviderArguments arguments{ProviderIdentity::sparkle(), settings.showBetaUpdates, architecture,
                                       settings.versionBranches};
    createAndRegister(factories().sparkle, arguments, registry);
}

void HomebrewSourceAdapter::registerProvider(const ProviderSettingsSnapshot& settings,
                                             const ArchitectureContext& architecture,
                                             const std::shared_ptr<ConfigManager>&, SourceRegistry& registry) const {
    // Returning here also skips the hand-over to the cache, so a run with Homebrew switched off
    // leaves the cache's architecture as it was.
    if (!settings.enableHomebrew) return;
    HomebrewProviderArguments arguments{ProviderIdentity::homebrew(), architecture};
    // The cache takes the context before registration; the provider does not depend on it.
    if (factories().homebrewCacheArchitecture) factories().homebrewCacheArchitecture(architecture);
    createAndRegister(factories().homebrew, arguments, registry);
}

void GoogleUpdateSourceAdapter::registerProvider(const ProviderSettingsSnapshot&,
                                                 const ArchitectureContext& architecture,
                                                 const std::shared_ptr<ConfigManager>&, SourceRegistry& registry) const {
    // No setting is consulted, so the only things that can keep this provider out are an empty
    // factory or one that returns null.
    GoogleUpdateProviderArguments arguments{ProviderIdentity::googleUpdate(), architecture};
    createAndRegister(factories().googleUpdate, arguments, registry);
}

void CustomRuleSourceAdapter::registerProvider(const ProviderSettingsSnapshot& settings, const ArchitectureContext&,
                                               const std::shared_ptr<ConfigManager>&, SourceRegistry& registry) const {
    // The rules themselves act as the switch: with an empty map the factory is not called and no
    // warning is logged, while a single rule is enough to register the provider.
    if (settings.customAppRules.empty()) return;
    CustomRuleProviderArguments arguments{ProviderIdentity::custom(), settings.customAppRules, settings.showBetaUpdates};
    createAndRegister(factories().custom, arguments, registry);
}

void GitHubSourceAdapter::registerProvider(const ProviderSettingsSnapshot& settings,
                                           const ArchitectureContext& architecture, const std::shared_ptr<ConfigManager>&,
                                           SourceRegistry& registry) const {
    if (!settings.enableGitHub) return;
    GitHubProviderArguments arguments{ProviderIdentity::github(), architecture, settings.showBetaUpdates,
                                      settings.versionBranches};
    createAndRegister(factories().github, arguments, registry);
}

void UnknownFallbackSourceAdapter::registerProvider(const ProviderSettingsSnapshot& settings,
                                                    const ArchitectureContext& architecture,
                                                    const std::shared_ptr<ConfigManager>&,
                                                    SourceRegistry& registry) const {
    // enableGitHub does not switch the fallback off. It only travels on in the arguments, so the
    // provider is registered with either value.
    UnknownFallbackProviderArguments arguments{ProviderIdentity::unknownFallback(), architecture,
                                               settings.showBetaUpdates, settings.enableGitHub};
    createAndRegister(factories().unknownFallback, arguments, registry);
}

std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>> makeSourceAdapters(SourceProviderFactories factories) {
    // One const copy serves all adapters and lives as long as the last of them, so the caller need
    // not keep the factories.
    const auto shared = std::make_shared<const SourceProviderFactories>(std::move(factories));
    std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>> adapters;
    for (const auto& row : UpdateSourceAdapterRegistry::adapterDescriptors()) {
        // There is no default case: a row whose type has no case here adds no adapter and raises
        // no error at run time. A new source type in the table therefore needs a case of its own.
        switch (row.sourceType) {
        case AppSourceType::appStore: adapters.push_back(std::make_unique<AppStoreSourceAdapter>(shared)); break;
        case AppSourceType::sparkle: adapters.push_back(std::make_unique<SparkleSourceAdapter>(shared)); break;
        case AppSourceType::homebrew: adapters.push_back(std::make_unique<HomebrewSourceAdapter>(shared)); break;
        case AppSourceType::googleUpdate:
            adapters.push_back(std::make_unique<GoogleUpdateSourceAdapter>(shared));
            break;
        case AppSourceType::custom: adapters.push_back(std::make_unique<CustomRuleSourceAdapter>(shared)); break;
        case AppSourceType::github: adapters.push_back(std::make_unique<GitHubSourceAdapter>(shared)); break;
        case AppSourceType::unknown:
            adapters.push_back(std::make_unique<UnknownFallbackSourceAdapter>(shared));
            break;
        }
    }
    return adapters;
}

// The adapters must not be null, since each is dereferenced untested. Their order decides when
// providers are created, not how they rank, because the registry sorts by priority; it matters
// only if two providers share an identifier, where the later one replaces the earlier.
void registerProviders(std::span<const std::unique_ptr<UpdateSourceConstructionAdapter>> adapters,
                       const ProviderSettingsSnapshot& settings, const ArchitectureContext& architecture,
                       const std::shared_ptr<ConfigManager>& configManager, SourceRegistry& registry) {
    for (const auto& adapter : adapters) adapter->registerProvider(settings, architecture, configManager, registry);
}

}  // namespace tandrel

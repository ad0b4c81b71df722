#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "model/ArchitectureContext.h"
#include "model/CustomAppRule.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/VersionBranchSelection.h"
#include "process/ShellExecutor.h"
#include "sources/ConfigManager.h"
#include "sources/SourceRegistry.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

struct Settings;

// The settings one provider set-up run reads, taken fresh for every run.
struct ProviderSettingsSnapshot {
    bool enableAppStore = true;
    bool enableSparkle = true;
    bool enableHomebrew = true;
    bool enableGitHub = true;
    bool showBetaUpdates = false;
    std::map<std::string, CustomAppRule> customAppRules;
    VersionBranchSelections versionBranches;

    static ProviderSettingsSnapshot from(const Settings& settings);
};

// What each source's provider is created from. `identity` is the provider's fixed identity, which
// the provider stores at creation.
struct AppStoreProviderArguments {
    ProviderIdentity identity;
    std::shared_ptr<ConfigManager> configManager;
    std::shared_ptr<ShellExecutor> shellExecutor;  // a new DefaultShellExecutor, 120 s, per run
};
struct SparkleProviderArguments {
    ProviderIdentity identity;
    bool showBetaUpdates = false;
    ArchitectureContext architectureContext;
    VersionBranchSelections versionBranches;
};
struct HomebrewProviderArguments {
    ProviderIdentity identity;
    ArchitectureContext architectureContext;
};
struct GoogleUpdateProviderArguments {
    ProviderIdentity identity;
    ArchitectureContext architectureContext;
};
struct CustomRuleProviderArguments {
    ProviderIdentity identity;
    std::map<std::string, CustomAppRule> customRules;
    bool showBetaUpdates = false;
};
struct GitHubProviderArguments {
    ProviderIdentity identity;
    ArchitectureContext architectureContext;
    bool showBetaUpdates = false;
    VersionBranchSelections versionBranches;
};
// The fallback's check service gets a GitHub release service of its own only when enableGitHub.
struct UnknownFallbackProviderArguments {
    ProviderIdentity identity;
    ArchitectureContext architectureContext;
    bool showBetaUpdates = false;
    bool enableGitHub = true;
};

// How the providers are built. The composition root fills these with the concrete providers (and
// the shared services they capture: the web client, the caches); an empty factory means the source
// has no provider in this build, and its adapter registers nothing.
struct SourceProviderFactories {
    std::function<std::shared_ptr<UpdateProvider>(const AppStoreProviderArguments&)> appStore;
    std::function<std::shared_ptr<UpdateProvider>(const SparkleProviderArguments&)> sparkle;
    std::function<std::shared_ptr<UpdateProvider>(const HomebrewProviderArguments&)> homebrew;
    // Hands the Homebrew provider cache the host's architecture before the provider is registered.
    std::function<void(const ArchitectureContext&)> homebrewCacheArchitecture;
    std::function<std::shared_ptr<UpdateProvider>(const GoogleUpdateProviderArguments&)> googleUpdate;
    std::function<std::shared_ptr<UpdateProvider>(const CustomRuleProviderArguments&)> custom;
    std::function<std::shared_ptr<UpdateProvider>(const GitHubProviderArguments&)> github;
    std::function<std::shared_ptr<UpdateProvider>(const UnknownFallbackProviderArguments&)> unknownFallback;
    // Runs the App Store provider's shell executors; none: its arguments carry no executor.
    std::shared_ptr<ProcessRunning> processRunner;
};

// One source's way of building and registering its provider from the settings.
class UpdateSourceConstructionAdapter {
public:
    virtual ~UpdateSourceConstructionAdapter() = default;

    // The source's policy row.
    virtual UpdateSourceAdapterDescriptor descriptor() const = 0;

    // Returns at once when the source is switched off (or has no provider in this build);
    // otherwise creates a new provider and registers it with the source's priority. Never fails.
    virtual void registerProvider(const ProviderSettingsSnapshot& settings, const ArchitectureContext& architecture,
                                  const std::shared_ptr<ConfigManager>& configManager,
                                  SourceRegistry& registry) const = 0;
};

// The seven adapters. Each registers when:
//   App Store       enableAppStore               priority 100
//   Sparkle         enableSparkle                priority 90
//   Homebrew        enableHomebrew               priority 80
//   Google Update   always                       priority 85
//   custom          at least one custom rule     priority 70
//   GitHub          enableGitHub                 priority 60
//   unknown         always                       priority 10
class SourceAdapterBase : public UpdateSourceConstructionAdapter {
public:
    SourceAdapterBase(AppSourceType type, std::shared_ptr<const SourceProviderFactories> factories);
    UpdateSourceAdapterDescriptor descriptor() const override { return descriptor_; }

protected:
    const SourceProviderFactories& factories() const { return *factories_; }

private:
    UpdateSourceAdapterDescriptor descriptor_;
    std::shared_ptr<const SourceProviderFactories> factories_;
};

#define TANDREL_SOURCE_ADAPTER(Name, Type)                                                                  \
    class Name final : public SourceAdapterBase {                                                         \
    public:                                                                                                \
        explicit Name(std::shared_ptr<const SourceProviderFactories> factories)                            \
            : SourceAdapterBase(AppSourceType::Type, std::move(factories)) {}                              \
        void registerProvider(const ProviderSettingsSnapshot& settings, const ArchitectureContext& architecture, \
                              const std::shared_ptr<ConfigManager>& configManager,                          \
                              SourceRegistry& registry) const override;                                    \
    };

TANDREL_SOURCE_ADAPTER(AppStoreSourceAdapter, appStore)
TANDREL_SOURCE_ADAPTER(SparkleSourceAdapter, sparkle)
TANDREL_SOURCE_ADAPTER(HomebrewSourceAdapter, homebrew)
TANDREL_SOURCE_ADAPTER(GoogleUpdateSourceAdapter, googleUpdate)
TANDREL_SOURCE_ADAPTER(CustomRuleSourceAdapter, custom)
TANDREL_SOURCE_ADAPTER(GitHubSourceAdapter, github)
TANDREL_SOURCE_ADAPTER(UnknownFallbackSourceAdapter, unknown)

#undef TANDREL_SOURCE_ADAPTER

// The seven adapters in the order of the source policy table: App Store, Sparkle, Homebrew, Google
// Update, custom, GitHub, unknown fallback.
std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>> makeSourceAdapters(SourceProviderFactories factories);

// Asks every adapter in turn to register its provider, each with the same arguments, one after the
// other. The caller clears the registry and sets its version branches first.
void registerProviders(std::span<const std::unique_ptr<UpdateSourceConstructionAdapter>> adapters,
                       const ProviderSettingsSnapshot& settings, const ArchitectureContext& architecture,
                       const std::shared_ptr<ConfigManager>& configManager, SourceRegistry& registry);

}  // namespace tandrel

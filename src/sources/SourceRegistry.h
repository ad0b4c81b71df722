#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/AppInstallation.h"
#include "model/VersionBranchSelection.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// The process's table of active update providers: the provider of each identifier with its
// priority, and the version branch the user pinned for each installation. Safe from any thread;
// every operation is short and runs under the registry's one lock, so readers never see the
// providers and their priorities disagree. Providers are handed out as shared references, which
// stay usable after a later clear().
class SourceRegistry {
public:
    SourceRegistry() = default;
    SourceRegistry(const SourceRegistry&) = delete;
    SourceRegistry& operator=(const SourceRegistry&) = delete;

    // Stores the provider under its identifier with the priority, replacing whatever was stored
    // under that identifier, then logs "Registered provider: <id> with priority <n>".
    void registerProvider(std::shared_ptr<UpdateProvider> provider, std::int64_t priority);

    // The provider registered under the identifier, or nullptr.
    std::shared_ptr<UpdateProvider> provider(const std::string& identifier) const;

    // The pin of the installation (keyed by versionBranchInstallationKey), or none.
    std::optional<VersionBranchSelection> versionBranch(const AppInstallation& installation) const;

    // Replaces every pin.
    void setVersionBranches(VersionBranchSelections selections);

    // Drops every provider (the pins stay) and logs "Cleared registered providers".
    void clear();

    // The registered identifiers, highest priority first (a stable sort over identifier order).
    std::vector<std::string> providerIdentifiersByPriority() const;

    // How many providers are registered.
    std::size_t providerCount() const;

private:
    mutable std::mutex mutex_;
    VersionBranchSelections versionBranches_;
    std::map<std::string, std::shared_ptr<UpdateProvider>> providers_;
    std::map<std::string, std::int64_t> providerPriorities_;
};

}  // namespace tandrel

/*
 * Keeps the registered providers and the version-branch selections behind one mutex. A provider
 * and its priority sit in two maps under the same identifier and are changed together under the
 * lock, so a reader cannot see one without the other. Results are handed out as copies or shared
 * pointers that stay usable after the lock is released, and log lines are written outside it.
 * Clearing the providers leaves the version branches in place.
 */
#include "sources/SourceRegistry.h"

#include <algorithm>
#include <utility>

#include "base/Log.h"

namespace tandrel {

namespace {
constexpr std::string_view kCategory = "SourceRegistry";
}  // namespace

void SourceRegistry::registerProvider(std::shared_ptr<UpdateProvider> provider, std::int64_t priority) {
    if (!provider) return;
    // The identity is fixed at creation, so it is read without the registry's lock.
    const std::string identifier = provider->identifier();
    {
        std::lock_guard lock(mutex_);
        // Registering an identifier again replaces both its provider and its priority, so the
        // count does not grow.
        providers_[identifier] = std::move(provider);
        providerPriorities_[identifier] = priority;
    }
    writeLog("Registered provider: " + identifier + " with priority " + std::to_string(priority),
             UpdateLogLevel::info, kCategory);
}

std::shared_ptr<UpdateProvider> SourceRegistry::provider(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    const auto found = providers_.find(identifier);
    // The caller shares ownership, so a provider in use survives a clear() on another thread.
    return found == providers_.end() ? nullptr : found->second;
}

std::optional<VersionBranchSelection> SourceRegistry::versionBranch(const AppInstallation& installation) const {
    // The key needs no registry state, so it is built before the lock is taken.
    const std::string key = versionBranchInstallationKey(installation);
    std::lock_guard lock(mutex_);
    const auto found = versionBranches_.find(key);
    if (found == versionBranches_.end()) return std::nullopt;
    return found->second;
}

void SourceRegistry::setVersionBranches(VersionBranchSelections selections) {
    std::lock_guard lock(mutex_);
    versionBranches_ = std::move(selections);
}

void SourceRegistry::clear() {
    {
        std::lock_guard lock(mutex_);
        providers_.clear();
        providerPriorities_.clear();
    }
    writeLog("Cleared registered providers", UpdateLogLevel::info, kCategory);
}

std::vector<std::string> SourceRegistry::providerIdentifiersByPriority() const {
    std::vector<std::pair<std::string, std::int64_t>> entries;
    {
        std::lock_guard lock(mutex_);
        entries.assign(providerPriorities_.begin(), providerPriorities_.end());
    }
    // Sorts the copy, with the lock already released. Highest comes first: priorities 100, 80, 85
    // come out as 100, 85, 80, and equal ones keep the order in which the map listed them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::string> identifiers;
    identifiers.reserve(entries.size());
    for (auto& entry : entries) identifiers.push_back(std::move(entry.first));
    return identifiers;
}

std::size_t SourceRegistry::providerCount() const {
    std::lock_guard lock(mutex_);
    return providers_.size();
}

}  // namespace tandrel

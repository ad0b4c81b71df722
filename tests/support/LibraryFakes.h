#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/AppStoreSignature.h"
#include "library/GitHubClassificationCaching.h"
#include "library/HomebrewCaskIndexing.h"
#include "library/HomebrewInventoryQuerying.h"

namespace tandrel::test {

// Fakes of the outside records that application discovery consults. Thread-safe, since
// discovery reads several bundles at once.

class FakeAppStoreSignature final : public AppStoreSignatureInspecting {
public:
    void sign(const std::filesystem::path& bundle);
    bool isAppStoreSignedBundle(const std::filesystem::path& bundle) const override;

private:
    mutable std::mutex mutex_;
    std::set<std::string> signed_;
};

class FakeGitHubClassificationCache final : public GitHubClassificationCaching {
public:
    void add(std::string bundleIdentifier, GitHubRepositoryHint repository);
    std::optional<GitHubRepositoryHint> cachedRepository(std::string_view bundleIdentifier) override;

private:
    std::mutex mutex_;
    std::map<std::string, GitHubRepositoryHint, std::less<>> entries_;
};

class FakeHomebrewInventory final : public HomebrewInventoryQuerying {
public:
    void own(std::string appFileName);
    bool ownsApplication(std::string_view appFileName) override;
    std::vector<std::string> questions() const;  // every file name asked, in order

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> owned_;
    std::vector<std::string> questions_;
};

class FakeHomebrewCaskIndex final : public HomebrewCaskIndexing {
public:
    // The status answered for a bundle identifier (unknown for others).
    void answer(std::string bundleIdentifier, HomebrewStatus status);
    // Loaded once ensureLoaded has been called.
    void ensureLoaded(bool force) override;
    bool isLoaded() override;
    HomebrewStatus homebrewStatus(std::string_view bundleIdentifier, std::string_view appFileName) override;

    std::vector<bool> loads() const;  // the force flag of every ensureLoaded call
    std::vector<std::pair<std::string, std::string>> questions() const;  // (identifier, file name)

private:
    mutable std::mutex mutex_;
    std::map<std::string, HomebrewStatus, std::less<>> answers_;
    std::vector<bool> loads_;
    std::vector<std::pair<std::string, std::string>> questions_;
};

}  // namespace tandrel::test

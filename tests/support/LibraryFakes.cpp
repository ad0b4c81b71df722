/*
 * Stands in for signature checks, the GitHub cache and the Homebrew records with in-memory sets
 * and maps. A test fills a fake first, then the code under test queries it, and some fakes also
 * keep the queries for the test to read back. Each method locks its object's mutex, and results
 * are returned by value, so nothing refers to guarded data after the lock is gone.
 */
#include "support/LibraryFakes.h"

namespace tandrel::test {

void FakeAppStoreSignature::sign(const std::filesystem::path& bundle) {
    std::lock_guard lock(mutex_);
    // Kept as text, so a lookup must spell the path the same way: "/A.app/" does not find
    // "/A.app".
    signed_.insert(bundle.string());
}

bool FakeAppStoreSignature::isAppStoreSignedBundle(const std::filesystem::path& bundle) const {
    std::lock_guard lock(mutex_);
    return signed_.contains(bundle.string());
}

void FakeGitHubClassificationCache::add(std::string bundleIdentifier, GitHubRepositoryHint repository) {
    std::lock_guard lock(mutex_);
    entries_[std::move(bundleIdentifier)] = std::move(repository);
}

std::optional<GitHubRepositoryHint> FakeGitHubClassificationCache::cachedRepository(std::string_view bundleIdentifier) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(bundleIdentifier);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

void FakeHomebrewInventory::own(std::string appFileName) {
    std::lock_guard lock(mutex_);
    owned_.insert(std::move(appFileName));
}

bool FakeHomebrewInventory::ownsApplication(std::string_view appFileName) {
    std::lock_guard lock(mutex_);
    // Noted before the lookup, so names that are not owned are listed too.
    questions_.emplace_back(appFileName);
    return owned_.contains(appFileName);
}

std::vector<std::string> FakeHomebrewInventory::questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

void FakeHomebrewCaskIndex::answer(std::string bundleIdentifier, HomebrewStatus status) {
    std::lock_guard lock(mutex_);
    answers_[std::move(bundleIdentifier)] = std::move(status);
}

void FakeHomebrewCaskIndex::ensureLoaded(bool force) {
    std::lock_guard lock(mutex_);
    // Loads nothing; a non-empty list is what isLoaded() reports, whatever the flag was.
    loads_.push_back(force);
}

bool FakeHomebrewCaskIndex::isLoaded() {
    std::lock_guard lock(mutex_);
    return !loads_.empty();
}

HomebrewStatus FakeHomebrewCaskIndex::homebrewStatus(std::string_view bundleIdentifier, std::string_view appFileName) {
    std::lock_guard lock(mutex_);
    // The file name is only recorded; the answer depends on the identifier alone.
    questions_.emplace_back(std::string(bundleIdentifier), std::string(appFileName));
    const auto found = answers_.find(bundleIdentifier);
    return found == answers_.end() ? HomebrewStatus::unknown() : found->second;
}

std::vector<bool> FakeHomebrewCaskIndex::loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

std::vector<std::pair<std::string, std::string>> FakeHomebrewCaskIndex::questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

}  // namespace tandrel::test

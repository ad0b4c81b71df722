/*
 * Remembers a GitHub repository for each bundle identifier in a map backed by one JSON file.
 * Lookups and changes take the mutex and call loadLocked first, so that a later saveLocked writes
 * the entries read from the file back along with the change. Times are seconds since 1970 in
 * memory and seconds since 2001 in the file, and are converted only while loading and saving.
 */
#include "sources/GitHubClassificationCache.h"

#include <cmath>
#include <utility>

#include "base/Dates.h"
#include "base/Files.h"
#include "base/Json.h"

namespace tandrel {

namespace {
constexpr std::uintmax_t kMaxFileBytes = 16 * 1024 * 1024;
}

GitHubClassificationCache::GitHubClassificationCache(std::filesystem::path folder, std::function<double()> wallClock)
    : folder_(std::move(folder)), wallClock_(std::move(wallClock)) {}

double GitHubClassificationCache::now() const { return wallClock_ ? wallClock_() : nowSince1970(); }

void GitHubClassificationCache::loadLocked() {
    if (loaded_) return;
    // Set before the read so that a failed read is not tried again; the map then starts empty.
    loaded_ = true;
    const auto bytes = guardedRead(fileURL(), GuardedReadOptions{.maxBytes = kMaxFileBytes});
    if (!bytes) return;
    const auto json = parseJson(*bytes);
    if (!json || !json->is_object()) return;
    // Filled apart from entries_, so that returning halfway through a bad file leaves no partial
    // map behind.
    std::map<std::string, Entry, std::less<>> decoded;
    for (const auto& [bundleIdentifier, value] : json->items()) {
        // One malformed entry makes the whole file undecodable.
        if (!value.is_object()) return;
        const auto owner = value.find("owner");
        const auto repo = value.find("repo");
        const auto timestamp = value.find("timestamp");
        if (owner == value.end() || !owner->is_string() || repo == value.end() || !repo->is_string() ||
            timestamp == value.end() || !timestamp->is_number() || !std::isfinite(timestamp->get<double>()))
            return;
        decoded[bundleIdentifier] = Entry{{owner->get<std::string>(), repo->get<std::string>()},
                                          since1970From2001(timestamp->get<double>())};
    }
    entries_ = std::move(decoded);
}

void GitHubClassificationCache::saveLocked() const {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [bundleIdentifier, entry] : entries_) {
        json[bundleIdentifier] = {{"owner", entry.repository.owner},
                                  {"repo", entry.repository.repository},
                                  {"timestamp", since2001From1970(entry.timestamp)}};
    }
    const auto text = encodeJson(json);
    // When encoding or creating the folder fails, the file stays as it was and the map keeps the
    // change for this process.
    if (!text) return;
    if (!createPrivateFolder(folder_)) return;
    (void)atomicWrite(fileURL(), *text);
}

std::optional<GitHubRepositoryHint> GitHubClassificationCache::cachedRepository(std::string_view bundleIdentifier) {
    std::lock_guard lock(mutex_);
    loadLocked();
    const auto found = entries_.find(bundleIdentifier);
    if (found == entries_.end()) return std::nullopt;
    const double age = now() - found->second.timestamp;
    // An entry aged exactly 1,209,600 seconds still counts, and so does one stamped 300 seconds
    // ahead; one second beyond either limit drops it.
    if (age > positiveTTL || age < -futureTolerance) {
        entries_.erase(found);
        saveLocked();
        return std::nullopt;
    }
    // Unlike an expired entry, this one stays in the map and causes no rewrite.
    if (!found->second.repository.isValid()) return std::nullopt;
    return found->second.repository;
}

void GitHubClassificationCache::recordRepository(std::string_view bundleIdentifier,
                                                 const GitHubRepositoryHint& repository) {
    std::lock_guard lock(mutex_);
    loadLocked();
    // Recording a known identifier again replaces its timestamp, which restarts the 14 days.
    entries_.insert_or_assign(std::string(bundleIdentifier), Entry{repository, now()});
    saveLocked();
}

void GitHubClassificationCache::forgetRepository(std::string_view bundleIdentifier) {
    std::lock_guard lock(mutex_);
    loadLocked();
    if (const auto found = entries_.find(bundleIdentifier); found != entries_.end()) entries_.erase(found);
    saveLocked();
}

}  // namespace tandrel

/*
 * Finds out which App Store applications are outdated by running the mas command-line tool and
 * keeping its parsed answers in memory. A lookup first brings the full list up to date if it is
 * too old, then searches by store identifier and bundle identifier, and finally asks the tool
 * about the one application. A mutex guards the two maps, the refresh time and the generation
 * number, and it is not held while the tool runs. Each invalidation raises the generation, so an
 * answer begun earlier can be recognised and is not stored.
 */
#include "sources/MasOutdatedCache.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/Text.h"
#include "base/RequiredDependency.h"

namespace tandrel {

// The search path is read anew on each call of the locator, while the environment for the child
// process is captured once, here.
MasToolConfiguration MasToolConfiguration::standard() {
    return MasToolConfiguration{
        [] {
            const char* inherited = std::getenv("PATH");
            return MasOutdatedCache::locateExecutable("mas", homebrewSearchPath(inherited ? inherited : ""));
        },
        currentProcessEnvironment()};
}

// The path is handed out unchecked; if nothing can be run there, it shows only when the command
// fails.
MasToolConfiguration MasToolConfiguration::atPath(std::filesystem::path path, EnvironmentMap environment) {
    return MasToolConfiguration{[path = std::move(path)] { return std::optional<std::filesystem::path>(path); },
                                std::move(environment)};
}

MasOutdatedCache::MasOutdatedCache(MasToolConfiguration tool, std::shared_ptr<ProcessRunning> processRunner,
                                   Clock& clock)
    : tool_(std::move(tool)), processRunner_(std::move(processRunner)), clock_(clock) {
    requireDependency(processRunner_, "MasOutdatedCache", "process runner");
}

std::optional<std::filesystem::path> MasOutdatedCache::locateExecutable(std::string_view name,
                                                                        std::string_view path) {
    // A name with a slash could lead out of the folder being searched, so it is refused.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    for (const auto& folder : splitNonEmpty(path, ':')) {
        std::filesystem::path folderPath(folder);
        if (!folderPath.is_absolute()) continue;  // never the current folder or one relative to it
        std::filesystem::path candidate = folderPath / std::string(name);
        std::error_code error;
        // The file type is tested as well because access with X_OK also succeeds for a folder that
        // may be entered. Symbolic links are followed, so a link to an executable file is
        // accepted.
        if (std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// All of this happens under one lock, so no caller can pair the new generation with the old stop
// source. A stop source cannot be reset once stopped, hence the new one for later refreshes.
void MasOutdatedCache::invalidate() {
    std::lock_guard lock(mutex_);
    cachedByID_.clear();
    cachedByBundleID_.clear();
    lastRefresh_.reset();
    refreshStop_.request_stop();
    refreshStop_ = std::stop_source();
    ++generation_;
}

std::optional<OutdatedInfo> MasOutdatedCache::lookup(std::optional<std::uint64_t> appStoreID,
                                                     std::string_view bundleIdentifier) {
    // Must run before the lock below is taken, since the refresh locks the same mutex.
    refreshIfNeeded(false);
    const std::string key = toLower(bundleIdentifier);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (appStoreID) {
            if (auto found = cachedByID_.find(*appStoreID); found != cachedByID_.end()) {
                // Stores the hit under the bundle identifier too, so a later lookup without a
                // store identifier can find it.
                cachedByBundleID_[key] = found->second;
                return found->second;
            }
        }
        if (auto found = cachedByBundleID_.find(key); found != cachedByBundleID_.end()) return found->second;
        generation = generation_;
    }
    // No lock is held here, so other lookups are not blocked while the tool runs. An empty answer
    // is not remembered, and the next lookup asks again.
    auto answer = queryOutdatedByBundle(bundleIdentifier);
    if (!answer) return std::nullopt;
    std::lock_guard lock(mutex_);
    // An answer that began before an invalidate() may describe the state before an update.
    if (generation == generation_) {
        if (answer->appStoreID) cachedByID_[*answer->appStoreID] = *answer;
        cachedByBundleID_[key] = *answer;
    }
    return answer;
}

void MasOutdatedCache::refreshIfNeeded(bool force) {
    std::uint64_t generation = 0;
    std::stop_token stop;
    {
        std::lock_guard lock(mutex_);
        if (!force && lastRefresh_ && clock_.now() - *lastRefresh_ < kRefreshIntervalSeconds) return;
        generation = generation_;
        // Generation and stop token are taken under the same lock, so an invalidation that makes
        // this generation old also stops its refresh.
        stop = refreshStop_.get_token();
    }
    // Callers join the refresh of the current generation; after an invalidate() the next caller
    // starts a new one while the stopped one ends on its own.
    refreshes_.run(generation, [&] {
        runRefresh(generation, stop);
        return std::monostate{};
    });
}

// Runs regardless of the age of the list and without joining a refresh in progress. It cannot be
// stopped, but its result is still dropped if the generation changes meanwhile.
void MasOutdatedCache::refresh() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
    }
    runRefresh(generation, {});
}

void MasOutdatedCache::runRefresh(std::uint64_t generation, std::stop_token stop) {
    std::optional<std::map<std::uint64_t, OutdatedInfo>> list;
    if (auto mas = tool_.locate ? tool_.locate() : std::nullopt) {
        if (auto output = runMas(*mas, {"outdated"}, stop)) {
            // From here an empty map means that the tool ran and listed nothing, while an unset
            // list means that it was not found or failed.
            list.emplace();
            for (const auto& piece : splitNonEmpty(*output, '\n')) {
                auto entry = parseOutdatedLine(piece);
                if (entry && entry->appStoreID) (*list)[*entry->appStoreID] = std::move(*entry);
            }
        }
    }
    std::lock_guard lock(mutex_);
    // A refresh stopped by invalidate() leaves the emptied cache as it is.
    if (generation != generation_) return;
    if (list) {
        cachedByID_ = std::move(*list);
    } else {
        cachedByID_.clear();
        cachedByBundleID_.clear();
    }
    // The time is set after a failure too, so a missing or failing tool is not tried again by
    // every lookup but only once the interval has passed or a refresh is forced.
    lastRefresh_ = clock_.now();
}

std::optional<OutdatedInfo> MasOutdatedCache::queryOutdatedByBundle(std::string_view bundleIdentifier) {
    // The identifier comes from another application's Info.plist. It travels as one argument, never
    // through a shell; one that starts with "-" would read as an option, so it is not asked about.
    if (bundleIdentifier.empty() || bundleIdentifier.front() == '-') return std::nullopt;
    auto mas = tool_.locate ? tool_.locate() : std::nullopt;
    if (!mas) return std::nullopt;
    auto output = runMas(*mas, {"outdated", "--bundle", std::string(bundleIdentifier)}, {});
    if (!output) return std::nullopt;
    // The first line that parses is the answer; other output, such as messages, is passed over.
    for (const auto& piece : splitNonEmpty(*output, '\n')) {
        if (auto entry = parseOutdatedLine(piece)) return entry;
    }
    return std::nullopt;
}

std::optional<std::string> MasOutdatedCache::runMas(const std::filesystem::path& mas,
                                                    std::vector<std::string> arguments, std::stop_token stop) {
    ProcessExecutionRequest request;
    request.executableURL = mas;
    request.arguments = std::move(arguments);
    request.environment = tool_.environment;
    request.timeout = kCommandTimeoutSeconds;
    request.maximumOutputByteCountPerStream = kMaximumOutputBytes;
    auto result = processRunner_->run(request, {}, std::move(stop));
    // A runner error and a non-zero exit code are treated alike, and partial output of a failed
    // command is never parsed.
    if (!result || result->exitCode != 0) return std::nullopt;
    return result->standardOutputText();
}

// Reads a line such as "123456 Some App (1.2 -> 1.3)" into identifier 123456, installed 1.2 and
// latest 1.3. A line that does not fit this form gives none.
std::optional<OutdatedInfo> MasOutdatedCache::parseOutdatedLine(std::string_view line) {
    const std::string trimmed = trimWhitespace(line);
    if (trimmed.empty()) return std::nullopt;

    const std::string_view text(trimmed);
    const std::string_view firstWord = text.substr(0, text.find(' '));
    if (firstWord.empty() || firstWord.front() < '0' || firstWord.front() > '9') return std::nullopt;
    std::uint64_t identifier = 0;
    auto [end, error] = std::from_chars(firstWord.data(), firstWord.data() + firstWord.size(), identifier);
    // The whole word must be a number: "12ab" stops early and is refused, as is a value too large
    // for 64 bits.
    if (error != std::errc() || end != firstWord.data() + firstWord.size()) return std::nullopt;

    // Searching from the end lets the name contain brackets: in "42 Tool (Beta) (1.0 -> 1.1)" the
    // last pair is used.
    const auto open = text.rfind('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    const auto arrow = inside.find("->");
    if (arrow == std::string_view::npos) return std::nullopt;

    std::string installed = trimWhitespace(inside.substr(0, arrow));
    std::string latest = trimWhitespace(inside.substr(arrow + 2));
    if (installed.empty() || latest.empty()) return std::nullopt;
    return OutdatedInfo{identifier, std::move(installed), std::move(latest)};
}

}  // namespace tandrel

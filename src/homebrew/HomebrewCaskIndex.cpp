/*
 * Keeps an index of Homebrew's casks in memory and answers lookups about catalogue and installed
 * casks from it. A load takes the catalogue from the cache file if that is young enough and from
 * the network otherwise, then asks the `brew` command for the installed casks and lays their live
 * facts over the catalogue records. Later refreshes fetch single cask documents in chunks and
 * replace records one at a time. mutex_ guards the catalogue, the installed casks, the load state
 * and the pending counts; downloads, shell commands and parsing run outside it, and their results
 * are published under it in short steps. Several lookups wait for the first load, others answer
 * from what is held at the moment.
 */
#include "homebrew/HomebrewCaskIndex.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "base/Dates.h"
#include "base/Files.h"
#include "base/GuardedFile.h"
#include "base/Json.h"
#include "base/TaskGroup.h"
#include "base/Text.h"
#include "base/Log.h"
#include "homebrew/CaskJsonReadings.h"
#include "homebrew/HomebrewCaskArtifacts.h"
#include "homebrew/InstalledCaskEnumeration.h"
#include "base/RequiredDependency.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "CaskIndex";

// A line's text, or what builds it (a line per cask, built only when its level is written).
template <class Message>
void log(Message&& message, UpdateLogLevel level) {
    writeLog(std::forward<Message>(message), level, kCategory);
}

// The aliasing constructor over an empty shared_ptr gives a pointer that owns nothing, so the
// process-wide clock is never deleted through it.
std::shared_ptr<Clock> sharedBootClock() {
    return std::shared_ptr<Clock>(std::shared_ptr<Clock>{}, &BootClock::shared());
}

// What one enumeration learns, built apart from the index and published at its end, so that
// lookups see the previous installed casks or the new ones, never a half-built picture.
struct InstalledCaskRefresh {
    // installedTokens has to be filled from the listing before the first `read`, which skips every
    // cask not in it.
    HomebrewInstalledCaskMaps maps;
    std::vector<std::pair<std::string, CaskLiveFacts>> liveFacts;  // in reading order
    // Kept beside maps.appNameToOwnerToken because that map holds one owner per name: when two
    // casks carry the same bundle file name, both pairs survive here.
    std::vector<std::pair<std::string, std::string>> appNames;      // token, bundle file name
    // This set and the next hold only casks found to be so; a token's absence can also mean that
    // its artifacts were not read.
    std::set<std::string> pkgBasedTokens;
    std::set<std::string> packageInstallerTokens;

    // Takes in one cask of `brew info`. Each fact is optional: a missing one is passed over and
    // the rest is still read. For a token read twice, the later values win in the maps.
    void read(const nlohmann::json& cask, std::int64_t macOSMajorVersion) {
        const auto text = caskString(cask, "token");
        if (!text) return;
        const std::string token = lowercasedToken(*text);
        if (!maps.installedTokens.contains(token)) return;
        if (const auto installed = caskString(cask, "installed"); installed && !installed->empty())
            maps.installedVersions.insert_or_assign(token, textBeforeComma(*installed));
        if (auto bundleVersion = installedBundleVersion(cask))
            maps.installedBundleVersions.insert_or_assign(token, std::move(*bundleVersion));
        // Collected ahead of the artifacts check below, so that a cask without a usable artifact
        // list still brings its live version.
        if (auto facts = CaskLiveFacts::read(cask, macOSMajorVersion)) liveFacts.emplace_back(token, std::move(*facts));

        const auto artifacts = cask.find("artifacts");
        if (artifacts == cask.end() || !isArrayOfObjects(*artifacts)) return;
        if (caskIsPackageBased(*artifacts)) pkgBasedTokens.insert(token);
        if (caskHasPackageInstaller(*artifacts)) packageInstallerTokens.insert(token);
        for (const auto& artifact : *artifacts) {
            for (const auto& app : texts(artifact, "app")) {
                std::string name = lastPathComponentOfText(app);
                maps.appNameToOwnerToken.insert_or_assign(name, token);
                appNames.emplace_back(token, std::move(name));
            }
            // Applications the cask deletes on removal also count as owned by it, which covers
            // casks that install through a package and list no "app". They go into the owner map
            // only, not into appNames.
            const auto uninstall = artifact.find("uninstall");
            if (uninstall == artifact.end() || !isArrayOfObjects(*uninstall)) continue;
            for (const auto& entry : *uninstall)
                for (const auto& path : texts(entry, "delete"))
                    if (path.ends_with(".app")) maps.appNameToOwnerToken.insert_or_assign(lastPathComponentOfText(path), token);
        }
    }

    // A member as a list of texts, or a single text as a one-element list.
    static std::vector<std::string> texts(const nlohmann::json& object, std::string_view key) {
        const auto found = object.find(key);
        if (found == object.end()) return {};
        if (found->is_string()) return {found->get<std::string>()};
        std::vector<std::string> values;
        if (!found->is_array()) return values;
        for (const auto& element : *found) {
            // One element that is not a text voids the whole list: ["A.app", 3] gives an empty
            // list, not just "A.app".
            if (!element.is_string()) return {};
            values.push_back(element.get<std::string>());
        }
        return values;
    }
};

}  // namespace

// The shell executor is required and checked first; a clock or pool left out gets a default, so
// later code uses both without checking them.
HomebrewCaskIndex::HomebrewCaskIndex(Options options) : options_(std::move(options)) {
    requireDependency(options_.shellExecutor, "HomebrewCaskIndex", "shell executor");
    if (!options_.clock) options_.clock = sharedBootClock();
    if (!options_.pool) options_.pool = std::make_shared<WorkerPool>(kPrimeChunkSize - 1);
}

std::filesystem::path HomebrewCaskIndex::cacheFile() const { return options_.temporaryFolder / kCacheFileName; }

// File modification times are wall-clock instants, so the cache file's age needs this clock. How
// fresh the loaded index is goes by options_.clock instead, which by default is the boot clock and
// unaffected by changes to the system time.
double HomebrewCaskIndex::wallNow() const { return options_.wallClock ? options_.wallClock() : nowSince1970(); }

// ---- Loading ----

void HomebrewCaskIndex::ensureLoaded(bool force) {
    // Takes mutex_ itself, so it must be called without it. An index that has never been loaded is
    // not fresh.
    const auto fresh = [&] {
        std::lock_guard lock(mutex_);
        return isLoaded_ && lastRefresh_ && options_.clock->now() - *lastRefresh_ < kFreshnessSeconds;
    };
    // `force` passes over the freshness of the index in memory only; the load it starts still uses
    // the cache file while that is young enough.
    if (!force && fresh()) return;
    loadFlight_.run(0, [&] {
        // A load that finished between the check above and this point counts for this caller.
        if (!force && fresh()) return true;
        load();
        return true;
    });
}

bool HomebrewCaskIndex::isLoaded() {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

// Only the first load is waited for. Once isLoaded_ is set, lookups answer from what is held
// however old it is; renewing it is up to the callers of ensureLoaded.
void HomebrewCaskIndex::waitForLoad() {
    if (!isLoaded()) ensureLoaded(false);
}

// Counts as loaded even when the download or the `brew` commands fail: lookups then answer from
// whatever is held, possibly nothing, and an unforced ensureLoaded tries again only after
// kFreshnessSeconds.
void HomebrewCaskIndex::load() {
    log("Starting refresh...", UpdateLogLevel::debug);
    if (loadCacheFile()) {
        std::size_t count;
        {
            std::lock_guard lock(mutex_);
            count = catalog_.bundleOwnerCount();
        }
        log("Loaded " + std::to_string(count) + " bundle IDs from cache", UpdateLogLevel::info);
    } else {
        log("Cache miss, downloading...", UpdateLogLevel::debug);
        downloadCatalog();
    }
    // Has to follow the catalogue step: it writes live versions and package marks into the records
    // of catalog_, and a catalogue put in place afterwards would drop them.
    refreshInstalledCasks();
    std::lock_guard lock(mutex_);
    isLoaded_ = true;
    lastRefresh_ = options_.clock->now();
}

// Returns false for every reason not to use the file, which sends `load` to the download. catalog_
// is touched only once the whole file has been read successfully.
bool HomebrewCaskIndex::loadCacheFile() {
    const std::filesystem::path path = cacheFile();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    const double modified = instantFromTimespec(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    const double age = wallNow() - modified;
    // The accepted age runs from -kFutureToleranceSeconds, inclusive, up to but not including
    // kCacheTTLSeconds. The lower bound keeps a file dated far in the future, for instance after
    // the clock was set back, from counting as young for as long as that date lies ahead.
    if (age >= kCacheTTLSeconds || age < -kFutureToleranceSeconds) return false;

    GuardedReadOptions guard;
    guard.refuseReadableByOthers = false;  // a link, another owner or write access for others is refused
    guard.maxBytes = kCatalogMaxBytes;
    // Read piece by piece: the file's text is never held whole beside the catalogue being built.
    const auto file = guardedOpen(path, guard);
    if (!file) return false;
    // Only borrowed: `file` owns the descriptor and has to stay alive until fromCachePieces has
    // returned.
    const int descriptor = file->descriptor.get();
    // Follows the contract of fromCachePieces: a count of bytes, 0 at the end, none on failure. A
    // read interrupted by a signal is repeated, since it says nothing about the file.
    const auto read = [descriptor](char* buffer, std::size_t capacity) -> std::optional<std::size_t> {
        for (;;) {
            const ssize_t count = ::read(descriptor, buffer, capacity);
            if (count >= 0) return static_cast<std::size_t>(count);
            if (errno != EINTR) return std::nullopt;
        }
    };
    auto catalog = HomebrewCaskCatalog::fromCachePieces(read, static_cast<std::size_t>(file->size), kCatalogMaxBytes);
    if (!catalog) {
        if (catalog.error() == HomebrewCaskCatalog::CacheProblem::outdated)
            log("Old cache detected (missing candidates or pkg tokens), forcing refresh.", UpdateLogLevel::warning);
        return false;
    }
    std::lock_guard lock(mutex_);
    catalog_ = std::move(*catalog);
    return true;
}

// Replaces the catalogue and then the cache file, or leaves both as they were if the request, the
// status or the parsing fails. Nothing is returned; `load` carries on either way.
void HomebrewCaskIndex::downloadCatalog(std::stop_token stop) {
    log("Downloading cask database...", UpdateLogLevel::debug);
    HttpRequest request;
    request.url = "https://" + std::string(kCatalogHost) + "/api/cask.json";
    request.maxBodyBytes = kCatalogMaxBytes;
    request.acceptCompressedResponse = true;
    request.totalTimeout = std::chrono::minutes(10);
    request.idleTimeout = std::chrono::seconds(60);
    const auto response = options_.httpClient.send(request, stop);
    if (!response) {
        log("Failed to download cask database: " + response.error().description(), UpdateLogLevel::warning);
        return;
    }
    // Only a complete answer replaces the catalogue; an error page keeps the index and the cache.
    if (response->status != 200) {
        log("Failed to download cask database: HTTP status " + std::to_string(response->status),
            UpdateLogLevel::warning);
        return;
    }
    auto read = HomebrewCaskCatalog::read(response->body, options_.macOSMajorVersion, kCatalogMaxBytes);
    if (!read) {
        log("Failed to parse cask.json", UpdateLogLevel::warning);
        return;
    }
    HomebrewCaskCatalog indexed = std::move(read->catalog);
    const std::size_t caskCount = read->caskCount;
    const std::size_t bundleCount = indexed.bundleOwnerCount();
    const std::size_t nameCount = indexed.nameOwnerCount();
    // Built along with the counts before `indexed` is moved away, and outside the lock. It holds
    // the catalogue as downloaded: live versions laid over it later stay in memory and do not
    // reach the cache file.
    const nlohmann::json cache = indexed.cacheJson();
    {
        std::lock_guard lock(mutex_);
        catalog_ = std::move(indexed);
    }
    log("Indexed " + std::to_string(bundleCount) + " bundle IDs from " + std::to_string(caskCount) + " casks",
        UpdateLogLevel::info);
    log("Indexed " + std::to_string(nameCount) + " candidate apps", UpdateLogLevel::info);

    // The cache file is an optimisation: failing to write it changes nothing else.
    if (!createPrivateFolder(options_.temporaryFolder)) return;
    // The write gives the file a new modification time, from which loadCacheFile measures its age.
    // Mode 0600 keeps write access from others, which the guarded open there would refuse.
    if (const auto text = encodeJson(cache, false)) (void)atomicWrite(cacheFile(), *text, 0600);
}

// Fetches the document of one cask and lays its live facts over the record held. Any failure
// leaves the record as it is, and a token without a record gets none.
void HomebrewCaskIndex::primeLiveVersion(const std::string& token, std::stop_token stop) {
    const std::string lowered = lowercasedToken(token);
    HttpRequest request;
    request.url = "https://" + std::string(kCatalogHost) + "/api/cask/" + Url::percentEncodePathSegment(lowered) + ".json";
    request.maxBodyBytes = kCaskDocumentMaxBytes;
    request.acceptCompressedResponse = true;
    request.totalTimeout = std::chrono::seconds(10);
    request.idleTimeout = std::chrono::seconds(10);
    // Asks caches on the way to check with the origin before answering, since a stored copy could
    // carry the old version.
    request.headers.emplace_back("Cache-Control", "no-cache");
    const auto response = options_.httpClient.send(request, stop);
    if (!response) {
        // A cancelled request is what the caller asked for, so it is not logged as a failure.
        if (!stop.stop_requested() && response.error().kind != HttpError::Kind::cancelled)
            log("Failed to fetch API version for " + token + ": " + response.error().description(), UpdateLogLevel::warning);
        return;
    }
    if (response->status != 200) return;
    const auto document = parseJson(response->body, kCaskDocumentMaxBytes);
    if (!document || !document->is_object()) return;
    const auto facts = CaskLiveFacts::read(*document, options_.macOSMajorVersion);
    if (!facts) return;

    std::optional<std::string> changed;
    {
        std::lock_guard lock(mutex_);
        // Points into catalog_, which another thread may replace as soon as the lock is released,
        // so it must not be used beyond this block.
        HomebrewCaskCatalog::Record* entry = catalog_.record(lowered);
        if (entry == nullptr) return;
        // Compared before the record is replaced, and kept as a copy so that the log line can be
        // written after the lock is released.
        if ((*entry)->version() != facts->version) changed = facts->version;
        *entry = std::make_shared<const HomebrewCaskRecord>(facts->appliedTo((*entry)->info()));
        // Here the marks are set to what the document says, true or false. A document without a
        // usable artifact list leaves them alone.
        if (const auto artifacts = document->find("artifacts");
            artifacts != document->end() && isArrayOfObjects(*artifacts)) {
            catalog_.setPackageBased(lowered, caskIsPackageBased(*artifacts));
            catalog_.setInstallsPackage(lowered, caskHasPackageInstaller(*artifacts));
        }
    }
    if (changed) log([&] { return "Primed live version via API for " + token + ": " + *changed; }, UpdateLogLevel::debug);
}

// Asks `brew` for the installed casks and their metadata, gathers the answers in `refresh` without
// the lock, and publishes them in one locked step at the end.
void HomebrewCaskIndex::refreshInstalledCasks(std::stop_token stop) {
    InstalledCaskRefresh refresh;
    std::optional<std::string> summary;
    const std::string brew = brewShellCommand(options_.brewCommand);
    const auto run = [&](const std::string& commandLine) { return options_.shellExecutor->run(commandLine, {}, stop); };
    const auto failed = [](const ProcessRunnerError& error) {
        log("Failed to load installed casks: " + error.description(), UpdateLogLevel::warning);
    };

    // Each early return below still publishes what was read so far, once the listing answered.
    // Without a listing nothing is known about the installed casks: the last known set stays,
    // since an empty one would offer every cask-managed application for adoption.
    bool listed = false;
    // Called on the spot: a `return` inside ends only the enumeration, and control still reaches
    // the publishing step below.
    [&] {
        const auto listing = run(brew + " list --cask");
        if (!listing) return failed(listing.error());
        if (listing->exitCode != 0) {
            return log("Homebrew could not enumerate installed casks (exit " + std::to_string(listing->exitCode) + ").",
                       UpdateLogLevel::warning);
        }
        listed = true;
        const std::vector<std::string> tokens = parseCaskTokenList(listing->standardOutput);
        refresh.maps.installedTokens.insert(tokens.begin(), tokens.end());

        // Tokens whose metadata came back from a batch. Those of a failed or malformed batch stay
        // out of it, so one troublesome cask does not cost its whole batch: the second round works
        // from what is missing here.
        std::set<std::string> answered;
        for (const auto& command : caskInfoCommands(tokens, kInfoBatchSize, brew)) {
            const auto batch = run(command);
            // A command that could not be run to its end breaks off the enumeration, whereas one
            // that ran and exited with an error only skips its batch.
            if (!batch) return failed(batch.error());
            if (batch->exitCode != 0) {
                log("Homebrew could not read metadata for an installed-cask batch (exit " +
                        std::to_string(batch->exitCode) + "). Ownership tokens were preserved.",
                    UpdateLogLevel::warning);
                continue;
            }
            const auto casks = parseCaskInfoJSON(batch->standardOutput);
            if (!casks) {
                log("Homebrew returned malformed metadata for an installed-cask batch. Ownership tokens were preserved.",
                    UpdateLogLevel::warning);
                continue;
            }
            for (const auto& cask : *casks) {
                refresh.read(cask, options_.macOSMajorVersion);
                if (const auto token = caskString(cask, "token")) answered.insert(lowercasedToken(*token));
            }
        }
        // Failures in this round are passed over without a log line; the token remains in
        // installedTokens, just without versions or application names.
        for (const auto& command : missingCaskInfoCommands(tokens, answered, brew)) {
            const auto single = run(command);
            if (!single) return failed(single.error());
            if (single->exitCode != 0) continue;
            const auto casks = parseCaskInfoJSON(single->standardOutput);
            if (!casks) continue;
            for (const auto& cask : *casks) refresh.read(cask, options_.macOSMajorVersion);
        }
        summary = "Found " + std::to_string(refresh.maps.installedTokens.size()) + " installed casks, indexed " +
                  std::to_string(refresh.maps.appNameToOwnerToken.size()) + " artifacts";
    }();

    std::vector<std::string> refreshed;
    {
        std::lock_guard lock(mutex_);
        // Applied in reading order, so the last facts win for a token read twice. Installed casks
        // that the catalogue does not index have no record to update.
        for (const auto& [token, facts] : refresh.liveFacts) {
            HomebrewCaskCatalog::Record* entry = catalog_.record(token);
            if (entry == nullptr) continue;
            if ((*entry)->version() != facts.version)
                refreshed.push_back("Refreshed live version for " + token + ": " + std::string((*entry)->version()) +
                                    " -> " + facts.version);
            *entry = std::make_shared<const HomebrewCaskRecord>(facts.appliedTo((*entry)->info()));
        }
        // Names add up over refreshes: new ones are appended, known ones skipped, and none is
        // removed when a cask disappears.
        for (auto& [token, name] : refresh.appNames) {
            auto& names = tokenToAppNames_[token];
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
        // Marks are only added here. A cask missing from these sets may simply not have been read,
        // so the mark from the catalogue stays.
        for (const auto& token : refresh.pkgBasedTokens) catalog_.setPackageBased(token, true);
        for (const auto& token : refresh.packageInstallerTokens) catalog_.setInstallsPackage(token, true);
        // Replaced as a whole. If the enumeration broke off after the listing, the new set has
        // every listed token but versions and application owners only for the casks read until
        // then.
        if (listed) installed_ = std::move(refresh.maps);
    }
    for (const auto& line : refreshed) log(line, UpdateLogLevel::debug);
    if (summary) log(*summary, UpdateLogLevel::info);
    if (!listed) log("Kept the last known installed casks.", UpdateLogLevel::info);
}

// ---- Matching and lookups ----

HomebrewStatus HomebrewCaskIndex::homebrewStatus(std::string_view bundleIdentifier, std::string_view appFileName) {
    // The wait comes before the lock, here and in the other lookups, because loading takes mutex_
    // itself.
    waitForLoad();
    std::lock_guard lock(mutex_);
    return matchHomebrewStatus(catalog_, installed_, bundleIdentifier, std::string(appFileName));
}

std::vector<HomebrewAdoptionCandidate> HomebrewCaskIndex::adoptionCandidates(const std::vector<std::string>& tokens,
                                                                             const std::optional<std::string>& appName) {
    // Does not wait for a load, so before the first one it works on an empty catalogue.
    std::lock_guard lock(mutex_);
    // The qualification is needed: inside the class, the plain name finds this method and not the
    // free function.
    return tandrel::adoptionCandidates(catalog_, tokens, appName);
}

std::optional<Url> HomebrewCaskIndex::homepageURL(std::string_view bundleIdentifier, std::string_view appName) {
    waitForLoad();
    HomepageMatch match;
    {
        std::lock_guard lock(mutex_);
        match = matchHomepageURL(catalog_, bundleIdentifier, std::string(appName));
    }
    // The matching hands its log lines back so that they are written without the lock.
    for (const std::string& line : match.debugLines) log(line, UpdateLogLevel::debug);
    return std::move(match.url);
}

std::optional<std::string> HomebrewCaskIndex::caskToken(std::string_view bundleIdentifier) {
    waitForLoad();
    std::lock_guard lock(mutex_);
    // Catalogue keys are lower-cased, so the identifier has to be as well. The token returned has
    // the catalogue's spelling and is copied while the lock still protects the record.
    const auto* found = catalog_.bundleOwner(toLower(bundleIdentifier));
    if (found == nullptr) return std::nullopt;
    return std::string((*found)->token());
}

std::optional<std::string> HomebrewCaskIndex::latestVersion(const std::string& token) {
    auto info = caskInfo(token);
    if (!info) return std::nullopt;
    return info->version;
}

std::optional<Url> HomebrewCaskIndex::homepageURLForToken(const std::string& token) {
    auto info = caskInfo(token);
    if (!info || !info->homepage) return std::nullopt;
    return Url::parse(*info->homepage);
}

// ---- Installed casks and cask facts ----

HomebrewInstalledCasks HomebrewCaskIndex::installedCasks(bool force) {
    // Unlike the lookups that only need a first load, this reloads once the index is older than
    // kFreshnessSeconds.
    ensureLoaded(force);
    std::lock_guard lock(mutex_);
    HomebrewInstalledCasks snapshot;
    snapshot.tokens = installed_.installedTokens;
    snapshot.installedVersions = installed_.installedVersions;
    snapshot.installedBundleVersions = installed_.installedBundleVersions;
    for (const auto& token : installed_.installedTokens) {
        const auto* entry = catalog_.record(token);
        // A cask installed but not indexed stays in `tokens` without a catalogue version or
        // homepage, so callers must not expect an entry for every token.
        if (entry == nullptr) continue;
        snapshot.catalogVersions.emplace(token, std::string((*entry)->version()));
        if (const auto homepage = (*entry)->homepage()) {
            if (auto url = Url::parse(*homepage)) snapshot.homepages.emplace(token, std::move(*url));
        }
    }
    return snapshot;
}

std::optional<HomebrewCaskIndex::CaskInfo> HomebrewCaskIndex::caskInfo(const std::string& token) {
    // The result is returned by value, so latestVersion, homepageURLForToken and the download
    // methods below work on it without the lock.
    waitForLoad();
    std::lock_guard lock(mutex_);
    const auto* found = catalog_.record(toLower(token));
    if (found == nullptr) return std::nullopt;
    return (*found)->info();
}

// The token must already be lower-cased, as nothing here converts it, and no load is waited for:
// before the first one the answer is false.
bool HomebrewCaskIndex::installsPackage(const std::string& lowercasedToken) {
    std::lock_guard lock(mutex_);
    return catalog_.installsPackage(lowercasedToken);
}

bool HomebrewCaskIndex::isPackageBased(const std::string& lowercasedToken) {
    std::lock_guard lock(mutex_);
    return catalog_.isPackageBased(lowercasedToken);
}

// Answers from the installed casks that refreshInstalledCasks has read, not from the catalogue, so
// a cask that was never installed gives an empty list.
std::vector<std::string> HomebrewCaskIndex::appNames(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto found = tokenToAppNames_.find(toLower(token));
    return found == tokenToAppNames_.end() ? std::vector<std::string>{} : found->second;
}

std::map<std::string, std::vector<std::string>> HomebrewCaskIndex::tokenToAppNames() const {
    std::lock_guard lock(mutex_);
    return tokenToAppNames_;
}

// Runs on the calling thread and returns when the refresh is finished or stopped.
void HomebrewCaskIndex::refreshCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop) {
    runRefresh(markRefreshPending(tokens), stop);
}

void HomebrewCaskIndex::startRefreshingCaskInfos(const std::vector<std::string>& tokens, std::stop_token stop) {
    // Marked here and not on the new thread, so that a waitUntilRefreshed called right after this
    // method returns already finds the tokens pending.
    std::vector<std::string> pending = markRefreshPending(tokens);
    std::lock_guard lock(refreshThreadMutex_);
    // Assigning stops the refresh before (between its chunks) and joins it.
    refreshThread_ = std::jthread([this, pending = std::move(pending), stop](std::stop_token own) {
        // Joins the thread's own stop and the caller's into one token. A stop requested beforehand
        // takes effect at once, as a stop_callback then runs during its construction. `either` is
        // declared first so that it outlives both callbacks.
        std::stop_source either;
        std::stop_callback ownStop(own, [&] { either.request_stop(); });
        std::stop_callback callerStop(stop, [&] { either.request_stop(); });
        runRefresh(pending, either.get_token());
    });
}

// Returns at once for a token that is not pending. Returning does not mean that new facts arrived:
// a failed fetch, an unknown token and a stop end the wait too.
void HomebrewCaskIndex::waitUntilRefreshed(const std::string& token, std::stop_token stop) {
    const std::string lowered = toLower(token);
    std::unique_lock lock(mutex_);
    refreshed_.wait(lock, stop, [&] { return !refreshPending_.contains(lowered); });
}

// Returns the tokens lower-cased, sorted and without repeats, so "Foo" and "foo" count once. Each
// token returned has to be released exactly once, or its waiters stay blocked until they are
// stopped.
std::vector<std::string> HomebrewCaskIndex::markRefreshPending(const std::vector<std::string>& tokens) {
    std::set<std::string> lowered;
    for (const auto& token : tokens) lowered.insert(toLower(token));
    std::vector<std::string> sorted(lowered.begin(), lowered.end());
    std::lock_guard lock(mutex_);
    // A count, because refreshes can overlap: with "foo" in two of them it stands at 2, the first
    // release leaves 1 and the waiters keep waiting, and the second removes the entry. A plain set
    // would let them go too early.
    for (const auto& token : sorted) ++refreshPending_[token];
    return sorted;
}

void HomebrewCaskIndex::releaseRefreshPending(const std::vector<std::string>& tokens) {
    if (tokens.empty()) return;
    {
        std::lock_guard lock(mutex_);
        for (const auto& token : tokens) {
            const auto found = refreshPending_.find(token);
            // The entry has to be erased at zero, since waitUntilRefreshed tests for its presence
            // and not its count.
            if (found != refreshPending_.end() && --found->second <= 0) refreshPending_.erase(found);
        }
    }
    refreshed_.notify_all();
}

// Takes tokens that markRefreshPending has counted and releases each of them on every path:
// unknown ones at once, the others after their chunk, those left by a stop at the end.
void HomebrewCaskIndex::runRefresh(const std::vector<std::string>& pending, std::stop_token stop) {
    // Without a loaded catalogue every token would land in `unknown` and be released without a
    // fetch.
    waitForLoad();
    std::vector<std::string> sorted;
    std::vector<std::string> unknown;
    {
        std::lock_guard lock(mutex_);
        for (const auto& token : pending) (catalog_.record(token) != nullptr ? sorted : unknown).push_back(token);
    }
    releaseRefreshPending(unknown);
    TaskGroup group(*options_.pool, kPrimeChunkSize);
    std::size_t start = 0;
    // Were kPrimeChunkSize 8, 20 tokens would go in chunks starting at 0, 8 and 16, the last with
    // 4 tokens. Releasing after each chunk lets waiters for early tokens go on while later chunks
    // run.
    for (; start < sorted.size(); start += kPrimeChunkSize) {
        if (stop.stop_requested()) break;
        const std::vector<std::string> chunk(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                             sorted.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min(sorted.size(), start + kPrimeChunkSize)));
        group.forEach(
            chunk.size(), [&](std::size_t index, std::stop_token token) { primeLiveVersion(chunk[index], token); },
            stop);
        releaseRefreshPending(chunk);
    }
    // What a stop left out is no longer waited for.
    if (start < sorted.size())
        releaseRefreshPending(std::vector<std::string>(sorted.begin() + static_cast<std::ptrdiff_t>(start), sorted.end()));
}

// ---- Downloads ----

std::optional<Url> HomebrewCaskIndex::downloadURL(const std::string& token, CPUArchitecture architecture) {
    // Worked out from the record held, including any live facts laid over it; nothing is fetched
    // except by a first load.
    const auto info = caskInfo(token);
    if (!info) return std::nullopt;
    return caskDownloadURL(*info, architecture);
}

std::vector<UpdateArtifactCandidate> HomebrewCaskIndex::architectureArtifact(const std::string& token) {
    const auto info = caskInfo(token);
    // An unindexed token gives an empty list, the counterpart of the missing value in downloadURL.
    if (!info) return {};
    return caskArchitectureArtifacts(*info);
}

}  // namespace tandrel

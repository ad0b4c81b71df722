/*
 * Finds the newest GitHub release for an installed application and turns it into update
 * information. A check tries the result cache, then a remembered repository, then detection from
 * local evidence, guessed addresses and a search, and last a chain of release lookups whose winner
 * becomes the answer. Throughout, an error means the question could not be asked, while an empty
 * optional means there was no usable answer. Errors are never cached, so the next check asks
 * again. The mutex guards the result and probe caches and is not held while a request runs.
 */
#include "sources/GitHubReleaseService.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/Json.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "model/AppSourceType.h"
#include "model/RecordCoding.h"
#include "model/ReleaseNotesResult.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/VersionBranchSelection.h"
#include "model/VersionComparator.h"
#include "base/Log.h"
#include "sources/GitHubRepositoryEvidence.h"

namespace tandrel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAcceptGitHubJson = "application/vnd.github+json";
// The short lookups (recent, latest, tags) ask for this type; the paged history and the search ask
// for the one above.
constexpr std::string_view kAcceptGitHubV3Json = "application/vnd.github.v3+json";
constexpr auto kRestTimeout = 60s;
constexpr auto kSearchTimeout = 8s;
// Limits one guess, not the whole detection: probing can send one request after another, one for
// each candidate name.
constexpr auto kProbeTimeout = 5s;
constexpr auto kLatestPageTimeout = 60s;
constexpr auto kAssetListTimeout = 15s;
constexpr auto kContentLengthTimeout = 5s;
// 8 * 1024 * 1024 is 8388608 bytes. fetchJson applies it twice, as the limit of the request body
// and as the limit of the parser.
constexpr std::size_t kRestMaxBytes = 8 * 1024 * 1024;
constexpr std::size_t kPageMaxBytes = 8 * 1024 * 1024;

// A line's text, or what builds it (a line per application, built only when its level is written).
template <class Message>
void log(Message&& message, UpdateLogLevel level) {
    writeLog(std::forward<Message>(message), level, GitHubReleaseService::logCategory);
}

// Owner guesses that name a platform or a reverse-DNS word rather than a publisher on GitHub.
bool isExcludedOwner(std::string_view lowered) {
    // Whole labels are compared, so the caller must pass lower-case text: "com.google.Tool" has
    // the owner guess "google" and is excluded, while "googlefan" would not be.
    static constexpr std::array<std::string_view, 14> kExcluded = {
        "apple", "microsoft", "google", "com", "org", "io", "net", "co", "app", "me", "dev", "mac", "osx", "example",
    };
    return std::ranges::find(kExcluded, lowered) != kExcluded.end();
}

// "a..b" gives "a", "" and "b", and an empty text gives one empty piece. The result therefore has
// at least one element, which lets probeRepository call back() without a check.
std::vector<std::string> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    while (true) {
        const auto at = text.find(separator);
        pieces.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

// Once a first character is found the backward search must succeed too, so the length cannot wrap.
// For "  My App" the first is at 2 and the last at 7, which gives 7 - 2 + 1 = 6 characters.
std::string trimSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// A status that says the thing asked for does not exist (as opposed to a failure to ask).
bool isDefiniteMiss(long status) { return status == 404 || status == 410; }

// Owner and repository are later joined into addresses without escaping, so each pair from
// evidence or from the classification cache passes through here first.
std::optional<GitHubRepositoryHint> validOrNone(std::optional<GitHubRepositoryHint> hint) {
    if (hint && hint->isValid()) return hint;
    return std::nullopt;
}

}  // namespace

// api_ is built from dependencies_, not from the moved-from parameter. Members are initialised in
// the order of their declaration, so dependencies_ must stay declared before api_.
GitHubReleaseService::GitHubReleaseService(const GitHubReleaseServiceSettings& settings,
                                           GitHubReleaseServiceDependencies dependencies)
    : settings_(settings), dependencies_(std::move(dependencies)),
      api_(dependencies_.http, dependencies_.defaults, dependencies_.wallClock),
      cachedResults_(settings.resultCacheLifetimeSeconds, maxCachedResults) {}

// The returned function keeps its own copy of the dependencies. Each call builds a service with
// caches of its own, while objects the dependencies point to are shared between the services.
GitHubReleaseServiceFactory GitHubReleaseService::factory(GitHubReleaseServiceDependencies dependencies) {
    return [dependencies = std::move(dependencies)](const GitHubReleaseServiceSettings& settings) {
        return std::make_shared<GitHubReleaseService>(settings, dependencies);
    };
}

// ---- result cache ----

GitHubReleaseService::CacheKey GitHubReleaseService::cacheKey(const AppInstallation& app, CPUArchitecture hardwareArch) {
    // Version, build number and modification date are part of the key, so an application that was
    // updated or replaced in place misses its old entry. The release settings are not part of it:
    // an entry holds for the settings of this service alone.
    return CacheKey{app.bundleIdentifier, app.currentVersion, app.buildNumber, app.lastModifiedDate, hardwareArch,
                    standardizedFilePath(app.installLocation).string()};
}

// The outer optional says whether there is an entry, the inner one what it says. An outer value
// that holds an empty inner one is a remembered "no update", not a miss.
std::optional<std::optional<AppUpdateInfo>> GitHubReleaseService::cachedResult(const CacheKey& key) {
    const double now = api_.now();
    std::optional<std::optional<AppUpdateInfo>> hit;
    {
        // The lock covers the lookup alone; the log lines below work on the copy in hit.
        std::lock_guard lock(mutex_);
        hit = cachedResults_.lookup(key, now);
    }
    if (!hit) return std::nullopt;
    if (*hit)
        log([&] { return "Using cached GitHub result for " + key.bundleIdentifier + ": latest=" + (*hit)->latestVersion; },
            UpdateLogLevel::debug);
    else
        log([&] { return "Skipping GitHub check for " + key.bundleIdentifier + " (cached: no update)"; }, UpdateLogLevel::debug);
    return hit;
}

// Hands info back unchanged in both cases, so callers can return the result of this call directly.
std::optional<AppUpdateInfo> GitHubReleaseService::storeResult(std::optional<AppUpdateInfo> info, const CacheKey& key) {
    const double now = api_.now();
    std::lock_guard lock(mutex_);
    // For an installed 1.0 and a release 1.1 without an asset, the entry is erased and not just
    // left unwritten, so that an older answer under the same key cannot be served either.
    if (info && !info->downloadURL && info->isCandidateVersionNewer(VersionInfo(key.version, key.buildNumber))) {
        // A newer release without a download is asked again next time.
        cachedResults_.erase(key);
        return info;
    }
    // An empty info is stored as well. An application without a repository or release is then not
    // asked about again while the entry lives, 1800 seconds by default.
    cachedResults_.store(key, info, now);
    return info;
}

// ---- the update check ----

std::expected<std::optional<AppUpdateInfo>, ProviderError> GitHubReleaseService::checkForUpdate(
    const AppInstallation& app, std::stop_token stop) {
    // A transport error keeps its transfer details for the caller; the other kinds are reduced to
    // their description.
    const auto failure = [](const GitHubServiceError& error) -> ProviderError {
        if (error.kind == GitHubServiceError::Kind::transport) {
            UpdateProviderError network = UpdateProviderError::networkError(error.description());
            network.transfer = error.transfer;
            return network;
        }
        return UpdateProviderError::checkFailed(error.description());
    };

    log([&] { return "Checking " + app.name + " (" + app.bundleIdentifier + ") via GitHub release service"; }, UpdateLogLevel::debug);
    const CacheKey key = cacheKey(app, settings_.architectureContext.hostArch);
    // The inner optional is returned as it is, so a cached "no update" also ends the check here.
    if (auto cached = cachedResult(key)) return std::move(*cached);

    std::optional<VersionBranchSelection> branch;
    // A pin to a major version holds only while the installed version has that same major: pinned
    // to 3 with 4.1 installed, the check fails here, before a repository is looked up.
    if (const auto found = settings_.versionBranches.find(versionBranchInstallationKey(app));
        found != settings_.versionBranches.end()) {
        branch = found->second;
        if (branch->majorVersion < 0 || !isBranchCapableProvider(branch->providerIdentifier) ||
            VersionBranchSelection::parseMajorVersion(app.currentVersion) != branch->majorVersion)
            return std::unexpected(VersionBranchError::installedMajorVersionChanged());
    }

    std::optional<Repository> repository = validOrNone(dependencies_.classificationCache->cachedRepository(app.bundleIdentifier));
    if (!repository) {
        // An error leaves without storeResult. A network failure during detection is thus not
        // remembered as "no repository".
        auto detected = detectRepository(app, stop);
        if (!detected) return std::unexpected(failure(detected.error()));
        repository = std::move(*detected);
    }
    if (!repository) {
        // With a pinned branch a missing repository is an error, because the pin cannot be
        // honoured. Without one it is the ordinary answer "no update" and is cached.
        if (branch) return std::unexpected(VersionBranchError::repositoryNotResolved());
        log([&] { return "No GitHub repo detected for " + app.name; }, UpdateLogLevel::debug);
        return storeResult(std::nullopt, key);
    }
    log([&] { return "Detected GitHub repo: " + repository->owner + "/" + repository->repository + " for " + app.name; },
        UpdateLogLevel::debug);

    // The setting is the default and an override for this bundle identifier replaces it. The cache
    // key above uses the host architecture, not this one.
    CPUArchitecture arch = settings_.architectureContext.preferredArch;
    if (dependencies_.architectureOverrides) {
        if (const auto forced = architectureOverride(app.bundleIdentifier, *dependencies_.architectureOverrides))
            arch = *forced;
    }

    std::optional<ResolvedGitHubRelease> release;
    // A pinned branch has one source, the paged release history. The other lookups do not filter
    // by major version, so none of them serves as a fallback here.
    if (branch) {
        auto fetched = fetchReleases(*repository, arch, *branch, stop);
        if (!fetched) return std::unexpected(failure(fetched.error()));
        if (!*fetched) return std::unexpected(VersionBranchError::noRecentRelease());
        release = std::move(*fetched);
    } else {
        // The first lookup with a release wins; a lookup that could not ask does not stop the others
        // (the release page is no REST request and answers while the REST limit is used up).
        std::optional<GitHubServiceError> firstFailure;
        // Keeps the first failure and lets a later success outweigh it. If the REST lookup hits
        // the rate limit and the release page then finds v2.0, v2.0 is the result and the failure
        // is dropped.
        const auto attempt = [&](GitHubResult<std::optional<ResolvedGitHubRelease>> result) {
            if (!result) {
                if (!firstFailure) firstFailure = result.error();
                return;
            }
            release = std::move(*result);
        };
        const bool beta = settings_.showBetaUpdates;
        // The order goes from rich to poor data. The recent list is needed for beta users because
        // it can hold pre-releases, and tags come last because they bring no asset and no notes.
        if (beta) attempt(fetchRecentReleases(*repository, true, arch, stop));
        if (!release) attempt(fetchLatestPublishedRelease(*repository, beta, arch, stop));
        if (!release) attempt(resolveAssetsFromReleasePage(*repository, arch, stop));
        if (!release && beta) attempt(fetchTags(*repository, stop));
        if (!release) {
            // One failed lookup is enough to leave the question open: nothing is cached and the
            // repository stays remembered. Only when each lookup that ran answered with nothing is
            // the repository dropped, so that a later check detects it afresh.
            if (firstFailure) return std::unexpected(failure(*firstFailure));
            dependencies_.classificationCache->forgetRepository(app.bundleIdentifier);
            return storeResult(std::nullopt, key);
        }
    }

    // Recorded only after a release was found, so a guessed repository without releases does not
    // become the starting point of later checks.
    dependencies_.classificationCache->recordRepository(app.bundleIdentifier, *repository);
    return storeResult(makeUpdateInfo(app, *repository, *release, stop), key);
}

// Also runs for a release that is not newer. The result then has no download address and an action
// that opens the website, and it still carries version and notes.
AppUpdateInfo GitHubReleaseService::makeUpdateInfo(const AppInstallation& app, const Repository& repository,
                                                   const ResolvedGitHubRelease& release, std::stop_token stop) {
    // The comparison gives -1 when its first argument is the older one: installed 1.2 against 1.3
    // is newer, 1.2 against 1.2 is not. Action, size request and download address below all hang
    // on this flag.
    const bool newer = VersionComparator::compare(app.currentVersion, release.latestVersion) == -1;

    std::optional<Url> website = release.htmlURL;
    if (!website) website = GitHubReleaseParsing::webURL(repository.owner, repository.repository);
    // The pair was validated, so the repository page always forms an address.
    UpdateAction action = newer && release.downloadURL ? UpdateAction::downloadAndInstall(*release.downloadURL)
                                                       : UpdateAction::openWebsite(*website);

    ReleaseNotesResult notes;
    appendEvidence(notes.evidence, "GitHub release tag: " + release.tagName);
    appendEvidence(notes.evidence,
                   "GitHub release URL: " + (release.htmlURL ? release.htmlURL->absoluteString() : std::string("nil")));
    // Without the release notes service the tag itself is compared: "v2.1" becomes "2.1", which
    // equals a latestVersion of 2.1. A match gives a confidence of 0.9, otherwise 0.75.
    notes.versionMatched =
        dependencies_.releaseNotes
            ? dependencies_.releaseNotes->versionMatches(release.latestVersion, release.tagName)
            : VersionComparator::compare(release.latestVersion, GitHubReleaseParsing::versionFromTag(release.tagName)) == 0;
    notes.confidence = notes.versionMatched ? 0.9 : 0.75;
    notes.sourceType = ReleaseNotesSourceType::vendor;
    notes.notesURL = release.htmlURL;
    // Three cases: a body with text is stored trimmed, a blank body leaves both text and failure
    // reason unset, and only a missing body sets the reason.
    if (release.releaseNotes) {
        if (auto trimmed = trimWhitespace(*release.releaseNotes); !trimmed.empty()) notes.notesText = std::move(trimmed);
    } else {
        notes.failureReason = "GitHub release body unavailable";
    }
    // Stored under the release's version, not the installed one, and also when the release is not
    // newer or has no text.
    if (dependencies_.releaseNotes)
        dependencies_.releaseNotes->store(app.bundleIdentifier, release.latestVersion, ReleaseNotesSourceType::vendor,
                                          notes);

    ActionPayload payload{{std::string(UpdatePayloadKey::githubOwner), repository.owner},
                          {std::string(UpdatePayloadKey::githubRepository), repository.repository},
                          {std::string(UpdatePayloadKey::githubReleaseTag), release.tagName}};
    if (release.artifactPayload) payload[std::string(UpdatePayloadKey::artifactCandidates)] = *release.artifactPayload;
    // Costs one extra request, so it is sent only when a download is actually offered. A failure
    // just leaves the size out of the payload and does not affect the update.
    if (newer && release.downloadURL) {
        if (const auto size = fetchContentLength(*release.downloadURL, stop))
            payload[std::string(UpdatePayloadKey::downloadSize)] = std::to_string(*size);
    }

    AppUpdateInfo info;
    info.id = Uuid::random();
    info.appInstallationId = app.id;
    info.latestVersion = release.latestVersion;
    info.releaseNotes = notes.notesText;
    info.releaseNotesURL = notes.notesURL;
    info.releaseNotesResult = notes;
    // Matches the action chosen above: without a newer version neither of them offers a download.
    if (newer) info.downloadURL = release.downloadURL;
    info.isPreRelease = release.isPreRelease;
    info.publishedDate = release.publishedDate;
    info.stability = AppUpdateInfo::stabilityFor(release.isPreRelease);
    auto [providerIdentifier, actionPayload] =
        UpdateSourceAdapterRegistry::discoveredSourceMetadata(AppSourceType::github, action, payload);
    info.providerIdentifier = std::move(providerIdentifier);
    info.actionPayload = std::move(actionPayload);
    return info;
}

// HEAD asks for the headers without the file. The size is a bonus, so each failure, be it
// transport, status, a missing header or unreadable text, collapses into none.
std::optional<std::int64_t> GitHubReleaseService::fetchContentLength(const Url& url, std::stop_token stop) {
    HttpRequest request;
    request.method = "HEAD";
    request.url = url.absoluteString();
    request.idleTimeout = kContentLengthTimeout;
    request.totalTimeout = kContentLengthTimeout;
    const auto response = api_.send(request, stop);
    if (!response || response->status != 200) return std::nullopt;
    const auto length = response->header("Content-Length");
    if (!length) return std::nullopt;
    const auto value = parseInt64(*length);
    // A length of 0 or less counts as unknown, so a size in the payload is positive.
    if (!value || *value <= 0) return std::nullopt;
    return value;
}

// ---- repository detection ----

std::optional<std::optional<GitHubReleaseService::Repository>> GitHubReleaseService::rememberedProbe(
    const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = probeCache_.find(key);
    // As in cachedResult there are two levels: no entry means not asked yet, an entry with an
    // empty value means asked and nothing found. No age is checked here, so an outcome holds for
    // as long as the map keeps it.
    if (found == probeCache_.end()) return std::nullopt;
    return found->second;
}

// Callers pass definite outcomes only. An outcome stored after a failed request would block
// detection for this application from then on.
void GitHubReleaseService::rememberProbe(const std::string& key, const std::optional<Repository>& outcome) {
    std::lock_guard lock(mutex_);
    probeCache_.insert_or_assign(key, outcome);
}

// Runs from the strongest and cheapest evidence to guesswork and stops at the first hit. The steps
// before the probe send no request from this service; the probe and the search do.
GitHubResult<std::optional<GitHubReleaseService::Repository>> GitHubReleaseService::detectRepository(
    const AppInstallation& app, std::stop_token stop) {
    if (auto hint = validOrNone(gitHubRepositoryFromBundleIdentifier(app.bundleIdentifier))) return hint;
    if (auto hint = validOrNone(electronUpdaterRepository(app.installLocation))) return hint;
    if (auto hint = validOrNone(packageJSONRepository(app.installLocation))) return hint;
    if (auto hint = validOrNone(infoPlistRepository(app))) return hint;
    if (auto hint = repositoryFromCaskHomepage(app)) {
        log([&] { return "GitHub repo detected via Homebrew cask homepage for " + app.name; }, UpdateLogLevel::debug);
        return hint;
    }
    // An application known to Homebrew whose homepage gave no repository is not guessed at: a
    // repository that merely shares its name could be another program.
    if (dependencies_.caskToken && dependencies_.caskToken(app.bundleIdentifier)) return std::nullopt;
    // Guessing is limited to applications whose source is unknown or already GitHub. One that
    // belongs to another source ends here without a request.
    const AppSourceType source = UpdateSourceAdapterRegistry::sourceType(app.providerIdentifier, AppSourceType::unknown);
    if (source != AppSourceType::unknown && source != AppSourceType::github) return std::nullopt;

    // A failed probe does not stop the search, which may still find the repository. Its error is
    // kept and returned only if the search itself ran and found nothing.
    auto probed = probeRepository(app, stop);
    if (probed && *probed) return probed;
    auto searched = searchRepositories(app, stop);
    if (!searched) return searched;
    if (*searched) {
        log("GitHub repo discovered via API search for " + app.name + ": " + (*searched)->owner + "/" +
                (*searched)->repository,
            UpdateLogLevel::info);
        return searched;
    }
    // Nothing found; a probe that could not ask leaves the question open.
    if (!probed) return probed;
    return std::nullopt;
}

// Only the text of the homepage address is examined; the page is not loaded. The lookup function
// is optional, and without it this step yields nothing.
std::optional<GitHubReleaseService::Repository> GitHubReleaseService::repositoryFromCaskHomepage(
    const AppInstallation& app) const {
    if (!dependencies_.caskHomepage) return std::nullopt;
    const auto homepage = dependencies_.caskHomepage(app.bundleIdentifier, app.name);
    if (!homepage) return std::nullopt;
    return validOrNone(gitHubRepositoryInText(homepage->absoluteString()));
}

// The path may be longer than a repository name: the search passes "<repo>/releases" to ask for
// the releases page. An address that does not parse counts as "does not exist" and sends nothing.
GitHubResult<bool> GitHubReleaseService::repositoryExists(std::string_view owner, std::string_view path,
                                                          std::stop_token stop) {
    const auto url = Url::parse("https://" + std::string(GitHubReleaseParsing::webHost) + "/" + std::string(owner) +
                                "/" + std::string(path));
    if (!url) return false;
    const auto response =
        api_.send(GitHubApiClient::request(url->absoluteString(), {}, kProbeTimeout, "HEAD"), stop);
    if (!response) return std::unexpected(GitHubServiceError::transportFailure(response.error()));
    // Only 200 is a yes, and only 404 and 410 are a no. Other statuses, such as 429 or 500, become
    // errors, so that callers do not remember them as a missing repository.
    if (response->status == 200) return true;
    if (isDefiniteMiss(response->status)) return false;
    if (response->status == 403 || response->status == 429)
        return std::unexpected(GitHubServiceError::rateLimit(response->status));
    return std::unexpected(GitHubServiceError::unexpectedStatus(response->status));
}

// Takes the second label of the bundle identifier as owner and tries repository names below it.
// For "com.foo.Bar" the owner is "foo"; the names made from the application name come first, then
// the last label "Bar".
GitHubResult<std::optional<GitHubReleaseService::Repository>> GitHubReleaseService::probeRepository(
    const AppInstallation& app, std::stop_token stop) {
    const std::string& key = app.bundleIdentifier;
    if (auto remembered = rememberedProbe(key)) return std::move(*remembered);

    const auto pieces = splitKeepingEmpty(app.bundleIdentifier, '.');
    // Stores and returns in one step. Paths that end in an error must bypass it.
    const auto remember = [&](std::optional<Repository> outcome) {
        rememberProbe(key, outcome);
        return outcome;
    };
    // With fewer than three labels, as in "com.tool", the second label is the product rather than
    // a publisher, so there is no owner to guess.
    if (pieces.size() < 3) return remember(std::nullopt);
    const std::string& owner = pieces[1];
    // The "x" is only there to complete the pair, so that isValid judges the owner alone before
    // names are tried.
    if (isExcludedOwner(toLower(owner)) || !Repository{owner, "x"}.isValid()) return remember(std::nullopt);

    const auto names = repositorySearchNames(app.name);
    for (const auto& name : names) {
        if (!Repository{owner, name}.isValid()) continue;
        auto exists = repositoryExists(owner, name, stop);
        // Stops at the first request that fails and remembers nothing. Going on could settle on a
        // weaker name although an earlier one exists.
        if (!exists) return std::unexpected(exists.error());
        if (*exists) {
            log("GitHub repo discovered via probe for " + app.name + ": " + owner + "/" + name, UpdateLogLevel::info);
            return remember(Repository{owner, name});
        }
    }
    const std::string& last = pieces.back();
    // The last label is skipped when it was already tried as a name. The list is searched with its
    // lower-case form, while the request below keeps the original spelling.
    if (std::ranges::find(names, toLower(last)) != names.end() || !Repository{owner, last}.isValid())
        return remember(std::nullopt);
    auto exists = repositoryExists(owner, last, stop);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return remember(std::nullopt);
    log("GitHub repo discovered via bundle ID probe for " + app.name + ": " + owner + "/" + last, UpdateLogLevel::info);
    return remember(Repository{owner, last});
}

GitHubResult<std::optional<GitHubReleaseService::Repository>> GitHubReleaseService::searchRepositories(
    const AppInstallation& app, std::stop_token stop) {
    // Refused locally to keep the last requests of GitHub's window for release lookups; not an
    // answer, so nothing is remembered.
    if (api_.searchBudgetExhausted()) return std::unexpected(GitHubServiceError::rateLimit(0));

    // The search shares probeCache_ with the probe, whose key is the bare bundle identifier. The
    // prefix keeps an empty probe outcome from being read as the outcome of a search.
    const std::string key = "search:" + app.bundleIdentifier;
    if (auto remembered = rememberedProbe(key)) return std::move(*remembered);
    const auto remember = [&](std::optional<Repository> outcome) {
        rememberProbe(key, outcome);
        return outcome;
    };

    const auto names = repositorySearchNames(app.name);
    // "My App" gives the joined form "myapp" and the hyphenated form "my-app". Trimming comes
    // first, otherwise a space at either end would turn into a hyphen.
    std::string joined = trimSpacesAndTabs(toLower(app.name));
    std::string hyphenated = joined;
    std::erase(joined, ' ');
    std::ranges::replace(hyphenated, ' ', '-');
    const auto pieces = splitKeepingEmpty(app.bundleIdentifier, '.');
    const std::string ownerHint = pieces.size() >= 3 ? toLower(pieces[1]) : std::string();
    if (names.empty() || names.front().empty()) return remember(std::nullopt);

    // Only the first name is sent; the others serve to filter the answer. A "+" separates the
    // parts of the query, so the name has to be percent-encoded or its own characters could split
    // it.
    const std::string url = "https://" + std::string(GitHubReleaseParsing::restHost) + "/search/repositories?q=" +
                            Url::percentEncodeQueryValue(names.front()) +
                            "+in:name+fork:false&sort=stars&per_page=10";
    if (!Url::parse(url)) return remember(std::nullopt);
    auto response = api_.sendAPIRequest(GitHubApiClient::request(url, kAcceptGitHubJson, kSearchTimeout), stop);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) {
        // 404, 410 and 422 count as an answer without matches and are remembered. Other statuses
        // from 300 up are errors and leave the search open for the next check.
        if (response->status >= 300 && !isDefiniteMiss(response->status) && response->status != 422)
            return std::unexpected(GitHubServiceError::unexpectedStatus(response->status));
        return remember(std::nullopt);
    }
    const auto json = parseJson(response->body, kRestMaxBytes);
    if (!json || !json->is_object()) return remember(std::nullopt);
    const auto items = json->find("items");
    // A single entry that is no object rejects the whole list. An empty array passes and ends
    // below with no match.
    if (items == json->end() || !items->is_array() ||
        !std::ranges::all_of(*items, [](const nlohmann::json& item) { return item.is_object(); }))
        return remember(std::nullopt);

    struct ScoredMatch {
        std::string owner;
        std::string repo;
        std::int64_t score = 0;
    };
    std::vector<ScoredMatch> matches;
    for (const auto& item : *items) {
        const auto fullName = item.find("full_name");
        const auto name = item.find("name");
        if (fullName == item.end() || !fullName->is_string() || name == item.end() || !name->is_string()) continue;
        // The owner is taken from "full_name", which must have exactly one slash: "foo/bar" gives
        // "foo" and "bar".
        const auto parts = splitKeepingEmpty(fullName->get<std::string>(), '/');
        if (parts.size() != 2) continue;
        const std::string repo = name->get<std::string>();
        const std::string lowered = toLower(repo);
        // The search also returns names that merely contain the term. Only a repository named like
        // one of the candidates, or like the owner guess, is kept.
        if (std::ranges::find(names, lowered) == names.end() && lowered != ownerHint) continue;
        // Name length is the base score, 100 is added for the full application name and 50 for the
        // guessed owner. For "My App" and "com.foo.myapp", "foo/my-app" scores 6 + 100 + 50 = 156
        // and "bar/myapp" 5 + 100 = 105.
        std::int64_t score = static_cast<std::int64_t>(graphemeCount(lowered));
        if (lowered == joined || lowered == hyphenated) score += 100;
        if (toLower(parts[0]) == ownerHint) score += 50;
        matches.push_back({parts[0], repo, score});
    }
    // The sort must be stable: equal scores then keep the order of the response, which was
    // requested by stars.
    std::ranges::stable_sort(matches, [](const ScoredMatch& a, const ScoredMatch& b) { return a.score > b.score; });
    for (const auto& match : matches) {
        if (!Repository{match.owner, match.repo}.isValid()) continue;
        // The best match whose releases page answers wins, at the cost of one request for each
        // match tried. An error ends the search without remembering anything.
        auto exists = repositoryExists(match.owner, match.repo + "/releases", stop);
        if (!exists) return std::unexpected(exists.error());
        if (*exists) return remember(Repository{match.owner, match.repo});
    }
    return remember(std::nullopt);
}

// ---- release lookups ----

GitHubResult<std::optional<nlohmann::json>> GitHubReleaseService::fetchJson(const std::string& pathAndQuery,
                                                                            std::string_view accept, bool wantsArray,
                                                                            std::stop_token stop) {
    // The host is joined directly, so pathAndQuery must begin with a slash. The result is an error
    // when the request failed, none when there is no usable document, and otherwise JSON of the
    // requested shape.
    auto request = GitHubApiClient::request("https://" + std::string(GitHubReleaseParsing::restHost) + pathAndQuery,
                                            accept, kRestTimeout);
    request.maxBodyBytes = kRestMaxBytes;
    auto response = api_.sendAPIRequest(request, stop);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) {
        // A missing resource is an answer and gives none, which lets checkForUpdate move on
        // without noting a failure.
        if (response->status >= 300 && !isDefiniteMiss(response->status))
            return std::unexpected(GitHubServiceError::unexpectedStatus(response->status));
        return std::nullopt;
    }
    auto json = parseJson(response->body, kRestMaxBytes);
    if (!json) return std::nullopt;
    if (wantsArray) {
        // Callers go through the elements as objects, so one element of another type makes the
        // whole array unusable. An empty array is valid.
        if (!json->is_array() || !std::ranges::all_of(*json, [](const nlohmann::json& e) { return e.is_object(); }))
            return std::nullopt;
    } else if (!json->is_object()) {
        return std::nullopt;
    }
    return std::move(*json);
}

namespace {
// Nothing is escaped here; the pair must have passed isValid.
std::string repositoryPath(const GitHubRepositoryHint& repository) {
    return "/repos/" + repository.owner + "/" + repository.repository;
}
}  // namespace

// Collects the releases of one major version over several pages and picks the newest only at the
// end, since the highest version need not come first in the history.
GitHubResult<std::optional<ResolvedGitHubRelease>> GitHubReleaseService::fetchReleases(
    const Repository& repository, CPUArchitecture preferredArch, const VersionBranchSelection& branch,
    std::stop_token stop) {
    std::vector<ResolvedGitHubRelease> matching;
    for (int page = 1; page <= maxReleasePages; ++page) {
        auto json = fetchJson(repositoryPath(repository) + "/releases?per_page=100&page=" + std::to_string(page),
                              kAcceptGitHubJson, true, stop);
        if (!json) return std::unexpected(json.error());
        // A later page that gives nothing usable leaves the history unknown: no partial answer.
        if (!*json) return std::nullopt;
        for (const auto& object : **json) {
            auto release = GitHubReleaseParsing::parseRelease(object, preferredArch);
            if (!release) continue;
            if (branch.majorVersion < 0 || !isBranchCapableProvider(branch.providerIdentifier)) continue;
            // With the branch pinned to 2, a release 2.9 stays and 3.0 is dropped, even though 3.0
            // is newer.
            if (VersionBranchSelection::parseMajorVersion(release->latestVersion) != branch.majorVersion) continue;
            // Either sign is enough to hide a release from users without beta updates: GitHub's
            // own flag, or a version text that reads as a pre-release.
            if (!settings_.showBetaUpdates &&
                (release->isPreRelease || VersionComparator::isPrerelease(release->latestVersion)))
                continue;
            matching.push_back(std::move(*release));
        }
        // A page that is not full is the last one. The raw objects are counted, including those
        // filtered out above, and releasePageSize must agree with the per_page=100 in the address,
        // or the loop could stop too early.
        if ((*json)->size() < static_cast<std::size_t>(releasePageSize)) break;
    }
    return GitHubReleaseParsing::selectNewestRelease(matching);
}

GitHubResult<std::optional<ResolvedGitHubRelease>> GitHubReleaseService::fetchRecentReleases(
    const Repository& repository, bool includePrereleases, CPUArchitecture preferredArch, std::stop_token stop) {
    auto json = fetchJson(repositoryPath(repository) + "/releases?per_page=10", kAcceptGitHubV3Json, true, stop);
    if (!json) return std::unexpected(json.error());
    if (!*json) return std::nullopt;
    std::vector<ResolvedGitHubRelease> releases;
    for (const auto& object : **json) {
        auto release = GitHubReleaseParsing::parseRelease(object, preferredArch);
        // Only GitHub's flag is tested here, not the version text as fetchReleases does.
        if (!release || (!includePrereleases && release->isPreRelease)) continue;
        releases.push_back(std::move(*release));
    }
    // Chosen by isNewerRelease, not by position: a maintenance release published last does not
    // displace a higher version.
    return GitHubReleaseParsing::selectNewestRelease(releases);
}

GitHubResult<std::optional<ResolvedGitHubRelease>> GitHubReleaseService::fetchLatestPublishedRelease(
    const Repository& repository, bool includePrereleases, CPUArchitecture preferredArch, std::stop_token stop) {
    auto json = fetchJson(repositoryPath(repository) + "/releases/latest", kAcceptGitHubV3Json, false, stop);
    if (!json) return std::unexpected(json.error());
    if (!*json) return std::nullopt;
    auto release = GitHubReleaseParsing::parseRelease(**json, preferredArch);
    // A draft or an object without a tag gives none, so the caller goes on to the release page.
    if (!release || (release->isPreRelease && !includePrereleases)) return std::nullopt;
    return release;
}

// Last resort for repositories that tag versions without publishing releases. The result has no
// asset, so makeUpdateInfo opens the tag's page, and storeResult does not cache it while it is
// newer.
GitHubResult<std::optional<ResolvedGitHubRelease>> GitHubReleaseService::fetchTags(const Repository& repository,
                                                                                   std::stop_token stop) {
    if (!settings_.showBetaUpdates) return std::nullopt;
    auto json = fetchJson(repositoryPath(repository) + "/tags?per_page=10", kAcceptGitHubV3Json, true, stop);
    if (!json) return std::unexpected(json.error());
    if (!*json) return std::nullopt;
    std::optional<std::string> newest;
    for (const auto& object : **json) {
        const auto name = object.find("name");
        if (name == object.end() || !name->is_string()) continue;
        const auto tag = name->get<std::string>();
        // A scan, not a sort: the version comparison is no strict weak ordering.
        if (!newest || VersionComparator::compare(tag, *newest) > 0) newest = tag;
    }
    if (!newest) return std::nullopt;
    ResolvedGitHubRelease release;
    release.tagName = *newest;
    release.latestVersion = GitHubReleaseParsing::versionFromTag(*newest);
    // A tag may contain characters with a meaning in an address, so it is encoded as one path
    // segment.
    release.htmlURL = GitHubReleaseParsing::webURL(repository.owner, repository.repository,
                                                   "/releases/tag/" + Url::percentEncodePathSegment(*newest));
    release.isPreRelease = VersionComparator::isPrerelease(release.latestVersion);
    return release;
}

// Reads the latest tag from where "/releases/latest" leads, then the assets from that release's
// expanded asset list. It uses web pages only and so does not depend on the REST limit.
GitHubResult<std::optional<ResolvedGitHubRelease>> GitHubReleaseService::resolveAssetsFromReleasePage(
    const Repository& repository, CPUArchitecture preferredArch, std::stop_token stop) {
    const auto latest = GitHubReleaseParsing::webURL(repository.owner, repository.repository, "/releases/latest");
    if (!latest) return std::nullopt;
    auto request = GitHubApiClient::request(latest->absoluteString(), {}, kLatestPageTimeout);
    request.maxBodyBytes = kPageMaxBytes;
    const auto response = api_.send(request, stop);
    if (!response) return std::unexpected(GitHubServiceError::transportFailure(response.error()));
    // Redirect statuses are let through because only the final address is used, not the body.
    if (response->status < 200 || response->status > 399) {
        if (isDefiniteMiss(response->status)) return std::nullopt;
        if (response->status == 403 || response->status == 429)
            return std::unexpected(GitHubServiceError::rateLimit(response->status));
        return std::unexpected(GitHubServiceError::unexpectedStatus(response->status));
    }
    const auto finalUrl = Url::parse(response->finalUrl);
    if (!finalUrl || !GitHubReleaseParsing::isGitHubWebURL(*finalUrl)) return std::nullopt;
    const std::string tagPagePrefix = toLower("/" + repository.owner + "/" + repository.repository + "/releases/tag/");
    // Compared in lower case because GitHub ignores case in owner and repository names:
    // "/Foo/Bar/releases/tag/v1.2" is accepted for "foo/bar". An end at "/foo/bar/releases", or
    // below another repository, names no tag of this one and gives none.
    if (!toLower(finalUrl->path()).starts_with(tagPagePrefix)) return std::nullopt;
    const auto tag = GitHubReleaseParsing::releaseTagFromURL(*finalUrl);
    if (!tag) return std::nullopt;

    // From here on the version is known. Whatever goes wrong with the asset list returns this
    // release without a download instead of losing it.
    ResolvedGitHubRelease fallback;
    fallback.tagName = *tag;
    fallback.latestVersion = GitHubReleaseParsing::versionFromTag(*tag);
    // The address carries no pre-release flag, so the version text decides.
    fallback.isPreRelease = VersionComparator::isPrerelease(fallback.latestVersion);
    if (fallback.isPreRelease && !settings_.showBetaUpdates) return std::nullopt;
    fallback.htmlURL = finalUrl;

    const auto assetList = GitHubReleaseParsing::webURL(repository.owner, repository.repository,
                                                        "/releases/expanded_assets/" + Url::percentEncodePathSegment(*tag));
    if (!assetList) return fallback;
    auto assetRequest = GitHubApiClient::request(assetList->absoluteString(), {}, kAssetListTimeout);
    assetRequest.maxBodyBytes = GitHubReleaseParsing::maxReleasePageBytes;
    // A redirected asset list is not this release's list.
    assetRequest.redirectPolicy = RedirectPolicy::doNotFollow();
    const auto assets = api_.send(assetRequest, stop);
    // The final address must equal the requested one. Body size and UTF-8 are tested before the
    // HTML parser sees the text.
    if (!assets || assets->status != 200 || assets->finalUrl != assetList->absoluteString() ||
        assets->body.size() > GitHubReleaseParsing::maxReleasePageBytes || !isValidUTF8(assets->body))
        return fallback;
    auto parsed = GitHubReleaseParsing::parseReleasePageLinks(assets->body, repository.owner, repository.repository,
                                                              *tag, preferredArch);
    // A release without download links that fit this repository and tag still counts as a release,
    // just without an asset.
    if (!parsed) return fallback;
    log("Resolved GitHub release assets through the public release page.", UpdateLogLevel::debug);
    return parsed;
}

}  // namespace tandrel

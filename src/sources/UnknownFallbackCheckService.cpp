/*
 * Looks for an update for one installed application by asking several places in turn. detect()
 * tries the in-memory cache first, then sends the application with the curated bundle identifier
 * to its publisher's feed alone and the others through a chain of steps. A step gives an answer,
 * which ends the chain, an empty answer, which passes on to the next step, or an error, which also
 * passes on but keeps a final "nothing" out of the cache. The steps for Sparkle, electron-updater
 * and the App Store also set a shared flag once their server has answered; it decides whether an
 * unsuccessful chain ends as "nothing" or as an error.
 */
#include "sources/UnknownFallbackCheckService.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/Dates.h"
#include "base/Json.h"
#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "model/AppSourceType.h"
#include "model/ReleaseNotesResult.h"
#include "model/SparkleEnclosureSelector.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "model/VersionComparator.h"
#include "model/PlanURLRules.h"
#include "base/Log.h"
#include "sources/ElectronUpdaterParsing.h"

namespace tandrel {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSparkleAccept = "application/xml,application/rss+xml,application/json,text/plain,*/*";
constexpr auto kFeedTimeout = 25s;
constexpr auto kCuratedTimeout = 20s;
constexpr std::string_view kAppStoreWebHost = "apps.apple.com";
// Stands for a feed that could not be obtained, while the text below stands for one that was read
// but whose fields contradict each other.
constexpr std::string_view kFeedUnavailable = "The publisher release feed is unavailable.";
constexpr std::string_view kFeedInconsistent = "The publisher release metadata is inconsistent.";

// A debug line's text, or what builds it: the lines written for each application are built only
// when debug lines are written.
template <class Message>
void logDebug(Message&& message) {
    writeLog(std::forward<Message>(message), UpdateLogLevel::debug, UnknownFallbackCheckService::logCategory);
}

ProviderError transportFailure(const HttpError& error) { return UpdateProviderError::networkError(error); }

// Downloads come only from https addresses.
std::optional<Url> downloadable(const std::optional<Url>& url) {
    // The scheme is compared without regard to case, and an absent address passes through as
    // absent, so callers need no test of their own before the call.
    if (!url || toLower(url->scheme()) != "https") return std::nullopt;
    return url;
}

// Text made only of whitespace counts as absent.
std::optional<std::string> trimmedOrNone(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto trimmed = trimWhitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Selection, the test for "newer" and the reported version all go through this one choice, so they
// cannot disagree about which of the item's two version texts counts.
std::string displayVersion(const SparkleAppcastItem& item) { return item.shortVersionString.value_or(item.version); }

// "ts" with the current time: a decimal number in the shortest form that reads back the same.
std::string timestampQueryValue(double seconds) {
    // Fixed notation avoids an exponent in the query: 1700000000.5 becomes "1700000000.5". A value
    // with more digits than the buffer holds, such as 1e300, makes to_chars fail and yields "0".
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

// Fills the fields that every kind of answer shares. The stability is derived from the same flag
// as isPreRelease, so the two stay in step. The id is new on each call, while an answer served
// from the cache keeps the id it was stored with.
AppUpdateInfo makeInfo(const AppInstallation& installation, std::string latestVersion, bool isPreRelease) {
    AppUpdateInfo info;
    info.id = Uuid::random();
    info.appInstallationId = installation.id;
    info.latestVersion = std::move(latestVersion);
    info.isPreRelease = isPreRelease;
    info.stability = AppUpdateInfo::stabilityFor(isPreRelease);
    return info;
}

// Sets the provider identifier and the payload together and replaces a payload already there, so
// everything a step wants to pass on has to be in `extra` before this call.
void applyDiscoveredSource(AppUpdateInfo& info, AppSourceType type, const UpdateAction& action,
                           const ActionPayload& extra) {
    auto [providerIdentifier, payload] = UpdateSourceAdapterRegistry::discoveredSourceMetadata(type, action, extra);
    info.providerIdentifier = std::move(providerIdentifier);
    info.actionPayload = std::move(payload);
}

}  // namespace

// The GitHub service exists only when the setting allows it and a factory was supplied; otherwise
// the pointer is null and detect() leaves that step out. Its initializer reads dependencies_ after
// the parameter was moved from, so the class must declare dependencies_ before githubService_.
UnknownFallbackCheckService::UnknownFallbackCheckService(const UnknownFallbackCheckServiceSettings& settings,
                                                         UnknownFallbackCheckServiceDependencies dependencies)
    : settings_(settings), dependencies_(std::move(dependencies)),
      githubService_(settings.enableGitHub && dependencies_.makeGitHubService
                         ? dependencies_.makeGitHubService(GitHubReleaseServiceSettings{
                               .architectureContext = settings.architectureContext,
                               .showBetaUpdates = settings.showBetaUpdates,
                               .versionBranches = {},
                               .resultCacheLifetimeSeconds = cacheTTL,
                           })
                         : nullptr) {}

std::function<std::shared_ptr<UpdateProvider>(const UnknownFallbackProviderArguments&)>
UnknownFallbackCheckService::providerFactory(UnknownFallbackCheckServiceDependencies dependencies,
                                             std::shared_ptr<UnknownTypedPlanBuilding> planBuilder) {
    // The returned function owns its copy of the dependencies and may outlive the caller. Each
    // call builds a new service, so only the plan builder is shared by all providers made here.
    return [dependencies = std::move(dependencies), planBuilder = std::move(planBuilder)](
               const UnknownFallbackProviderArguments& arguments) -> std::shared_ptr<UpdateProvider> {
        auto service = std::make_shared<UnknownFallbackCheckService>(
            UnknownFallbackCheckServiceSettings{arguments.architectureContext, arguments.showBetaUpdates,
                                                arguments.enableGitHub},
            dependencies);
        return std::make_shared<UnknownFallbackProvider>(arguments.identity, std::move(service), planBuilder);
    };
}

// The same clock stamps cache entries, measures their age and fills the "ts" query value, so a
// replacement must count seconds since 1970 as well.
double UnknownFallbackCheckService::now() const {
    return dependencies_.wallClock ? dependencies_.wallClock() : nowSince1970();
}

// ---- the answer cache ----

UnknownFallbackCheckService::CacheKey UnknownFallbackCheckService::cacheKey(const AppInstallation& installation) const {
    // Version, build number and modification date are part of the key, so an application that has
    // just been updated misses the cache instead of getting the answer for its former version. The
    // beta setting is not part of it: entries hold only for the settings of this service.
    return CacheKey{installation.bundleIdentifier, installation.currentVersion, installation.buildNumber,
                    installation.lastModifiedDate, settings_.architectureContext.hostArch};
}

// The outer optional tells a hit from a miss and the inner one tells an update from a remembered
// "nothing". A caller must test the outer one first, or it would take a cached "nothing" for a
// miss and ask the network again.
std::optional<std::optional<AppUpdateInfo>> UnknownFallbackCheckService::cachedResult(const CacheKey& key) {
    const double current = now();
    std::optional<std::optional<AppUpdateInfo>> hit;
    {
        // The lock covers only the lookup, which hands out a copy. The clock is read before it and
        // the log lines are written after it, so neither a supplied clock nor the log runs under
        // the mutex.
        std::lock_guard lock(mutex_);
        hit = cachedResults_.lookup(key, current);
    }
    if (!hit) return std::nullopt;
    const auto& stored = *hit;
    if (stored)
        logDebug([&] { return "Using cached fallback detection result for " + key.bundleIdentifier + ": latest=" +
                 stored->latestVersion; });
    else
        logDebug([&] { return "Skipping fallback detection for " + key.bundleIdentifier + " (cached: no update)"; });
    return hit;
}

void UnknownFallbackCheckService::storeResult(const CacheKey& key, const std::optional<AppUpdateInfo>& info) {
    // Read before locking, as in cachedResult(), so a supplied clock is not called while the mutex
    // is held.
    const double current = now();
    std::lock_guard lock(mutex_);
    cachedResults_.store(key, info, current);
}

// ---- the chain ----

UnknownFallbackCheckService::StepResult UnknownFallbackCheckService::detect(const AppInstallation& installation,
                                                                            std::stop_token stop) {
    logDebug([&] { return "Checking " + installation.name + " (" + installation.bundleIdentifier + ") via fallback detection"; });
    // Built once and used for both the lookup and the store, so the answer is filed under the
    // state of the application that was actually checked.
    const CacheKey key = cacheKey(installation);
    if (auto cached = cachedResult(key)) return std::move(*cached);

    // This application never enters the chain, even when its feed fails. Both an update and
    // "nothing" are cached, but an error is not, so the next check asks again.
    if (installation.bundleIdentifier == dependencies_.curatedFeed.bundleIdentifier) {
        auto answer = checkCuratedPublisherFeed(installation, stop);
        if (answer) storeResult(key, *answer);
        return answer;
    }

    struct Step {
        const char* name;
        const char* foundLine;
        std::function<StepResult()> run;
    };
    // The steps below hold references to this flag, the installation and the stop token, so they
    // may run only within this call.
    bool reached = false;
    // The order is the precedence: the feed an application names for itself is asked before the
    // App Store, and a later step runs only if the earlier ones gave no answer.
    std::vector<Step> steps = {
        {"Sparkle feed", "Found update via Sparkle feed", [&] { return checkSparkleFeed(installation, stop, &reached); }},
        {"electron-updater", "Found update via electron-updater metadata",
         [&] { return checkElectronUpdater(installation, stop, &reached); }},
        {"App Store", "Found update via App Store", [&] { return checkAppStore(installation, stop, &reached); }},
    };
    // GitHub takes no `reached` pointer, so an empty answer from it leaves the flag as the earlier
    // steps set it.
    if (githubService_)
        steps.push_back({"GitHub", "Found update via GitHub discovery",
                         [&] { return githubService_->checkForUpdate(installation, stop); }});

    // Holds the latest failure only; an earlier one survives in the log alone.
    std::optional<ProviderError> couldNotAsk;
    for (const auto& step : steps) {
        auto answer = step.run();
        if (!answer) {
            // A failure to ask is no answer: the chain goes on, and "nothing" is not cached below.
            couldNotAsk = answer.error();
            writeLog(std::string(step.name) + " check failed for " + installation.name + ": " +
                         providerErrorDescription(answer.error()),
                     UpdateLogLevel::warning, logCategory);
            continue;
        }
        // An answer ends the chain even if its version is not newer than the installed one. The
        // Sparkle and electron-updater steps do return such answers, with an action other than a
        // download.
        if (*answer) {
            logDebug(step.foundLine);
            storeResult(key, *answer);
            return answer;
        }
    }
    // If the Sparkle feed times out but the App Store replies that it has no such application,
    // `reached` is true and the result is "nothing". If both requests fail, it stays false and the
    // caller gets the last error instead of a misleading "nothing".
    if (couldNotAsk && !reached) {
        writeLog("No update source could be reached for " + installation.name, UpdateLogLevel::warning, logCategory);
        return std::unexpected(std::move(*couldNotAsk));
    }
    logDebug([&] { return "No update source found for " + installation.name; });
    // "Nothing" is remembered only when no step failed. After a partial failure it is returned but
    // not stored, so the next check can still find what the failed step would have known.
    if (!couldNotAsk) storeResult(key, std::nullopt);
    return std::nullopt;
}

// ---- shared feed request ----

std::expected<std::optional<std::string>, ProviderError> UnknownFallbackCheckService::fetchFeed(
    const Url& url, std::string_view accept, std::stop_token stop, std::optional<Url>* finalURL) const {
    // Status 200 gives the body, another 2xx such as 204 gives an empty result, and the rest, such
    // as 304 or 404, give an error. Callers rely on the difference: an empty result means the
    // server was reached, an error makes the chain remember a failure.
    HttpRequest request;
    request.url = url.absoluteString();
    request.headers.emplace_back("User-Agent", std::string(browserUserAgent));
    // An empty `accept` leaves the header out, which the electron-updater request uses.
    if (!accept.empty()) request.headers.emplace_back("Accept", std::string(accept));
    request.idleTimeout = kFeedTimeout;
    request.totalTimeout = kFeedTimeout;
    request.maxBodyBytes = maxFeedBytes;
    request.redirectPolicy = RedirectPolicy::noSchemeDowngrade();
    auto response = dependencies_.http.send(request, stop);
    if (!response) return std::unexpected(transportFailure(response.error()));
    // Set before the status is tested, so it is filled for an error status too. After a transport
    // failure the caller's value is untouched, and an address that does not parse leaves it empty.
    if (finalURL != nullptr) *finalURL = Url::parse(response->finalUrl);
    if (response->status < 200 || response->status > 299)
        return std::unexpected(UpdateProviderError::checkFailed("The feed answered with status " +
                                                                std::to_string(response->status) + "."));
    if (response->status != 200) return std::nullopt;
    return std::move(response->body);
}

// ---- curated publisher feed ----

UnknownFallbackCheckService::StepResult UnknownFallbackCheckService::checkCuratedPublisherFeed(
    const AppInstallation& installation, std::stop_token stop) {
    const auto feed = dependencies_.curatedFeed.feedURL();
    // A missing address is an error rather than "nothing", because detect() would cache "nothing"
    // and stay silent until the entry expires.
    if (!feed) return std::unexpected(UpdateProviderError::checkFailed(std::string(kFeedUnavailable)));
    HttpRequest request;
    request.url = feed->absoluteString();
    request.headers.emplace_back("User-Agent", std::string(CuratedPublisherFeed::userAgent));
    request.idleTimeout = kCuratedTimeout;
    request.totalTimeout = kCuratedTimeout;
    request.maxBodyBytes = CuratedPublisherFeed::maxFeedBytes;
    // The feed must come from its own address: a redirect is an unavailable feed.
    request.redirectPolicy = RedirectPolicy::doNotFollow();
    auto response = dependencies_.http.send(request, stop);
    if (!response) {
        // A body over the limit says something about the feed, not the connection, so it gets the
        // feed's message instead of a network error.
        if (response.error().kind == HttpError::Kind::bodyTooLarge)
            return std::unexpected(UpdateProviderError::checkFailed(std::string(kFeedUnavailable)));
        return std::unexpected(transportFailure(response.error()));
    }
    // Stricter than fetchFeed(): only status 200 counts, and the final address must equal the
    // requested one character for character. The size is tested here once more, whatever the
    // client did with maxBodyBytes.
    if (response->status != 200 || response->finalUrl != feed->absoluteString() ||
        response->body.size() > CuratedPublisherFeed::maxFeedBytes)
        return std::unexpected(UpdateProviderError::checkFailed(std::string(kFeedUnavailable)));
    return parseCuratedPublisherFeed(response->body, installation, settings_.showBetaUpdates,
                                     dependencies_.curatedFeed);
}

// Works on the text alone, with the beta setting and the feed description passed in. A document
// that cannot be decoded gives a ForeignError, one whose fields contradict each other gives the
// "inconsistent" error, and a sound one gives an update or "nothing".
UnknownFallbackCheckService::StepResult UnknownFallbackCheckService::parseCuratedPublisherFeed(
    std::string_view body, const AppInstallation& installation, bool showBetaUpdates,
    const CuratedPublisherFeed& curated) {
    const auto decodingFailure = [](std::string what) -> ProviderError {
        return ForeignError{"The publisher release feed could not be read: " + std::move(what)};
    };
    const auto json = parseJson(body, CuratedPublisherFeed::maxFeedBytes);
    if (!json) return std::unexpected(decodingFailure(json.error().description()));
    if (!json->is_object()) return std::unexpected(decodingFailure("the document is not an object."));
    const auto current = json->find("currentRelease");
    const auto releases = json->find("releases");
    if (current == json->end() || !current->is_string())
        return std::unexpected(decodingFailure("\"currentRelease\" is missing or not a text."));
    if (releases == json->end() || !releases->is_array())
        return std::unexpected(decodingFailure("\"releases\" is missing or not a list."));
    struct Release {
        std::string version;
        std::string targetVersion;
        std::optional<Url> targetURL;
    };
    std::vector<Release> decoded;
    // All releases are decoded before one is picked, so a single malformed entry rejects the whole
    // feed, even when the current release itself is well formed.
    for (const auto& element : *releases) {
        const auto version = element.is_object() ? element.find("version") : element.end();
        const auto updateTo = element.is_object() ? element.find("updateTo") : element.end();
        // The order of these tests matters: the iterators are dereferenced only after the element
        // is known to be an object and the field to be present.
        if (!element.is_object() || version == element.end() || !version->is_string() || updateTo == element.end() ||
            !updateTo->is_object())
            return std::unexpected(decodingFailure("a release is malformed."));
        const auto targetVersion = updateTo->find("version");
        const auto targetURL = updateTo->find("url");
        if (targetVersion == updateTo->end() || !targetVersion->is_string() || targetURL == updateTo->end() ||
            !targetURL->is_string())
            return std::unexpected(decodingFailure("a release target is malformed."));
        auto url = Url::parse(targetURL->get<std::string>());
        if (!url) return std::unexpected(decodingFailure("a release target's address is invalid."));
        // Only parsed addresses get this far, so targetURL is set in each decoded release and can
        // be dereferenced below without a test.
        decoded.push_back({version->get<std::string>(), targetVersion->get<std::string>(), std::move(url)});
    }

    // Accepts "1.12.3" and "1.12.3-beta.2", but not "1.12" or "1.12.3+5". Being static, the
    // pattern is built once and shared by all calls.
    static const Regex versionPattern = Regex::fromLiteral(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[A-Za-z0-9.-]+)?$)");
    const std::string currentRelease = current->get<std::string>();
    const auto inconsistent = [] { return std::unexpected(UpdateProviderError::checkFailed(std::string(kFeedInconsistent))); };
    // detect() has already matched the identifier; this keeps the rule for a direct call as well.
    if (installation.bundleIdentifier != curated.bundleIdentifier) return inconsistent();
    // Three places must agree. For a currentRelease of "2.1.0" there must be a release "2.1.0"
    // whose target version is also "2.1.0" and whose address is exactly the text downloadURLText()
    // builds for "2.1.0". With duplicate versions the first one is judged.
    const auto release = std::ranges::find(decoded, currentRelease, &Release::version);
    if (release == decoded.end() || release->targetVersion != currentRelease ||
        !versionPattern.matchesWhole(currentRelease) ||
        release->targetURL->absoluteString() != curated.downloadURLText(currentRelease))
        return inconsistent();

    const bool isPreRelease = VersionComparator::isPrerelease(currentRelease);
    // With betas hidden, a current release that is a pre-release means "nothing"; no older stable
    // entry of the list is offered in its place.
    if (!showBetaUpdates && isPreRelease) return std::nullopt;
    // compare() gives -1 when the first version is the older one: installed 1.2.0 against 1.3.0
    // goes on, while an equal or newer installed version ends here. Unlike the Sparkle step, this
    // one returns no answer without a newer version.
    if (VersionComparator::compare(installation.currentVersion, currentRelease) != -1) return std::nullopt;

    auto info = makeInfo(installation, currentRelease, isPreRelease);
    info.downloadURL = release->targetURL;
    info.homepageURL = curated.downloadPage();
    // The feed address is dereferenced here, so `curated` must have one;
    // checkCuratedPublisherFeed() returns earlier when it does not.
    applyDiscoveredSource(info, AppSourceType::custom, UpdateAction::downloadAndInstall(*release->targetURL),
                          {{std::string(UpdatePayloadKey::unknownDiscoveryOrigin), "curatedPublisherFeed"},
                           {std::string(UpdatePayloadKey::unknownMetadataOrigin), curated.feedURL()->absoluteString()}});
    return info;
}

// ---- the application's own Sparkle feed ----

std::optional<SparkleAppcastItem> UnknownFallbackCheckService::selectAppcastItem(
    const std::vector<SparkleAppcastItem>& items) const {
    // The higher version wins, then a full download over a delta, then the later date. If either
    // date is missing the items tie, and the scan below keeps the one that comes first in the
    // feed.
    const auto precedes = [](const SparkleAppcastItem& a, const SparkleAppcastItem& b) {
        const int order = VersionComparator::compare(displayVersion(a), displayVersion(b));
        if (order != 0) return order > 0;
        if (a.isDelta != b.isDelta) return !a.isDelta;
        if (a.publishedDate && b.publishedDate) return *a.publishedDate > *b.publishedDate;
        return false;
    };
    // A scan rather than a sort: the version comparison is no strict weak ordering.
    const SparkleAppcastItem* chosen = nullptr;
    // For the items 1.9, 2.0 as a delta and 2.0 in full, the choice moves from the first to the
    // second to the third. `chosen` points into the caller's list, which is why a copy is
    // returned.
    for (const auto& item : items) {
        // Either sign is enough: an item versioned "2.0-beta" is skipped even if the feed does not
        // mark it as a pre-release.
        if (!settings_.showBetaUpdates && (item.isPreRelease || VersionComparator::isPrerelease(displayVersion(item))))
            continue;
        if (!chosen || precedes(item, *chosen)) chosen = &item;
    }
    if (!chosen) return std::nullopt;
    return *chosen;
}

UnknownFallbackCheckService::StepResult UnknownFallbackCheckService::checkSparkleFeed(
    const AppInstallation& installation, std::stop_token stop, bool* reached) {
    // An application without a readable property list or a usable feed address simply has no such
    // source: the step returns "nothing" and leaves `reached` alone, since no server was asked.
    const auto plist = readPropertyListFile(installation.installLocation / "Contents" / "Info.plist");
    if (!plist || !plist->asDictionary()) return std::nullopt;
    const std::string* feedText = plist->stringAt("SUFeedURL");
    // The second key is tried only when the first gives no text; a first address that is present
    // but unusable ends the step. Both pointers refer to `plist`, which has to stay alive while
    // they are used.
    if (!feedText) feedText = plist->stringAt("SUOriginalFeedURL");
    if (!feedText) return std::nullopt;
    const auto feed = Url::parse(*feedText);
    if (!feed || !isStrictHTTPSURL(*feed)) return std::nullopt;

    std::optional<Url> answeredFrom;
    auto body = fetchFeed(*feed, kSparkleAccept, stop, &answeredFrom);
    if (!body) return std::unexpected(std::move(body.error()));
    // Set before the content is looked at, so an empty or unparsable feed still counts as a server
    // that answered. An error status does not, because fetchFeed() has already turned it into an
    // error.
    if (reached) *reached = true;
    if (!*body) return std::nullopt;
    // Relative addresses in the feed are relative to where it was finally read from.
    const SparkleFeedContext feedContext{.feedURL = answeredFrom ? answeredFrom : feed};
    const auto appcast = parseSparkleAppcast(**body, XmlLimits{.maxBytes = maxFeedBytes}, feedContext);
    if (!appcast) return std::nullopt;
    const auto item = selectAppcastItem(appcast->items);
    if (!item) return std::nullopt;

    const std::string version = displayVersion(*item);
    // Does not end the step. For a version that is not newer the answer is still returned, with
    // the action openSparkleApp and no downloadURL.
    const bool newer = VersionComparator::compare(installation.currentVersion, version) == -1;
    CPUArchitecture arch = settings_.architectureContext.preferredArch;
    // An override for this bundle identifier wins over the preferred architecture of the settings.
    if (dependencies_.architectureOverrides) {
        if (const auto forced = architectureOverride(installation.bundleIdentifier, *dependencies_.architectureOverrides))
            arch = *forced;
    }
    const auto enclosure = SparkleEnclosureSelector::select(*item, arch);
    // The item's own address is used only when no enclosure was selected. If the selected
    // enclosure is not on https, there is no artifact at all, not a fallback to the item.
    const auto artifact = downloadable(enclosure ? std::optional(enclosure->url) : item->downloadURL);
    // A delta enclosure holds only the difference from a particular older version and cannot be
    // installed by itself, so it leads to openSparkleApp even when the version is newer.
    const bool downloads = newer && artifact && (!enclosure || !enclosure->isDelta);
    const UpdateAction action = downloads ? UpdateAction::downloadAndInstall(*artifact) : UpdateAction::openSparkleApp();

    std::optional<Url> homepage;
    if (const auto& link = appcast->link) {
        const std::string lowered = toLower(link->absoluteString());
        // Some feeds give their own address as the link. One whose path ends in "/appcast.xml" is
        // cut down to scheme and host, so that the home page does not open raw feed data; without
        // a host there is no home page.
        if (lowered.ends_with(".xml") || lowered.ends_with(".rss") || lowered.ends_with(".json")) {
            const auto host = link->host();
            if (!link->scheme().empty() && host && !host->empty()) homepage = Url::parse(link->scheme() + "://" + *host);
        } else {
            homepage = link;
        }
    }

    ActionPayload extra{{std::string(UpdatePayloadKey::unknownDiscoveryOrigin), "installedSparkleFeed"},
                        {std::string(UpdatePayloadKey::unknownMetadataOrigin), feed->absoluteString()}};
    // The artifact, length and signature are recorded even when the version is not newer. A key is
    // left out when its value is missing, so readers must not count on finding it.
    if (artifact) extra[std::string(UpdatePayloadKey::sparkleSignatureArtifactURL)] = artifact->absoluteString();
    const auto length = enclosure && enclosure->fileLength ? enclosure->fileLength : item->fileLength;
    // A length of 0 or less says nothing about the file, so both size keys are left out.
    if (length && *length >= 1) {
        extra[std::string(UpdatePayloadKey::downloadSize)] = std::to_string(*length);
        extra[std::string(UpdatePayloadKey::sparkleFileLength)] = std::to_string(*length);
    }
    // As with the length, the selected enclosure's own value comes first and the item's value only
    // fills a gap.
    const auto signature = enclosure && enclosure->edSignature ? enclosure->edSignature : item->edSignature;
    if (signature && !signature->empty()) extra[std::string(UpdatePayloadKey::sparkleEdSignature)] = *signature;

    auto info = makeInfo(installation, version, item->isPreRelease || VersionComparator::isPrerelease(version));
    info.releaseNotes = trimmedOrNone(item->releaseNotes);
    info.releaseNotesURL = item->releaseNotesURL;
    if (newer) info.downloadURL = artifact;
    info.homepageURL = homepage;
    info.minimumOSVersion = item->minimumOSVersion;
    info.publishedDate = item->publishedDate;
    applyDiscoveredSource(info, AppSourceType::sparkle, action, extra);
    return info;
}

// ---- electron-updater ----

UnknownFallbackCheckService::StepResult UnknownFallbackCheckService::checkElectronUpdater(
    const AppInstallation& installation, std::stop_token stop, bool* reached) {
    const auto resources = installation.installLocation / "Contents" / "Resources";
    std::optional<std::filesystem::path> file;
    for (const auto& candidate : {resources / "app-update.yml", resources / "app.asar.unpacked" / "app-update.yml"}) {
        std::error_code error;
        // symlink_status does not follow links, so even a dangling link counts as found. The first
        // entry found decides: if it cannot be read later, the second place is not tried. The
        // error code overload keeps a file system failure from throwing; such a path counts as
        // absent.
        if (std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            file = candidate;
            break;
        }
    }
    if (!file) return std::nullopt;
    // The files of an installed application need not belong to the current user and are normally
    // readable by others, so the ownership and permission tests are off. The size limit still
    // holds.
    const auto text = guardedRead(*file, GuardedReadOptions{.requireOwnedByUser = false,
                                                            .refuseReadableByOthers = false,
                                                            .refuseWritableByOthers = false,
                                                            .maxBytes = maxFeedBytes});
    if (!text) return std::nullopt;
    const auto config = ElectronUpdaterParsing::parseUpdateConfig(*text);
    if (!config) return std::nullopt;
    // Only a generic feed is handled here. A GitHub configuration gives "nothing", which lets the
    // chain reach its own GitHub step if there is one. The pointer refers into `config`.
    const auto* generic = std::get_if<ElectronUpdaterParsing::GenericFeed>(&*config);
    if (!generic) {
        logDebug("Electron app uses GitHub provider; deferring to GitHubProvider");
        return std::nullopt;
    }
    const Url& configured = generic->url;
    if (!isStrictHTTPSURL(configured)) return std::nullopt;
    const auto latest = configured.resolve("latest-mac.yml");
    if (!latest) return std::nullopt;
    // A value that changes with each request keeps caches on the way from answering with an older
    // copy.
    const std::string timestamp = "ts=" + timestampQueryValue(now());
    // The resolved reference carries neither the configured query nor a fragment.
    Url requestURL = *latest;
    // Without a query the address ends in "latest-mac.yml?ts=1700000000.5"; with one, the value is
    // appended after "&". If the joined text does not parse, the request goes out without the
    // timestamp.
    if (auto withQuery = Url::parse(latest->absoluteString() + (latest->query() ? "&" : "?") + timestamp))
        requestURL = std::move(*withQuery);

    auto body = fetchFeed(requestURL, {}, stop);
    if (!body) return std::unexpected(std::move(body.error()));
    if (reached) *reached = true;
    if (!*body || !isValidUTF8(**body)) return std::nullopt;
    // Parsed against the configured address, not the requested one, so the timestamp does not get
    // into the base address.
    const auto info = ElectronUpdaterParsing::parseLatestInfo(**body, configured);
    if (!info) return std::nullopt;

    const bool newer = VersionComparator::compare(installation.currentVersion, info->latestVersion) == -1;
    const auto download = downloadable(info->downloadURL);
    // When the version is not newer, or its download is not on https, the action opens the
    // configured address instead. The answer is returned in both cases.
    const UpdateAction action = newer && download ? UpdateAction::downloadAndInstall(*download)
                                                  : UpdateAction::openWebsite(configured);

    ReleaseNotesResult notes;
    // The evidence names the exact request, timestamp included, while the payload below holds the
    // configured address, which stays the same from check to check.
    appendEvidence(notes.evidence, "electron-updater latest-mac.yml parsed from " + requestURL.absoluteString());
    rejectEvidence(notes.evidence, "electron-updater metadata has no release notes fields");
    notes.sourceType = ReleaseNotesSourceType::custom;
    notes.failureReason = "electron-updater metadata has no release notes";

    auto answer = makeInfo(installation, info->latestVersion, VersionComparator::isPrerelease(info->latestVersion));
    if (newer) answer.downloadURL = download;
    answer.releaseNotesResult = std::move(notes);
    applyDiscoveredSource(answer, AppSourceType::custom, action,
                          {{std::string(UpdatePayloadKey::unknownDiscoveryOrigin), "installedElectronConfiguration"},
                           {std::string(UpdatePayloadKey::unknownMetadataOrigin), configured.absoluteString()}});
    return answer;
}

// ---- App Store ----

UnknownFallbackCheckService::StepResult UnknownFallbackCheckService::checkAppStore(const AppInstallation& installation,
                                                                                   std::stop_token stop, bool* reached) {
    const std::string lowered = toLower(installation.bundleIdentifier);
    // The test gets the lower-cased identifier, while the lookup further down sends it in its
    // original spelling.
    if (isAvoidedAppStoreBundle(lowered)) {
        logDebug([&] { return "Skipping App Store fallback for " + installation.name + " (" + lowered + ") to prefer direct download"; });
        return std::nullopt;
    }
    // Without a lookup service there is nobody to ask, so this is "nothing" and not a failure, and
    // it does not keep the chain's result from being cached.
    if (!dependencies_.appStoreLookup) return std::nullopt;
    const auto result = dependencies_.appStoreLookup->lookup(installation.bundleIdentifier, stop);
    if (!result) {
        // Cancellation keeps its own error, so that it can be told from a network failure. Other
        // failures carry the transfer kind along next to the description.
        if (result.error().httpKind == HttpError::Kind::cancelled) return std::unexpected(UpdateProviderError::cancelled());
        UpdateProviderError network = UpdateProviderError::networkError(result.error().description());
        network.transfer = result.error().httpKind;
        return std::unexpected(std::move(network));
    }
    if (reached) *reached = true;
    if (!*result) return std::nullopt;
    return makeAppStoreUpdateInfo(installation, **result);
}

// Makes no comparison with the installed version, so the answer may name the same or an older one.
// A result without a track id or with a blank version gives "nothing", because the page and the
// action need the id and the answer needs a version.
std::optional<AppUpdateInfo> UnknownFallbackCheckService::makeAppStoreUpdateInfo(const AppInstallation& installation,
                                                                                 const ITunesLookup::Result& result) {
    if (!result.trackId) return std::nullopt;
    const auto version = trimmedOrNone(result.version);
    if (!version) return std::nullopt;
    const auto page = Url::parse("https://" + std::string(kAppStoreWebHost) + "/app/id" + std::to_string(*result.trackId));
    if (!page) return std::nullopt;
    auto info = makeInfo(installation, *version, false);
    info.releaseNotes = trimmedOrNone(result.releaseNotes);
    // The store page stands in for the release notes address. No downloadURL is set, since the
    // action hands the track id to the App Store instead of fetching a file.
    info.releaseNotesURL = page;
    info.publishedDate = result.currentVersionReleaseDate;
    applyDiscoveredSource(info, AppSourceType::appStore, UpdateAction::appStore(*result.trackId), {});
    return info;
}

}  // namespace tandrel

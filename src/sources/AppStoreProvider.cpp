/*
 * Checks applications installed from the App Store by gathering evidence from several sources: the
 * App ID in the bundle's metadata, the cached outdated list, the software map and the iTunes
 * lookup service. checkForUpdate collects these in turn, lets the static helpers settle the
 * display version and build, and packs the outcome into an UpdateInfo. A source that is absent or
 * fails yields no value and the check goes on with the rest. An UpdateInfo comes back even when
 * the application is current; the appStoreUpdateAvailable entry in its payload marks a real
 * update. Candidates and plans are left to the plan builder service.
 */
#include "sources/AppStoreProvider.h"

#include <cstdint>

#include "base/Json.h"
#include "base/PropertyList.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "model/UpdatePayloadKey.h"
#include "model/VersionComparator.h"
#include "base/Log.h"

namespace tandrel {

namespace {

// Absent stays absent, but blank text becomes a present, empty string. Code that needs real
// content therefore asks hasText and not just whether the optional is set.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return trimWhitespace(*text);
}

// Counts dot-separated parts: "3.2.1" has three, "460" has one and an absent text none.
// splitExpectedBundleVersion uses this to tell a display version from a bare build number.
std::size_t componentCount(const std::optional<std::string>& text) {
    return text ? splitNonEmpty(*text, '.').size() : 0;
}

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// A line's text, or what builds it (a line per application, built only when its level is written).
template <class Message>
void log(Message&& message, UpdateLogLevel level) {
    writeLog(std::forward<Message>(message), level, AppStoreProvider::kLogCategory);
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that itself contains `from` is
    // not replaced again. `from` must not be empty: an empty pattern matches everywhere and the
    // loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::expected<AppStoreLookupResult, JsonError> AppStoreLookupResult::fromJson(const JsonReader& reader) {
    auto record = ITunesLookup::Result::fromJson(reader);
    if (!record) return std::unexpected(std::move(record.error()));
    // The size sits in the same JSON object as the record's own fields, so the same reader is used
    // a second time. It is kept as the text the service sends and reaches the payload unconverted.
    auto size = reader.optional<std::string>("fileSizeBytes");
    if (!size) return std::unexpected(std::move(size.error()));
    return AppStoreLookupResult{std::move(*record), std::move(*size)};
}

std::expected<AppStoreLookupResponse, JsonError> AppStoreLookupResponse::fromJson(const JsonReader& reader) {
    auto results = reader.required<std::vector<AppStoreLookupResult>>("results");
    if (!results) return std::unexpected(std::move(results.error()));
    return AppStoreLookupResponse{std::move(*results)};
}

AppStoreProvider::AppStoreProvider(const AppStoreProviderArguments& arguments, AppStoreProviderServices services)
    : UpdateProvider(arguments.identity), configManager_(arguments.configManager), services_(std::move(services)) {}

// The receipt file inside the bundle is the mark of an App Store installation. An adopted Homebrew
// application is turned away even if it has one. The error_code overload makes an unreadable path
// count as no receipt instead of throwing.
bool AppStoreProvider::canHandle(const AppInstallation& app) {
    if (app.homebrewStatus.isAdopted()) return false;
    std::error_code error;
    return std::filesystem::exists(app.installLocation / "Contents/_MASReceipt/receipt", error);
}

std::expected<std::optional<UpdateInfo>, ProviderError> AppStoreProvider::checkForUpdate(const AppInstallation& app,
                                                                                        std::stop_token stop) {
    if (!canHandle(app)) return std::unexpected(UpdateProviderError::unsupportedApp(app.bundleIdentifier));
    if (!configManager_) return std::unexpected(ConfigError::notLoaded());
    auto endpoints = configManager_->appStoreEndpoints();
    if (!endpoints) return std::unexpected(std::move(endpoints.error()));

    // May be empty, for instance when the metadata tool isn't configured; the cache and the lookup
    // below then work from the bundle identifier.
    const std::optional<std::int64_t> adamID = appStoreAdamID(app.installLocation, stop);
    std::optional<OutdatedInfo> outdated;
    if (services_.outdatedCache) {
        std::optional<std::uint64_t> unsignedID;
        if (adamID) unsignedID = static_cast<std::uint64_t>(*adamID);  // never negative
        outdated = services_.outdatedCache->lookup(unsignedID, app.bundleIdentifier);
    }
    const std::optional<SoftwareMapProduct> product = softwareProduct(app.bundleIdentifier);

    const std::string installed = trimWhitespace(app.currentVersion);
    const std::optional<std::string> build = trimmed(app.buildNumber);
    std::optional<std::string> masLatest;
    if (outdated) masLatest = trimWhitespace(outdated->latestVersion);
    const std::optional<std::string> expected = product ? trimmed(product->expectedBundleVersion) : std::nullopt;

    const std::optional<AppStoreLookupResult> found = lookup(app.bundleIdentifier, adamID, *endpoints, stop);
    // The steps above report a stop the same way as missing data, with an empty result. Without
    // this test a cancelled check would go on and return an answer built from partial evidence.
    if (stop.stop_requested()) return std::unexpected(UpdateProviderError::cancelled());
    std::optional<std::string> storeVersion;
    // Only a record of the Mac software kind supplies a version to compare. Its notes, links, size
    // and track ID are still used below whatever its kind.
    if (found && found->record.kind == ITunesLookup::kMacSoftwareKind) storeVersion = found->record.version;

    // selectLatestAppStoreVersion takes the outdated list's version ahead of all others, so for an
    // iOS bundle it is dropped here. The App ID from the same entry may still serve below.
    if (isIOSAppBundle(app.installLocation)) masLatest.reset();

    // The split must come first, since both the build test and the version choice use its halves.
    // With installed 3.2, build 450, store version 3.2, expected 460 and no outdated entry, 460 is
    // taken as a build: buildOlder is true, while latest stays 3.2 and comparison is 0.
    const auto [expectedDisplay, expectedBuild] = splitExpectedBundleVersion(installed, build, storeVersion, expected);
    const bool buildOlder = isInstalledBuildOlder(build, expectedBuild);
    const std::string latest = selectLatestAppStoreVersion(installed, masLatest, expectedDisplay, storeVersion);
    const int comparison = VersionComparator::compare(installed, latest);

    // The App ID, from the most to the least direct statement. An identifier from the outdated
    // list beyond the signed range cannot be an App Store identifier and is passed over.
    std::optional<std::int64_t> appID = adamID;
    if (!appID && outdated && outdated->appStoreID &&
        *outdated->appStoreID <= static_cast<std::uint64_t>(INT64_MAX))
        appID = static_cast<std::int64_t>(*outdated->appStoreID);
    if (!appID && product) appID = product->itemIdentifier;
    if (!appID && found) appID = found->record.trackId;

    std::optional<Url> storeURL;
    if (appID) storeURL = Url::parse(replaceAll(endpoints->appPageUrl, "{id}", std::to_string(*appID)));
    // Reached when no App ID is known or the page address doesn't parse. A store search for the
    // bundle identifier then stands in for the application's page.
    if (!storeURL)
        storeURL = Url::parse(endpoints->searchUrl + "?term=" + Url::percentEncodeQueryValue(app.bundleIdentifier));
    if (!storeURL) return std::unexpected(UpdateProviderError::checkFailed("The App Store address could not be formed"));

    UpdateInfo info;
    info.id = Uuid::random();
    info.appId = app.id;
    info.providerIdentifier = identifier();
    info.latestVersion = latest;
    info.latestBuildNumber = expectedBuild;
    if (found) {
        info.releaseNotes = trimmed(found->record.releaseNotes);
        // Without notes text a link takes its place: the record's own page if it has one, else the
        // store address formed above.
        if (!info.releaseNotes) info.releaseNotesURL = found->record.trackViewUrl ? found->record.trackViewUrl : storeURL;
        info.homepageURL = found->record.sellerUrl ? found->record.sellerUrl : storeURL;
        info.publishedDate = found->record.currentVersionReleaseDate;
    } else {
        info.releaseNotesURL = storeURL;
        info.homepageURL = storeURL;
    }
    info.isPreRelease = false;

    info.actionPayload[std::string(UpdatePayloadKey::appStoreURL)] = storeURL->absoluteString();
    if (appID) info.actionPayload[std::string(UpdatePayloadKey::appStoreID)] = std::to_string(*appID);
    // Either sign is enough. A new build under an unchanged display version leaves comparison at
    // 0, and only buildOlder reveals it.
    if (comparison == -1 || buildOlder) info.actionPayload[std::string(UpdatePayloadKey::appStoreUpdateAvailable)] = "true";
    if (found && found->fileSizeBytes) {
        info.actionPayload[std::string(UpdatePayloadKey::downloadSize)] = *found->fileSizeBytes;
        log([&] { return "App Store file size for " + app.name + ": " + *found->fileSizeBytes + " bytes"; }, UpdateLogLevel::debug);
    }
    log([&] { return "App Store check for " + app.name + ": installed=" + installed + ", latest=" + latest; }, UpdateLogLevel::debug);
    return std::optional<UpdateInfo>(std::move(info));
}

std::expected<UpdateCandidate, TypedPlanError> AppStoreProvider::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt) {
    // The plan builder is an optional service; without it both this method and makeExecutionPlan
    // refuse with unexpectedProvider. Neither adds inputs of its own: the builder gets an empty
    // TypedPlanInputs.
    if (!services_.planBuilder) return std::unexpected(TypedPlanError(AppStoreTypedPlanError::unexpectedProvider));
    return services_.planBuilder->makeCandidate(info, installation, checkedAt, TypedPlanInputs{});
}

// The stop token is unnamed because it isn't passed on, so a stop request doesn't interrupt the
// building of a plan.
std::expected<SourceExecutionPlan, TypedPlanError> AppStoreProvider::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, std::stop_token) {
    if (!services_.planBuilder) return std::unexpected(TypedPlanError(AppStoreTypedPlanError::unexpectedProvider));
    return services_.planBuilder->makeExecutionPlan(candidate, installation, TypedPlanInputs{});
}

// Asks mdls for the App ID recorded in the bundle's Spotlight metadata. A failed run, a nonzero
// exit or unusable output all give an empty result, so the caller can't tell them apart and simply
// goes on without an ID.
std::optional<std::int64_t> AppStoreProvider::appStoreAdamID(const std::filesystem::path& bundle,
                                                              std::stop_token stop) const {
    if (!services_.mdlsPath || !services_.processRunner) return std::nullopt;
    // The path travels as one argument, never through a shell.
    ProcessExecutionRequest request;
    request.executableURL = *services_.mdlsPath;
    request.arguments = {"-name", "kMDItemAppStoreAdamID", "-raw", bundle.string()};
    request.environment = services_.toolEnvironment;
    // The time and output limits keep a stuck or runaway tool from holding up the check.
    request.timeout = kMetadataTimeoutSeconds;
    request.maximumOutputByteCountPerStream = 1024 * 1024;
    auto result = services_.processRunner->run(request, {}, std::move(stop));
    if (!result || result->exitCode != 0) return std::nullopt;
    const std::string text = trimWhitespace(result->standardOutputText());
    // With -raw, mdls prints the bare value, and "(null)" when the attribute isn't set.
    if (text.empty() || text == "(null)") return std::nullopt;
    auto value = parseInt64(text);
    // Callers rely on this: checkForUpdate casts the ID to unsigned, where a negative number would
    // turn into a huge one.
    if (!value || *value < 0) return std::nullopt;
    return value;
}

std::optional<SoftwareMapProduct> AppStoreProvider::softwareProduct(std::string_view bundleIdentifier) const {
    if (!services_.softwareMap) return std::nullopt;
    return services_.softwareMap->productForBundleIdentifier(bundleIdentifier);
}

// Asks by bundle identifier first, within the configured country. If that gives nothing, whether
// through an error or an empty result list, it asks once more by App ID when one is known.
std::optional<AppStoreLookupResult> AppStoreProvider::lookup(std::string_view bundleIdentifier,
                                                             std::optional<std::int64_t> adamID,
                                                             const AppStoreEndpoints& endpoints,
                                                             std::stop_token stop) const {
    // The bundle identifier is another application's text: encoded so it cannot add parameters.
    const std::string text = endpoints.lookupApi + "?bundleId=" + Url::percentEncodeQueryValue(bundleIdentifier) +
                             "&country=" + endpoints.countryCode;
    if (auto url = Url::parse(text)) {
        // The token is copied here, not moved, because the stop test and the second request below
        // still need it.
        if (auto result = fetchLookup(*url, stop)) return result;
    }
    // A stopped check must not start a second request.
    if (!adamID || stop.stop_requested()) return std::nullopt;
    auto byID = endpoints.lookupURL(*adamID);
    if (!byID) return std::nullopt;
    log([&] { return "Falling back to iTunes lookup by App ID: " + std::to_string(*adamID); }, UpdateLogLevel::debug);
    return fetchLookup(*byID, stop);
}

// Performs one lookup request and returns the first result. Transport errors, statuses outside 200
// to 299 and undecodable bodies are logged as warnings and become an empty result, which lets
// lookup try its next address.
std::optional<AppStoreLookupResult> AppStoreProvider::fetchLookup(const Url& url, std::stop_token stop) const {
    HttpRequest request;
    request.url = url.absoluteString();
    request.totalTimeout = kLookupTimeout;
    request.idleTimeout = kLookupTimeout;
    // The same byte limit applies twice, to the download here and to the decoding below.
    request.maxBodyBytes = kMaximumLookupBytes;
    // A redirect may not lead the lookup away from HTTPS.
    request.redirectPolicy = RedirectPolicy::httpsOnly();
    auto response = services_.httpClient.send(request, std::move(stop));
    if (!response) {
        log("iTunes lookup error: " + response.error().description(), UpdateLogLevel::warning);
        return std::nullopt;
    }
    if (response->status < 200 || response->status > 299) {
        log("iTunes lookup failed with status: " + std::to_string(response->status), UpdateLogLevel::warning);
        return std::nullopt;
    }
    auto decoded = decodeRecordText<AppStoreLookupResponse>(response->body, DateEncoding::iso8601, kMaximumLookupBytes);
    if (!decoded) {
        log("iTunes lookup error: " + decoded.error().description(), UpdateLogLevel::warning);
        return std::nullopt;
    }
    // An empty list is a valid answer meaning the store found no match, so it is not logged as a
    // failure.
    if (decoded->results.empty()) return std::nullopt;
    return std::move(decoded->results.front());
}

// Either sign suffices: the platform name "iphoneos" in any letter case, or LSRequiresIPhoneOS set
// to a true boolean. A missing or unreadable Info.plist, or one whose root isn't a dictionary,
// counts as not iOS.
bool AppStoreProvider::isIOSAppBundle(const std::filesystem::path& bundle) {
    auto plist = readPropertyListFile(bundle / "Contents/Info.plist");
    if (!plist || !plist->asDictionary()) return false;
    if (const std::string* platform = plist->stringAt("DTPlatformName"); platform && toLower(*platform) == "iphoneos")
        return true;
    if (const PropertyList* requiresPhone = plist->find("LSRequiresIPhoneOS")) {
        if (auto value = requiresPhone->asBool()) return *value;
    }
    return false;
}

// The software map's expected version is one text that may be a display version or a build number.
// Returns it as the first member for a display version or the second for a build, and never fills
// both. The tests run in order, and whatever isn't shown to be a build counts as a display
// version.
std::pair<std::optional<std::string>, std::optional<std::string>> AppStoreProvider::splitExpectedBundleVersion(
    std::string_view installedText, const std::optional<std::string>& buildText,
    const std::optional<std::string>& storeVersionText, const std::optional<std::string>& expectedText) {
    const std::string installed = trimWhitespace(installedText);
    const auto build = trimmed(buildText);
    const auto storeVersion = trimmed(storeVersionText);
    const auto expected = trimmed(expectedText);

    // The literal "(null)" is treated like a missing value; otherwise it would end up being
    // compared as a version.
    if (!expected || expected->empty() || *expected == "(null)") return {std::nullopt, std::nullopt};
    if (*expected == installed) return {expected, std::nullopt};
    if (storeVersion && *storeVersion == *expected) return {expected, std::nullopt};
    if (!storeVersion) return {expected, std::nullopt};
    // A build is recognised by its shape: installed 3.2 and store 3.3 have two parts, while 460
    // has one. An installed build is required too, since otherwise isInstalledBuildOlder would
    // have nothing to compare it with.
    if (componentCount(installed) >= 2 && componentCount(expected) <= 1 && componentCount(storeVersion) >= 2 &&
        hasText(build))
        return {std::nullopt, expected};
    return {expected, std::nullopt};
}

bool AppStoreProvider::isInstalledBuildOlder(const std::optional<std::string>& build,
                                             const std::optional<std::string>& expectedBuild) {
    const auto a = trimmed(build);
    const auto b = trimmed(expectedBuild);
    // With either side missing or blank there is no evidence, and no evidence must not announce an
    // update.
    if (!hasText(a) || !hasText(b)) return false;
    return VersionComparator::compare(*a, *b) == -1;
}

// Picks the version to report, from the strongest source to the weakest. The result is never
// empty.
std::string AppStoreProvider::selectLatestAppStoreVersion(std::string_view installedText,
                                                          const std::optional<std::string>& masLatestText,
                                                          const std::optional<std::string>& expectedDisplayText,
                                                          const std::optional<std::string>& storeVersionText) {
    const std::string installed = trimWhitespace(installedText);
    const auto masLatest = trimmed(masLatestText);
    const auto expectedDisplay = trimmed(expectedDisplayText);
    const auto storeVersion = trimmed(storeVersionText);
    // The outdated list wins without being compared: with installed 5.0, list 5.1 and store 5.2
    // the answer is 5.1. The two sources below count only when newer than the installed version,
    // so they can't offer a downgrade.
    if (hasText(masLatest)) return *masLatest;
    if (hasText(expectedDisplay) && VersionComparator::compare(installed, *expectedDisplay) == -1)
        return *expectedDisplay;
    if (hasText(storeVersion) && VersionComparator::compare(installed, *storeVersion) == -1) return *storeVersion;
    // Nothing newer was found, so the installed version is its own latest and checkForUpdate sees
    // no difference in display version.
    if (!installed.empty()) return installed;
    return "0.0.0";
}

}  // namespace tandrel

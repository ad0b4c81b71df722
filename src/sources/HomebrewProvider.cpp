/*
 * Decides whether an application that belongs to a Homebrew cask has a newer version, and prepares
 * what the plan builder needs to act on it. A check settles the cask token, refreshes the cache,
 * waits for the index, and then compares what both report with the installed version. The greatest
 * newer version wins, unless a package profile or the vendor's maintenance check takes over the
 * decision. The token, artifacts and download address travel as text in the payload of the
 * returned information. Plans come later in separate calls, which check that the candidate belongs
 * to this source and application before the builder is asked.
 */
#include "sources/HomebrewProvider.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/Text.h"
#include "base/Uuid.h"
#include "model/AppInstallation.h"
#include "model/UpdatePayloadKey.h"
#include "model/VersionComparator.h"
#include "base/Log.h"
#include "library/CaskroomPath.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogCategory = "HomebrewProvider";
constexpr std::string_view kAppStoreReceipt = "Contents/_MASReceipt/receipt";

// The error_code overload keeps a file system failure from throwing; a path that cannot be
// examined, for example for lack of permission, counts as absent.
bool pathExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error) && !error;
}

bool hasAppStoreReceipt(const AppInstallation& app) { return pathExists(app.installLocation / kAppStoreReceipt); }

// Keeps the part before the first comma, so "4.2.1,1234" gives "4.2.1". Without a comma, find
// returns npos and substr returns the whole text.
std::string beforeComma(const std::string& text) { return text.substr(0, text.find(',')); }

// The search resumes after the inserted text, so a match formed by a replacement stays: removing
// ".app" from "x.ap.appp" leaves "x.app". The searched text must not be empty, because an empty
// one is found at every position and the loop would not end.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Such a version says nothing about order, so classifyTransition falls back to the builds. The
// argument must already be trimmed, or a blank text would not be caught by the empty test.
bool isUnusableVersion(const std::string& trimmed) {
    return trimmed.empty() || trimmed == "0.0.0" || VersionComparator::parseComponents(trimmed).components.empty();
}

}  // namespace

HomebrewProvider::HomebrewProvider(ArchitectureContext architectureContext, Dependencies dependencies,
                                   ProviderIdentity identity)
    : UpdateProvider(std::move(identity)),
      architectureContext_(architectureContext),
      dependencies_(std::move(dependencies)) {}

// "Visual Studio Code.app" becomes "visual-studio-code". The suffix is removed before
// lower-casing, so "Foo.APP" keeps it and becomes "foo.app".
std::string HomebrewProvider::tokenFromName(std::string_view name) {
    std::string token = replacingAll(std::string(name), ".app", "");
    token = replacingAll(std::move(token), " ", "-");
    return toLower(token);
}

// The tests run from the facts already in the record, through the path, to the cache refresh,
// which is reached only when nothing earlier decided. Their order matters: an adopted application
// is accepted before its store receipt can rule it out.
bool HomebrewProvider::canHandle(const AppInstallation& app) {
    if (app.homebrewStatus.isAdopted()) return true;
    if (hasAppStoreReceipt(app)) return false;  // a store copy counts only once Homebrew adopted it
    if (app.homebrewStatus.caskToken()) return true;
    if (isCaskroomPath(app.installLocation)) return true;
    if (!dependencies_.cache) return false;
    dependencies_.cache->refresh(false);
    // A path written with a trailing slash has an empty file name: "/Applications/Foo.app/" must
    // first become "/Applications/Foo.app", or the token would be made from nothing.
    fs::path location = app.installLocation;
    if (location.filename().empty()) location = location.parent_path();
    return dependencies_.cache->containsToken(normalizedHomebrewCacheToken(location.filename().string()));
}

// Version components decide first; builds break ties, stand in for unusable versions, and can veto
// a seemingly newer version. The result is undecided wherever the evidence conflicts, so a caller
// must not read that as up to date.
HomebrewTransition HomebrewProvider::classifyTransition(std::string_view installed,
                                                        const std::optional<std::string>& installedBuild,
                                                        std::string_view candidate,
                                                        const std::optional<std::string>& candidateBuild) {
    const std::string tI = trimWhitespace(installed);
    const std::string tC = trimWhitespace(candidate);
    // Here -1 means that the installed build is the lower one and 1 that it is the higher one. An
    // equal or missing result leaves byBuild undecided.
    const std::optional<int> bc = VersionComparator::compareNumericBuilds(installedBuild, candidateBuild);
    const auto byBuild = [&] {
        if (bc == -1) return HomebrewTransition::newer;
        if (bc == 1) return HomebrewTransition::notNewer;
        return HomebrewTransition::undecided;
    };
    if (isUnusableVersion(tI) || isUnusableVersion(tC)) return byBuild();
    // Versions on different scales cannot be ordered by their components, and the builds are not
    // consulted either.
    if (VersionComparator::hasScaleMismatch(tI, tC)) return HomebrewTransition::undecided;
    const int cc = VersionComparator::compareComponents(VersionComparator::parseComponents(tI).components,
                                                        VersionComparator::parseComponents(tC).components);
    // A higher installed version settles the matter whatever the builds or prerelease marks say,
    // so this stands before the tests that give up.
    if (cc == 1) return HomebrewTransition::notNewer;
    // Version and build point in opposite directions: installed 2.0 build 50 against candidate 2.1
    // build 40 has cc -1 but bc 1, so neither is believed.
    if (bc == 1 && cc == -1) return HomebrewTransition::undecided;
    if (VersionComparator::isPrerelease(tI) != VersionComparator::isPrerelease(tC)) return HomebrewTransition::undecided;
    if (cc == -1) return HomebrewTransition::newer;
    // The numeric components are equal by now, so the full comparison may still find a difference
    // in the rest of the text. Only a complete tie goes on to the builds.
    const int v = VersionComparator::compare(tI, tC);
    if (v == -1) return HomebrewTransition::newer;
    if (v == 1) return HomebrewTransition::notNewer;
    return byBuild();
}

// Brings the catalogue version into a form comparable with the installed one, and drops it when
// the scales still differ. Otherwise a differently numbered catalogue version could pass as a huge
// update.
std::optional<std::string> HomebrewProvider::catalogCandidate(const std::string& catalogVersion,
                                                              const AppInstallation& app) const {
    std::string aligned = alignHomebrewCandidateVersion(beforeComma(catalogVersion), app.currentVersion,
                                                        app.buildNumber, false);
    if (VersionComparator::hasScaleMismatch(app.currentVersion, aligned)) return std::nullopt;
    return aligned;
}

// Three outcomes must be kept apart: a pair is the greatest newer release, none means that no
// matching profile exists or nothing is newer, and an error means that the question could not be
// decided. Callers must pass the error on, not treat it as up to date.
std::expected<std::optional<VerifiedPackageProfileLookup::ExpectedVersion>, ProviderError>
HomebrewProvider::verifiedPackageVersion(const std::vector<std::string>& catalogVersions, const std::string& token,
                                         const AppInstallation& app) const {
    using Expected = VerifiedPackageProfileLookup::ExpectedVersion;
    if (!dependencies_.packageProfiles) return std::nullopt;
    const auto profile = dependencies_.packageProfiles->targetApplicationPath(token);
    // The profile must describe this very application; another bundle identifier under the same
    // token leaves the decision to the ordinary version comparison.
    if (!profile || profile->targetBundleIdentifier != app.bundleIdentifier) return std::nullopt;
    if (catalogVersions.empty()) {
        return std::unexpected(
            UpdateProviderError::checkFailed("The Homebrew catalog version is unavailable. Try scanning again."));
    }
    std::vector<Expected> kept;
    for (const auto& catalogVersion : catalogVersions) {
        const auto expected = dependencies_.packageProfiles->expectedApplicationVersion(token, catalogVersion);
        // One unrecognised format fails the whole check, even if an earlier catalogue version was
        // already kept as newer.
        if (!expected) {
            return std::unexpected(UpdateProviderError::checkFailed(
                "The publisher's version format for " + token + " is not recognized (" + catalogVersion +
                "). Tandrel could not confirm whether this app is up to date."));
        }
        switch (classifyTransition(app.currentVersion, app.buildNumber, expected->version, expected->build)) {
            case HomebrewTransition::newer:
                kept.push_back(*expected);
                break;
            case HomebrewTransition::notNewer:
                break;
            // Undecided is accepted only for a demonstrably equal release: the versions compare
            // equal and the expected build is either absent or the same text after trimming. If
            // 5.1 is installed without a build and 5.1 build 77 is expected, the check ends in an
            // error.
            case HomebrewTransition::undecided: {
                const bool sameRelease =
                    VersionComparator::compare(app.currentVersion, expected->version) == 0 &&
                    (!expected->build ||
                     (app.buildNumber && trimWhitespace(*app.buildNumber) == trimWhitespace(*expected->build)));
                if (!sameRelease) {
                    return std::unexpected(UpdateProviderError::checkFailed(
                        "The installed version/build cannot be compared with the publisher's release for " +
                        token + ". Tandrel could not confirm whether this app is up to date."));
                }
                break;
            }
        }
    }
    if (kept.empty()) return std::nullopt;
    // The greatest pair by a linear scan (the comparison is no strict ordering); ties keep the earlier.
    const Expected* best = &kept.front();
    for (const auto& pair : kept) {
        // The version ranks first and the build breaks ties, a missing build counting as empty
        // text. Of 5.2 build 100 and 5.2 build 120, the second wins.
        int order = VersionComparator::compare(pair.version, best->version);
        if (order == 0) order = VersionComparator::compare(pair.build.value_or(""), best->build.value_or(""));
        if (order == 1) best = &pair;
    }
    return *best;
}

// Asks for the headers only, to learn the download size without fetching the file. The size is
// optional information, so a failure here never fails the update check.
std::optional<std::int64_t> HomebrewProvider::contentLength(const Url& url, std::stop_token stop) const {
    HttpRequest request;
    request.method = "HEAD";
    request.url = url.absoluteString();
    request.totalTimeout = std::chrono::milliseconds(kSizeProbeTimeoutMilliseconds);
    request.idleTimeout = std::chrono::milliseconds(kSizeProbeTimeoutMilliseconds);
    request.maxBodyBytes = 0;
    const auto response = dependencies_.httpClient.send(request, std::move(stop));
    if (!response) return std::nullopt;
    const auto header = response->header("Content-Length");
    if (!header) return std::nullopt;
    const auto value = parseInt64(*header);
    // Zero or a negative number is no usable size and is treated like a missing header.
    if (!value || *value < 1) return std::nullopt;
    return value;
}

// Cache and index must both be set before a check runs. An empty result means that the cask is not
// known to be installed; a result that carries the installed version means that nothing newer was
// found.
std::expected<std::optional<UpdateInfo>, ProviderError> HomebrewProvider::checkForUpdate(const AppInstallation& app,
                                                                                        std::stop_token stop) {
    if (!canHandle(app)) return std::unexpected(UpdateProviderError::unsupportedApp(app.bundleIdentifier));

    const std::optional<std::string> statusToken = app.homebrewStatus.caskToken();
    // A token recorded with the application is preferred; the one guessed from the name may belong
    // to no cask.
    const std::string token = statusToken ? *statusToken : tokenFromName(app.name);
    HomebrewCache& cache = *dependencies_.cache;
    HomebrewCaskIndexLookup& index = *dependencies_.index;

    cache.refresh(false);
    // A guessed token needs an installed version in the cache to back it up, whereas a recorded
    // token is enough by itself. The refresh has to come first, or this would test old data.
    if (!cache.hasInstalledVersion(token) && !statusToken) return std::nullopt;

    // The catalogue entry is read after the refresh this check run started for it.
    index.waitUntilRefreshed(token, stop);

    // Candidates: the outdated list first, then the catalogue.
    const std::optional<std::string> cacheCandidate = cache.latestVersion(token);
    std::vector<std::string> candidates;
    if (cacheCandidate) {
        candidates.push_back(
            alignHomebrewCandidateVersion(beforeComma(*cacheCandidate), app.currentVersion, app.buildNumber, false));
    }
    const std::optional<std::string> indexCandidate = index.latestVersion(token);
    if (indexCandidate) {
        if (auto aligned = catalogCandidate(*indexCandidate, app)) candidates.push_back(std::move(*aligned));
    }

    // Starting from the installed version makes it the answer when no candidate is strictly newer.
    std::string latestVersion = app.currentVersion;
    std::optional<std::string> latestBuild;
    {
        const std::string* best = nullptr;
        for (const auto& candidate : candidates) {
            if (VersionComparator::compare(app.currentVersion, candidate) != -1) continue;
            // With 3.1 installed and candidates 3.2 and 3.3, 3.3 is taken. On a tie the earlier
            // entry stays, which is the one from the outdated list.
            if (best == nullptr || VersionComparator::compare(candidate, *best) == 1) best = &candidate;
        }
        if (best != nullptr) latestVersion = *best;
    }

    // Casks that install a publisher's package: the package's own version rules decide.
    if (dependencies_.packageProfiles) {
        const auto profile = dependencies_.packageProfiles->targetApplicationPath(token);
        if (profile && profile->targetBundleIdentifier == app.bundleIdentifier) {
            // The profile receives the catalogue texts whole, with any part after a comma, since
            // its own format rules read them; the aligned candidates would have lost that part.
            std::vector<std::string> raw;
            if (cacheCandidate) raw.push_back(*cacheCandidate);
            if (indexCandidate) raw.push_back(*indexCandidate);
            auto verified = verifiedPackageVersion(raw, token, app);
            if (!verified) return std::unexpected(verified.error());
            if (*verified) {
                latestVersion = (*verified)->version;
                latestBuild = (*verified)->build;
            } else {
                // Nothing newer by the profile's rules also cancels a newer version found by the
                // ordinary comparison above.
                latestVersion = app.currentVersion;
                latestBuild = app.buildNumber;
            }
        }
    }

    // An older edition installed beside a newer one is answered by the vendor's maintenance feed.
    if (dependencies_.maintenance && AppInstallation::newerInstalledEdition(app, siblingEditionInstallations(app))) {
        // This answer replaces the version worked out so far and carries none of the payload built
        // below. A profile error has already returned by this point.
        return dependencies_.maintenance(app, token, stop);
    }

    if (latestVersion != app.currentVersion || (latestBuild && latestBuild != app.buildNumber)) {
        writeLog([&] { return "Latest version for " + token + ": " + latestVersion + " build=" + latestBuild.value_or("unspecified") +
                     " (installed " + app.currentVersion + " build=" + app.buildNumber.value_or("missing") + ")"; },
                 UpdateLogLevel::debug, kLogCategory);
    }

    std::optional<Url> homepage = cache.homepage(token);
    if (!homepage) homepage = index.homepageURLForToken(token);

    std::map<std::string, std::string> payload = {{std::string(UpdatePayloadKey::token), token}};
    // The lookups below read the index, so it is loaded first if it is not in memory yet.
    if (!index.isLoaded()) index.ensureLoaded(false);
    // The key is present only when the cask installs a package; its absence stands for false.
    if (index.installsPackage(toLower(token))) payload[std::string(UpdatePayloadKey::homebrewInstallsPackage)] = "true";
    if (auto encoded = UpdateArtifactCandidate::encodeList(index.architectureArtifact(token))) {
        payload[std::string(UpdatePayloadKey::artifactCandidates)] = std::move(*encoded);
    }
    if (const auto downloadURL = index.downloadURL(token, architectureContext_.hostArch)) {
        payload[std::string(UpdatePayloadKey::downloadURL)] = downloadURL->absoluteString();
        // The size request can take up to five seconds, so it is made only for a clearly newer
        // release. An undecided one still gets its download address, without a size.
        if (classifyTransition(app.currentVersion, app.buildNumber, latestVersion, latestBuild) ==
            HomebrewTransition::newer) {
            if (const auto size = contentLength(*downloadURL, stop)) payload[std::string(UpdatePayloadKey::downloadSize)] = std::to_string(*size);
        }
    }

    UpdateInfo info;
    info.id = Uuid::random();
    info.appId = app.id;
    info.providerIdentifier = identifier();
    info.latestVersion = latestVersion;
    info.latestBuildNumber = latestBuild;
    info.homepageURL = homepage;  // the download address travels only in the payload
    info.isPreRelease = false;
    info.actionPayload = std::move(payload);
    return info;
}

// The default inputs carry no package or receipt facts; those are determined in makeExecutionPlan.
std::expected<UpdateCandidate, TypedPlanError> HomebrewProvider::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt) {
    if (!dependencies_.planBuilder) return std::unexpected(TypedPlanError(HomebrewTypedPlanError::unexpectedProvider));
    return dependencies_.planBuilder->makeCandidate(info, installation, checkedAt, TypedPlanInputs{});
}

std::expected<SourceExecutionPlan, TypedPlanError> HomebrewProvider::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, std::stop_token) {
    if (!dependencies_.planBuilder) return std::unexpected(TypedPlanError(HomebrewTypedPlanError::unexpectedProvider));
    if (candidate.source != SourceIdentifier::homebrew()) {
        return std::unexpected(TypedPlanError(HomebrewTypedPlanError::unexpectedProvider));
    }
    // A candidate made for one installation must not be carried out on another, so the identifiers
    // have to match before anything is looked up.
    if (candidate.appID != installation.id) {
        return std::unexpected(TypedPlanError(HomebrewTypedPlanError::appIdentifierMismatch));
    }
    auto token = normalizedHomebrewCaskToken(candidate.sourceEvidence.releaseIdentifier);
    if (!token) return std::unexpected(TypedPlanError(token.error()));
    HomebrewCaskIndexLookup& index = *dependencies_.index;
    if (!index.isLoaded()) index.ensureLoaded(false);
    // Both facts are determined anew at planning time, the receipt from the disk, so the plan does
    // not rest on what was true during the check.
    const TypedPlanInputs inputs{.installsPackage = index.installsPackage(toLower(*token)),
                                 .hasAppStoreReceipt = hasAppStoreReceipt(installation)};
    return dependencies_.planBuilder->makeExecutionPlan(candidate, installation, inputs);
}

}  // namespace tandrel

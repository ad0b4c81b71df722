/*
 * Picks a website for an installed application from sources tried in order of falling score, 0.95
 * down to 0.3, and remembers the answer. resolve() checks the cache under the mutex, runs
 * resolveUncached() without it, then takes it again to store the result. Only found websites are
 * stored, so a failed resolution is worked out again on the next call. The cache key is the
 * installation's id alone: update information passed later does not alter a remembered answer.
 */
#include "library/WebsiteResolutionService.h"

#include <array>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/Text.h"
#include "model/AppSourceType.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "UpdateEngine";

// The domains of four web search engines and the search host of one of them: their pages are
// results, never an application's site.
constexpr std::array<std::string_view, 5> kSearchEngineHosts = {
    "google.com", "bing.com", "duckduckgo.com", "yahoo.com", "search.yahoo.com"};

// The App Store's web host and the host of its lookup service.
constexpr std::array<std::string_view, 2> kAppStoreHosts = {"apps.apple.com", "itunes.apple.com"};

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A missing host and an empty one both give none, so callers need only one test.
std::optional<std::string> lowercasedHost(const Url& url) {
    auto host = url.host();
    if (!host || host->empty()) return std::nullopt;
    return toLower(*host);
}

// Types other than Sparkle and Homebrew are reported as official metadata.
ResolvedWebsite::SourceType sourceTypeOfProvider(const std::optional<std::string>& providerIdentifier) {
    switch (UpdateSourceAdapterRegistry::sourceType(providerIdentifier, AppSourceType::custom)) {
        case AppSourceType::sparkle: return ResolvedWebsite::SourceType::sparkleFeed;
        case AppSourceType::homebrew: return ResolvedWebsite::SourceType::homebrewCask;
        default: return ResolvedWebsite::SourceType::officialMetadata;
    }
}

}  // namespace

// `catalog` may be null; the two steps that ask the catalogue are then skipped.
WebsiteResolutionService::WebsiteResolutionService(HomebrewCaskCatalogQuerying* catalog, std::size_t maxCacheSize)
    : catalog_(catalog), maxCacheSize_(maxCacheSize) {}

bool WebsiteResolutionService::isAcceptableWebsiteURL(const Url& url) {
    if (toLower(url.scheme()) != "https") return false;
    auto host = lowercasedHost(url);
    if (!host) return false;
    for (std::string_view engine : kSearchEngineHosts)
        if (host->find(engine) != std::string::npos) return false;
    return true;
}

bool WebsiteResolutionService::isAppStorePageURL(const Url& url) {
    auto host = lowercasedHost(url);
    if (!host) return false;
    for (std::string_view storeHost : kAppStoreHosts)
        if (host->find(storeHost) != std::string::npos) return true;
    return false;
}

// Reduces a display name to lower-case letters and digits for use as a host label: "My Tool 2"
// becomes "mytool2". An empty result is possible, for example from "***", and the caller must
// handle it.
std::string WebsiteResolutionService::normalizedAppName(std::string_view name) {
    std::string text = toLower(name);
    for (std::string_view suffix : {std::string_view(" for mac"), std::string_view(" desktop"),
                                    std::string_view(" app"), std::string_view(".app")}) {
        // Each suffix is tried once, in list order, so several can be removed. "Foo Desktop for
        // Mac" loses " for mac", then " desktop", leaving "foo". In "Foo Desktop App" only " app"
        // goes, because " desktop" was tested before it stood at the end.
        if (endsWith(text, suffix)) text.erase(text.size() - suffix.size());
    }
    icu::UnicodeString kept;
    for (char32_t codePoint : codePoints(text)) {
        const auto c = static_cast<UChar32>(codePoint);
        if (u_isalpha(c) || u_isdigit(c)) kept.append(c);
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

std::optional<Url> WebsiteResolutionService::caskPageURL(std::string_view token) {
    // An empty token would otherwise give an address that names no cask.
    if (token.empty()) return std::nullopt;
    return Url::parse("https://" + std::string(kHomebrewCaskPageHost) + "/cask/" + Url::percentEncodePathSegment(token));
}

std::optional<ResolvedWebsite> WebsiteResolutionService::resolveUncached(
    const AppInstallation& installation, const std::optional<AppUpdateInfo>& updateInfo) {
    // 1. The home page the update source reported.
    if (updateInfo && updateInfo->homepageURL && isAcceptableWebsiteURL(*updateInfo->homepageURL) &&
        !isAppStorePageURL(*updateInfo->homepageURL)) {
        return ResolvedWebsite{*updateInfo->homepageURL, sourceTypeOfProvider(updateInfo->providerIdentifier), 0.95};
    }

    // 2. The Homebrew catalogue's home page (an App Store page is acceptable here).
    std::optional<Url> homepage;
    // Without a catalogue `homepage` stays empty and the next steps run as after a miss.
    if (catalog_ != nullptr) homepage = catalog_->homepageURL(installation.bundleIdentifier, installation.name);
    if (homepage && isAcceptableWebsiteURL(*homepage)) {
        writeLog([&] { return "Homebrew lookup succeeded for " + installation.name + ": " + homepage->absoluteString(); },
                 UpdateLogLevel::debug, kCategory);
        return ResolvedWebsite{*homepage, ResolvedWebsite::SourceType::homebrewCask, 0.9};
    }
    // Also reached when there is no catalogue or when its page was not acceptable.
    writeLog([&] { return "Homebrew lookup failed for " + installation.name + " (bundleId: " + installation.bundleIdentifier + ")"; },
             UpdateLogLevel::debug, kCategory);

    // 3. The cask page of an adopted or adoptable cask.
    if (const auto* adopted = std::get_if<HomebrewStatus::Adopted>(&installation.homebrewStatus.value)) {
        // A token that gives no page does not end the search; control goes on to step 4.
        if (auto page = caskPageURL(adopted->caskToken))
            return ResolvedWebsite{*page, ResolvedWebsite::SourceType::fallbackDirectory, 0.6};
    } else if (const auto* eligible =
                   std::get_if<HomebrewStatus::EligibleForAdoption>(&installation.homebrewStatus.value)) {
        if (auto page = caskPageURL(eligible->caskToken))
            return ResolvedWebsite{*page, ResolvedWebsite::SourceType::fallbackDirectory, 0.5};
    }

    // 4. The cask page of the catalogue's token for the bundle identifier.
    if (catalog_ != nullptr) {
        if (auto token = catalog_->caskToken(installation.bundleIdentifier)) {
            if (auto page = caskPageURL(*token))
                return ResolvedWebsite{*page, ResolvedWebsite::SourceType::fallbackDirectory, 0.45};
        }
    }

    // 5. A guess from the name.
    const std::string normalized = normalizedAppName(installation.name);
    if (!normalized.empty()) {
        if (auto guess = Url::parse("https://" + normalized + ".com")) {
            auto host = guess->host();
            // Five characters are the least that leaves something before ".com". The host is read
            // back from the parsed URL, so the test sees what parsing made of the name. No request
            // is made, so the site may not exist, hence the lowest score.
            if (host && host->size() >= 5 && endsWith(*host, ".com"))
                return ResolvedWebsite{*guess, ResolvedWebsite::SourceType::fallbackDirectory, 0.3};
        }
    }
    return std::nullopt;
}

std::optional<ResolvedWebsite> WebsiteResolutionService::resolve(const AppInstallation& installation,
                                                                 const std::optional<AppUpdateInfo>& updateInfo) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = cache_.find(installation.id); found != cache_.end()) return found->second;
        // Room is made before resolving, even if no answer then follows. With a limit of 3 and 3
        // entries, one is erased and 2 remain. Entries go from the container's beginning, not by
        // age or use.
        if (cache_.size() >= maxCacheSize_) {
            // The test for 0 keeps the unsigned subtraction from wrapping to a huge number.
            const std::size_t keep = maxCacheSize_ == 0 ? 0 : maxCacheSize_ - 1;
            while (cache_.size() > keep) cache_.erase(cache_.begin());
        }
    }

    // Runs unlocked because the catalogue may block while it loads, and other callers should still
    // reach the cache. Two threads may therefore resolve the same installation at once; the later
    // store overwrites the earlier. Such overlapping misses can also push the count past the limit
    // until a later miss trims it.
    auto answer = resolveUncached(installation, updateInfo);
    if (!answer) {
        writeLog("No website resolved for " + installation.name + " (bundleId: " + installation.bundleIdentifier + ")",
                 UpdateLogLevel::warning, kCategory);
        return std::nullopt;
    }
    {
        std::lock_guard lock(mutex_);
        // Stores a copy, since the log line and the return below still use `answer`.
        cache_.insert_or_assign(installation.id, *answer);
    }
    writeLog([&] { return "Website resolved for " + installation.name + ": " + answer->url.absoluteString() + " (source: " +
                 std::string(enumRawValue(answer->sourceType)) + ")"; },
             UpdateLogLevel::debug, kCategory);
    return answer;
}

std::size_t WebsiteResolutionService::cachedCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

// Bypasses both resolution and the size limit, so the count can exceed the maximum until a later
// miss in resolve().
void WebsiteResolutionService::storeForTesting(const Uuid& id, ResolvedWebsite website) {
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(id, std::move(website));
}

}  // namespace tandrel

#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/HttpClient.h"
#include "base/Url.h"
#include "base/WorkerPool.h"
#include "model/ReleaseNotesResult.h"
#include "releasenotes/ReleaseNotesDiscoveryResult.h"

namespace tandrel {

// The publisher addresses and limits of the discovery engine.
struct ReleaseNotesDiscoveryEngineOptions {
    // Bundle identifier to the publisher's own release-notes page.
    std::map<std::string, std::string, std::less<>> wellKnownPages = {
        {"com.google.Chrome", "https://chromereleases.googleblog.com/"},
        {"com.google.Chrome.canary", "https://chromereleases.googleblog.com/"},
        {"com.google.antigravity", "https://antigravity.google/changelog"},
        {"com.raycast.macos", "https://www.raycast.com/changelog"},
        {"com.todesktop.230313mzl4w4u92", "https://www.cursor.com/changelog"},
        {"com.docker.docker", "https://docs.docker.com/desktop/release-notes/"},
        {"com.microsoft.teams2", "https://learn.microsoft.com/en-us/officeupdates/teams-app-versioning"},
        {"com.spotify.client", "https://community.spotify.com/t5/Community-Blog/bd-p/spotify-blog"},
        {"com.1password.1password", "https://app-updates.agilebits.com/product_history/OPM8"},
        {"pl.maketheweb.cleanshotx", "https://cleanshot.com/changelog"},
        {"com.logi.optionsplus", "https://support.logi.com/hc/articles/4418863201559"},
    };
    std::string chromeReleaseBlog = "https://chromereleases.googleblog.com/";
    std::string googleDomain = "google.com";
    std::string gitHubDomain = "github.com";
    // A publisher whose support site lists release notes by product name, and its page templates.
    std::string vendorMarker = "rogueamoeba.com";
    std::vector<std::string> vendorTemplates = {"/support/releasenotes/?product=%APP%+for+Mac",
                                                "/support/releasenotes/?product=%APP%"};
    // Hosts that serve downloads or feeds for many publishers: never a publisher's homepage.
    std::vector<std::string> excludedHostMarkers = {"amazonaws.com", "cloudfront.net", "github.com",
                                                    "githubusercontent.com", "akamai", "fastly"};
    std::chrono::milliseconds idleTimeout{8'000};
    std::chrono::milliseconds totalTimeout{15'000};
    std::size_t maxPageBytes = 8 * 1024 * 1024;
};

// Finds the web page that most likely holds an application's release notes when no update source
// names one: a built-in table of known pages, guessed addresses on the publisher's site probed
// several at a time and scored by address and content, and the release-notes links of the
// homepage. It stores nothing; every operation is safe to call from several threads at once.
// Failures of any kind count as a score of 0, false or no result.
class ReleaseNotesDiscoveryEngine {
public:
    using Options = ReleaseNotesDiscoveryEngineOptions;

    static constexpr std::string_view kBrowserUserAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/17.0 Safari/605.1.15";
    static constexpr std::size_t kMaxCandidates = 32;
    // Probes of one discovery in flight at once, the caller's own included: about as many
    // connections as a browser opens to one site. The probe threads are shared by every discovery
    // running at once (the release-notes pipeline runs ten), and each of them costs the program
    // its stack and its allocator's memory for as long as it lives.
    static constexpr std::size_t kProbesAtOnce = 8;

    explicit ReleaseNotesDiscoveryEngine(HttpClient http = HttpClient(), Options options = {});
    virtual ~ReleaseNotesDiscoveryEngine() = default;
    ReleaseNotesDiscoveryEngine(const ReleaseNotesDiscoveryEngine&) = delete;
    ReleaseNotesDiscoveryEngine& operator=(const ReleaseNotesDiscoveryEngine&) = delete;

    // The whole discovery run: known page, guessed candidates, homepage links. Logged under
    // "Discovery".
    std::optional<ReleaseNotesDiscoveryResult> discover(std::string_view appName, std::string_view bundleId,
                                                        const std::optional<Url>& homepage,
                                                        const ReleaseNotesSourceMetadata& metadata,
                                                        std::stop_token stop = {});

    virtual std::optional<Url> wellKnownURL(const std::optional<std::string>& bundleId,
                                            const std::optional<std::string>& appName,
                                            const std::optional<Url>& homepage) const;
    virtual std::optional<Url> derivedHomepage(const std::optional<Url>& first,
                                               const std::optional<Url>& second) const;
    std::vector<Url> candidateURLs(const Url& homepage, const std::optional<std::string>& appName,
                                   std::string_view platform) const;
    // Probes the candidates, kProbesAtOnce at a time; a score of 10 or more ends the run and stops
    // the probes still running.
    std::optional<ReleaseNotesDiscoveryResult> scoreCandidates(const std::vector<Url>& candidates,
                                                               std::stop_token stop = {});
    virtual int probe(const Url& url, std::stop_token stop = {}) const;
    static int scorePage(std::string_view text, const Url& url);
    virtual std::optional<ReleaseNotesDiscoveryResult> homepageLinkCandidate(const Url& homepage,
                                                                             std::stop_token stop = {}) const;
    virtual bool isReachable(const Url& url, std::stop_token stop = {}) const;

    const Options& options() const { return options_; }

private:
    std::expected<HttpResponse, HttpError> send(std::string_view method, const Url& url, std::stop_token stop) const;

    HttpClient http_;
    Options options_;
    // Runs the probes of candidate lists; the caller of scoreCandidates probes too.
    std::unique_ptr<WorkerPool> probePool_;
};

}  // namespace tandrel

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/HttpClient.h"
#include "base/JsonError.h"
#include "base/Url.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/BinarySlices.h"
#include "sources/GitHubApiClient.h"
#include "sources/GitHubClassificationCache.h"
#include "sources/GitHubReleaseParsing.h"
#include "sources/GitHubReleaseResolving.h"
#include "library/GitHubRepositoryHint.h"
#include "sources/ReleaseNotesRecording.h"
#include "sources/TimedAnswerCache.h"

namespace tandrel {

class UserDefaults;

// What every release service of the process shares; the composition root fills it once.
struct GitHubReleaseServiceDependencies {
    HttpClient http;
    // The standard user defaults, for the two rate-limit keys; none: the limit is not persisted.
    std::shared_ptr<UserDefaults> defaults;
    // The process-wide classification cache. Required.
    std::shared_ptr<GitHubClassificationCache> classificationCache;
    // The release-notes helpers; none: versions match by plain comparison and nothing is stored.
    std::shared_ptr<ReleaseNotesRecording> releaseNotes;
    // The user's per-application architecture overrides; none: no overrides.
    std::shared_ptr<const ArchitectureOverrideReading> architectureOverrides;
    // The Homebrew cask index: the homepage of the cask matching (bundle identifier, name), and the
    // token of the cask known for a bundle identifier. Empty: Homebrew knows nothing.
    std::function<std::optional<Url>(std::string_view bundleIdentifier, std::string_view name)> caskHomepage;
    std::function<std::optional<std::string>(std::string_view bundleIdentifier)> caskToken;
    // Seconds since 1970; none: the system clock.
    std::function<double()> wallClock;
};

// The one object through which the system talks to GitHub for one owner (the GitHub provider with
// the user's pinned branches, or the unknown-source detection with none): finds an application's
// repository, resolves its newest usable release and turns it into update information, with a
// 30-minute result cache and remembered repository probes.
//
// A failure to ask (transport, an unexpected status, GitHub's rate limit) is reported as a failure:
// it is never cached, never remembered as "no repository", and never clears a classification.
// Thread-safe: one lock guards the caches and is never held across a request.
class GitHubReleaseService final : public GitHubReleaseResolving {
public:
    using ResolvedGitHubRelease = tandrel::ResolvedGitHubRelease;
    using Repository = GitHubRepositoryHint;

    static constexpr std::string_view logCategory = "GitHubReleaseService";
    static constexpr std::size_t maxCachedResults = 200;
    static constexpr int releasePageSize = 100;
    static constexpr int maxReleasePages = 5;

    struct CacheKey {
        std::string bundleIdentifier;
        std::string version;
        std::optional<std::string> buildNumber;
        std::optional<double> lastModified;
        CPUArchitecture hardwareArch = CPUArchitecture::arm64;
        std::string installationPath;

        auto operator<=>(const CacheKey&) const = default;
        bool operator==(const CacheKey&) const = default;
    };
    GitHubReleaseService(const GitHubReleaseServiceSettings& settings, GitHubReleaseServiceDependencies dependencies);

    // The factory the providers are given: every service it builds shares the dependencies.
    static GitHubReleaseServiceFactory factory(GitHubReleaseServiceDependencies dependencies);

    std::expected<std::optional<AppUpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                              std::stop_token stop) override;

    // ---- repository detection ----
    GitHubResult<std::optional<Repository>> detectRepository(const AppInstallation& app, std::stop_token stop);
    std::optional<Repository> repositoryFromCaskHomepage(const AppInstallation& app) const;
    GitHubResult<std::optional<Repository>> probeRepository(const AppInstallation& app, std::stop_token stop);
    GitHubResult<std::optional<Repository>> searchRepositories(const AppInstallation& app, std::stop_token stop);
    // HEAD on the web page "/<owner>/<path>": true for 200, false for "not found".
    GitHubResult<bool> repositoryExists(std::string_view owner, std::string_view path, std::stop_token stop);

    // ---- release lookups ----
    GitHubResult<std::optional<ResolvedGitHubRelease>> fetchReleases(const Repository& repository,
                                                                     CPUArchitecture preferredArch,
                                                                     const VersionBranchSelection& branch,
                                                                     std::stop_token stop);
    GitHubResult<std::optional<ResolvedGitHubRelease>> fetchRecentReleases(const Repository& repository,
                                                                           bool includePrereleases,
                                                                           CPUArchitecture preferredArch,
                                                                           std::stop_token stop);
    GitHubResult<std::optional<ResolvedGitHubRelease>> fetchLatestPublishedRelease(const Repository& repository,
                                                                                   bool includePrereleases,
                                                                                   CPUArchitecture preferredArch,
                                                                                   std::stop_token stop);
    GitHubResult<std::optional<ResolvedGitHubRelease>> fetchTags(const Repository& repository, std::stop_token stop);
    GitHubResult<std::optional<ResolvedGitHubRelease>> resolveAssetsFromReleasePage(const Repository& repository,
                                                                                    CPUArchitecture preferredArch,
                                                                                    std::stop_token stop);
    // The "Content-Length" of a 200 answer to HEAD, when positive.
    std::optional<std::int64_t> fetchContentLength(const Url& url, std::stop_token stop);

    // ---- result cache ----
    static CacheKey cacheKey(const AppInstallation& app, CPUArchitecture hardwareArch);
    // Nothing on a miss; the stored answer (which may be "no update") of a fresh entry.
    std::optional<std::optional<AppUpdateInfo>> cachedResult(const CacheKey& key);
    // Records the answer (except a newer release without a download) and hands it back.
    std::optional<AppUpdateInfo> storeResult(std::optional<AppUpdateInfo> info, const CacheKey& key);

    GitHubApiClient& apiClient() { return api_; }
    const GitHubReleaseServiceSettings& settings() const { return settings_; }

private:
    // A REST document: none for a definite miss (404, another success than 200, a body that is not
    // the expected JSON shape).
    GitHubResult<std::optional<nlohmann::json>> fetchJson(const std::string& pathAndQuery, std::string_view accept,
                                                          bool wantsArray, std::stop_token stop);
    AppUpdateInfo makeUpdateInfo(const AppInstallation& app, const Repository& repository,
                                 const ResolvedGitHubRelease& release, std::stop_token stop);
    void rememberProbe(const std::string& key, const std::optional<Repository>& outcome);
    std::optional<std::optional<Repository>> rememberedProbe(const std::string& key);

    const GitHubReleaseServiceSettings settings_;
    const GitHubReleaseServiceDependencies dependencies_;
    GitHubApiClient api_;

    std::mutex mutex_;
    TimedAnswerCache<CacheKey> cachedResults_;
    std::map<std::string, std::optional<Repository>> probeCache_;
};

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/HttpClient.h"
#include "base/Url.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "process/ProcessRunner.h"
#include "homebrew/BrewLocator.h"
#include "process/ShellExecutor.h"

namespace tandrel {

// The download size the detail pane shows for an available update, as display text: from the
// update information when its source put it there, else from the App Store lookup, a HEAD request
// on the download URL, or the download URL of the Homebrew cask. Every problem gives no answer;
// nothing is stored or logged. Calls block (worker threads) and may run at once.
class DownloadSizeService {
public:
    struct Options {
        // The App Store lookup service's address; the request adds "/lookup" and the query.
        std::string lookupBaseURL = "https://itunes.apple.com";
        // The command that runs brew; the arguments "info --json=v2 --cask <token>" follow.
        std::vector<std::string> brewCommand = {"/usr/bin/env", "brew"};
        // When present it finds brew in place of `brewCommand` (no brew: no answer).
        std::shared_ptr<const BrewLocator> brewLocator;
        // "brew info" is ended after this long.
        double brewTimeoutSeconds = 30;
        std::int64_t maximumBrewOutputBytes = 8 * 1024 * 1024;
        std::optional<EnvironmentMap> environment;  // none: this process's environment
    };

    DownloadSizeService(HttpClient http, std::shared_ptr<ProcessRunning> processRunner, Options options);
    DownloadSizeService(HttpClient http, std::shared_ptr<ProcessRunning> processRunner)
        : DownloadSizeService(std::move(http), std::move(processRunner), Options{}) {}

    // The size text of the update; none without an available update or when no means applies.
    std::optional<std::string> estimatedSize(const AppInstallation& installation, const std::optional<AppUpdateInfo>& info,
                                             bool isUpdateAvailable, std::stop_token stop = {}) const;
    std::optional<std::string> appStoreSize(const std::string& bundleIdentifier, std::stop_token stop = {}) const;
    // A HEAD request (5 s without data) answered with 2xx and a positive Content-Length.
    std::optional<std::string> contentLength(const Url& url, std::stop_token stop = {}) const;
    std::optional<std::string> homebrewCaskSize(const std::string& token, std::stop_token stop = {}) const;
    // The first cask's "url" in "brew info --json=v2 --cask <token>"; tokens that could read as an
    // option or hold a line break are refused.
    std::optional<Url> caskDownloadURL(const std::string& token, std::stop_token stop = {}) const;

private:
    HttpClient http_;
    std::shared_ptr<ProcessRunning> processRunner_;
    Options options_;
};

}  // namespace tandrel

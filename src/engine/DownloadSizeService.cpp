/*
 * Finds a display text for an available update's download size by trying the cheapest source first
 * and asking the network or brew only when the update information has no size. The source type and
 * the data at hand pick one route: the App Store lookup, a HEAD request, or a brew query whose URL
 * then goes through the same HEAD request. A route that fails ends the search; it does not fall
 * through to the next. The methods are const and keep their working data in locals, and the stop
 * token is handed down to each request and process run.
 */
#include "engine/DownloadSizeService.h"

#include <chrono>
#include <utility>

#include "base/Json.h"
#include "base/Text.h"
#include "homebrew/HomebrewAdoptionPlan.h"
#include "model/UpdatePayloadKey.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

namespace {

// A JSON text of a whole number of bytes, counted only when 1 or more.
std::optional<std::string> formattedSize(std::string_view text) {
    // Text that does not parse as a 64-bit integer gives no answer, as do "0" and "-1", so a
    // meaningless length is not shown as a size.
    const std::optional<std::int64_t> bytes = parseInt64(text);
    if (!bytes || *bytes < 1) return std::nullopt;
    return formatDownloadSize(*bytes);
}

bool isSuccess(long status) { return status >= 200 && status < 300; }

}  // namespace

DownloadSizeService::DownloadSizeService(HttpClient http, std::shared_ptr<ProcessRunning> processRunner, Options options)
    : http_(std::move(http)), processRunner_(std::move(processRunner)), options_(std::move(options)) {}

std::optional<std::string> DownloadSizeService::estimatedSize(const AppInstallation& installation,
                                                              const std::optional<AppUpdateInfo>& info,
                                                              bool isUpdateAvailable, std::stop_token stop) const {
    if (!isUpdateAvailable) return std::nullopt;
    if (info) {
        // A recorded size below 1 counts as absent and the search goes on to the other routes.
        if (const std::optional<std::int64_t> bytes = info->downloadSizeBytes(); bytes && *bytes >= 1)
            return formatDownloadSize(*bytes);
    }
    // The installation's provider decides the route, not the one in the update information; an
    // unrecognised identifier becomes unknown and can then only use a download URL.
    const AppSourceType source =
        UpdateSourceAdapterRegistry::sourceType(installation.providerIdentifier, AppSourceType::unknown);
    // Tested before the download URL: an App Store app is sized by the lookup alone, even when the
    // information also holds a URL.
    if (source == AppSourceType::appStore) return appStoreSize(installation.bundleIdentifier, stop);
    if (info && info->downloadURL) return contentLength(*info->downloadURL, stop);
    // Reached only without a download URL, so brew is started just when its answer is needed. The
    // cask token comes from the action payload; without one there is no size.
    if (source == AppSourceType::homebrew && info) {
        if (const auto token = info->actionPayload.find(std::string(UpdatePayloadKey::token)); token != info->actionPayload.end())
            return homebrewCaskSize(token->second, stop);
    }
    return std::nullopt;
}

std::optional<std::string> DownloadSizeService::appStoreSize(const std::string& bundleIdentifier,
                                                             std::stop_token stop) const {
    // The identifier comes from an installed bundle: escaped, so it cannot add query parameters.
    const std::optional<Url> url = Url::parse(options_.lookupBaseURL + "/lookup?bundleId=" +
                                              Url::percentEncodeQueryValue(bundleIdentifier) + "&country=us");
    if (!url) return std::nullopt;
    HttpRequest request;
    request.url = url->absoluteString();
    // Caps the reply at 4 MiB (4,194,304 bytes), since the whole body is held in memory and
    // parsed.
    request.maxBodyBytes = 4 * 1024 * 1024;
    const auto response = http_.send(request, stop);
    if (!response || !isSuccess(response->status)) return std::nullopt;
    const auto json = parseJson(response->body);
    if (!json || !json->is_object()) return std::nullopt;
    const auto results = json->find("results");
    // The emptiness test must come before front(), which is undefined on an empty array. An
    // unknown bundle identifier typically yields such an empty list.
    if (results == json->end() || !results->is_array() || results->empty() || !results->front().is_object())
        return std::nullopt;
    const auto size = results->front().find("fileSizeBytes");
    // The size is expected as a JSON string, such as "1048576"; a JSON number is refused here, and
    // get_ref below relies on this type check.
    if (size == results->front().end() || !size->is_string()) return std::nullopt;
    return formattedSize(size->get_ref<const std::string&>());
}

std::optional<std::string> DownloadSizeService::contentLength(const Url& url, std::stop_token stop) const {
    HttpRequest request;
    // HEAD asks for the headers alone, so the size is learned without downloading the payload.
    request.method = "HEAD";
    request.url = url.absoluteString();
    request.idleTimeout = std::chrono::seconds(5);
    request.totalTimeout = std::chrono::seconds(30);
    // Download links often redirect, also between http hosts; never from https down to http.
    request.redirectPolicy = RedirectPolicy::noSchemeDowngrade();
    const auto response = http_.send(request, stop);
    // An error page's length is not the download's size.
    if (!response || !isSuccess(response->status)) return std::nullopt;
    const std::optional<std::string> length = response->header("Content-Length");
    if (!length) return std::nullopt;
    return formattedSize(*length);
}

std::optional<std::string> DownloadSizeService::homebrewCaskSize(const std::string& token, std::stop_token stop) const {
    const std::optional<Url> url = caskDownloadURL(token, stop);
    if (!url) return std::nullopt;
    return contentLength(*url, stop);
}

std::optional<Url> DownloadSizeService::caskDownloadURL(const std::string& token, std::stop_token stop) const {
    // Checked before any process is built, because the token becomes a brew argument of its own.
    if (!isSafeCaskToken(token)) return std::nullopt;
    std::vector<std::string> command = options_.brewCommand;
    // A locator replaces the configured command entirely; when it finds no brew there is no
    // fallback to that command.
    if (options_.brewLocator) {
        const auto brew = options_.brewLocator->brewPath();
        if (!brew) return std::nullopt;
        command = {brew->string()};
    }
    if (command.empty()) return std::nullopt;
    ProcessExecutionRequest request;
    // The first element is the program and the rest lead its arguments: {"/usr/bin/env", "brew"}
    // runs /usr/bin/env with brew, info, --json=v2, --cask and the token. The empty check above
    // keeps front() and begin() + 1 valid.
    request.executableURL = command.front();
    request.arguments.assign(command.begin() + 1, command.end());
    request.arguments.insert(request.arguments.end(), {"info", "--json=v2", "--cask", token});
    request.environment = options_.environment ? *options_.environment : currentProcessEnvironment();
    request.timeout = options_.brewTimeoutSeconds;
    request.maximumOutputByteCountPerStream = options_.maximumBrewOutputBytes;
    const auto result = processRunner_->run(request, {}, stop);
    if (!result) return std::nullopt;
    // The parser gets the same byte limit as the captured output, so the two bounds stay in step
    // when the option changes.
    const auto json = parseJson(result->standardOutput, static_cast<std::size_t>(options_.maximumBrewOutputBytes));
    if (!json || !json->is_object()) return std::nullopt;
    const auto casks = json->find("casks");
    if (casks == json->end() || !casks->is_array() || casks->empty() || !casks->front().is_object()) return std::nullopt;
    const auto url = casks->front().find("url");
    if (url == casks->front().end() || !url->is_string()) return std::nullopt;
    return Url::parse(url->get_ref<const std::string&>());
}

}  // namespace tandrel

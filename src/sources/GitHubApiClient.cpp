/*
 * Sends requests to GitHub and tracks the rate-limit window, a remaining count and a reset time
 * that share one mutex. The constructor takes over a stored window that is still ahead,
 * sendAPIRequest updates the pair from an answer's headers and hands a copy to persist, and
 * searchBudgetExhausted reads the pair so that a search can be refused before it is sent. The
 * plain send goes straight to the HTTP client and leaves the window alone.
 */
#include "sources/GitHubApiClient.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/Dates.h"
#include "base/Text.h"
#include "platform/UserDefaults.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "GitHubReleaseService";
constexpr double kDistantPast = -std::numeric_limits<double>::infinity();

// A decimal floating-point number making up the whole text (no leading white space).
std::optional<double> parseWholeDouble(const std::string& text) {
    // strtod skips leading white space and reads nothing from empty text, and the end check below
    // would accept both, so they are refused first.
    if (text.empty() || isUnicodeWhiteSpace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // strtod does not clear errno on success, so a stale ERANGE would reject a good number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The end check refuses trailing text such as "12abc". The finite check is needed because
    // strtod also accepts "inf" and "nan".
    if (end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::string GitHubServiceError::description() const {
    switch (kind) {
    case Kind::transport: return "GitHub could not be reached: " + detail;
    case Kind::rateLimited: return "GitHub's request limit is used up; try again later.";
    case Kind::httpStatus: return "GitHub answered with status " + std::to_string(status) + ".";
    }
    return {};
}

GitHubApiClient::GitHubApiClient(HttpClient http, std::shared_ptr<UserDefaults> defaults,
                                 std::function<double()> wallClock)
    : http_(std::move(http)), defaults_(std::move(defaults)), wallClock_(std::move(wallClock)),
      rateLimitResetDate_(kDistantPast) {
    if (!defaults_) return;
    const auto stored = loadPersistedRateLimit(*defaults_);
    const double current = now();
    // A passed window says nothing about the current budget, so the initial 60 requests and the
    // distant past stay in place.
    if (stored && stored->second > current) {
        rateLimitRemaining_ = stored->first;
        // A stored reset 7200 seconds ahead is cut to 3600 seconds ahead.
        rateLimitResetDate_ = std::min(stored->second, current + maxResetAhead);
    }
}

std::optional<std::pair<std::int64_t, double>> GitHubApiClient::loadPersistedRateLimit(const UserDefaults& defaults) {
    if (!defaults.hasKey(resetTimestampKey)) return std::nullopt;
    return std::pair{defaults.integerForKey(remainingKey), defaults.doubleForKey(resetTimestampKey)};
}

double GitHubApiClient::now() const { return wallClock_ ? wallClock_() : nowSince1970(); }

std::int64_t GitHubApiClient::rateLimitRemaining() const {
    std::lock_guard lock(mutex_);
    return rateLimitRemaining_;
}

double GitHubApiClient::rateLimitResetDate() const {
    std::lock_guard lock(mutex_);
    return rateLimitResetDate_;
}

bool GitHubApiClient::searchBudgetExhausted() const {
    // The clock may be a function supplied by the caller, so it is called before the mutex is
    // taken.
    const double current = now();
    std::lock_guard lock(mutex_);
    // A low count matters only while its window runs: 10 remaining with the reset 60 seconds ahead
    // refuses, while 11 remaining or a passed reset does not.
    return rateLimitRemaining_ <= searchReserve && current < rateLimitResetDate_;
}

void GitHubApiClient::persist(std::int64_t remaining, double resetDate) const {
    if (!defaults_) return;
    // The distant past cannot be stored as a number; it reads back as "no window".
    const double reset = std::isfinite(resetDate) ? resetDate : 0;
    (void)defaults_->batch([&] {
        (void)defaults_->setInteger(remainingKey, remaining);
        (void)defaults_->setDouble(resetTimestampKey, reset);
    });
}

HttpRequest GitHubApiClient::request(std::string url, std::string_view accept, std::chrono::seconds timeout,
                                     std::string method) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers.emplace_back("User-Agent", std::string(userAgent));
    if (!accept.empty()) request.headers.emplace_back("Accept", std::string(accept));
    request.idleTimeout = timeout;
    request.totalTimeout = timeout;
    return request;
}

std::expected<HttpResponse, HttpError> GitHubApiClient::send(const HttpRequest& request, std::stop_token stop) const {
    return http_.send(request, stop);
}

GitHubResult<HttpResponse> GitHubApiClient::sendAPIRequest(const HttpRequest& request, std::stop_token stop) {
    auto response = http_.send(request, stop);
    if (!response) return std::unexpected(GitHubServiceError::transportFailure(response.error()));

    const double current = now();
    std::int64_t remainingForLog = 0;
    std::int64_t remainingNow = 0;
    double resetNow = 0;
    {
        std::lock_guard lock(mutex_);
        if (const auto remaining = response->header("X-RateLimit-Remaining")) {
            // A missing or unreadable header leaves the previous value standing.
            if (const auto value = parseInt64(*remaining)) rateLimitRemaining_ = *value;
        }
        if (const auto reset = response->header("X-RateLimit-Reset")) {
            if (const auto value = parseWholeDouble(*reset)) rateLimitResetDate_ = std::min(*value, current + maxResetAhead);
        }
        // Copied before the count is zeroed below, so the log shows the number known from the
        // headers.
        remainingForLog = rateLimitRemaining_;
        // A refusal counts as an empty budget even when the header still reports requests left,
        // which holds back searches until the reset time.
        if (response->status == 403 || response->status == 429) rateLimitRemaining_ = 0;
        remainingNow = rateLimitRemaining_;
        resetNow = rateLimitResetDate_;
    }
    // Works on copies after the mutex is released, and comes before the error return so that a
    // refusal is stored too.
    persist(remainingNow, resetNow);
    if (response->status == 403 || response->status == 429) {
        writeLog("GitHub API rate limited (status " + std::to_string(response->status) + "), " +
                     std::to_string(remainingForLog) + " remaining (header-derived)",
                 UpdateLogLevel::warning, kCategory);
        return std::unexpected(GitHubServiceError::rateLimit(response->status));
    }
    return std::move(*response);
}

}  // namespace tandrel

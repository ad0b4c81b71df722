#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/HttpClient.h"

namespace tandrel {

class UserDefaults;

// Why GitHub could not be asked. Never an answer: nothing is cached or forgotten because of it.
struct GitHubServiceError {
    enum class Kind {
        transport,    // no HTTP answer (network, time-out, cancelled, body too large)
        rateLimited,  // GitHub refused (403 or 429), or the local search budget is used up
        httpStatus,   // another answer that is neither success nor "not found"
    };
    Kind kind = Kind::transport;
    long status = 0;      // rateLimited and httpStatus
    std::string detail;   // transport: the HTTP client's sentence
    std::optional<HttpError::Kind> transfer;  // transport: how the transfer failed

    bool operator==(const GitHubServiceError&) const = default;

    static GitHubServiceError transportFailure(const HttpError& error) {
        return {Kind::transport, 0, error.description(), error.kind};
    }
    static GitHubServiceError rateLimit(long status) { return {Kind::rateLimited, status, {}, {}}; }
    static GitHubServiceError unexpectedStatus(long status) { return {Kind::httpStatus, status, {}, {}}; }

    // The sentence for the user.
    std::string description() const;
};

template <class T>
using GitHubResult = std::expected<T, GitHubServiceError>;

// The one path of anonymous GitHub REST requests and the bookkeeping of GitHub's rate limit, kept
// in memory and persisted under two user-defaults keys (shared by every instance; the last answer
// processed wins). Thread-safe; no lock is held while a request runs.
class GitHubApiClient {
public:
    static constexpr std::string_view remainingKey = "tandrel.github.rateLimitRemaining";
    static constexpr std::string_view resetTimestampKey = "tandrel.github.rateLimitResetTimestamp";
    static constexpr std::string_view userAgent = "Tandrel/1.0";
    // A reset further ahead than this is taken as this far ahead: one bad header must not stop
    // searches for longer than GitHub's own window.
    static constexpr double maxResetAhead = 3600;
    // The repository search is refused locally at this many remaining requests or fewer.
    static constexpr std::int64_t searchReserve = 10;

    // `defaults` may be null (nothing persisted). `wallClock` gives seconds since 1970; none: the
    // system clock. A stored window still ahead is taken over; a passed one is ignored.
    GitHubApiClient(HttpClient http, std::shared_ptr<UserDefaults> defaults, std::function<double()> wallClock = {});

    // The pair stored under the two keys: none without a stored timestamp; remaining 0 when missing.
    static std::optional<std::pair<std::int64_t, double>> loadPersistedRateLimit(const UserDefaults& defaults);

    // Sends a request. A transport failure and a 403 or 429 answer (logged at WARN, remaining set
    // to 0 and persisted) are failures; any other answer is returned for the caller to judge, after
    // the rate-limit headers were taken over and persisted.
    GitHubResult<HttpResponse> sendAPIRequest(const HttpRequest& request, std::stop_token stop);

    // A plain request outside the rate-limit bookkeeping (web pages, HEAD probes).
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token stop) const;

    // Whether the repository search must not be sent now.
    bool searchBudgetExhausted() const;

    std::int64_t rateLimitRemaining() const;
    double rateLimitResetDate() const;  // seconds since 1970; -infinity: the distant past
    double now() const;

    // A GET (or HEAD) with the user agent, the given "Accept" (none when empty) and the time-out
    // applied as both the idle and the total limit.
    static HttpRequest request(std::string url, std::string_view accept, std::chrono::seconds timeout,
                               std::string method = "GET");

private:
    void persist(std::int64_t remaining, double resetDate) const;

    const HttpClient http_;
    const std::shared_ptr<UserDefaults> defaults_;
    const std::function<double()> wallClock_;
    mutable std::mutex mutex_;
    std::int64_t rateLimitRemaining_ = 60;
    double rateLimitResetDate_;
};

}  // namespace tandrel

#pragma once

#include "base/Url.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {

class Clock;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One redirect the server asks for, as the redirect policy sees it.
struct RedirectHop {
    Url originalUrl;  // the URL the request started with
    Url fromUrl;      // the URL that answered with the redirect
    Url toUrl;        // the Location, resolved against fromUrl
    long status = 0;  // 301, 302, 303, 307 or 308
    int hopNumber = 1;  // 1 for the first redirect
};

// Decides, hop by hop, which redirects a request follows. Redirects are never followed by libcurl
// itself; the client asks the policy before each hop. A target that is not http or https is refused
// whatever the policy says.
struct RedirectPolicy {
    // When false, a redirect response is handed to the caller as it is (status 3xx, Location header).
    bool follow = true;
    // More redirects than this fail with tooManyRedirects.
    int maxHops = 5;
    // Answers whether a hop may be followed; a refused hop fails with redirectRefused. When empty,
    // a hop is followed exactly when its target's scheme is https.
    std::function<bool(const RedirectHop&)> allowHop;

    // The default: https targets only, at most five hops.
    static RedirectPolicy httpsOnly(int maxHops = 5);
    // Redirects that keep or raise the scheme: http to http or https, https to https; https to http
    // is refused. At most five hops.
    static RedirectPolicy noSchemeDowngrade(int maxHops = 5);
    // Redirect responses reach the caller unfollowed.
    static RedirectPolicy doNotFollow();
    // Any redirect is an error.
    static RedirectPolicy refuseAll();
    // A caller's own rule (which may also allow http targets).
    static RedirectPolicy custom(std::function<bool(const RedirectHop&)> allowHop, int maxHops = 5);

    bool allows(const RedirectHop& hop) const;
};

// The head of the response whose body a receiver streams: the final response, after every
// redirect that was followed (interim 1xx answers are skipped).
struct HttpResponseHead {
    long status = 0;
    HttpHeaders headers;
    std::string url;  // the URL that gave this response

    // Case-insensitive lookup; several fields of one name are joined with ", ".
    std::optional<std::string> header(std::string_view name) const;
};

// Takes the final response's body piece by piece as it arrives, instead of HttpResponse::body.
// Both callbacks run on the thread that called send(); either may end the transfer by answering
// false, and send() then fails with stoppedByReceiver. Redirect responses that are followed never
// reach the receiver. The body is not capped by maxBodyBytes: the receiver bounds it itself.
struct HttpBodyReceiver {
    // Once, when the final response's head has arrived, before any byte of its body.
    std::function<bool(const HttpResponseHead& head)> onHead;
    // Every piece of the body, in order.
    std::function<bool(std::string_view bytes)> onBody;
};

struct HttpRequest {
    std::string method = "GET";  // GET, HEAD, POST, or another token sent as a custom method
    std::string url;
    // Sent as given (conditional requests are just headers: If-None-Match, If-Modified-Since; a 304
    // reaches the caller as a response). A header with an empty value is sent empty.
    HttpHeaders headers;
    std::optional<std::string> body;
    // The whole request, redirects included.
    std::chrono::milliseconds totalTimeout{60'000};
    // Longest stretch without any bytes moving (connecting included).
    std::chrono::milliseconds idleTimeout{30'000};
    // The largest body accepted; a larger one fails the request with bodyTooLarge while it is still
    // arriving (never a cut-off body reported as success).
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    RedirectPolicy redirectPolicy = RedirectPolicy::httpsOnly();
    // Asks for gzip/deflate/brotli and decodes the body (the cap applies to the decoded bytes).
    bool acceptCompressedResponse = false;
    // Streams the final body to a receiver (HttpResponse::body then stays empty). Must outlive send().
    const HttpBodyReceiver* bodyReceiver = nullptr;
    // libcurl's receive buffer for each piece of the body; none: libcurl's default (16 KiB).
    std::optional<std::size_t> receiveBufferBytes;
};

struct HttpResponse {
    long status = 0;
    // The headers of the final response, in the order received.
    HttpHeaders headers;
    // The URL that gave this response, exactly as requested (after any redirects followed).
    std::string finalUrl;
    std::string body;
    int redirectsFollowed = 0;

    // Case-insensitive lookup; several fields of one name are joined with ", ".
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
    enum class Kind {
        invalidURL,
        unsupportedScheme,
        invalidRequest,
        redirectRefused,
        tooManyRedirects,
        bodyTooLarge,
        timedOut,
        cancelled,
        cannotFindHost,
        cannotConnect,
        notConnectedToInternet,  // the server could not be reached: no network path, or no name can be looked up
        secureConnectionFailed,
        transport,
        stoppedByReceiver,  // the request's body receiver answered false
    };
    Kind kind = Kind::transport;
    std::string message;  // a sentence for the user; never contains the URL

    std::string description() const { return message; }
};

struct HttpClientConfig {
    // libcurl CONNECT_TO entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (an empty HOST or PORT
    // matches any). Certificates are still checked against the host name of the URL.
    std::vector<std::string> connectTo;
    // A PEM file of the only certificate authorities to trust; the system's store when absent.
    // Verification of the peer and of the host name is always on.
    std::optional<std::string> caFile;
    std::string userAgent = "Tandrel";
    // Honour http_proxy / https_proxy / no_proxy from the environment.
    bool useEnvironmentProxy = true;
    // The clock both time-outs are measured on; null: the real monotonic clock. A test passes a
    // ManualClock and advances it once the request has reached its server. Checked at least
    // every 250 ms of real time while a transfer runs.
    Clock* clock = nullptr;
    // Whether the machine has a usable network path, asked after a failed look-up or connection
    // (or a connection that was not made before a time-out) to tell "offline" from an unreachable
    // server; none: a default route in the kernel's tables. Once a request found the machine
    // offline, it is asked before each request that is not to this machine: while there is still no
    // path, the request fails at once as offline, without a look-up or a connection. With a path, a
    // failed look-up is offline when names cannot be looked up here at all (NameLookupCheck: the
    // configured name servers cannot answer a control question either, as behind a forwarder
    // whose upstream is gone); for a while after, every request that needs the network fails at
    // once as offline (but those to a host that got past its look-up within the while). A host
    // that is not found while the control question is answered is that host's failure: dead
    // hosts never make a working network offline, whatever their name servers answer.
    std::function<bool()> networkPathAvailable;
    // Stopped when the program ends: every request of every client made with this configuration
    // ends at once, as if its own stop token had been stopped, and none starts any more.
    std::stop_token endOfProgram;
};

// An HTTP(S) client over libcurl. Copies share one pool of connections; send() may be called from
// several threads at once.
class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config = {});

    // Runs the request to completion, failure, its time-outs, or the stop token (a stop request ends
    // the transfer at once).
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request, std::stop_token stop = {}) const;

    std::expected<HttpResponse, HttpError> get(std::string url, HttpHeaders headers = {},
                                               std::stop_token stop = {}) const;
    std::expected<HttpResponse, HttpError> head(std::string url, HttpHeaders headers = {},
                                                std::stop_token stop = {}) const;
    std::expected<HttpResponse, HttpError> post(std::string url, std::string body, std::string contentType,
                                                HttpHeaders headers = {}, std::stop_token stop = {}) const;

    const HttpClientConfig& config() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Initialises libcurl for the process once (thread-safe); every user of libcurl calls it first.
void ensureCurlInitialised();

}  // namespace tandrel

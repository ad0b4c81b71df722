#pragma once

#include "base/HttpClient.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::test {

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;    // percent-decoded by the server
    std::string target;  // the request target exactly as sent ("/a%20b?x=1")
    std::string query;   // the raw text after "?" (empty when there is none)
    tandrel::HttpHeaders headers;  // as received (names in the client's spelling)
    std::string body;
    bool overTls = false;

    // Case-insensitive; several fields of one name are joined with ", ".
    std::optional<std::string> header(std::string_view name) const;
    // The Host header without a port.
    std::string host() const;
};

// A point where a response holds its body until the test opens the gate (or the server shuts
// down). Waiting for it involves no clock: a test holds a body for as long as it needs.
class ResponseGate {
public:
    void open();
    bool isOpen() const;

    // For the server: waits until the gate is opened (true) or closed by shutdown (false).
    bool waitUntilOpen();
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool closed_ = false;
};

// What a route answers.
struct CannedResponse {
    int status = 200;
    tandrel::HttpHeaders headers;  // a Content-Type here replaces contentType
    std::string body;
    std::string contentType = "text/plain";
    std::chrono::milliseconds delay{0};          // wait before answering at all
    std::optional<std::size_t> stallAfterBytes;  // send the headers and this many body bytes, then ...
    std::chrono::milliseconds stallFor{0};       // ... wait this long before the rest
    bool chunked = false;                        // no Content-Length; the body goes out in chunks
    // Send the headers and the body, then one space every 20 ms and never finish, until the client
    // goes away (recorded, see abandonedPaths) or the server shuts down. Counts as a stall once the
    // body has gone out.
    bool trickleForever = false;
    // Sent instead of `body` when present, without a copy per request (large bodies).
    std::shared_ptr<const std::string> sharedBody;
    // Held at stallAfterBytes until this gate opens (in place of stallFor); counts as a stall.
    std::shared_ptr<ResponseGate> holdGate;
    // Announce this Content-Length whatever the body's size; a shorter body then ends with the
    // connection closed.
    std::optional<std::size_t> declaredLength;

    static CannedResponse text(std::string body, int status = 200);
    static CannedResponse redirect(int status, std::string location);
    // A 200 page that never ends (trickleForever).
    static CannedResponse endless(std::string body, std::string contentType = "text/html");
    // A 200 answer with a body shared between requests.
    static CannedResponse shared(std::shared_ptr<const std::string> body,
                                 std::string contentType = "application/octet-stream");

    // Copies with one thing changed, for building answers in one expression.
    CannedResponse withHeader(std::string name, std::string value) const;
    CannedResponse withContentType(std::string type) const;
    CannedResponse withDelay(std::chrono::milliseconds wait) const;
    CannedResponse withStall(std::size_t afterBytes, std::chrono::milliseconds wait) const;
    CannedResponse asChunked() const;
    // Sends afterBytes of the body, then holds the rest until the gate opens (afterBytes equal to
    // the body's size: every byte sent, the response's end held).
    CannedResponse withHold(std::size_t afterBytes, std::shared_ptr<ResponseGate> gate) const;
    CannedResponse withDeclaredLength(std::size_t length) const;
};

using RouteHandler = std::function<CannedResponse(const RecordedRequest&)>;

// An HTTP and an HTTPS server on 127.0.0.1 (ports chosen by the system) that share routes and one
// request log. The HTTPS side uses a throwaway CA made at start, with a certificate for the given host
// names, so that a client built from clientConfig() reaches it as https://api.github.com/... (or any
// other listed name) with certificate verification on. Waits (delay, stall) end early when the server
// shuts down.
class LocalHttpServer {
public:
    struct Options {
        std::vector<std::string> hostNames = {"api.github.com", "github.com", "example.com"};
        // The server's connections are served at nice 10: a bench's stand-in for hosts far away
        // then takes no processor from the display server or the program that share its cores.
        bool yieldsProcessors = false;
    };

    LocalHttpServer();
    explicit LocalHttpServer(Options options);
    ~LocalHttpServer();
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    // Routes match the method and the exact path (as sent, or percent-decoded), and the host when one
    // is given; a host-specific route wins. HEAD falls back to the GET route. Anything else is a 404.
    void route(const std::string& method, const std::string& path, CannedResponse response);
    void route(const std::string& method, const std::string& path, RouteHandler handler);
    void routeForHost(const std::string& host, const std::string& method, const std::string& path,
                      RouteHandler handler);
    // A GET route answering with a redirect.
    void redirect(const std::string& path, int status, const std::string& location);

    int httpPort() const;
    int httpsPort() const;

    // Every request received so far, in order of arrival (thread-safe copy).
    std::vector<RecordedRequest> requests() const;
    // Waits (in real time, at most `limit`) until `count` stalling responses have sent their bytes
    // before the stall point: the client is then in the middle of the transfer. A test that ends
    // such a transfer at a deadline waits for this before the deadline counts.
    bool waitUntilStalled(std::size_t count = 1, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    void clearRequests();
    // The paths of never-ending responses whose client closed the connection, in order.
    std::vector<std::string> abandonedPaths() const;
    // Waits (in real time, at most `limit`) until `count` clients have left never-ending responses.
    bool waitUntilAbandoned(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // TLS handshakes the HTTPS side has completed (one per connection), and how many of them
    // resumed an earlier session.
    std::size_t tlsHandshakes() const;
    std::size_t resumedTlsHandshakes() const;

    const TestCertificates& certificates() const;
    // CONNECT_TO entries sending every host's port 443 to the HTTPS side and port 80 to the HTTP side,
    // the test CA as the only trusted authority, and no proxy from the environment.
    tandrel::HttpClientConfig clientConfig() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tandrel::test

/*
 * Answers HTTP and HTTPS requests on two loopback ports with responses a test has prepared, and
 * records what was asked. Routes are appended to a list; each request is logged, matched against
 * that list and answered either whole or through a provider that can stall, wait at a gate or
 * trickle without end. Server threads and the test share this state under one mutex, and condition
 * variables tell the test when a response has stalled or lost its client. Shutdown must wake every
 * waiting response before it joins the server threads.
 */
#include "support/LocalHttpServer.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tandrel::test {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, which is enough for header names and host names and does not depend on
// the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// httplib adds the peer's and its own address to the request headers; they were not sent.
bool isAddedByServer(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// One entry of the routing table. Method and path are compared exactly, the host without regard to
// case.
struct Route {
    std::string host;  // empty: any host
    std::string method;
    std::string path;
    RouteHandler handler;
};

// The most body bytes one provider call sends in a chunked response; a stall point can make a
// piece shorter.
constexpr std::size_t kChunkBytes = 16 * 1024;

}  // namespace

// Joins repeated headers in recorded order, so "a" and "b" under one name give "a, b". A header
// sent with an empty value gives an empty string, an absent one gives nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& [key, value] : headers) {
        if (!equalsIgnoringCase(key, name)) continue;
        joined = joined ? *joined + ", " + value : value;
    }
    return joined;
}

std::string RecordedRequest::host() const {
    std::string host = header("Host").value_or("");
    // An IPv6 literal has colons of its own, so it is cut after the bracket: "[::1]:8080" gives
    // "[::1]". Other hosts are cut at the first colon, and without one find() returns npos and the
    // whole text stays.
    if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
}

CannedResponse CannedResponse::text(std::string body, int status) {
    CannedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

CannedResponse CannedResponse::redirect(int status, std::string location) {
    CannedResponse response;
    response.status = status;
    response.headers.emplace_back("Location", std::move(location));
    return response;
}

CannedResponse CannedResponse::endless(std::string body, std::string contentType) {
    CannedResponse response = text(std::move(body));
    response.contentType = std::move(contentType);
    response.trickleForever = true;
    return response;
}

// Opening lasts: a response that reaches the gate later passes at once. One call releases every
// response that shares the gate.
void ResponseGate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

bool ResponseGate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool ResponseGate::waitUntilOpen() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened or closed before the wait began, and spurious wake-ups.
    changed_.wait(lock, [this] { return open_ || closed_; });
    // False only when the gate was closed without having been opened; an opened gate lets its
    // response finish even if close() follows.
    return open_;
}

// Used at shutdown to release waiting server threads. It leaves open_ alone, so waiters can tell
// the two cases apart.
void ResponseGate::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Copies of this response share one body, which saves memory and time when a large body is served
// many times.
CannedResponse CannedResponse::shared(std::shared_ptr<const std::string> body, std::string contentType) {
    CannedResponse response;
    response.sharedBody = std::move(body);
    response.contentType = std::move(contentType);
    return response;
}

// Works on a copy, as the other with... methods do, so a base response can be reused. The copies
// share the gate itself. If a stall time is set as well, the gate takes precedence.
CannedResponse CannedResponse::withHold(std::size_t afterBytes, std::shared_ptr<ResponseGate> gate) const {
    CannedResponse copy = *this;
    copy.stallAfterBytes = afterBytes;
    copy.holdGate = std::move(gate);
    return copy;
}

// Lets the announced length differ from the body. With 10 bytes of body and a length of 20, the
// provider sends the 10 and then fails, so the client sees a truncated transfer. Chunked and
// endless responses ignore the value.
CannedResponse CannedResponse::withDeclaredLength(std::size_t length) const {
    CannedResponse copy = *this;
    copy.declaredLength = length;
    return copy;
}

CannedResponse CannedResponse::withHeader(std::string name, std::string value) const {
    CannedResponse copy = *this;
    copy.headers.emplace_back(std::move(name), std::move(value));
    return copy;
}

CannedResponse CannedResponse::withContentType(std::string type) const {
    CannedResponse copy = *this;
    copy.contentType = std::move(type);
    return copy;
}

CannedResponse CannedResponse::withDelay(std::chrono::milliseconds wait) const {
    CannedResponse copy = *this;
    copy.delay = wait;
    return copy;
}

// Shares stallAfterBytes with withHold(), so the later of the two calls sets the stall point.
CannedResponse CannedResponse::withStall(std::size_t afterBytes, std::chrono::milliseconds wait) const {
    CannedResponse copy = *this;
    copy.stallAfterBytes = afterBytes;
    copy.stallFor = wait;
    return copy;
}

CannedResponse CannedResponse::asChunked() const {
    CannedResponse copy = *this;
    copy.chunked = true;
    return copy;
}

// Owns the servers, their threads and all shared state. The folder is declared before the
// certificates because they are created inside it. The mutex guards the routes, the log, the stall
// and abandonment records, the held gates, the listening sockets and the stopping flag.
struct LocalHttpServer::Impl {
    TempDir folder{"tandrel-http"};
    TestCertificates certificates;
    httplib::Server http;
    std::unique_ptr<httplib::SSLServer> https;
    int httpPort = -1;
    int httpsPort = -1;
    std::thread httpThread;
    std::thread httpsThread;

    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    std::vector<Route> routes;
    std::vector<RecordedRequest> log;
    std::size_t stalls = 0;  // responses that reached their stall point
    std::vector<std::string> abandoned;  // never-ending responses whose client left
    mutable std::condition_variable stallsChanged;
    std::vector<std::shared_ptr<ResponseGate>> heldGates;  // every gate a response has reached

    explicit Impl(const Options& options)
        : certificates(TestCertificates::create(folder.path(), options.hostNames)) {
        // Writing to a client that has gone away must fail, not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        https = std::make_unique<httplib::SSLServer>(certificates.certificateFile.c_str(),
                                                     certificates.privateKeyFile.c_str());
        if (!https->is_valid()) throw std::runtime_error("local HTTPS server: certificate not accepted");
        SSL_CTX* context = https->ssl_context();
        // The handshake callback is a plain function without a capture; this pointer is how it
        // finds its Impl.
        SSL_CTX_set_app_data(context, this);
        SSL_CTX_set_info_callback(context, countHandshake);
        // Must come before binding: the socket callback installed here runs during the bind and
        // notes the sockets that listen() is called on below.
        configure(http, false, options.yieldsProcessors);
        configure(*https, true, options.yieldsProcessors);
        httpPort = http.bind_to_any_port("127.0.0.1");
        httpsPort = https->bind_to_any_port("127.0.0.1");
        if (httpPort <= 0 || httpsPort <= 0) throw std::runtime_error("local HTTP server: cannot bind 127.0.0.1");
        // httplib listens with a backlog of 5, which refuses (and the client retries after a
        // delay) when more callers connect at once; listening again sets a real backlog.
        {
            std::lock_guard lock(mutex);
            for (const int socket : listeningSockets) ::listen(socket, kListenBacklog);
        }
        // The sockets listen from bind on, so requests made before these threads run just wait.
        httpThread = std::thread([this] { http.listen_after_bind(); });
        httpsThread = std::thread([this] { https->listen_after_bind(); });
        // httplib's stop() does nothing until the accept loop runs, so shutting down earlier would
        // leave the threads accepting forever: wait for both loops first.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(http.is_running() && https->is_running()) && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // The order matters. The flag is set first, so responses that have yet to wait give up by
    // themselves; then paused and held ones are woken; only then are the servers stopped and
    // joined. A thread still waiting at a gate would block the join forever.
    ~Impl() {
        std::vector<std::shared_ptr<ResponseGate>> gates;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            // Copied so that the gates can be closed without holding the server's mutex.
            gates = heldGates;
        }
        stopped.notify_all();
        for (const auto& gate : gates) gate->close();
        http.stop();
        https->stop();
        if (httpThread.joinable()) httpThread.join();
        if (httpsThread.joinable()) httpsThread.join();
    }

    static constexpr std::size_t kServerThreads = 64;
    static constexpr int kListenBacklog = 128;
    std::vector<int> listeningSockets;  // filled while binding, before the server threads start
    // Atomic because the handshake callback updates them on server threads without taking the
    // mutex.
    std::atomic<std::size_t> handshakes{0};
    std::atomic<std::size_t> resumedHandshakes{0};

    // Counts each completed TLS handshake once per connection (TLS 1.3 reports later
    // post-handshake messages through the same callback).
    static void countHandshake(const SSL* ssl, int where, int) {
        if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
        // Allocated once for the process and used by every server. The slot belongs to the
        // connection, so a filled slot means this connection has been counted.
        static const int countedIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        auto* connection = const_cast<SSL*>(ssl);
        if (SSL_get_ex_data(connection, countedIndex) != nullptr) return;
        // Only its address is used, as a value that is not null.
        static int marker = 0;
        SSL_set_ex_data(connection, countedIndex, &marker);
        auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        ++self->handshakes;
        if (SSL_session_reused(connection)) ++self->resumedHandshakes;
    }

    // Holds a response at its gate; false when the server shuts down first.
    bool hold(const std::shared_ptr<ResponseGate>& gate) {
        {
            std::lock_guard lock(mutex);
            // Checked and registered under one lock: either the destructor's copy contains this
            // gate, or this call sees the stopping flag. Apart, a gate could slip in between and
            // never be closed.
            if (stopping) return false;
            heldGates.push_back(gate);
        }
        return gate->waitUntilOpen();
    }

    // Waits for the duration; false when the server began shutting down meanwhile.
    bool pause(std::chrono::milliseconds duration) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value, so it is true only when the server is stopping;
        // running out the full time makes pause() return true.
        return !stopped.wait_for(lock, duration, [this] { return stopping; });
    }

    // httplib's pool, whose threads serve each connection at nice 10.
    class YieldingThreadPool final : public httplib::ThreadPool {
    public:
        using httplib::ThreadPool::ThreadPool;
        // The priority is set inside the job because it has to apply to the worker thread, not to
        // the caller. The value is absolute, so repeating it for later jobs on the same thread
        // does not add up.
        void enqueue(std::function<void()> work) override {
            httplib::ThreadPool::enqueue([work = std::move(work)] {
                ::setpriority(PRIO_PROCESS, 0, 10);  // on Linux: the calling thread only
                work();
            });
        }
    };

    void configure(httplib::Server& server, bool overTls, bool yieldsProcessors) {
        // An idle kept-alive connection holds a server thread; keep that short so shutdown is quick.
        server.set_keep_alive_timeout(1);
        // Enough threads for every request a test keeps open at once (discovery probes, a pipeline
        // of ten resolutions, a benchmark's callers on kept-alive connections), so no request
        // waits for a server thread; and a connection serves any number of requests.
        server.new_task_queue = [yieldsProcessors]() -> httplib::TaskQueue* {
            // httplib takes ownership of the returned queue and deletes it.
            if (yieldsProcessors) return new YieldingThreadPool(kServerThreads);
            return new httplib::ThreadPool(kServerThreads);
        };
        server.set_keep_alive_max_count(100000);
        // Small responses leave at once instead of waiting for the peer's delayed ACK.
        server.set_tcp_nodelay(true);
        // httplib's own socket options (address reuse), and a note of the socket to listen on.
        server.set_socket_options([this](int socket) {
            const int on = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            std::lock_guard lock(mutex);
            listeningSockets.push_back(socket);
        });
        const auto handler = [this, overTls](const httplib::Request& request, httplib::Response& response) {
            handle(request, response, overTls);
        };
        // httplib routes by pattern; one catch-all per method hands everything to handle().
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Patch(".*", handler);
        server.Delete(".*", handler);
        server.Options(".*", handler);
    }

    // Picks by method first, then by host, then by age. For HEAD, even an any-host HEAD route
    // beats a GET route made for the very host. The handler is returned as a copy, so it runs
    // after the mutex is released; nullptr means no route fits.
    RouteHandler findRoute(const RecordedRequest& request) {
        // A route may be written either way: for the target "/a%20b?x=1", both "/a%20b" (raw) and
        // "/a b" (decoded by httplib) match.
        const std::string rawPath = request.target.substr(0, request.target.find('?'));
        const auto matches = [&](const Route& route, const std::string& method, bool anyHost) {
            // The two passes are disjoint: the first takes only routes that name this host, the
            // second only routes without a host.
            const bool hostOk = anyHost ? route.host.empty() : (!route.host.empty() && equalsIgnoringCase(route.host, request.host()));
            return hostOk && route.method == method && (route.path == rawPath || route.path == request.path);
        };
        std::lock_guard lock(mutex);
        std::vector<std::string> methods{request.method};
        if (request.method == "HEAD") methods.emplace_back("GET");
        for (const auto& method : methods) {
            for (bool anyHost : {false, true}) {
                // The latest route for a key wins, so a test can replace an answer.
                for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                    if (matches(*it, method, anyHost)) return it->handler;
                }
            }
        }
        return nullptr;
    }

    void handle(const httplib::Request& request, httplib::Response& response, bool overTls) {
        RecordedRequest recorded;
        recorded.method = request.method;
        recorded.path = request.path;
        recorded.target = request.target;
        // For "/a?b=1" the query is "b=1"; without a question mark it stays empty.
        if (const auto question = request.target.find('?'); question != std::string::npos) {
            recorded.query = request.target.substr(question + 1);
        }
        for (const auto& [name, value] : request.headers) {
            if (!isAddedByServer(name)) recorded.headers.emplace_back(name, value);
        }
        recorded.body = request.body;
        recorded.overTls = overTls;
        {
            std::lock_guard lock(mutex);
            // Logged before the handler and any delay, so a test can see a request whose answer is
            // still pending.
            log.push_back(recorded);
        }

        // Called without the mutex, so a handler may itself add routes or read the log without a
        // deadlock.
        const RouteHandler routeHandler = findRoute(recorded);
        const CannedResponse canned = routeHandler ? routeHandler(recorded) : CannedResponse::text("not found", 404);
        if (canned.delay.count() > 0 && !pause(canned.delay)) {
            response.status = 503;
            return;
        }

        response.status = canned.status;
        std::string contentType = canned.contentType;
        for (const auto& [name, value] : canned.headers) {
            // httplib sets this header from the content type passed along with the body; adding it
            // here too would send it twice.
            if (equalsIgnoringCase(name, "Content-Type")) {
                contentType = value;
            } else {
                response.headers.emplace(name, value);
            }
        }

        // The providers run after this function has returned, when the canned response is gone, so
        // they share ownership of the body.
        const auto body = canned.sharedBody ? canned.sharedBody : std::make_shared<const std::string>(canned.body);
        // Without a stall point this is the largest possible offset, which no body reaches.
        const std::size_t stallAt = canned.stallAfterBytes.value_or(std::string::npos);
        const auto stallFor = canned.stallFor;
        const auto gate = canned.holdGate;
        // Shared because the lambdas are copied and called many times, yet the response must stall
        // only once.
        const auto stalled = std::make_shared<bool>(false);
        // Stalls the first time the stall point is reached (also at the body's end); false: the
        // server shuts down.
        const auto stallIfDue = [this, stallAt, stallFor, gate, stalled](std::size_t offset) {
            if (*stalled || offset < stallAt) return true;
            *stalled = true;
            {
                // Counted before waiting, so waitUntilStalled() returns while the response is
                // still held. The lock must end before hold() or pause(), which take the same
                // mutex.
                std::lock_guard lock(mutex);
                ++stalls;
            }
            stallsChanged.notify_all();
            return gate ? hold(gate) : pause(stallFor);
        };
        // Writes from offset, stopping at the stall point the first time; false ends the response.
        const auto writeFrom = [body, stallAt, stalled, stallIfDue](std::size_t offset, std::size_t length,
                                                                   httplib::DataSink& sink) {
            if (!stallIfDue(offset)) return false;
            if (offset >= body->size()) return false;  // a declared length longer than the body
            std::size_t end = std::min(body->size(), offset + length);
            // Cuts the piece at the stall point. With a 100-byte body and a stall after 40, the
            // first call sends bytes 0 to 39; the next starts at 40, stalls, and then sends the
            // rest.
            if (!*stalled && stallAt > offset && stallAt < end) end = stallAt;
            return sink.write(body->data() + offset, end - offset);
        };

        if (canned.trickleForever) {
            const std::string path = recorded.path;
            response.set_chunked_content_provider(
                contentType, [this, body, path](std::size_t offset, httplib::DataSink& sink) {
                    // The real body goes out first; after that, one space every 20 ms keeps the
                    // response alive.
                    if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
                    // True for just one call, since each space moves the offset past the body's
                    // size, so an endless response counts as one stall.
                    if (offset == body->size()) {
                        {
                            std::lock_guard lock(mutex);
                            ++stalls;
                        }
                        stallsChanged.notify_all();
                    }
                    // Ending because of shutdown is not recorded as a client that left.
                    if (!pause(std::chrono::milliseconds(20))) return false;
                    // A failed write is the only sign that the client has gone. It can come
                    // several writes late, because the system may still accept data for a closed
                    // connection.
                    if (sink.write(" ", 1)) return true;
                    {
                        std::lock_guard lock(mutex);
                        abandoned.push_back(path);
                    }
                    stallsChanged.notify_all();
                    return false;
                });
        } else if (canned.chunked) {
            response.set_chunked_content_provider(
                contentType, [body, writeFrom, stallIfDue](std::size_t offset, httplib::DataSink& sink) {
                    // The offset equals the body's size here, at once for an empty body. done()
                    // sends the closing chunk; without it the client would keep waiting.
                    if (offset >= body->size()) {
                        // A hold at the body's end keeps the response open with every byte sent.
                        if (!stallIfDue(offset)) return false;
                        sink.done();
                        return true;
                    }
                    return writeFrom(offset, kChunkBytes, sink);
                });
        } else if (canned.stallAfterBytes || canned.sharedBody || canned.declaredLength) {
            // The announced length comes from here, and writeFrom supplies the bytes piece by
            // piece. A shared body takes this way too, so it is not copied into the response.
            response.set_content_provider(canned.declaredLength.value_or(body->size()), contentType, writeFrom);
        } else {
            response.set_content(canned.body, contentType);
        }
    }
};

LocalHttpServer::LocalHttpServer() : LocalHttpServer(Options{}) {}

LocalHttpServer::LocalHttpServer(Options options) : impl_(std::make_unique<Impl>(options)) {}

LocalHttpServer::~LocalHttpServer() = default;

// Counts stalls since the server started, not since the last call, and clearRequests() does not
// reset them. Returns false if the limit passes first.
bool LocalHttpServer::waitUntilStalled(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->stallsChanged.wait_for(lock, limit, [&] { return impl_->stalls >= count; });
}

std::vector<std::string> LocalHttpServer::abandonedPaths() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->abandoned;
}

// Waits on the same condition variable as waitUntilStalled(), which is signalled for both kinds of
// event; each checks its own count.
bool LocalHttpServer::waitUntilAbandoned(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->stallsChanged.wait_for(lock, limit, [&] { return impl_->abandoned.size() >= count; });
}

void LocalHttpServer::route(const std::string& method, const std::string& path, CannedResponse response) {
    // The handler keeps the response and returns a fresh copy for each request.
    route(method, path, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void LocalHttpServer::route(const std::string& method, const std::string& path, RouteHandler handler) {
    std::lock_guard lock(impl_->mutex);
    // The empty host means any host. Entries are appended and searched from the back, so a
    // repeated route overrides the earlier one, which stays in the list.
    impl_->routes.push_back(Route{{}, method, path, std::move(handler)});
}

// Preferred to an any-host route for the same method and path, whichever was added first. The host
// is given without a port, since it is compared with RecordedRequest::host().
void LocalHttpServer::routeForHost(const std::string& host, const std::string& method, const std::string& path,
                                   RouteHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back(Route{host, method, path, std::move(handler)});
}

void LocalHttpServer::redirect(const std::string& path, int status, const std::string& location) {
    // Also answers HEAD, through the fallback in findRoute().
    route("GET", path, CannedResponse::redirect(status, location));
}

// Set in the constructor and unchanged afterwards, so no lock is needed.
int LocalHttpServer::httpPort() const { return impl_->httpPort; }

int LocalHttpServer::httpsPort() const { return impl_->httpsPort; }

std::vector<RecordedRequest> LocalHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Empties only the log; routes and the stall, abandonment and handshake counts stay.
void LocalHttpServer::clearRequests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

std::size_t LocalHttpServer::tlsHandshakes() const { return impl_->handshakes; }

std::size_t LocalHttpServer::resumedTlsHandshakes() const { return impl_->resumedHandshakes; }

// The reference is valid only as long as the server lives.
const TestCertificates& LocalHttpServer::certificates() const { return impl_->certificates; }

tandrel::HttpClientConfig LocalHttpServer::clientConfig() const {
    tandrel::HttpClientConfig config;
    config.connectTo = {":443:127.0.0.1:" + std::to_string(impl_->httpsPort),
                        ":80:127.0.0.1:" + std::to_string(impl_->httpPort)};
    config.caFile = impl_->certificates.caFile.string();
    // A proxy from the environment would otherwise get between the client and this server.
    config.useEnvironmentProxy = false;
    return config;
}

}  // namespace tandrel::test

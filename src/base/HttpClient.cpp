#include "base/HttpClient.h"
#include "base/NameLookupCheck.h"
#include "base/NetworkPath.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/Clock.h"
#include "base/Text.h"

namespace tandrel {

namespace {

// Seconds on the time line of the injected clock, or of the real monotonic clock.
double secondsNow(const Clock* clock) {
    if (clock) return clock->now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::milliseconds wholeMilliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
// Idle multi handles (each with its connections) kept for later requests: at least this many,
// and as many as requests have run at once, up to the cap.
constexpr std::size_t kIdleMultiHandles = 4;
constexpr std::size_t kMaxIdleMultiHandles = 64;
// How long a failed name look-up is believed: requests to that host within it fail at once. As
// long, once names could not be looked up at all, requests that need the network fail at once.
constexpr double kFailedLookupHoldSeconds = 30;

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

// A server on this machine, reached without any network path.
bool isLoopbackHost(const Url& url) {
    const std::string host = asciiLowered(url.host().value_or(""));
    return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1" ||
           host == "[::1]";
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// RFC 9110 token characters (method and header names).
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool isSafeHeaderValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

HttpError makeError(HttpError::Kind kind, std::string message) { return HttpError{kind, std::move(message)}; }

bool isHttpScheme(const Url& url) {
    const auto scheme = asciiLowered(url.scheme());
    return scheme == "http" || scheme == "https";
}

int effectivePort(const Url& url) {
    if (url.port()) return *url.port();
    return asciiLowered(url.scheme()) == "https" ? 443 : 80;
}

bool sameOrigin(const Url& a, const Url& b) {
    return equalIgnoringASCIICase(a.scheme(), b.scheme()) && equalIgnoringASCIICase(a.host().value_or(""), b.host().value_or("")) &&
           effectivePort(a) == effectivePort(b);
}

bool isFollowableRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Servers sometimes send a Location with spaces or raw UTF-8; escape those bytes before resolving,
// as browsers do. Anything else that is malformed stays malformed and is refused.
std::string escapeLooseLocation(std::string_view location) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : location) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == ' ' || byte >= 0x80) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlListDeleter>;

bool append(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    std::optional<std::string> joined;
    for (const auto& [key, value] : headers) {
        if (!equalIgnoringASCIICase(key, name)) continue;
        if (joined) {
            *joined += ", ";
            *joined += value;
        } else {
            joined = value;
        }
    }
    return joined;
}

// State of one transfer, touched only by the thread that runs it (libcurl calls back on it).
struct Transfer {
    CURL* handle = nullptr;
    // Set when the body of the final response goes to a receiver; redirectsFollowed says whether
    // a 3xx with a Location is a hop (its body is kept, capped, and dropped) or the final answer.
    const HttpBodyReceiver* receiver = nullptr;
    bool redirectsFollowed = true;
    const std::string* url = nullptr;
    bool streaming = false;          // this response's body goes to the receiver
    bool headDelivered = false;
    bool stoppedByReceiver = false;
    std::size_t maxBodyBytes = 0;
    std::stop_token stop;
    HttpHeaders headers;
    std::string body;
    std::size_t headerBytes = 0;
    bool bodyTooLarge = false;
    bool headersTooLarge = false;
    const Clock* clock = nullptr;  // null: the real monotonic clock
    double lastActivity = 0;        // seconds on the clock's time line
    curl_off_t lastUploaded = 0;
    curl_off_t lastDownloaded = 0;
    bool socketOpened = false;  // a name was looked up and a connection attempted
};

// Called for each socket libcurl opens to connect: the look-up before it has finished.
int onSocketOpened(void* user, curl_socket_t, curlsocktype) {
    static_cast<Transfer*>(user)->socketOpened = true;
    return CURL_SOCKOPT_OK;
}

// The end of a response's head while a receiver waits for the final body: interim answers and
// redirects that will be followed are passed over; the final head goes to the receiver.
size_t endOfHead(Transfer& transfer, size_t length) {
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;
    if (transfer.redirectsFollowed && isFollowableRedirect(status) && findHeader(transfer.headers, "Location")) {
        return length;
    }
    transfer.headDelivered = true;
    transfer.streaming = true;
    if (!transfer.receiver->onHead || transfer.receiver->onHead(HttpResponseHead{status, transfer.headers, *transfer.url})) {
        return length;
    }
    transfer.stoppedByReceiver = true;
    return 0;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastActivity = secondsNow(transfer.clock);
    transfer.headerBytes += length;
    if (transfer.headerBytes > kMaxHeaderBytes) {
        transfer.headersTooLarge = true;
        return 0;
    }
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (transfer.headDelivered) return length;  // trailers after a streamed body
    if (line.starts_with("HTTP/")) {
        transfer.headers.clear();  // a new response (after 100 Continue, or a proxy's answer)
        return length;
    }
    if (line.empty()) return transfer.receiver ? endOfHead(transfer, length) : length;
    if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
        if (!transfer.headers.empty()) {
            transfer.headers.back().second += ' ';
            transfer.headers.back().second += trimmed(line);
        }
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    transfer.headers.emplace_back(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    transfer.lastActivity = secondsNow(transfer.clock);
    if (transfer.streaming) {
        if (transfer.receiver->onBody(std::string_view(data, length))) return length;
        transfer.stoppedByReceiver = true;
        return 0;
    }
    if (length > transfer.maxBodyBytes - transfer.body.size()) {
        transfer.bodyTooLarge = true;
        return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    transfer.body.append(data, length);
    return length;
}

int onProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.stop.stop_requested()) {
        // The abort ends the transfer inside this very call of curl_multi_perform, and a name
        // look-up still running would be waited for there (for as long as the name servers take):
        // it is abandoned instead, its thread left to finish and free itself.
        curl_easy_setopt(transfer.handle, CURLOPT_QUICK_EXIT, 1L);
        return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
    }
    if (downloaded != transfer.lastDownloaded || uploaded != transfer.lastUploaded) {
        transfer.lastDownloaded = downloaded;
        transfer.lastUploaded = uploaded;
        transfer.lastActivity = secondsNow(transfer.clock);
    }
    return 0;
}

std::string withDetail(std::string sentence, const char* detail) {
    if (detail && *detail) {
        sentence += " (";
        sentence += detail;
        sentence += ")";
    }
    return sentence;
}

std::string bodyTooLargeMessage(std::size_t cap) {
    return "The server’s response is larger than the allowed " + std::to_string(cap) + " bytes.";
}

HttpError errorFor(CURLcode code, const Transfer& transfer, const char* detail) {
    using Kind = HttpError::Kind;
    if (transfer.stop.stop_requested()) return makeError(Kind::cancelled, "The request was cancelled.");
    if (transfer.stoppedByReceiver) return makeError(Kind::stoppedByReceiver, "The transfer was stopped by its receiver.");
    if (transfer.bodyTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return makeError(Kind::bodyTooLarge, bodyTooLargeMessage(transfer.maxBodyBytes));
    }
    if (transfer.headersTooLarge) return makeError(Kind::transport, "The server’s response headers are too large.");
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return makeError(Kind::timedOut, "The request timed out.");
    case CURLE_UNSUPPORTED_PROTOCOL:
        return makeError(Kind::unsupportedScheme, "Only http and https addresses can be fetched.");
    case CURLE_URL_MALFORMAT:
        return makeError(Kind::invalidURL, "The address is not a valid web address.");
    case CURLE_COULDNT_RESOLVE_HOST:
        return makeError(Kind::cannotFindHost, withDetail("The server could not be found.", detail));
    case CURLE_COULDNT_CONNECT:
        return makeError(Kind::cannotConnect, withDetail("Could not connect to the server.", detail));
    case CURLE_PEER_FAILED_VERIFICATION:
        return makeError(Kind::secureConnectionFailed,
                         withDetail("The server’s certificate could not be verified.", detail));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return makeError(Kind::secureConnectionFailed,
                         withDetail("A secure connection to the server could not be made.", detail));
    default:
        return makeError(Kind::transport,
                         withDetail("The network request failed.", *detail ? detail : curl_easy_strerror(code)));
    }
}

struct HopRequest {
    const Url* url = nullptr;
    std::string method;
    const HttpHeaders* headers = nullptr;
    const std::optional<std::string>* body = nullptr;
    double deadline = 0;  // seconds on the client's clock
    std::chrono::milliseconds idleTimeout{};
    std::size_t maxBodyBytes = 0;
    bool acceptCompressed = false;
    const HttpBodyReceiver* receiver = nullptr;
    bool redirectsFollowed = true;
    std::optional<std::size_t> receiveBufferBytes;
};

struct HopResponse {
    long status = 0;
    HttpHeaders headers;
    std::string body;
};

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalIgnoringASCIICase(h.first, name); });
}

}  // namespace

void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- RedirectPolicy ----

RedirectPolicy RedirectPolicy::httpsOnly(int maxHops) {
    RedirectPolicy policy;
    policy.maxHops = maxHops;
    return policy;
}

RedirectPolicy RedirectPolicy::noSchemeDowngrade(int maxHops) {
    return custom(
        [](const RedirectHop& hop) {
            const std::string from = asciiLowered(hop.fromUrl.scheme());
            const std::string to = asciiLowered(hop.toUrl.scheme());
            return to == "https" || (to == "http" && from == "http");
        },
        maxHops);
}

RedirectPolicy RedirectPolicy::doNotFollow() {
    RedirectPolicy policy;
    policy.follow = false;
    return policy;
}

RedirectPolicy RedirectPolicy::refuseAll() {
    return custom([](const RedirectHop&) { return false; });
}

RedirectPolicy RedirectPolicy::custom(std::function<bool(const RedirectHop&)> allowHop, int maxHops) {
    RedirectPolicy policy;
    policy.maxHops = maxHops;
    policy.allowHop = std::move(allowHop);
    return policy;
}

bool RedirectPolicy::allows(const RedirectHop& hop) const {
    if (allowHop) return allowHop(hop);
    return asciiLowered(hop.toUrl.scheme()) == "https";
}

// ---- HttpResponse ----

std::optional<std::string> HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

std::optional<std::string> HttpResponseHead::header(std::string_view name) const { return findHeader(headers, name); }

// ---- HttpClient ----

// Connections live in libcurl multi handles; idle ones are kept for reuse by later requests, as
// many as requests have run at once. Every handle of the client shares one DNS cache and one TLS
// session cache (a libcurl share), so a new connection resumes an earlier session, and one
// certificate store, built on first use from the configured file or libcurl's default
// authorities, so no connection loads the authorities again.
struct HttpClient::Shared {
    HttpClientConfig config;
    std::mutex mutex;
    std::vector<CURLM*> idle;
    std::size_t inUse = 0;
    std::size_t mostInUse = 0;

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

    std::once_flag trustStoreBuilt;
    X509_STORE* trustStore = nullptr;  // null when the authorities could not be read

    // Set when a server could not be found or reached because the machine has no network path;
    // while the path stays away, requests that need the network fail at once the same way instead
    // of each waiting for its own failed name look-up. Any answer, or the path's return, clears it.
    std::atomic<bool> offline{false};
    bool pathAvailable() const { return config.networkPathAvailable ? config.networkPathAvailable() : hasDefaultRoute(); }

    // Names whose look-up failed, with when, on the client's clock. A network path with no name
    // resolving (a broken or captive network) otherwise costs every request the resolver's own
    // wait, often seconds. For a while after a failure, a request to that host fails at once.
    // Whether the failure was that name's or the network's is the name look-up check's answer:
    // once names cannot be looked up here at all, every request that needs the network fails at
    // once as offline, as without a network path, except to a host that got past its look-up
    // within the while (its requests still under way or just ended). A host newly looked up, or
    // the end of the while, lets requests out again.
    std::mutex lookupMutex;
    std::map<std::string, double> failedLookups;
    std::map<std::string, double> resolvedLookups;
    std::optional<double> namesUnresolvedAt;
    NameLookupCheck names{config.clock};

    enum class LookupVerdict { tryIt, hostUnresolved, namesUnresolved };
    LookupVerdict lookupVerdict(const std::string& host, double now) {
        std::lock_guard lock(lookupMutex);
        if (namesUnresolvedAt) {
            if (now - *namesUnresolvedAt < kFailedLookupHoldSeconds) {
                const auto resolved = resolvedLookups.find(host);
                if (resolved == resolvedLookups.end() || now - resolved->second >= kFailedLookupHoldSeconds)
                    return LookupVerdict::namesUnresolved;
            } else {
                namesUnresolvedAt.reset();
            }
        }
        const auto failed = failedLookups.find(host);
        if (failed == failedLookups.end()) return LookupVerdict::tryIt;
        if (now - failed->second < kFailedLookupHoldSeconds) return LookupVerdict::hostUnresolved;
        failedLookups.erase(failed);
        return LookupVerdict::tryIt;
    }
    // Records a failed look-up; `namesResolve` tells whether names can be looked up here at all.
    // Answers whether no name resolves now.
    bool lookupFailed(const std::string& host, bool namesResolve, double now) {
        std::lock_guard lock(lookupMutex);
        failedLookups.insert_or_assign(host, now);
        if (namesResolve) {
            namesUnresolvedAt.reset();
            return false;
        }
        if (!namesUnresolvedAt) namesUnresolvedAt = now;
        return true;
    }
    // A request got past its look-up: a connection to the host is being made. A host that got
    // past one within the while may have been answered from the cache: only another host proves
    // that names resolve again.
    void lookupSucceeded(const std::string& host, double now) {
        {
            std::lock_guard lock(lookupMutex);
            failedLookups.erase(host);
            if (resolvedLookups.size() >= 4096) std::erase_if(resolvedLookups, [&](const auto& entry) {
                return now - entry.second >= kFailedLookupHoldSeconds;
            });
            const auto [resolved, isNew] = resolvedLookups.try_emplace(host, now);
            const bool fresh = isNew || now - resolved->second >= kFailedLookupHoldSeconds;
            resolved->second = now;
            if (!fresh) return;
            namesUnresolvedAt.reset();
        }
        names.forget();
    }

    explicit Shared(HttpClientConfig c) : config(std::move(c)) {
        share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }
    ~Shared() {
        for (CURLM* multi : idle) curl_multi_cleanup(multi);
        if (share) curl_share_cleanup(share);
        if (trustStore) X509_STORE_free(trustStore);
    }

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->shareLocks[static_cast<std::size_t>(data)].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->shareLocks[static_cast<std::size_t>(data)].unlock();
    }

    // The certificate store every TLS connection of this client verifies against.
    X509_STORE* certificateStore() {
        std::call_once(trustStoreBuilt, [this] { trustStore = buildTrustStore(); });
        return trustStore;
    }

    X509_STORE* buildTrustStore() const {
        std::optional<std::string> file = config.caFile;
        std::optional<std::string> folder;
        if (!file) {
            // libcurl's own default authorities, as it would have loaded them for each connection.
            if (CURL* probe = curl_easy_init()) {
                char* defaultFile = nullptr;
                char* defaultFolder = nullptr;
                if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &defaultFile) == CURLE_OK && defaultFile)
                    file = defaultFile;
                if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &defaultFolder) == CURLE_OK && defaultFolder)
                    folder = defaultFolder;
                curl_easy_cleanup(probe);
            }
        }
        X509_STORE* store = X509_STORE_new();
        if (!store) return nullptr;
        bool loaded = false;
        if (file) loaded = X509_STORE_load_file(store, file->c_str()) == 1;
        if (folder) loaded = X509_STORE_load_path(store, folder->c_str()) == 1 || loaded;
        if (!loaded) {
            X509_STORE_free(store);
            return nullptr;
        }
        // libcurl's default: a certificate of the store counts as an anchor even when it is an
        // intermediate.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
        return store;
    }

    // libcurl's hook into each new TLS context: verification uses the shared store.
    static CURLcode useCertificateStore(CURL*, void* context, void* user) {
        X509_STORE* store = static_cast<Shared*>(user)->certificateStore();
        if (!store) return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
        return CURLE_OK;
    }

    CURLM* acquire() {
        {
            std::lock_guard lock(mutex);
            ++inUse;
            mostInUse = std::max(mostInUse, inUse);
            if (!idle.empty()) {
                CURLM* multi = idle.back();
                idle.pop_back();
                return multi;
            }
        }
        CURLM* multi = curl_multi_init();
        if (!multi) {
            std::lock_guard lock(mutex);
            --inUse;
        }
        return multi;
    }

    void release(CURLM* multi, bool reusable) {
        {
            std::lock_guard lock(mutex);
            --inUse;
            const std::size_t keep = std::min(std::max(kIdleMultiHandles, mostInUse), kMaxIdleMultiHandles);
            if (reusable && idle.size() < keep) {
                idle.push_back(multi);
                return;
            }
        }
        curl_multi_cleanup(multi);
    }

    std::expected<HopResponse, HttpError> perform(const HopRequest& hop, std::stop_token stop);
};

HttpClient::HttpClient(HttpClientConfig config) : shared_(std::make_shared<Shared>(std::move(config))) {
    ensureCurlInitialised();
}

const HttpClientConfig& HttpClient::config() const { return shared_->config; }

std::expected<HopResponse, HttpError> HttpClient::Shared::perform(const HopRequest& hop, std::stop_token callerStop) {
    using Kind = HttpError::Kind;
    // The caller's stop and the program's end, as one token.
    std::stop_source either;
    std::stop_callback byCaller(callerStop, [&either] { either.request_stop(); });
    std::stop_callback byEnd(config.endOfProgram, [&either] { either.request_stop(); });
    const std::stop_token stop = either.get_token();
    if (stop.stop_requested()) return std::unexpected(makeError(Kind::cancelled, "The request was cancelled."));
    const Clock* clock = config.clock;
    const auto remaining = wholeMilliseconds(hop.deadline - secondsNow(clock));
    if (remaining.count() <= 0) return std::unexpected(makeError(Kind::timedOut, "The request timed out."));

    const bool local = isLoopbackHost(*hop.url);
    if (offline.load() && !local) {
        if (!pathAvailable())
            return std::unexpected(makeError(Kind::notConnectedToInternet, "The internet connection appears to be offline."));
        offline.store(false);
    }
    const std::string host = asciiLowered(hop.url->host().value_or(""));
    if (!local) {
        switch (lookupVerdict(host, secondsNow(clock))) {
            case LookupVerdict::tryIt:
                break;
            case LookupVerdict::hostUnresolved:
                return std::unexpected(makeError(Kind::cannotFindHost, "The server could not be found."));
            case LookupVerdict::namesUnresolved:
                return std::unexpected(
                    makeError(Kind::notConnectedToInternet, "The internet connection appears to be offline."));
        }
    }

    EasyHandle easy(curl_easy_init());
    if (!easy) return std::unexpected(makeError(Kind::transport, "The network request could not be started."));
    CURL* h = easy.get();

    Transfer transfer;
    transfer.handle = h;
    transfer.receiver = hop.receiver;
    transfer.redirectsFollowed = hop.redirectsFollowed;
    transfer.url = &hop.url->absoluteString();
    transfer.maxBodyBytes = hop.maxBodyBytes;
    transfer.stop = stop;
    transfer.clock = clock;
    char errorText[CURL_ERROR_SIZE] = {};

    HeaderList headerList;
    HeaderList connectTo;
    const std::string& url = hop.url->absoluteString();
    const bool isHead = hop.method == "HEAD";

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A name look-up still running when the request runs out of time is waited for, so that its
    // thread never outlives the request (the resolver's own limit, a few seconds, bounds the wait;
    // the failed look-up then spares later requests theirs). Only a stop abandons it (below).
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &transfer);
    if (!clock) {  // on an injected clock the loop below watches both time-outs
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, hop.idleTimeout).count()));
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, config.userAgent.c_str());
    // The authorities (the configured file only, or libcurl's defaults) come from the shared
    // store; libcurl loads no file of its own.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useCertificateStore);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    if (!config.useEnvironmentProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    for (const auto& entry : config.connectTo) {
        if (!append(connectTo, entry)) {
            return std::unexpected(makeError(Kind::transport, "The network request could not be started."));
        }
    }
    if (connectTo) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo.get());
    if (hop.acceptCompressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    // A streamed body is bounded by its receiver (a redirect's body still by onBody's cap).
    if (!isHead && !hop.receiver) {
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(hop.maxBodyBytes));
    }
    if (hop.receiver) curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is no head
    if (hop.receiveBufferBytes) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(*hop.receiveBufferBytes));

    const std::optional<std::string>& body = *hop.body;
    if (isHead) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (hop.method == "POST" || body) {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->data() : "");
        }
        if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    bool listOk = true;
    for (const auto& [name, value] : *hop.headers) {
        // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
        listOk = listOk && append(headerList, value.empty() ? name + ";" : name + ": " + value);
    }
    if (body && !hasHeader(*hop.headers, "Expect")) listOk = listOk && append(headerList, "Expect:");
    if (!listOk) return std::unexpected(makeError(Kind::transport, "The network request could not be started."));
    if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    CURLM* multi = acquire();
    if (!multi) return std::unexpected(makeError(Kind::transport, "The network request could not be started."));
    if (curl_multi_add_handle(multi, h) != CURLM_OK) {
        release(multi, false);
        return std::unexpected(makeError(Kind::transport, "The network request could not be started."));
    }

    std::optional<CURLcode> result;
    bool totalExpired = false;
    bool idleExpired = false;
    bool multiFailed = false;
    bool lookupPassed = false;  // reported as soon as the first connection is attempted
    {
        // A stop request wakes the poll below at once instead of at its next time-out.
        std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
        transfer.lastActivity = secondsNow(transfer.clock);
        while (true) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                multiFailed = true;
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
            }
            if (result || stop.stop_requested()) break;
            const double now = secondsNow(clock);
            if (!local && transfer.socketOpened && !lookupPassed) {
                lookupSucceeded(host, now);
                lookupPassed = true;
            }
            if (clock && now >= hop.deadline) {
                totalExpired = true;
                break;
            }
            const auto idleLeft = hop.idleTimeout - wholeMilliseconds(now - transfer.lastActivity);
            if (idleLeft.count() <= 0) {
                idleExpired = true;
                break;
            }
            const int waitMs = static_cast<int>(std::clamp<long long>(idleLeft.count(), 1, 250));
            if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) {
                multiFailed = true;
                break;
            }
        }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A stop ends the request at once: a look-up in progress is left to finish on its own thread,
    // which frees itself.
    if (stop.stop_requested()) curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_multi_remove_handle(multi, h);
    release(multi, !multiFailed);

    if (stop.stop_requested()) return std::unexpected(makeError(Kind::cancelled, "The request was cancelled."));
    // A server that cannot be found or reached (no connection made before a time-out counts too) on
    // a machine without a network path: offline.
    long connected = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    const auto unreachable = [&](HttpError error) -> std::expected<HopResponse, HttpError> {
        if (!local && !pathAvailable()) {
            offline.store(true);
            return std::unexpected(makeError(Kind::notConnectedToInternet, "The internet connection appears to be offline."));
        }
        // The name could not be looked up, or its look-up had not ended when time ran out (no
        // name server answered in the request's time: that look-up could not be made).
        curl_off_t lookupTime = 0;
        curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookupTime);
        const bool lookupUnanswered = error.kind == Kind::timedOut && !transfer.socketOpened && lookupTime == 0;
        if (!local && (error.kind == Kind::cannotFindHost || lookupUnanswered)) {
            // That name, or every name? A name server that fails, refuses or stays silent for this
            // host speaks of the network only when it cannot answer the control question either.
            const std::optional<bool> namesResolve = names.namesResolve(stop);
            if (!namesResolve) return std::unexpected(makeError(Kind::cancelled, "The request was cancelled."));
            if (this->lookupFailed(host, *namesResolve, secondsNow(clock)))
                return std::unexpected(makeError(Kind::notConnectedToInternet, "The internet connection appears to be offline."));
        }
        if (!local && transfer.socketOpened) lookupSucceeded(host, secondsNow(clock));
        return std::unexpected(std::move(error));
    };
    if (totalExpired || idleExpired) {
        HttpError error = totalExpired ? makeError(Kind::timedOut, "The request timed out.")
                                       : makeError(Kind::timedOut, "The server stopped responding.");
        return connected == 0 ? unreachable(std::move(error)) : std::unexpected(std::move(error));
    }
    if (multiFailed || !result) return std::unexpected(makeError(Kind::transport, "The network request failed."));
    if (*result != CURLE_OK) {
        HttpError error = errorFor(*result, transfer, errorText);
        if (error.kind == Kind::cannotFindHost || error.kind == Kind::cannotConnect ||
            (error.kind == Kind::timedOut && connected == 0))
            return unreachable(std::move(error));
        if (!local && transfer.socketOpened) lookupSucceeded(host, secondsNow(clock));
        return std::unexpected(std::move(error));
    }
    offline.store(false);
    if (!local) lookupSucceeded(host, secondsNow(clock));

    return HopResponse{status, std::move(transfer.headers), std::move(transfer.body)};
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
    using Kind = HttpError::Kind;
    const auto original = Url::parse(request.url);
    if (!original) return std::unexpected(makeError(Kind::invalidURL, "The address is not a valid web address."));
    if (!isHttpScheme(*original)) {
        return std::unexpected(makeError(Kind::unsupportedScheme, "Only http and https addresses can be fetched."));
    }
    if (original->host().value_or("").empty()) {
        return std::unexpected(makeError(Kind::invalidURL, "The address has no server name."));
    }
    if (!isToken(request.method)) {
        return std::unexpected(makeError(Kind::invalidRequest, "The request method is not valid."));
    }
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name) || !isSafeHeaderValue(value)) {
            return std::unexpected(makeError(Kind::invalidRequest, "A request header is not valid."));
        }
    }
    if ((request.method == "GET" || request.method == "HEAD") && request.body) {
        return std::unexpected(makeError(Kind::invalidRequest, "A GET or HEAD request cannot carry a body."));
    }
    if (request.totalTimeout.count() <= 0 || request.idleTimeout.count() <= 0) {
        return std::unexpected(makeError(Kind::invalidRequest, "The request time-outs must be positive."));
    }
    if (stop.stop_requested()) return std::unexpected(makeError(Kind::cancelled, "The request was cancelled."));

    const double deadline = secondsNow(shared_->config.clock) + std::chrono::duration<double>(request.totalTimeout).count();
    Url current = *original;
    std::string method = request.method;
    std::optional<std::string> body = request.body;
    HttpHeaders headers = request.headers;
    int hops = 0;

    while (true) {
        HopRequest hop{&current,
                       method,
                       &headers,
                       &body,
                       deadline,
                       request.idleTimeout,
                       request.maxBodyBytes,
                       request.acceptCompressedResponse,
                       request.bodyReceiver,
                       request.redirectPolicy.follow,
                       request.receiveBufferBytes};
        auto response = shared_->perform(hop, stop);
        if (!response) return std::unexpected(std::move(response.error()));

        const auto location = findHeader(response->headers, "Location");
        if (!isFollowableRedirect(response->status) || !request.redirectPolicy.follow || !location) {
            return HttpResponse{response->status, std::move(response->headers), current.absoluteString(),
                                std::move(response->body), hops};
        }

        const auto target = current.resolve(escapeLooseLocation(trimmed(*location)));
        if (!target || target->host().value_or("").empty()) {
            return std::unexpected(
                makeError(Kind::redirectRefused, "The server redirected to an address that is not valid."));
        }
        if (!isHttpScheme(*target)) {
            return std::unexpected(
                makeError(Kind::redirectRefused, "The server redirected to an address that is not http or https."));
        }
        if (hops >= request.redirectPolicy.maxHops) {
            return std::unexpected(makeError(Kind::tooManyRedirects, "The server redirected too many times."));
        }
        const RedirectHop redirect{*original, current, *target, response->status, hops + 1};
        if (!request.redirectPolicy.allows(redirect)) {
            const bool downgrade = asciiLowered(current.scheme()) == "https" && asciiLowered(target->scheme()) == "http";
            return std::unexpected(makeError(
                Kind::redirectRefused, downgrade ? "The server redirected from a secure address to an insecure one."
                                                 : "The server redirected to an address that is not allowed."));
        }

        // 303 turns any request but HEAD into a GET; 301 and 302 do so for POST, as browsers do.
        const bool becomesGet = (response->status == 303 && method != "HEAD") ||
                                ((response->status == 301 || response->status == 302) && method == "POST");
        if (becomesGet) {
            method = "GET";
            body.reset();
            std::erase_if(headers, [](const auto& h) {
                return equalIgnoringASCIICase(h.first, "Content-Type") || equalIgnoringASCIICase(h.first, "Content-Length");
            });
        }
        // Credentials meant for one server are not handed to another.
        if (!sameOrigin(current, *target)) {
            std::erase_if(headers, [](const auto& h) {
                return equalIgnoringASCIICase(h.first, "Authorization") || equalIgnoringASCIICase(h.first, "Cookie") ||
                       equalIgnoringASCIICase(h.first, "Proxy-Authorization");
            });
        }
        current = *target;
        ++hops;
    }
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string url, HttpHeaders headers, std::stop_token stop) const {
    HttpRequest request;
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(request, std::move(stop));
}

std::expected<HttpResponse, HttpError> HttpClient::head(std::string url, HttpHeaders headers, std::stop_token stop) const {
    HttpRequest request;
    request.method = "HEAD";
    request.url = std::move(url);
    request.headers = std::move(headers);
    return send(request, std::move(stop));
}

std::expected<HttpResponse, HttpError> HttpClient::post(std::string url, std::string body, std::string contentType,
                                                        HttpHeaders headers, std::stop_token stop) const {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    if (!hasHeader(request.headers, "Content-Type")) request.headers.emplace_back("Content-Type", std::move(contentType));
    request.body = std::move(body);
    return send(request, std::move(stop));
}

}  // namespace tandrel

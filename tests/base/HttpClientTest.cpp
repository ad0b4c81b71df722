#include "base/HttpClient.h"

#include "base/Clock.h"
#include "base/NameLookupCheck.h"
#include "base/WorkerPool.h"
#include "support/LocalHttpServer.h"
#include "support/LocalNameServer.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "support/UnansweredPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;
using Kind = HttpError::Kind;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
protected:
    LocalHttpServer server;
    HttpClient client{server.clientConfig()};

    std::vector<std::string> requestedTargets() const {
        std::vector<std::string> targets;
        for (const auto& request : server.requests()) targets.push_back(request.host() + request.target);
        return targets;
    }
};

TEST_F(HttpClientTest, ReachesTheLocalHttpsServerUnderARealHostNameWithVerificationOn) {
    server.route("GET", "/repos/owner/repo/releases", CannedResponse::text("[]")
                                                          .withHeader("ETag", "\"v1\"")
                                                          .withHeader("X-RateLimit-Remaining", "59")
                                                          .withContentType("application/json"));

    const auto response = client.get("https://api.github.com/repos/owner/repo/releases?per_page=100",
                                     {{"Accept", "application/vnd.github+json"}, {"Authorization", "Bearer t0ken"}});
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "[]");
    EXPECT_EQ(response->finalUrl, "https://api.github.com/repos/owner/repo/releases?per_page=100");
    EXPECT_EQ(response->header("etag"), "\"v1\"");
    EXPECT_EQ(response->header("x-ratelimit-remaining"), "59");
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    EXPECT_EQ(response->redirectsFollowed, 0);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].overTls);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].host(), "api.github.com");
    EXPECT_EQ(requests[0].path, "/repos/owner/repo/releases");
    EXPECT_EQ(requests[0].query, "per_page=100");
    EXPECT_EQ(requests[0].header("accept"), "application/vnd.github+json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0ken");
    EXPECT_EQ(requests[0].header("User-Agent"), "Tandrel");

    // Plain http reaches the HTTP side under the real name as well.
    server.route("GET", "/plain", CannedResponse::text("plain"));
    const auto plain = client.get("http://example.com/plain");
    ASSERT_TRUE(plain) << plain.error().description();
    EXPECT_EQ(plain->body, "plain");
    EXPECT_FALSE(server.requests().back().overTls);
}

TEST_F(HttpClientTest, TrustsOnlyTheConfiguredAuthorityForTheRightHost) {
    server.route("GET", "/x", CannedResponse::text("secret"));
    test::TempDir otherFolder;
    const auto otherAuthority = test::TestCertificates::create(otherFolder.path(), {"api.github.com"});

    HttpClientConfig wrongCa = server.clientConfig();
    wrongCa.caFile = otherAuthority.caFile.string();
    HttpClientConfig systemStore = server.clientConfig();
    systemStore.caFile.reset();
    HttpClientConfig unreadableCa = server.clientConfig();
    unreadableCa.caFile = (otherFolder.path() / "missing.pem").string();

    struct Case {
        const char* name;
        HttpClientConfig config;
        std::string url;
    };
    const Case cases[] = {
        {"another CA", wrongCa, "https://api.github.com/x"},
        {"system store", systemStore, "https://api.github.com/x"},
        {"unreadable CA file", unreadableCa, "https://api.github.com/x"},
        {"host not in the certificate", server.clientConfig(), "https://not-in-certificate.test/x"},
    };
    for (const auto& c : cases) {
        const auto response = HttpClient(c.config).get(c.url);
        ASSERT_FALSE(response) << c.name;
        EXPECT_EQ(response.error().kind, Kind::secureConnectionFailed) << c.name;
        EXPECT_FALSE(response.error().description().empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, RefusesWhatItMustNotFetchBeforeSendingAnything) {
    struct Case {
        HttpRequest request;
        Kind kind;
    };
    const auto make = [](std::string url, std::string method = "GET", HttpHeaders headers = {},
                         std::optional<std::string> body = std::nullopt) {
        HttpRequest request;
        request.url = std::move(url);
        request.method = std::move(method);
        request.headers = std::move(headers);
        request.body = std::move(body);
        return request;
    };
    const Case cases[] = {
        {make("file:///etc/passwd"), Kind::unsupportedScheme},
        {make("ftp://example.com/file"), Kind::unsupportedScheme},
        {make("gopher://example.com/"), Kind::unsupportedScheme},
        {make("not a url"), Kind::invalidURL},
        {make("https:///nohost"), Kind::invalidURL},
        {make("https://example.com/x", "GET", {{"X-Injected", "a\r\nHost: evil"}}), Kind::invalidRequest},
        {make("https://example.com/x", "GET", {{"Bad Name", "v"}}), Kind::invalidRequest},
        {make("https://example.com/x", "GE T"), Kind::invalidRequest},
        {make("https://example.com/x", "GET", {}, "body"), Kind::invalidRequest},
    };
    for (const auto& c : cases) {
        const auto response = client.send(c.request);
        ASSERT_FALSE(response) << c.request.url;
        EXPECT_EQ(response.error().kind, c.kind) << c.request.url;
        EXPECT_FALSE(response.error().description().empty());
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, FollowsHttpsRedirectsAndReportsTheFinalUrl) {
    server.routeForHost("api.github.com", "GET", "/start", [](const RecordedRequest&) {
        return CannedResponse::redirect(301, "https://example.com/b/one");
    });
    server.redirect("/b/one", 302, "../c/two?x=1");
    server.route("GET", "/c/two", CannedResponse::text("arrived"));

    const auto response = client.get("https://api.github.com/start", {{"Authorization", "Bearer t0ken"}});
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "arrived");
    EXPECT_EQ(response->finalUrl, "https://example.com/c/two?x=1");
    EXPECT_EQ(response->redirectsFollowed, 2);
    EXPECT_EQ(requestedTargets(),
              (std::vector<std::string>{"api.github.com/start", "example.com/b/one", "example.com/c/two?x=1"}));
    // The token went to the host it was meant for, and not to the one redirected to.
    const auto requests = server.requests();
    EXPECT_TRUE(requests[0].header("Authorization"));
    EXPECT_FALSE(requests[1].header("Authorization"));
    EXPECT_FALSE(requests[2].header("Authorization"));
}

TEST_F(HttpClientTest, RedirectRefusalsAreClearErrors) {
    server.redirect("/to-http", 302, "http://example.com/plain");
    server.redirect("/to-file", 302, "file:///etc/passwd");
    server.redirect("/to-other-host", 307, "https://github.com/elsewhere");
    server.redirect("/loop", 302, "/loop");
    server.route("GET", "/plain", CannedResponse::text("plain"));
    server.route("GET", "/elsewhere", CannedResponse::text("elsewhere"));

    const auto sameHostOnly = RedirectPolicy::custom(
        [](const RedirectHop& hop) { return hop.toUrl.host() == hop.originalUrl.host(); });
    const auto anything = RedirectPolicy::custom([](const RedirectHop&) { return true; });

    struct Case {
        const char* path;
        RedirectPolicy policy;
        Kind kind;
        std::size_t requestsSent;
    };
    const Case cases[] = {
        {"/to-http", RedirectPolicy::httpsOnly(), Kind::redirectRefused, 1},
        {"/to-file", anything, Kind::redirectRefused, 1},
        {"/to-other-host", sameHostOnly, Kind::redirectRefused, 1},
        {"/to-other-host", RedirectPolicy::refuseAll(), Kind::redirectRefused, 1},
        {"/loop", RedirectPolicy::httpsOnly(3), Kind::tooManyRedirects, 4},
    };
    for (const auto& c : cases) {
        server.clearRequests();
        HttpRequest request;
        request.url = std::string("https://example.com") + c.path;
        request.redirectPolicy = c.policy;
        const auto response = client.send(request);
        ASSERT_FALSE(response) << c.path;
        EXPECT_EQ(response.error().kind, c.kind) << c.path;
        EXPECT_EQ(server.requests().size(), c.requestsSent) << c.path;
    }

    HttpRequest downgrade;
    downgrade.url = "https://example.com/to-http";
    EXPECT_EQ(client.send(downgrade).error().description(), "The server redirected from a secure address to an insecure one.");

    // Not following hands the redirect itself to the caller.
    HttpRequest unfollowed;
    unfollowed.url = "https://example.com/to-other-host";
    unfollowed.redirectPolicy = RedirectPolicy::doNotFollow();
    const auto response = client.send(unfollowed);
    ASSERT_TRUE(response) << response.error().description();
    EXPECT_EQ(response->status, 307);
    EXPECT_EQ(response->header("Location"), "https://github.com/elsewhere");
    EXPECT_EQ(response->finalUrl, "https://example.com/to-other-host");
}

TEST_F(HttpClientTest, HeadAndPostCarryWhatTheServerNeeds) {
    server.route("GET", "/download/App.zip", CannedResponse::text(std::string(12345, 'z')));
    const auto head = client.head("https://example.com/download/App.zip");
    ASSERT_TRUE(head) << head.error().description();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("Content-Length"), "12345");
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(server.requests().back().method, "HEAD");

    server.route("POST", "/service/update2", [](const RecordedRequest& request) {
        return CannedResponse::text("<response>" + request.body + "</response>", 201);
    });
    const std::string xml = "<?xml version=\"1.0\"?><request protocol=\"3.0\"/>";
    const auto post = client.post("https://example.com/service/update2", xml, "application/xml",
                                  {{"X-Goog-Update-Interactivity", "bg"}});
    ASSERT_TRUE(post) << post.error().description();
    EXPECT_EQ(post->status, 201);
    EXPECT_EQ(post->body, "<response>" + xml + "</response>");
    const auto recorded = server.requests().back();
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.body, xml);
    EXPECT_EQ(recorded.header("Content-Type"), "application/xml");
    EXPECT_EQ(recorded.header("X-Goog-Update-Interactivity"), "bg");
    EXPECT_FALSE(recorded.header("Expect"));

    // A POST answered with 303 is followed as a GET without the body.
    server.route("POST", "/form", CannedResponse::redirect(303, "/result"));
    server.route("GET", "/result", CannedResponse::text("done"));
    const auto seeOther = client.post("https://example.com/form", "a=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(seeOther) << seeOther.error().description();
    EXPECT_EQ(seeOther->body, "done");
    const auto last = server.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_TRUE(last.body.empty());
    EXPECT_FALSE(last.header("Content-Type"));
}

TEST_F(HttpClientTest, ConditionalRequestGetsThe304) {
    server.route("GET", "/appcast.xml", [](const RecordedRequest& request) {
        if (request.header("If-None-Match") == "\"abc\"") return CannedResponse::text("", 304);
        return CannedResponse::text("<rss/>").withHeader("ETag", "\"abc\"");
    });
    const auto first = client.get("https://example.com/appcast.xml");
    ASSERT_TRUE(first) << first.error().description();
    ASSERT_EQ(first->header("ETag"), "\"abc\"");

    const auto second = client.get("https://example.com/appcast.xml",
                                   {{"If-None-Match", *first->header("ETag")}, {"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}});
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_EQ(second->status, 304);
    EXPECT_TRUE(second->body.empty());
    EXPECT_EQ(server.requests().back().header("If-Modified-Since"), "Wed, 21 Oct 2015 07:28:00 GMT");
}

TEST_F(HttpClientTest, BodyOverTheCapIsAnErrorNeverATruncatedSuccess) {
    const std::string body(64 * 1024, 'b');
    server.route("GET", "/sized", CannedResponse::text(body));
    server.route("GET", "/chunked", CannedResponse::text(body).asChunked());

    struct Case {
        const char* path;
        std::size_t cap;
        bool succeeds;
    };
    const Case cases[] = {
        {"/sized", body.size(), true},
        {"/sized", body.size() - 1, false},    // refused from its Content-Length
        {"/chunked", body.size(), true},
        {"/chunked", body.size() - 1, false},  // refused while the bytes arrive
        {"/chunked", 100, false},
    };
    for (const auto& c : cases) {
        HttpRequest request;
        request.url = std::string("https://example.com") + c.path;
        request.maxBodyBytes = c.cap;
        const auto response = client.send(request);
        if (c.succeeds) {
            ASSERT_TRUE(response) << c.path << " " << response.error().description();
            EXPECT_EQ(response->body, body);
        } else {
            ASSERT_FALSE(response) << c.path << " cap " << c.cap;
            EXPECT_EQ(response.error().kind, Kind::bodyTooLarge);
            EXPECT_EQ(response.error().description(),
                      "The server’s response is larger than the allowed " + std::to_string(c.cap) + " bytes.");
        }
    }
}

TEST_F(HttpClientTest, CancellingMidTransferEndsTheStalledRequest) {
    server.route("GET", "/slow.dmg",
                 CannedResponse::text(std::string(100'000, 'd')).withStall(1000, 60s));
    std::stop_source stop;
    auto pending = std::async(std::launch::async, [&] { return client.get("https://example.com/slow.dmg", {}, stop.get_token()); });
    EXPECT_TRUE(server.waitUntilStalled());  // the headers and the first bytes are out

    const auto cancelledAt = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    const auto response = pending.get();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 30s);  // not the server's 60 s stall
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Kind::cancelled);
    EXPECT_EQ(response.error().description(), "The request was cancelled.");

    std::stop_source already;
    already.request_stop();
    server.clearRequests();
    EXPECT_EQ(client.get("https://example.com/slow.dmg", {}, already.get_token()).error().kind, Kind::cancelled);
    EXPECT_TRUE(server.requests().empty());
}

// The program's end stops every request of every client made from its configuration, whatever
// its caller passed, and no request starts after it.
TEST_F(HttpClientTest, TheProgramsEndEndsEveryRequestOfItsClients) {
    server.route("GET", "/slow.dmg", CannedResponse::text(std::string(100'000, 'd')).withStall(1000, 60s));
    std::stop_source programEnd;
    HttpClientConfig config = server.clientConfig();
    config.endOfProgram = programEnd.get_token();
    const HttpClient one(config);
    const HttpClient another(config);  // built separately from the same configuration
    auto pending = std::async(std::launch::async, [&] { return another.get("https://example.com/slow.dmg"); });
    EXPECT_TRUE(server.waitUntilStalled());

    programEnd.request_stop();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);  // not the server's 60 s stall
    const auto response = pending.get();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Kind::cancelled);

    server.clearRequests();
    EXPECT_EQ(one.get("https://example.com/slow.dmg").error().kind, Kind::cancelled);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, IdleAndTotalTimeOutsEndAStalledTransfer) {
    server.route("GET", "/stalls", CannedResponse::text(std::string(10'000, 's')).withStall(10, 60s));
    server.route("GET", "/trickles", [](const RecordedRequest&) {
        return CannedResponse::text("0123456789").withDelay(60s);
    });
    struct Case {
        const char* path;
        std::chrono::milliseconds idle;
        std::chrono::milliseconds total;
        const char* message;
    };
    const Case cases[] = {
        {"/stalls", 300ms, 60s, "The server stopped responding."},
        {"/trickles", 60s, 400ms, "The request timed out."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server.clearRequests();
        ManualClock clock;
        HttpClientConfig config = server.clientConfig();
        config.clock = &clock;
        const HttpClient timed(config);
        HttpRequest request;
        request.url = std::string("https://example.com") + c.path;
        request.idleTimeout = c.idle;
        request.totalTimeout = c.total;
        auto pending = std::async(std::launch::async, [&] { return timed.send(request); });

        // The time-outs count once the request is under way: the server holds it, or has sent the
        // first bytes and stalls. Time then moves in steps of the shorter time-out until the request
        // ends, so bytes still arriving after a step only postpone the idle time-out to the next.
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        while (server.requests().empty() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
        if (std::string(c.path) == "/stalls") {
            EXPECT_TRUE(server.waitUntilStalled());
        }
        const double step = std::chrono::duration<double>(std::min(c.idle, c.total)).count();
        while (pending.wait_for(50ms) != std::future_status::ready && std::chrono::steady_clock::now() < giveUp)
            clock.advance(step);
        ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);

        const auto response = pending.get();
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, Kind::timedOut);
        EXPECT_EQ(response.error().description(), c.message);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A server that never answers the connection is bounded by the request's own limit; without a
// network path that is "offline", and then requests that need the network fail at once (they never
// reach a server) until the path is back.
TEST_F(HttpClientTest, AnUnreachableServerIsBoundedAndOfflineEndsLaterRequestsAtOnce) {
    test::UnansweredPort unanswered;
    bool path = true;
    HttpClientConfig config = server.clientConfig();
    config.connectTo.insert(config.connectTo.begin(), unanswered.connectTo("unreachable.example"));
    config.networkPathAvailable = [&] { return path; };
    const HttpClient bounded(config);
    HttpRequest request;
    request.url = "https://unreachable.example/feed";
    request.idleTimeout = 300ms;

    const auto unreachable = bounded.send(request);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, Kind::timedOut);

    path = false;
    const auto offline = bounded.send(request);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind, Kind::notConnectedToInternet);
    EXPECT_EQ(offline.error().description(), "The internet connection appears to be offline.");

    server.route("GET", "/ok", CannedResponse::text("ok"));
    const auto shortCut = bounded.get("https://example.com/ok");
    ASSERT_FALSE(shortCut);
    EXPECT_EQ(shortCut.error().kind, Kind::notConnectedToInternet);
    EXPECT_TRUE(server.requests().empty());

    path = true;
    const auto back = bounded.get("https://example.com/ok");
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(back->body, "ok");
}

// A network path but no name that resolves (a name server that never answers): the first failed
// look-up asks the control question, which goes unanswered too, so that request is offline. For a
// while after, requests that need the network fail at once as offline without a look-up or a
// connection, but those to a host that got past its look-up within the while and those to this
// machine. After the while, names are tried again, with a fresh control question.
TEST_F(HttpClientTest, NamesThatCannotBeLookedUpAtAllAreOfflineForAWhile) {
    std::string whyNot;
    const auto names = test::LocalNameServer::start(test::LocalNameServer::Answer::silent, whyNot);
    if (!names) GTEST_SKIP() << whyNot;
    ManualClock clock;
    HttpClientConfig config = server.clientConfig();
    config.connectTo = {"example.com:443:127.0.0.1:" + std::to_string(server.httpsPort())};  // the rest is looked up
    config.clock = &clock;
    config.networkPathAvailable = [] { return true; };
    const HttpClient resolving(config);
    server.route("GET", "/ok", CannedResponse::text("ok"));
    const auto kindOf = [&](const std::string& url) {
        HttpRequest request;
        request.url = url;
        const auto response = resolving.send(request);
        return response ? std::optional<Kind>() : std::optional(response.error().kind);
    };
    const auto controlQuestions = [&] {
        return std::ranges::count_if(names->namesAsked(), [](const std::string& name) { return !name.contains('.'); });
    };

    EXPECT_EQ(kindOf("https://example.com/ok"), std::nullopt);
    EXPECT_EQ(kindOf("https://gone-a.tandrel.test/feed"), Kind::notConnectedToInternet);
    EXPECT_EQ(controlQuestions(), 1);
    EXPECT_EQ(kindOf("https://new.tandrel.test/feed"), Kind::notConnectedToInternet);
    EXPECT_FALSE(names->namesAsked().contains("new.tandrel.test"));
    EXPECT_EQ(kindOf("https://example.com/ok"), std::nullopt);
    EXPECT_EQ(kindOf("http://127.0.0.1:" + std::to_string(server.httpPort()) + "/ok"), std::nullopt);  // this machine
    EXPECT_EQ(server.requests().size(), 3u);

    clock.advance(60);
    EXPECT_EQ(kindOf("https://gone-k.tandrel.test/feed"), Kind::notConnectedToInternet);
    EXPECT_TRUE(names->namesAsked().contains("gone-k.tandrel.test"));
    EXPECT_EQ(controlQuestions(), 2);
}

// Where names can be looked up, a host that is not found is that host's failure, and the control
// question that showed it is believed for a while on the client's clock: dead hosts within the
// while ask it no more, a dead host after it asks again.
TEST_F(HttpClientTest, TheControlQuestionsAnswerIsHeldForAWhile) {
    std::string whyNot;
    const auto names = test::LocalNameServer::start(test::LocalNameServer::Answer::serverFailure, whyNot);
    if (!names) GTEST_SKIP() << whyNot;
    ManualClock clock;
    HttpClientConfig config = server.clientConfig();
    config.connectTo = {};
    config.clock = &clock;
    config.networkPathAvailable = [] { return true; };
    const HttpClient resolving(config);
    const auto kindOf = [&](const std::string& url) {
        const auto response = resolving.get(url);
        return response ? std::optional<Kind>() : std::optional(response.error().kind);
    };
    const auto controlQuestions = [&] {
        return std::ranges::count_if(names->namesAsked(), [](const std::string& name) { return !name.contains('.'); });
    };

    for (char host = 'a'; host < 'f'; ++host)
        EXPECT_EQ(kindOf(std::string("https://gone-") + host + ".tandrel.test/feed"), Kind::cannotFindHost) << host;
    EXPECT_EQ(controlQuestions(), 1);
    clock.advance(NameLookupCheck::kVerdictHoldSeconds + 1);
    EXPECT_EQ(kindOf("https://gone-f.tandrel.test/feed"), Kind::cannotFindHost);
    EXPECT_EQ(controlQuestions(), 2);
}

// A check run in miniature: twenty workers, one client, a live host answering slowly over TLS, and
// feeds on hosts that no longer exist, eight of them among the first requests and then one in
// every three. Where the name server works ("no such name" for the dead hosts, or "server
// failure" as for a lame delegation, or "refused", while it answers the control question), no
// request fails but the dead hosts', each as not found, and none is offline. Where it cannot look
// any name up (a forwarder without upstream refusing or failing every name, the root zone's too;
// a server that never answers; nothing listening), the live host's requests still get through
// (its look-up was made before) and every dead host's request is offline.
TEST_F(HttpClientTest, ACheckRunTellsDeadHostsFromNoNameResolving) {
    using Answer = test::LocalNameServer::Answer;
    server.route("GET", "/live", CannedResponse::text("live").withDelay(100ms));
    HttpClientConfig config = server.clientConfig();
    config.connectTo = {"example.com:443:127.0.0.1:" + std::to_string(server.httpsPort())};
    config.networkPathAvailable = [] { return true; };
    std::vector<std::string> urls;
    for (int i = 0; i < 240; ++i) {
        const bool dead = i < 28 ? i % 3 != 0 || i < 8 : i % 3 == 0;
        urls.push_back(dead ? "https://gone-" + std::to_string(i) + ".tandrel.test/appcast.xml" : "https://example.com/live");
    }
    for (const Answer answer : {Answer::noSuchName, Answer::serverFailure, Answer::refused, Answer::forwarderRefused,
                                Answer::forwarderServerFailure, Answer::silent, Answer::nothingListening}) {
        SCOPED_TRACE(static_cast<int>(answer));
        std::string whyNot;
        const auto names = test::LocalNameServer::start(answer, whyNot);
        if (!names) GTEST_SKIP() << whyNot;
        const HttpClient client(config);
        // The live host's first look-up, as a run's earlier checks would have made it.
        ASSERT_TRUE(client.get("https://example.com/live"));
        std::vector<std::future<std::optional<Kind>>> results;
        {
            WorkerPool workers(20);
            for (const std::string& url : urls)
                results.push_back(workers.async([&client, url]() -> std::optional<Kind> {
                    HttpRequest request;
                    request.url = url;
                    request.idleTimeout = 3s;  // beyond the resolver's one second
                    const auto response = client.send(request);
                    return response ? std::nullopt : std::optional(response.error().kind);
                }));
        }
        int liveFailed = 0, deadFound = 0, deadOffline = 0;
        for (std::size_t i = 0; i < urls.size(); ++i) {
            const auto kind = results[i].get();
            if (urls[i].find("example.com") != std::string::npos) {
                if (kind) ++liveFailed;
                EXPECT_EQ(kind, std::nullopt) << urls[i];
            } else {
                EXPECT_TRUE(kind) << urls[i];
                if (kind == Kind::cannotFindHost) ++deadFound;
                if (kind == Kind::notConnectedToInternet) ++deadOffline;
            }
        }
        EXPECT_EQ(liveFailed, 0);
        const int dead = static_cast<int>(std::ranges::count_if(urls, [](const std::string& url) { return url.contains("gone-"); }));
        const bool namesWork = answer == Answer::noSuchName || answer == Answer::serverFailure || answer == Answer::refused;
        EXPECT_EQ(deadFound, namesWork ? dead : 0);
        EXPECT_EQ(deadOffline, namesWork ? 0 : dead);
        // Once names were found not to resolve, the rest ended as offline without asking: at most
        // the first wave reached the name server, and its control questions.
        if (!namesWork && answer != Answer::nothingListening) {
            EXPECT_LE(names->namesAsked().size(), 20u + 20u);
        }
    }
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    server.route("GET", "/n", [](const RecordedRequest& request) { return CannedResponse::text(request.query); });
    std::vector<std::future<std::expected<HttpResponse, HttpError>>> pending;
    for (int i = 0; i < 8; ++i) {
        pending.push_back(std::async(std::launch::async, [this, i] {
            return client.get("https://api.github.com/n?" + std::to_string(i));
        }));
    }
    for (int i = 0; i < 8; ++i) {
        const auto response = pending[i].get();
        ASSERT_TRUE(response) << response.error().description();
        EXPECT_EQ(response->body, std::to_string(i));
    }
    // Connections are reused from one request to the next.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.get("https://api.github.com/n?again"));
}

// An idle connection serves the next request, and a client keeps as many connections as it had
// requests running at once. The server closes a connection after a second without requests, so
// on a slow machine a connection may have to be opened again; the bounds leave room for that.
TEST_F(HttpClientTest, ConnectionsAreKeptForAsManyCallersAsRanAtOnce) {
    std::mutex mutex;
    std::condition_variable arrived;
    int holding = 0;
    server.route("GET", "/plain", CannedResponse::text("ok"));
    server.route("GET", "/together", [&](const RecordedRequest&) {
        // Answers once four requests are inside at once, so that they use four connections.
        std::unique_lock lock(mutex);
        ++holding;
        arrived.notify_all();
        arrived.wait_for(lock, 30s, [&] { return holding >= 4; });
        return CannedResponse::text("together");
    });

    for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.get("https://api.github.com/plain"));
    EXPECT_LE(server.tlsHandshakes(), 2u);

    const auto inParallel = [&](const char* url, int count) {
        std::vector<std::future<std::expected<HttpResponse, HttpError>>> pending;
        for (int i = 0; i < count; ++i)
            pending.push_back(std::async(std::launch::async, [&] { return client.get(url); }));
        for (auto& response : pending) ASSERT_TRUE(response.get());
    };
    inParallel("https://api.github.com/together", 6);
    const std::size_t afterBurst = server.tlsHandshakes();
    EXPECT_GE(afterBurst, 4u);
    for (int round = 0; round < 5; ++round) inParallel("https://api.github.com/plain", 4);
    EXPECT_LE(server.tlsHandshakes(), afterBurst + 4);
    // The handlers' last use of the lock and the condition variable comes before they end here:
    // taken once more, the lock orders it (the loopback that answered them orders it too, but
    // the thread sanitizer does not see that).
    std::lock_guard lock(mutex);
    EXPECT_GE(holding, 6);
}

}  // namespace
}  // namespace tandrel

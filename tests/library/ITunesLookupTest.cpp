/*
 * Runs the iTunes Store lookup against a local server that answers as itunes.apple.com, and calls
 * its address builder and decoder directly. StoreServer gives the Mac-only and the unrestricted
 * request separate answers, builds a lookup whose client is configured by that server, and lists
 * the requests that arrived. The tests can so check both the answer and the way to it: no Mac
 * result leads to a second request, while a transport or decoding failure ends in an error.
 */
#include "library/ITunesLookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "support/LocalHttpServer.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using test::CannedResponse;
using test::LocalHttpServer;
using test::RecordedRequest;

constexpr const char* kMacTarget = "/lookup?bundleId=com.example.app&entity=macSoftware";
constexpr const char* kAnyTarget = "/lookup?bundleId=com.example.app";

CannedResponse json(std::string body, int status = 200) {
    return CannedResponse::text(std::move(body), status).withContentType("application/json");
}

std::string results(const std::string& objects) { return R"({"resultCount":1,"results":[)" + objects + "]}"; }

// A lookup server that answers the Mac-only request and the unrestricted request separately.
struct StoreServer {
    LocalHttpServer server{LocalHttpServer::Options{{"itunes.apple.com"}}};

    // The query alone decides: a request with entity= gets macOnly, any other gets unrestricted.
    // The handler keeps its own copies of both answers.
    void answer(CannedResponse macOnly, CannedResponse unrestricted) {
        server.route("GET", "/lookup", [macOnly, unrestricted](const RecordedRequest& request) {
            return request.query.find("entity=") != std::string::npos ? macOnly : unrestricted;
        });
    }
    // The client is configured from the running server, so the lookup must be used while this
    // StoreServer lives. A test passes its own clock to control the time-out.
    ITunesLookup lookup(std::chrono::milliseconds timeout = 10s, Clock* clock = nullptr) const {
        ITunesLookup::Options options;
        options.timeout = timeout;
        HttpClientConfig config = server.clientConfig();
        config.clock = clock;
        return ITunesLookup(HttpClient(config), options);
    }
    // Also expects each recorded request to have used TLS and the Store's host name, so a test
    // that compares targets checks those too.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) {
            EXPECT_TRUE(request.overTls);
            EXPECT_EQ(request.host(), "itunes.apple.com");
            out.push_back(request.target);
        }
        return out;
    }
};

TEST(ITunesLookup, PrefersTheMacEditionAndOtherwiseAsksWithoutTheRestriction) {
    struct Case {
        const char* label;
        CannedResponse macOnly;
        CannedResponse unrestricted;
        std::vector<std::string> targets;
        std::optional<std::string> version;  // of the answer; none for no answer
    };
    const std::string macApp = results(R"({"trackId":1,"kind":"mac-software","version":"2.0"})");
    const std::string iosApp = results(R"({"trackId":2,"kind":"software","version":"9.9"})");
    // A 404 or 503 on the first request counts as no Mac result and leads to the second. If that
    // one gets 503 too, the lookup still succeeds with an empty optional, which is why has_value
    // is tested at two levels below.
    const Case cases[] = {
        {"Mac software: one request", json(macApp), json(iosApp), {kMacTarget}, "2.0"},
        {"no Mac result: the second answer whatever its kind", json(R"({"results":[]})"), json(iosApp),
         {kMacTarget, kAnyTarget}, "9.9"},
        {"a first result without kind", json(results(R"({"trackId":3,"version":"1.0"})")), json(iosApp),
         {kMacTarget, kAnyTarget}, "9.9"},
        {"404 first", json("not found", 404), json(iosApp), {kMacTarget, kAnyTarget}, "9.9"},
        {"503 on both: nothing and no failure", json("busy", 503), json("busy", 503), {kMacTarget, kAnyTarget},
         std::nullopt},
        {"empty lists on both", json(R"({"results":[]})"), json(R"({"results":[]})"), {kMacTarget, kAnyTarget},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        StoreServer store;
        store.answer(c.macOnly, c.unrestricted);
        auto answer = store.lookup().lookup("com.example.app");
        ASSERT_TRUE(answer.has_value()) << answer.error().description();
        if (c.version) {
            ASSERT_TRUE(answer->has_value());
            EXPECT_EQ((*answer)->version, c.version);
        } else {
            EXPECT_FALSE(answer->has_value());
        }
        EXPECT_EQ(store.targets(), c.targets);
    }
}

TEST(ITunesLookup, FailuresEndTheLookupWithoutASecondRequest) {
    {
        SCOPED_TRACE("no results key");
        StoreServer store;
        store.answer(json(R"({"resultCount":0})"), json(results("{}")));
        auto answer = store.lookup().lookup("com.example.app");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, ITunesLookupError::Kind::decoding);
        EXPECT_EQ(store.targets(), std::vector<std::string>{kMacTarget});
    }
    {
        SCOPED_TRACE("stalled server");
        StoreServer store;
        store.answer(json(results(std::string(64, ' ') + "{}")).withStall(8, 60s), json(results("{}")));
        ManualClock clock;
        const auto lookup = store.lookup(400ms, &clock);
        // The future is declared after the clock and the lookup its task uses. If an assertion
        // leaves the block early, its destructor waits for the task before they are destroyed.
        auto pending = std::async(std::launch::async, [&] { return lookup.lookup("com.example.app"); });
        // The time-out counts once the request has reached the server and its answer stalls.
        const bool stalled = store.server.waitUntilStalled();
        // 0.4 seconds is the whole 400ms time-out, so the limit passes without a real wait.
        // Whether the server stalled is asserted only after the future has been collected.
        clock.advance(0.4);
        ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
        auto answer = pending.get();
        ASSERT_TRUE(stalled);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind, ITunesLookupError::Kind::network);
        EXPECT_EQ(answer.error().httpKind, HttpError::Kind::timedOut);
        EXPECT_EQ(store.targets(), std::vector<std::string>{kMacTarget});
    }
    {
        SCOPED_TRACE("redirect to http");
        StoreServer store;
        // The plain address has a Mac result ready, so following the redirect would show up as an
        // answer and as a second target.
        store.server.redirect("/lookup", 302, "http://itunes.apple.com/plain");
        store.server.route("GET", "/plain", json(results(R"({"kind":"mac-software"})")));
        auto answer = store.lookup().lookup("com.example.app");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().httpKind, HttpError::Kind::redirectRefused);
        EXPECT_EQ(store.targets(), std::vector<std::string>{kMacTarget});
    }
    {
        SCOPED_TRACE("body over the cap");
        StoreServer store;
        // The 5,242,880 letters alone make 5 MiB, and the JSON around them is well formed, so only
        // the size can be refused.
        store.answer(json(results("{\"releaseNotes\":\"" + std::string(5 * 1024 * 1024, 'n') + "\"}")), json("{}"));
        auto answer = store.lookup().lookup("com.example.app");
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().httpKind, HttpError::Kind::bodyTooLarge);
    }
}

TEST(ITunesLookup, RequestAddressEncodesTheBundleIdentifier) {
    ITunesLookup lookup{HttpClient()};
    EXPECT_EQ(lookup.lookupURL("com.example.app", "macSoftware")->absoluteString(),
              "https://itunes.apple.com/lookup?bundleId=com.example.app&entity=macSoftware");
    // Left as they are, the & would start a second parameter and the # a fragment. They become %26
    // and %23, the = becomes %3D and the space %20.
    EXPECT_EQ(lookup.lookupURL("a&entity=x #y", std::nullopt)->absoluteString(),
              "https://itunes.apple.com/lookup?bundleId=a%26entity%3Dx%20%23y");
}

TEST(ITunesLookup, DecodesResultsStrictly) {
    auto only = ITunesLookup::decodeFirstResult(R"({"results":[{"trackId":42},{"trackId":43}]})");
    ASSERT_TRUE(only.has_value());
    ASSERT_TRUE(only->has_value());
    // Comparing the whole record shows that the first of two results wins and that absent keys
    // leave their fields at the defaults.
    ITunesLookup::Result expected;
    expected.trackId = 42;
    EXPECT_EQ(**only, expected);

    // The extra key price does not make decoding fail, and a null sellerUrl reads as absent. The
    // date becomes seconds since 1970: 1714521600 for midnight UTC plus 25200 for seven hours.
    auto full = ITunesLookup::decodeFirstResult(
        R"({"results":[{"trackId":1,"version":"3.1","kind":"mac-software","releaseNotes":"Fixes","trackViewUrl":"https://apps.apple.com/app/id1","sellerUrl":null,"currentVersionReleaseDate":"2024-05-01T07:00:00Z","price":0}]})");
    ASSERT_TRUE(full.has_value() && full->has_value());
    EXPECT_EQ((*full)->trackViewUrl->absoluteString(), "https://apps.apple.com/app/id1");
    EXPECT_FALSE((*full)->sellerUrl.has_value());
    EXPECT_EQ((*full)->currentVersionReleaseDate, 1714546800.0);

    // One bad field fails the whole answer instead of being dropped; so do an object where the
    // list belongs and a body that is not JSON.
    for (const char* bad : {R"({"results":[{"currentVersionReleaseDate":"2024-05-01T07:00:00.5Z"}]})",
                            R"({"results":[{"trackViewUrl":"not a url"}]})", R"({"results":{}})", "<html>"}) {
        SCOPED_TRACE(bad);
        auto decoded = ITunesLookup::decodeFirstResult(bad);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().kind, ITunesLookupError::Kind::decoding);
    }
}

}  // namespace
}  // namespace tandrel

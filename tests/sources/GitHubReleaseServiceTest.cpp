/*
 * Runs the GitHub release service against a local HTTP server and checks its results, the requests
 * it sent, its log lines and the state it stores. A test first sets routes, settings or stored
 * state and then calls make(), because the service is handed its settings when it is built.
 * Services built within one test share the defaults, the repository cache and the clock, so a
 * second one shows what outlives the first. Time passes only when a test changes the now field.
 */
#include "sources/GitHubReleaseService.h"

#include <gtest/gtest.h>

#include "base/Dates.h"
#include "base/Json.h"
#include "platform/UserDefaults.h"
#include "sources/GitHubProvider.h"
#include "sources/GitHubRepositoryEvidence.h"
#include "support/LocalHttpServer.h"
#include "support/LogRecorder.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::RecordedRequest;

constexpr double kDay = 86'400;

// Builds one release in the shape of a GitHub API answer. The body is padded with spaces and a
// line break, so a test that expects "Notes for v2.0.0" also checks the trimming. The assets carry
// no size, so a downloadSize in a result has to come from the served file.
nlohmann::json releaseObject(const std::string& tag, std::initializer_list<std::string> assetNames = {}) {
    nlohmann::json assets = nlohmann::json::array();
    // These addresses name github.com, while the tests register only their paths: the client
    // configuration taken from the local server brings such requests to it.
    for (const auto& name : assetNames)
        assets.push_back({{"name", name},
                          {"browser_download_url", "https://github.com/o/r/releases/download/" + tag + "/" + name}});
    return {{"tag_name", tag},
            {"html_url", "https://github.com/o/r/releases/tag/" + tag},
            {"body", "  Notes for " + tag + "\n"},
            {"prerelease", false},
            {"assets", assets}};
}

CannedResponse json(const nlohmann::json& value, int status = 200) {
    return CannedResponse::text(value.dump(), status).withContentType("application/json");
}

class GitHubReleaseServiceTest : public ::testing::Test {
protected:
    // Both architectures are fixed, so the choice of an asset does not depend on the machine that
    // runs the tests.
    GitHubReleaseServiceTest() {
        settings.architectureContext.hostArch = CPUArchitecture::arm64;
        settings.architectureContext.preferredArch = CPUArchitecture::arm64;
    }

    // Hands out the fixture's own defaults and repository cache on each call, so state stored by
    // one service is there for the next. The clock reads now through this at the time of asking,
    // which lets a test move time under a service that already exists. The designated initializers
    // have to keep the order in which the struct declares its fields.
    GitHubReleaseServiceDependencies dependencies() {
        return GitHubReleaseServiceDependencies{
            .http = HttpClient(server.clientConfig()),
            .defaults = defaults,
            .classificationCache = classification,
            .releaseNotes = nullptr,
            .architectureOverrides = nullptr,
            .caskHomepage = {},
            .caskToken = {},
            .wallClock = [this] { return now; },
        };
    }
    // Each call gives a service with empty memory. A test that needs results remembered by the
    // service itself must keep the pointer and not call make() again.
    std::shared_ptr<GitHubReleaseService> make() {
        return std::make_shared<GitHubReleaseService>(settings, dependencies());
    }
    // Keeps the order in which the server lists its requests and matches the path alone, without
    // the query.
    std::vector<RecordedRequest> requestsTo(std::string_view pathPrefix) const {
        std::vector<RecordedRequest> found;
        for (auto& request : server.requests())
            if (request.path.starts_with(pathPrefix)) found.push_back(std::move(request));
        return found;
    }

    // The directory has to stay above defaults and classification: members are built in the order
    // of declaration and destroyed in reverse, so both find it when they are built and are gone
    // before it is.
    test::TempDir dir;
    test::LocalHttpServer server;
    // Seconds since 1970. It is declared above the objects whose clocks read it, so they can't see
    // it uninitialised.
    double now = 1'750'000'000;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir / "Preferences", "standard");
    std::shared_ptr<GitHubClassificationCache> classification =
        std::make_shared<GitHubClassificationCache>(dir / "Support", [this] { return now; });
    GitHubReleaseServiceSettings settings;
    // The installed version is 1.0.0, so releases such as v1.2.0 or v2.0.0 count as newer unless a
    // test changes currentVersion.
    AppInstallation app = test::makeInstallation("1.0.0", std::nullopt, "com.example.app");
    const GitHubRepositoryHint repo{"o", "r"};
};

// Follows one rate limit through three services. The first stores it in the defaults, the second
// reads it from there, and the third finds that its window has passed.
TEST_F(GitHubReleaseServiceTest, RateLimitIsLoggedPersistedAndRefusesTheNextServicesSearch) {
    test::LogRecorder log;
    // A 403 with 0 requests remaining is what marks the limit. The reset lies 600 seconds ahead,
    // below the one-hour cap that the next test checks, so it is stored as sent.
    server.route("GET", "/repos/o/r/releases/latest",
                 json({{"message", "rate limited"}}, 403)
                     .withHeader("X-RateLimit-Remaining", "0")
                     .withHeader("X-RateLimit-Reset", std::to_string(static_cast<long>(now + 600))));
    auto service = make();
    const auto limited = service->fetchLatestPublishedRelease(repo, false, CPUArchitecture::arm64, {});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, GitHubServiceError::Kind::rateLimited);
    EXPECT_EQ(log.messages("GitHubReleaseService"),
              std::vector<std::string>{"GitHub API rate limited (status 403), 0 remaining (header-derived)"});
    EXPECT_NE(log.lines().back().find("WARN"), std::string::npos);
    EXPECT_EQ(defaults->integerForKey(GitHubApiClient::remainingKey), 0);
    EXPECT_EQ(defaults->doubleForKey(GitHubApiClient::resetTimestampKey), now + 600);

    // A new service takes over a window that is still ahead; with 3 left it sends no search.
    ASSERT_TRUE(defaults->setInteger(GitHubApiClient::remainingKey, 3));
    auto next = make();
    // The 3 comes from the stored value alone, since this service has not sent a request yet.
    EXPECT_EQ(next->apiClient().rateLimitRemaining(), 3);
    // Clears the first service's request, so that the empty list below speaks for the search
    // alone.
    server.clearRequests();
    const auto search = next->searchRepositories(app, {});
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error().kind, GitHubServiceError::Kind::rateLimited);
    EXPECT_TRUE(server.requests().empty());
    // Release requests are still sent.
    (void)next->fetchLatestPublishedRelease(repo, false, CPUArchitecture::arm64, {});
    // The limit holds back searches but not this request. Its 403 carries the same headers again,
    // so the stored state is back at 0 remaining with the same reset.
    EXPECT_EQ(server.requests().size(), 1u);

    // Once the window has passed, a new service starts from 60 again.
    now += 601;
    // The clock is now one second past the reset at 600. The stored 0 no longer counts, although
    // it is still in the defaults.
    EXPECT_EQ(make()->apiClient().rateLimitRemaining(), 60);
}

// Limit headers count on answers other than a 403 as well. Readable values are stored, while
// unreadable ones leave the known state as it was.
TEST_F(GitHubReleaseServiceTest, RateLimitHeadersOfOtherAnswersAreTakenOverAndTheResetIsClamped) {
    // The plus sign in "+41" is accepted. The reset lies ten years ahead and is cut to now + 3600,
    // so a wrong header can't block searches for longer than an hour.
    server.route("GET", "/repos/o/r/releases/latest",
                 json({{"message", "Not Found"}}, 404)
                     .withHeader("X-RateLimit-Remaining", "+41")
                     .withHeader("X-RateLimit-Reset", std::to_string(static_cast<long>(now + 10 * 365 * kDay))));
    // Neither "many" nor "12s" is a whole number. A parser that stopped at the first letter would
    // take 12 from the second one and move the reset into the past.
    server.route("GET", "/repos/o/r/tags", json(nlohmann::json::array()).withHeader("X-RateLimit-Remaining", "many")
                                              .withHeader("X-RateLimit-Reset", "12s"));
    auto service = make();
    const auto missing = service->fetchLatestPublishedRelease(repo, false, CPUArchitecture::arm64, {});
    // The outer value says that the request succeeded, the inner one that there is no release. A
    // 404 is thus an answer and not an error.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_EQ(service->apiClient().rateLimitRemaining(), 41);
    EXPECT_EQ(defaults->integerForKey(GitHubApiClient::remainingKey), 41);
    EXPECT_EQ(defaults->doubleForKey(GitHubApiClient::resetTimestampKey), now + 3600);

    // Without this setting fetchTags sends no request, and the unreadable headers would never
    // arrive.
    settings.showBetaUpdates = true;
    auto beta = make();
    (void)beta->fetchTags(repo, {});
    // The 41 was stored by the first service. It would be gone if the bad headers had been read as
    // 0 or had reset the state to 60.
    EXPECT_EQ(beta->apiClient().rateLimitRemaining(), 41);
    EXPECT_EQ(beta->apiClient().rateLimitResetDate(), now + 3600);
}

// A page with 100 entries counts as full and leads to the next one, up to page five. The table
// checks which pages are asked for and what comes out of them.
TEST_F(GitHubReleaseServiceTest, PaginationStopsAtAShortPageOrPageFiveAndFailsOnALaterPage) {
    struct Row {
        const char* name;
        // Gets the page number from the request, so one row can answer each page differently.
        std::function<CannedResponse(int page)> answer;
        std::vector<std::string> pagesAsked;
        std::optional<std::string> tag;  // the answer
        bool fails = false;
    };
    // Builds a page of count releases. The extra tag comes first and counts towards the total, and
    // the list size serves as minor number: page(100, 2, "v3.1.0") gives v3.1.0 and then v2.1 to
    // v2.99, 100 entries in all.
    const auto page = [](int count, int major, const std::string& extraTag = {}) {
        nlohmann::json list = nlohmann::json::array();
        if (!extraTag.empty()) list.push_back(releaseObject(extraTag));
        while (static_cast<int>(list.size()) < count)
            list.push_back(releaseObject("v" + std::to_string(major) + "." + std::to_string(list.size())));
        return list;
    };
    // The call below asks for major version 3. In the first row only v3.1.0 fits, and the empty
    // second page ends the loop. In the second row nothing fits, so full pages are read up to the
    // fifth. In the third row page one already holds v3 releases, yet the 500 on page three fails
    // the whole call: a partial list is not used.
    const Row rows[] = {
        {"exactly one hundred", [&](int p) { return json(p == 1 ? page(100, 2, "v3.1.0") : nlohmann::json::array()); },
         {"1", "2"}, "v3.1.0"},
        {"filter drops everything", [&](int) { return json(page(100, 2)); }, {"1", "2", "3", "4", "5"}, std::nullopt},
        {"later page fails", [&](int p) { return p == 1 ? json(page(100, 3)) : p == 2 ? json(page(100, 2)) : json({}, 500); },
         {"1", "2", "3"}, std::nullopt, true},
    };
    for (const auto& row : rows) {
        // Each round replaces the answer for the same path. The page number is the text after the
        // last equals sign, which needs the page to be the last query parameter.
        server.route("GET", "/repos/o/r/releases", [&](const RecordedRequest& request) {
            return row.answer(std::stoi(request.query.substr(request.query.rfind('=') + 1)));
        });
        server.clearRequests();
        // A new service for each row keeps remembered results of one row out of the next.
        const auto result = make()->fetchReleases(repo, CPUArchitecture::arm64, VersionBranchSelection{3, "github"}, {});
        std::vector<std::string> pages;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.header("Accept"), "application/vnd.github+json");
            pages.push_back(request.query.substr(request.query.rfind('=') + 1));
        }
        EXPECT_EQ(pages, row.pagesAsked) << row.name;
        EXPECT_EQ(!result, row.fails) << row.name;
        // A failed result holds no value to look into, so the tag is compared only on success.
        if (result) {
            EXPECT_EQ(*result ? std::optional((*result)->tagName) : std::nullopt, row.tag) << row.name;
        }
    }
}

TEST_F(GitHubReleaseServiceTest, TagsOnlyWithBetaUpdatesAndNewestFirst) {
    // By text v1.9.0 would come last in order and win; by number 10 is above 9, so v1.10.0 is the
    // newest. The entry without a name is skipped and does not fail the list.
    server.route("GET", "/repos/o/r/tags",
                 json(nlohmann::json::array({{{"name", "v1.9.0"}}, {{"name", "v1.10.0"}}, {{"name", "v1.2.0"}}, {{"x", 1}}})));
    // With beta updates off the call succeeds with no tag, and it does so before sending a
    // request.
    const auto off = make()->fetchTags(repo, {});
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
    EXPECT_TRUE(server.requests().empty());

    settings.showBetaUpdates = true;
    const auto tag = make()->fetchTags(repo, {});
    ASSERT_TRUE(tag && *tag);
    EXPECT_EQ((*tag)->tagName, "v1.10.0");
    EXPECT_EQ((*tag)->latestVersion, "1.10.0");
    // The tag list holds no page address, so this one is put together from the repository and the
    // tag. A tag has no assets either, hence no download.
    EXPECT_EQ((*tag)->htmlURL->absoluteString(), "https://github.com/o/r/releases/tag/v1.10.0");
    EXPECT_FALSE((*tag)->downloadURL);
}

// The fallback works without the API. It learns the tag from the address that the latest page
// redirects to, then reads the links in the asset list of that tag.
TEST_F(GitHubReleaseServiceTest, ReleasePageFallbackFollowsTheLatestRedirectAndReadsTheAssetList) {
    server.redirect("/o/r/releases/latest", 302, "https://github.com/o/r/releases/tag/v1.2.0");
    server.route("GET", "/o/r/releases/tag/v1.2.0", CannedResponse::text("<html>release</html>"));
    // Of the four links one candidate may remain: the second repeats the first, the third adds
    // only a query, and the last belongs to release v1.1.0.
    server.route("GET", "/o/r/releases/expanded_assets/v1.2.0",
                 CannedResponse::text(R"(<a href="/o/r/releases/download/v1.2.0/App.dmg">
                                         <a href="/o/r/releases/download/v1.2.0/App.dmg">
                                         <a href="/o/r/releases/download/v1.2.0/App.dmg?x=1">
                                         <a href="/o/r/releases/download/v1.1.0/Old.dmg">)")
                     .withContentType("text/html"));
    test::LogRecorder log;
    auto release = make()->resolveAssetsFromReleasePage(repo, CPUArchitecture::arm64, {});
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->tagName, "v1.2.0");
    EXPECT_EQ((*release)->downloadURL->absoluteString(), "https://github.com/o/r/releases/download/v1.2.0/App.dmg");
    EXPECT_EQ(UpdateArtifactCandidate::decodeList(*(*release)->artifactPayload)->size(), 1u);
    EXPECT_EQ(log.messages("GitHubReleaseService"),
              std::vector<std::string>{"Resolved GitHub release assets through the public release page."});

    // A redirected asset list is refused: the tag alone is the answer.
    server.redirect("/o/r/releases/expanded_assets/v1.2.0", 302, "https://github.com/o/r/releases/expanded_assets/v1.1.0");
    release = make()->resolveAssetsFromReleasePage(repo, CPUArchitecture::arm64, {});
    ASSERT_TRUE(release && *release);
    EXPECT_FALSE((*release)->downloadURL);
    EXPECT_EQ((*release)->htmlURL->absoluteString(), "https://github.com/o/r/releases/tag/v1.2.0");

    // A repository without releases redirects to its release list: no release.
    server.redirect("/o/r/releases/latest", 302, "https://github.com/o/r/releases");
    // The list page loads with status 200, so it is the missing tag in its address, not a failed
    // request, that means there is no release.
    server.route("GET", "/o/r/releases", CannedResponse::text("<html>list</html>"));
    release = make()->resolveAssetsFromReleasePage(repo, CPUArchitecture::arm64, {});
    ASSERT_TRUE(release);
    EXPECT_FALSE(*release);
}

// An identifier that starts with io.github names owner and repository in its next two parts, so
// neither a probe nor a search is needed.
TEST_F(GitHubReleaseServiceTest, DetectionFromTheBundleIdentifierAsksNothing) {
    app.bundleIdentifier = "io.github.foo.bar";
    const auto found = make()->detectRepository(app, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (GitHubRepositoryHint{"foo", "bar"}));
    EXPECT_TRUE(server.requests().empty());
}

// Detection runs in two stages: it first probes repositories guessed from the identifier and the
// name, then searches and checks the hits from the highest score down.
TEST_F(GitHubReleaseServiceTest, SearchHitsAreScoredAndTheFirstConfirmedOneWins) {
    app.name = "Foo Bar";
    app.bundleIdentifier = "com.foo.foobar";
    server.route("GET", "/search/repositories",
                 json({{"items", nlohmann::json::array({
                                     {{"full_name", "other/unrelated"}, {"name", "unrelated"}},
                                     {{"full_name", "x/foo-bar"}, {"name", "foo-bar"}},
                                     {{"full_name", "foo/foo-bar"}, {"name", "foo-bar"}},
                                     {{"full_name", "y/foobar"}, {"name", "foobar"}},
                                 })}}));
    // Only these two hits have a release page. The best hit, foo/foo-bar, has none and is passed
    // over. y/foobar could be confirmed too, but it is never asked because x/foo-bar comes first.
    server.route("GET", "/x/foo-bar/releases", CannedResponse::text("releases"));
    server.route("GET", "/y/foobar/releases", CannedResponse::text("releases"));
    test::LogRecorder log;
    auto service = make();
    const auto found = service->detectRepository(app, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (GitHubRepositoryHint{"x", "foo-bar"}));

    const auto searches = requestsTo("/search/");
    ASSERT_EQ(searches.size(), 1u);
    // The space within the name is sent as %20, while plus signs separate the name from the search
    // qualifiers.
    EXPECT_EQ(searches[0].query, "q=foo%20bar+in:name+fork:false&sort=stars&per_page=10");
    std::vector<std::string> heads;
    for (const auto& request : server.requests())
        if (request.method == "HEAD") heads.push_back(request.path);
    // The probe under the owner guess first, then the hits by score: foo/foo-bar 157, x/foo-bar 107.
    EXPECT_EQ(heads, (std::vector<std::string>{"/foo/foo-bar", "/foo/foobar", "/foo/foo-bar/releases",
                                               "/x/foo-bar/releases"}));
    EXPECT_EQ(log.messages("GitHubReleaseService").back(), "GitHub repo discovered via API search for Foo Bar: x/foo-bar");

    // Both outcomes are remembered for the life of the service.
    server.clearRequests();
    EXPECT_EQ(*service->detectRepository(app, {}), (GitHubRepositoryHint{"x", "foo-bar"}));
    EXPECT_TRUE(server.requests().empty());
}

// Keeps a failed search apart from an empty one. If the failure were remembered as "no
// repository", the app would go without updates for the life of the service.
TEST_F(GitHubReleaseServiceTest, ARefusedSearchIsNotRememberedAsNoRepository) {
    app.name = "Widget";
    app.bundleIdentifier = "com.apple.widget";  // no probe for a platform owner
    server.route("GET", "/search/repositories", json({{"message", "limit"}}, 403));
    auto service = make();
    EXPECT_FALSE(service->detectRepository(app, {}));
    // A later detection asks again instead of answering "no repository" from memory.
    server.route("GET", "/search/repositories", json({{"items", nlohmann::json::array()}}));
    const auto second = service->detectRepository(app, {});
    // The search worked and found nothing: a value that holds no repository, unlike the error
    // above.
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    // The refused search and the repeated one make two. The third detection below must leave this
    // count unchanged.
    EXPECT_EQ(requestsTo("/search/").size(), 2u);
    // A definite empty answer is remembered.
    (void)service->detectRepository(app, {});
    EXPECT_EQ(requestsTo("/search/").size(), 2u);
    for (const auto& request : server.requests()) EXPECT_NE(request.method, "HEAD") << request.path;
}

TEST_F(GitHubReleaseServiceTest, ClassificationFileHoldsSecondsSince2001AndExpiresEntries) {
    classification->recordRepository("com.x", repo);
    const auto file = dir / "Support" / "github-classification-v3.json";
    // The stored time counts from 2001 and the clock from 1970, 978'307'200 seconds apart:
    // 1'750'000'000 becomes 771'692'800. Files already on disk depend on this base and on the key
    // names.
    EXPECT_EQ(*parseJson(test::readFile(file)),
              nlohmann::json::parse(R"({"com.x":{"owner":"o","repo":"r","timestamp":)" +
                                    std::to_string(static_cast<long>(now - 978'307'200)) + "}}"));

    // An entry is kept up to and including 14 days, that is 1'209'600 seconds, and dropped one
    // second later. A negative age means that the clock now stands before the time of the record:
    // 299 seconds are tolerated, 301 are not.
    const struct {
        double age;
        bool kept;
    } rows[] = {{14 * kDay, true}, {14 * kDay + 1, false}, {-299, true}, {-301, false}};
    for (const auto& row : rows) {
        double later = now + row.age;
        // Written anew in each round, because an expired entry is also removed from the file. The
        // record carries the time now, and the reopened cache reads it with the shifted clock.
        classification->recordRepository("com.x", repo);
        GitHubClassificationCache reopened(dir / "Support", [&later] { return later; });
        EXPECT_EQ(reopened.cachedRepository("com.x").has_value(), row.kept) << row.age;
        EXPECT_EQ(parseJson(test::readFile(file))->contains("com.x"), row.kept) << row.age;
        // Bundle identifiers are compared with their case. The rows in which com.x is kept are the
        // ones that prove it.
        EXPECT_FALSE(reopened.cachedRepository("COM.X"));
    }

    // A malformed file counts as empty and is replaced by the next record.
    test::TempDir other;
    other.write("github-classification-v3.json", "{not json");
    std::filesystem::permissions(other / "github-classification-v3.json", std::filesystem::perms(0600));
    GitHubClassificationCache broken(other.path(), [this] { return now; });
    EXPECT_FALSE(broken.cachedRepository("com.x"));
    broken.recordRepository("com.y", repo);
    // The size of 1 shows that the file is valid JSON again and holds com.y alone.
    EXPECT_EQ(parseJson(test::readFile(other / "github-classification-v3.json"))->size(), 1u);
}

TEST_F(GitHubReleaseServiceTest, SecondCheckWithinThirtyMinutesAnswersFromTheCache) {
    // A universal build fits the arm64 setting, so the result has a download. That matters here,
    // because a newer release without one is not cached.
    server.route("GET", "/repos/o/r/releases/latest", json(releaseObject("v1.2.0", {"App-universal.zip"})));
    server.route("GET", "/o/r/releases/download/v1.2.0/App-universal.zip", CannedResponse::text(std::string(1234, 'z')));
    // With the repository already known, detection sends nothing and the requests below belong to
    // the release check.
    classification->recordRepository(app.bundleIdentifier, repo);
    auto service = make();
    const auto first = service->checkForUpdate(app, {});
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->latestVersion, "1.2.0");

    server.clearRequests();
    test::LogRecorder log;
    // Exactly 1800 seconds still counts as fresh; the extra second further down ends it.
    now += 1800;
    const auto second = service->checkForUpdate(app, {});
    ASSERT_TRUE(second && *second);
    // Equal ids show that the stored result itself came back. A newly built one gets another id,
    // as the check after the expiry shows.
    EXPECT_EQ((*second)->id, (*first)->id);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(log.messages("GitHubReleaseService").back(), "Using cached GitHub result for com.example.app: latest=1.2.0");

    now += 1;
    EXPECT_NE((*service->checkForUpdate(app, {}))->id, (*first)->id);
    EXPECT_FALSE(server.requests().empty());
}

TEST_F(GitHubReleaseServiceTest, NoReleaseForgetsTheRepositoryButAFailureKeepsItAndIsNotCached) {
    classification->recordRepository(app.bundleIdentifier, repo);
    // The API and the public release page both fail, so no source can answer. The error reports
    // the 502 of the API and not the 503 of the page.
    server.route("GET", "/repos/o/r/releases/latest", json({{"message", "Server Error"}}, 502));
    server.route("GET", "/o/r/releases/latest", CannedResponse::text("busy", 503));
    auto service = make();
    const auto failed = service->checkForUpdate(app, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(providerErrorDescription(failed.error()), "Update check failed: GitHub answered with status 502.");
    // A server failure says nothing about the repository, so the entry stays for the next check.
    EXPECT_EQ(classification->cachedRepository(app.bundleIdentifier), repo);

    // Asked again, with nothing cached; now GitHub says there is no release at all.
    server.route("GET", "/repos/o/r/releases/latest", json({{"message", "Not Found"}}, 404));
    server.route("GET", "/o/r/releases/latest", CannedResponse::text("missing", 404));
    server.clearRequests();
    const auto none = service->checkForUpdate(app, {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Requests were sent again, so the earlier failure was not answered from memory.
    EXPECT_FALSE(server.requests().empty());
    // Both sources answered 404, which is definite. The entry is dropped so that a wrong
    // repository does not stick to the app.
    EXPECT_FALSE(classification->cachedRepository(app.bundleIdentifier));
}

TEST_F(GitHubReleaseServiceTest, ANewerReleaseWithoutDownloadIsNotCachedAndAnOlderOneOpensItsPage) {
    classification->recordRepository(app.bundleIdentifier, repo);
    // Setup.exe is no file for a Mac app, so the release is newer but has nothing to download, and
    // the result points to its page instead.
    server.route("GET", "/repos/o/r/releases/latest", json(releaseObject("v2.0.0", {"Setup.exe"})));
    auto service = make();
    const auto newer = service->checkForUpdate(app, {});
    ASSERT_TRUE(newer && *newer);
    EXPECT_FALSE((*newer)->downloadURL);
    EXPECT_EQ((*newer)->actionPayload.at("websiteURL"), "https://github.com/o/r/releases/tag/v2.0.0");
    server.clearRequests();
    (void)service->checkForUpdate(app, {});
    // The clock has not moved, so a cached result would have left this list empty. The changed
    // route further down relies on the same rule.
    EXPECT_FALSE(server.requests().empty());

    app.currentVersion = "2.0.0";
    server.route("GET", "/repos/o/r/releases/latest", json(releaseObject("v2.0.0", {"App.dmg"})));
    const auto same = service->checkForUpdate(app, {});
    ASSERT_TRUE(same && *same);
    // App.dmg would fit, but the installed version is already 2.0.0, so no download is offered and
    // no size is given.
    EXPECT_FALSE((*same)->downloadURL);
    EXPECT_FALSE((*same)->actionPayload.contains("downloadSize"));
    EXPECT_EQ((*same)->releaseNotes, "Notes for v2.0.0");
    EXPECT_EQ((*same)->releaseNotesResult->confidence, 0.9);
}

TEST_F(GitHubReleaseServiceTest, PinnedBranchOfAnotherProviderFails) {
    // Branch 1 matches the installed 1.0.0, which leaves the provider name as the reason for the
    // failure.
    settings.versionBranches[versionBranchInstallationKey(app)] = VersionBranchSelection{1, "homebrew"};
    classification->recordRepository(app.bundleIdentifier, repo);
    const auto result = make()->checkForUpdate(app, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(providerErrorDescription(result.error()),
              "The installed app is now on a different major version. Choose a branch again; Tandrel will not "
              "downgrade it.");
    // The pin is checked before any request, even though the repository is already known.
    EXPECT_TRUE(server.requests().empty());
}

// Passes through the provider, a service made by its factory, detection, release choice and the
// final payload, with only the server and the plan builder replaced.
TEST_F(GitHubReleaseServiceTest, GitHubProviderAnswersARealReleaseEndToEnd) {
    // Both methods refuse, so the test looks at the release information alone and needs no valid
    // plan.
    struct NoPlans final : TypedPlanBuilding {
        std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo&, const AppInstallation&, double,
                                                                 const TypedPlanInputs&) const override {
            return std::unexpected(GitHubTypedPlanError{GitHubTypedPlanError::Kind::missingReleaseIdentity});
        }
        std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate&, const AppInstallation&,
                                                                         const TypedPlanInputs&) const override {
            return std::unexpected(GitHubTypedPlanError{GitHubTypedPlanError::Kind::installedStateChanged});
        }
    };
    server.route("GET", "/repos/o/r/releases/latest",
                 json(releaseObject("v1.5.0", {"App-arm64.dmg", "App-x86_64.dmg", "App-universal.zip"})));
    // Only the universal file is served. Its 4321 bytes are the source of the downloadSize
    // expected below.
    server.route("GET", "/o/r/releases/download/v1.5.0/App-universal.zip", CannedResponse::text(std::string(4321, 'z')));
    GitHubProviderArguments arguments{ProviderIdentity::github(), settings.architectureContext, false, {}};
    GitHubProvider provider(arguments, GitHubProviderDependencies{.makeReleaseService = GitHubReleaseService::factory(dependencies()),
                                                                  .electronUpdaterRepository = electronUpdaterRepository,
                                                                  .planBuilder = std::make_shared<NoPlans>()});
    // The identifier yields o/r directly, so no search route is needed.
    app.bundleIdentifier = "io.github.o.r";
    const auto answer = provider.checkForUpdate(app, {});
    ASSERT_TRUE(answer && *answer);
    const UpdateInfo& info = **answer;
    EXPECT_EQ(info.providerIdentifier, "github");
    EXPECT_EQ(info.latestVersion, "1.5.0");
    EXPECT_EQ(info.downloadURL->absoluteString(), "https://github.com/o/r/releases/download/v1.5.0/App-universal.zip");
    EXPECT_EQ(info.actionPayload.at("githubOwner"), "o");
    EXPECT_EQ(info.actionPayload.at("githubRepository"), "r");
    EXPECT_EQ(info.actionPayload.at("githubReleaseTag"), "v1.5.0");
    EXPECT_EQ(info.actionPayload.at("downloadSize"), "4321");
    // The universal file is chosen as the download, but all three assets stay in the payload as
    // candidates, the x86_64 one included.
    EXPECT_EQ(UpdateArtifactCandidate::decodeList(info.actionPayload.at("artifactCandidates"))->size(), 3u);
    EXPECT_EQ(info.releaseNotes, "Notes for v1.5.0");
    // The repository found from the identifier was also recorded in the shared cache.
    EXPECT_EQ(classification->cachedRepository("io.github.o.r"), repo);
    for (const auto& request : requestsTo("/repos/")) EXPECT_EQ(request.header("User-Agent"), "Tandrel/1.0");
}

}  // namespace
}  // namespace tandrel

/*
 * Follows a release-notes view from its first appearance through loading to text, a failure notice
 * or a "none provided" message. The fixture holds background jobs in a queue and main-thread
 * deliveries in a manual executor, so a test can look at the state between the start of a load and
 * its answer. A load needs both steps in that order: run the job, then the pending main-thread
 * work. The tests cover which version sections are kept, when a new address starts a load, and
 * that a cancelled run writes nothing.
 */
#include "app/whatsnew/ReleaseNotesRemoteTextView.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/MainExecutor.h"
#include "releasenotes/RemoteReleaseNotesFetcher.h"
#include "support/LocalHttpServer.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::LocalHttpServer;
using Kind = ReleaseNotesRemoteTextView::Content::Kind;
using LoadState = ReleaseNotesRemoteTextView::LoadState;

// The text must be a valid address, as the parse result is dereferenced without a check.
Url url(std::string_view text) { return *Url::parse(text); }

// The versions whose "Changes in <version>" lines a shown text holds, in order.
std::vector<std::string> versionsIn(const std::string& text) {
    std::vector<std::string> versions;
    const std::string marker = "Changes in ";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        // A version ends at the next newline or space. If neither follows, find_first_of gives
        // npos and the subtraction still yields a count beyond the end, so substr takes the rest
        // of the text.
        versions.push_back(text.substr(start, text.find_first_of("\n ", start) - start));
    }
    return versions;
}

std::string sections(const std::vector<std::string>& versions) {
    std::string text;
    // Puts each version in the heading and in the item below it. versionsIn reads only the item,
    // so a version counts as shown when the body of its section survived: "2.0" gives "## 2.0" and
    // "- Changes in 2.0".
    for (const std::string& version : versions) text += "## " + version + "\n- Changes in " + version + "\n";
    return text;
}

// The view over the program's fetcher and a local HTTPS server; the fetcher's clock moves on with
// every call, so nothing is served from its cache and every load reaches the server. The view's
// background work waits in `jobs` until the test runs it.
struct RemoteNotesFixture : ::testing::Test {
    LocalHttpServer server{LocalHttpServer::Options{.hostNames = {"notes.example"}}};
    double clock = 1'000'000;
    // Has to be declared after the server and the clock: members are built in order of
    // declaration, and the fetcher takes its client settings from the running server.
    RemoteReleaseNotesFetcher fetcher{HttpClient(server.clientConfig()), [this] { return clock += 1000; }};
    ManualMainExecutor main;
    std::deque<std::function<void()>> jobs;

    std::shared_ptr<ReleaseNotesRemoteTextView> view(std::string_view address, std::optional<std::int64_t> scope = {}) {
        return ReleaseNotesRemoteTextView::make(
            url(address), scope,
            {main,
             [this](const Url& page) -> std::expected<std::string, std::string> {
                 auto fetched = fetcher.fetchText(page);
                 // The view's page loader reports failures as plain text, so the fetcher's error
                 // is reduced to its description here.
                 if (!fetched) return std::unexpected(fetched.error().description());
                 return fetched->text;
             },
             [this](std::function<void()> job) { jobs.push_back(std::move(job)); }});
    }
    // Runs jobs until the queue is empty, including those that a job adds, and only then delivers
    // the answers. Delivery happens once, so a job queued by a delivered answer would wait for the
    // next call.
    void finish() {
        while (!jobs.empty()) {
            // The job is moved out and removed before it runs, so it may add to the queue without
            // disturbing the entry being executed.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
        main.runPending();
    }
    std::string shown(const std::shared_ptr<ReleaseNotesRemoteTextView>& v) {
        v->appear();
        finish();
        // A fatal assertion cannot be used in a function that returns a value, so a wrong kind is
        // recorded and the text is returned anyway.
        EXPECT_EQ(v->content().kind, Kind::text);
        return v->content().text;
    }
};

TEST_F(RemoteNotesFixture, KeepsTheTenNewestSectionsInEitherOrder) {
    std::vector<std::string> newestFirst;
    // Twelve sections against a limit of ten, so 1.2 and 1.1 have to go. The minor numbers pass 9
    // on purpose: 1.10 must count as newer than 1.9, which a comparison as text would get wrong.
    for (int minor = 12; minor >= 1; --minor) newestFirst.push_back("1." + std::to_string(minor));
    const std::vector<std::string> oldestFirst(newestFirst.rbegin(), newestFirst.rend());
    server.route("GET", "/newest", CannedResponse::text(sections(newestFirst)));
    server.route("GET", "/oldest", CannedResponse::text(sections(oldestFirst)));

    auto newest = view("https://notes.example/newest");
    EXPECT_EQ(newest->state(), LoadState::idle);
    // Before the first load the view already shows the loading content, although its state is
    // still idle.
    EXPECT_EQ(newest->content().kind, Kind::loading);
    newest->appear();
    // appear() changes the state at once; at this point the job is only queued and nothing was
    // fetched.
    EXPECT_EQ(newest->state(), LoadState::loading);
    EXPECT_EQ(ReleaseNotesRemoteTextView::kLoadingText, "Loading release notes\u2026");
    finish();
    EXPECT_EQ(versionsIn(newest->content().text),
              (std::vector<std::string>{"1.12", "1.11", "1.10", "1.9", "1.8", "1.7", "1.6", "1.5", "1.4", "1.3"}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // nothing may come before the newest heading.
    EXPECT_EQ(newest->content().text.rfind("## 1.12", 0), 0u);

    // The order of the page is kept. Here the two dropped versions stood at the top, so the text
    // starts at 1.3.
    EXPECT_EQ(versionsIn(shown(view("https://notes.example/oldest"))),
              (std::vector<std::string>{"1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "1.10", "1.11", "1.12"}));
}

TEST_F(RemoteNotesFixture, AScopeKeepsOnlyItsMajorVersion) {
    server.route("GET", "/notes", CannedResponse::text(sections({"6.0", "5.2", "5.1"})));
    server.route("GET", "/other", CannedResponse::text(sections({"7.1", "7.0"})));
    server.route("GET", "/single", CannedResponse::text("Thanks for using Quill!\n## 2.0\n- New editor"));
    // Scope 5 removes the 6.0 section and keeps both 5.x sections.
    EXPECT_EQ(versionsIn(shown(view("https://notes.example/notes", 5))), (std::vector<std::string>{"5.2", "5.1"}));
    // No section here belongs to major version 5, so the scope is not applied and all sections
    // stay instead of an empty text.
    EXPECT_EQ(versionsIn(shown(view("https://notes.example/other", 5))), (std::vector<std::string>{"7.1", "7.0"}));
    const std::string single = shown(view("https://notes.example/single"));
    // With a single version section the introduction above its heading is kept.
    EXPECT_EQ(single.rfind("Thanks for using Quill!", 0), 0u) << single;
    EXPECT_NE(single.find("New editor"), std::string::npos);
}

TEST_F(RemoteNotesFixture, AFailureShowsTheNoticeAndAnotherAddressLoadsAgain) {
    server.route("GET", "/broken", CannedResponse::text("oops", 500));
    server.route("GET", "/notes", CannedResponse::text(sections({"2.0"})));
    auto v = view("https://notes.example/broken");
    v->appear();
    finish();
    EXPECT_EQ(v->state(), LoadState::failed);
    EXPECT_EQ(v->content().kind, Kind::failed);
    EXPECT_EQ(ReleaseNotesRemoteTextView::kFailedTitle, "Couldn\u2019t load release notes.");
    EXPECT_EQ(ReleaseNotesRemoteTextView::kFailedMessage, "Try again in a moment.");

    // The same absolute text starts nothing.
    const std::size_t requests = server.requests().size();
    // Setting the address that just failed is no retry: no job is queued, the run count stays at 1
    // and the notice remains.
    v->setURL(url("https://notes.example/broken"));
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(v->loadRuns(), 1);
    EXPECT_EQ(v->state(), LoadState::failed);
    EXPECT_EQ(server.requests().size(), requests);

    // The view is still on screen, so a different address starts its load without another
    // appear(), and the loading content replaces the notice at once.
    v->setURL(url("https://notes.example/notes"));
    EXPECT_EQ(v->content().kind, Kind::loading);
    finish();
    EXPECT_EQ(versionsIn(v->content().text), std::vector<std::string>{"2.0"});
    EXPECT_EQ(server.requests().size(), requests + 1);
}

TEST_F(RemoteNotesFixture, AnOldRunsAnswerNeverReplacesTheNewOne) {
    server.route("GET", "/a", CannedResponse::text(sections({"1.0"})));
    server.route("GET", "/b", CannedResponse::text(sections({"2.0"})));
    auto v = view("https://notes.example/a");
    v->appear();
    v->setURL(url("https://notes.example/b"));  // the first run is cancelled before it answers
    // Cancelling does not take the first job out of the queue. finish() therefore runs the old job
    // and then the new one, and the view itself has to ignore the old answer.
    ASSERT_EQ(jobs.size(), 2u);
    finish();
    EXPECT_EQ(versionsIn(v->content().text), std::vector<std::string>{"2.0"});

    // Leaving the screen drops the answer; coming back loads again.
    v->disappear();
    v->appear();
    v->disappear();
    finish();
    // A dropped answer writes nothing, not even a failure, so the state stays as it was when the
    // screen was left.
    EXPECT_EQ(v->state(), LoadState::loading);
    v->appear();
    finish();
    EXPECT_EQ(v->state(), LoadState::loaded);
    // Counts runs started, not finished: the address /a, the address /b, the return that was left
    // again, and the last return. Coming back loads again even though the text for /b had already
    // been loaded.
    EXPECT_EQ(v->loadRuns(), 4);
}

TEST(ReleaseNotesRemoteTextView, BlankNotesSayNoneWereProvided) {
    ManualMainExecutor main;
    auto v = ReleaseNotesRemoteTextView::make(
        url("https://notes.example/blank"), std::nullopt,
        {main, [](const Url&) -> std::expected<std::string, std::string> { return std::string(" \n\t "); },
         [](std::function<void()> job) { job(); }});
    v->appear();
    main.runPending();
    // Blank notes count as a successful load with a content kind of its own, not as a failure.
    EXPECT_EQ(v->state(), LoadState::loaded);
    EXPECT_EQ(v->content().kind, Kind::noNotes);
    EXPECT_EQ(ReleaseNotesRemoteTextView::kNoNotesText, "No release notes were provided for this version.");
}

}  // namespace
}  // namespace tandrel

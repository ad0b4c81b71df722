/*
 * Drives the cask index against a local fake server and fake brew scripts. A load takes the
 * catalogue from the cache file when that is usable and from the server otherwise, then asks brew
 * for the installed casks, and the lookups combine the two. Request counts, brew runs and log
 * lines show which way a load went, since the answers alone would look the same. Routes and
 * scripts can be replaced in the middle of a test, and the next request or run sees the new
 * answer.
 */
#include "homebrew/HomebrewCaskIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Dates.h"
#include "support/CaskCatalogFixture.h"
#include "support/FileModes.h"
#include "support/LogRecorder.h"

namespace tandrel {
namespace {

using test::CannedResponse;
using test::CaskIndexFixture;
using test::FakeResponse;
using test::FakeTool;
using test::LogRecorder;

// Compares whole lines, so the wording and the numbers of an expected log message must match
// exactly.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts runs by their first argument. A run without arguments is skipped before front() is
// called, which would be undefined on an empty list. The installed casks are listed once per load,
// so the "list" count shows how often a load really took place.
std::size_t countRuns(const FakeTool& tool, const std::string& subcommand) {
    const auto runs = tool.invocations();
    return static_cast<std::size_t>(std::count_if(runs.begin(), runs.end(), [&](const auto& run) {
        return !run.arguments.empty() && run.arguments.front() == subcommand;
    }));
}

TEST(HomebrewCaskIndex, LoadsTheCatalogueOnceAndAForcedReloadReadsTheCacheFile) {
    LogRecorder log;
    CaskIndexFixture fixture;
    const auto index = fixture.makeIndex();

    index->ensureLoaded(false);
    // Ten is the number of casks in the document and four the number of distinct identifiers
    // found, so the two are not expected to agree.
    EXPECT_TRUE(contains(log.messages("CaskIndex"), "Indexed 4 bundle IDs from 10 casks"));
    EXPECT_EQ(fixture.catalogueRequests(), 1u);
    // The file is private to its owner, which fits the loader: a cache file that others can write
    // is refused in a later test.
    EXPECT_EQ(test::modeOf(index->cacheFile()), mode_t{0600});

    // Forcing renews the installed casks, hence the second "list" run, but the catalogue comes
    // from the fresh file without another request.
    index->ensureLoaded(true);
    EXPECT_EQ(fixture.catalogueRequests(), 1u);
    EXPECT_TRUE(contains(log.messages("CaskIndex"), "Loaded 4 bundle IDs from cache"));
    EXPECT_EQ(countRuns(fixture.brew, "list"), 2u);

    // Within the hour an unforced call does nothing at all.
    index->ensureLoaded(false);
    EXPECT_EQ(countRuns(fixture.brew, "list"), 2u);
    // Tokens and bundle identifiers are looked up without regard to case, here with the token in
    // capitals and the identifier in mixed case.
    EXPECT_EQ(index->latestVersion("ALPHA"), "1.2.3");
    EXPECT_EQ(index->caskToken("com.example.BetaTool"), "beta-tool");
    EXPECT_EQ(index->homepageURLForToken("delta")->absoluteString(), "https://delta.example.com");
    EXPECT_TRUE(index->installsPackage("beta-tool"));
}

// Read back from the cache file, the lookups by bundle identifier, application name and token
// answer as after the download; a live refresh changes the refreshed cask's facts and nothing else.
TEST(HomebrewCaskIndex, LookupsFromTheCacheFileAndAfterALiveRefresh) {
    CaskIndexFixture fixture;
    // The live answers are built to move the package facts in opposite directions: alpha gains a
    // "pkg" artifact, while gamma now lists only an application. The part of alpha's version after
    // the comma is expected to be dropped, giving 1.3.0.
    fixture.server.route("GET", "/api/cask/alpha.json", [](const test::RecordedRequest&) {
        return CannedResponse::text(R"({"version":"1.3.0,8","url":"https://downloads.example.com/alpha-1.3.0.zip",
                                        "artifacts":[{"pkg":["Alpha.pkg"]}]})");
    });
    fixture.server.route("GET", "/api/cask/gamma.json", [](const test::RecordedRequest&) {
        return CannedResponse::text(R"({"version":"4.0","artifacts":[{"app":["Gamma Studio.app"]}]})");
    });
    const HomebrewAdoptionCandidate legacy{"alpha-legacy", "0.9", "Alpha Legacy", std::nullopt};
    const auto alphaAt = [](const std::string& version) {
        return HomebrewAdoptionCandidate{"alpha", version, "Alpha", "https://alpha.example.com"};
    };
    const HomebrewAdoptionCandidate studio{"studio", "6.0", "Studio", std::nullopt};
    const HomebrewAdoptionCandidate gamma{"gamma", "4.0", "Gamma", std::nullopt};
    // Runs once before and once after the refresh with alpha's version as the only parameter, so
    // any other answer that changed would fail the second run. Gamma is refreshed too, but its
    // live version is still 4.0.
    const auto expectAnswers = [&](HomebrewCaskIndex& index, const std::string& alphaVersion) {
        EXPECT_EQ(index.caskToken("COM.EXAMPLE.ALPHA"), "alpha");
        EXPECT_EQ(index.caskToken("com.example.betatool.ng"), "beta-tool-ng");
        EXPECT_EQ(index.caskToken("com.example.gamma"), std::nullopt);
        EXPECT_EQ(index.homebrewStatus("com.example.alpha", "Alpha.app"),
                  HomebrewStatus::multipleAdoptionCandidates({alphaAt(alphaVersion), legacy}));
        EXPECT_EQ(index.homebrewStatus("com.none", "Gamma Studio.app"),
                  HomebrewStatus::multipleAdoptionCandidates({gamma, studio}));
        EXPECT_EQ(index.homebrewStatus("com.none", "Gamma Old.app"), HomebrewStatus::eligibleForAdoption("gamma", "4.0"));
        EXPECT_EQ(index.homebrewStatus("com.none", "Delta.app"), HomebrewStatus::eligibleForAdoption("delta", "5.1"));
        EXPECT_EQ(index.homebrewStatus("com.none", "Nothing.app"), HomebrewStatus::notSupported());
        EXPECT_EQ(index.homepageURL("com.example.alpha", "x")->absoluteString(), "https://alpha.example.com");
        EXPECT_EQ(index.homepageURL("com.none", "Delta.app")->absoluteString(), "https://delta.example.com");
        EXPECT_EQ(index.latestVersion("Alpha"), alphaVersion);
        EXPECT_EQ(index.latestVersion("alpha-legacy"), "0.9");
        EXPECT_TRUE(index.installsPackage("beta-tool"));
    };
    // The first index exists only to write the file. The second starts with empty memory, and the
    // request count staying at one proves that its answers come from the file.
    fixture.makeIndex()->ensureLoaded(false);  // downloads and writes the cache file
    const auto index = fixture.makeIndex();
    index->ensureLoaded(false);
    ASSERT_EQ(fixture.catalogueRequests(), 1u);
    expectAnswers(*index, "1.2.3");
    // Before the refresh the URL still has its placeholder, and the live answer replaces it with a
    // finished one. The package checks below are likewise the "before" half of the comparison made
    // after the refresh.
    EXPECT_EQ(index->caskInfo("alpha")->url, "https://downloads.example.com/alpha-#{arch}.zip");
    EXPECT_FALSE(index->installsPackage("alpha"));
    EXPECT_FALSE(index->isPackageBased("alpha"));
    EXPECT_TRUE(index->isPackageBased("gamma"));

    index->refreshCaskInfos({"alpha", "gamma"});
    expectAnswers(*index, "1.3.0");
    EXPECT_EQ(index->caskInfo("alpha")->url, "https://downloads.example.com/alpha-1.3.0.zip");
    // Membership of the package sets has to be recomputed from the live answer in both directions:
    // alpha enters them and gamma leaves. Code that only added tokens would fail on gamma.
    EXPECT_TRUE(index->installsPackage("alpha"));
    EXPECT_TRUE(index->isPackageBased("alpha"));
    EXPECT_FALSE(index->isPackageBased("gamma"));
}

TEST(HomebrewCaskIndex, ConcurrentFirstCallersShareOneLoad) {
    CaskIndexFixture fixture;
    // The delay keeps the first load under way long enough for the second thread to arrive during
    // it. Without it, the calls could simply run one after the other.
    fixture.server.route("GET", "/api/cask.json",
                         CannedResponse::text(test::tenCaskCatalog()).withDelay(std::chrono::milliseconds(200)));
    const auto index = fixture.makeIndex();
    std::jthread first([&] { index->ensureLoaded(false); });
    std::jthread second([&] { index->ensureLoaded(false); });
    // Both threads must have finished before the counts are read; otherwise a second load could
    // still be on its way and go unseen.
    first.join();
    second.join();
    EXPECT_EQ(fixture.catalogueRequests(), 1u);
    EXPECT_EQ(countRuns(fixture.brew, "list"), 1u);
    EXPECT_TRUE(index->isLoaded());
}

TEST(HomebrewCaskIndex, OnlyAnAnswerWithStatus200ReplacesTheCatalogueAndItsCache) {
    LogRecorder log;
    CaskIndexFixture fixture;
    const auto index = fixture.makeIndex();
    index->ensureLoaded(false);
    const std::string cached = test::readFile(index->cacheFile());

    // The body "[]" is a well-formed catalogue, so the status is the only ground for refusing it.
    // If the status were ignored, the empty array would replace the catalogue and alpha's version
    // would be gone.
    for (const int status : {404, 500, 503}) {
        fixture.server.route("GET", "/api/cask.json", CannedResponse::text("[]", status));
        index->downloadCatalog();
        EXPECT_EQ(index->latestVersion("alpha"), "1.2.3") << status;
        EXPECT_EQ(test::readFile(index->cacheFile()), cached) << status;
    }
    EXPECT_TRUE(contains(log.messages("CaskIndex"), "Failed to download cask database: HTTP status 503"));

    // Here the status is 200 and the body is not JSON, which reaches the other failure path with
    // its own message. The catalogue in memory survives that as well.
    fixture.server.route("GET", "/api/cask.json", CannedResponse::text("<html>maintenance</html>"));
    index->downloadCatalog();
    EXPECT_TRUE(contains(log.messages("CaskIndex"), "Failed to parse cask.json"));
    EXPECT_EQ(index->latestVersion("alpha"), "1.2.3");
}

TEST(HomebrewCaskIndex, CacheFileIsReadOnlyWhenFreshPrivateAndReal) {
    CaskIndexFixture fixture;
    fixture.makeIndex()->ensureLoaded(false);
    // This second index is made only to learn the path; the file itself was written by the one
    // above.
    const auto cacheFile = fixture.makeIndex()->cacheFile();
    const std::string contents = test::readFile(cacheFile);
    // A fixed modification time for the file. The age of a row is added to it to give the index's
    // clock, so the limits can be tested to the second without waiting: an age of 86399 is used,
    // 86400 is not.
    constexpr double kModified = 1'700'000'000;

    enum class Setup { plain, worldWritable, symbolicLink, otherOwner };
    // Small negative ages are accepted and large ones are not, so a clock that is slightly behind
    // the file does no harm while a date well in the future is refused. The last three rows are
    // fresh enough and fail only on what kind of file it is or who may change it.
    const struct {
        const char* label;
        double age;
        Setup setup;
        bool used;
    } rows[] = {
        {"one second short of a day", 86399, Setup::plain, true},
        {"exactly a day", 86400, Setup::plain, false},
        {"a minute in the future", -60, Setup::plain, true},
        {"ten minutes in the future", -600, Setup::plain, false},
        {"writable by others", 10, Setup::worldWritable, false},
        {"a symbolic link to a good file", 10, Setup::symbolicLink, false},
        {"owned by another user", 10, Setup::otherOwner, false},
    };
    for (const auto& row : rows) {
        if (row.setup == Setup::otherOwner && ::geteuid() != 0) continue;  // needs root to give the file away
        // Starts from a clean path. For a symbolic link this removes the link and not what it
        // points to, which is why the target is removed separately at the end of the row.
        std::filesystem::remove(cacheFile);
        std::filesystem::path target = cacheFile;
        if (row.setup == Setup::symbolicLink) {
            // The link is made before its target exists, which is allowed; writing through the
            // target path then creates a good file that the cache path only points to.
            target = fixture.dir.path() / "elsewhere.json";
            std::filesystem::create_symlink(target, cacheFile);
        }
        { std::ofstream(target) << contents; }
        ::chmod(target.c_str(), row.setup == Setup::worldWritable ? 0666 : 0600);
        if (row.setup == Setup::otherOwner) {
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
        }
        // Set last, because writing the contents would otherwise leave the current time on the
        // file. The first entry is the access time and the second the modification time.
        const timespec times[2] = {{static_cast<time_t>(kModified), 0}, {static_cast<time_t>(kModified), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, cacheFile.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

        auto options = fixture.options();
        // Replaces the index's clock with the file's time plus the row's age. It refers to the
        // row, so the index must not outlive this pass of the loop.
        options.wallClock = [&] { return kModified + row.age; };
        HomebrewCaskIndex index(options);
        EXPECT_EQ(index.loadCacheFile(), row.used) << row.label;
        if (row.setup == Setup::symbolicLink) std::filesystem::remove(target);
    }
}

TEST(HomebrewCaskIndex, EnumeratesInstalledCasksInBatchesAndRetriesAFailedBatchTokenByToken) {
    LogRecorder log;
    CaskIndexFixture fixture;
    std::vector<std::string> tokens;
    // Begins with a heading as brew may print one; it must not be taken for a token, or the count
    // of 85 checked at the end would be off.
    std::string listing = "==> Casks\n";
    // Eighty-five tokens make two full batches of 40 and a rest of 5. The numbers are padded to
    // three digits so that sorted order and listing order are the same.
    for (int i = 1; i <= 85; ++i) {
        char token[16];
        std::snprintf(token, sizeof token, "cask-%03d", i);
        tokens.emplace_back(token);
        listing += std::string(token) + "\n";
    }
    // The exact command line for the tokens from the first index up to, but not including, the
    // second. It serves both to set up the answers and to check the runs, so a change to the
    // options or the batch size shows here.
    const auto batchArguments = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> arguments = {"info", "--cask", "--json=v2"};
        arguments.insert(arguments.end(), tokens.begin() + from, tokens.begin() + to);
        return arguments;
    };
    const auto answer = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> objects;
        for (std::size_t i = from; i < to; ++i)
            objects.push_back(R"({"token":")" + tokens[i] + R"(","installed":"1.0,7","artifacts":[{"app":["App )" +
                              tokens[i] + R"(.app"]}]})");
        return test::caskInfoAnswer(objects);
    };
    std::filesystem::create_directories(fixture.dir.path() / "bin");
    FakeTool enumerating(fixture.dir.path() / "bin", "brew");
    enumerating.on({"list", "--cask"}, FakeResponse{listing});
    enumerating.on(batchArguments(0, 40), FakeResponse{answer(0, 40)});
    // Only the middle batch fails. Its tokens are then asked for singly, and those runs fall to
    // the default answer below, which succeeds but describes no cask.
    enumerating.on(batchArguments(40, 80), FakeResponse{"", "Error: broken\n", 1});
    enumerating.on(batchArguments(80, 85), FakeResponse{answer(80, 85)});
    enumerating.otherwise(FakeResponse{test::caskInfoAnswer({})});
    auto options = fixture.options();
    options.brewCommand = enumerating.pathString();
    HomebrewCaskIndex index(options);

    index.refreshInstalledCasks();

    const auto runs = enumerating.invocations();
    // One listing, three batches and 40 single retries make 44 runs. The assertion stops the test
    // before the indexing below could pass the end.
    ASSERT_EQ(runs.size(), 1u + 3u + 40u);
    EXPECT_EQ(runs[1].arguments, batchArguments(0, 40));
    EXPECT_EQ(runs[2].arguments, batchArguments(40, 80));
    EXPECT_EQ(runs[3].arguments, batchArguments(80, 85));
    // The retries come after the last batch and not right after the failed one. They take up runs
    // 4 to 43 and ask for cask-041 to cask-080 in order.
    for (std::size_t i = 0; i < 40; ++i)
        EXPECT_EQ(runs[4 + i].arguments, (std::vector<std::string>{"info", "--cask", "--json=v2", tokens[40 + i]}));
    const auto messages = log.messages("CaskIndex");
    EXPECT_TRUE(contains(messages, "Homebrew could not read metadata for an installed-cask batch (exit 1). "
                                   "Ownership tokens were preserved."));
    // The 45 artifacts are the 40 of the first batch and the 5 of the last. The failed batch adds
    // none, yet its 40 tokens still count among the 85, because ownership comes from the listing.
    EXPECT_TRUE(contains(messages, "Found 85 installed casks, indexed 45 artifacts"));
}

TEST(HomebrewCaskIndex, InstalledCasksCarryLiveVersionsAndOwnership) {
    CaskIndexFixture fixture;
    std::filesystem::create_directories(fixture.dir.path() / "bin2");
    FakeTool installed(fixture.dir.path() / "bin2", "brew");
    // The first two lines are the same token once trimmed and lower-cased, and the warning line
    // does not have the form of a token, so two casks remain.
    installed.on({"list", "--cask"}, FakeResponse{"Alpha\n  alpha \nunknown-cask\nWarning: not a token!\n"});
    // A blank short version is passed over in favour of the trimmed "bundle_version". Versions
    // lose the part after the comma: "1.2.3,4567" becomes 1.2.3. The third cask is described but
    // not listed, and must therefore not appear among the installed ones.
    installed.otherwise(FakeResponse{test::caskInfoAnswer({
        R"({"token":"alpha","installed":"1.2.3,4567","bundle_short_version":"  ","bundle_version":" 1.2.3 ",
            "version":"1.3.0,8","url":"https://downloads.example.com/alpha-1.3.0.zip",
            "artifacts":[{"app":["Alpha.app"]},{"uninstall":[{"delete":["/Applications/Alpha Helper.app"]}]}]})",
        R"({"token":"unknown-cask","installed":"2.0","artifacts":[{"app":"Unknown.app"}]})",
        R"({"token":"not-installed","installed":"9"})",
    })});
    auto options = fixture.options();
    options.brewCommand = installed.pathString();
    HomebrewCaskIndex index(options);

    // No load was asked for beforehand, so this call has to bring about the first one by itself.
    const HomebrewInstalledCasks snapshot = index.installedCasks(false);
    EXPECT_EQ(snapshot.tokens, (std::set<std::string>{"alpha", "unknown-cask"}));
    EXPECT_EQ(snapshot.installedVersions,
              (std::map<std::string, std::string>{{"alpha", "1.2.3"}, {"unknown-cask", "2.0"}}));
    EXPECT_EQ(snapshot.installedBundleVersions, (std::map<std::string, std::string>{{"alpha", "1.2.3"}}));
    // The answer for unknown-cask names no "version", and the cask gets no entry here rather than
    // an empty one.
    EXPECT_EQ(snapshot.catalogVersions, (std::map<std::string, std::string>{{"alpha", "1.3.0"}}));
    EXPECT_EQ(snapshot.homepages.size(), 1u);
    EXPECT_EQ(index.caskInfo("alpha")->url, "https://downloads.example.com/alpha-1.3.0.zip");
    // The two adoptions are reached in different ways. The helper is known only from an uninstall
    // "delete" path, and the second application has an unrelated name but a bundle identifier that
    // belongs to an installed cask.
    EXPECT_EQ(index.homebrewStatus("com.unknown", "Alpha Helper.app"), HomebrewStatus::adopted("alpha"));
    EXPECT_EQ(index.homebrewStatus("com.example.alpha", "Other.app"), HomebrewStatus::adopted("alpha"));
    // The helper is missing here: an uninstall path is enough for ownership, but only "app"
    // artifacts count as the cask's applications.
    EXPECT_EQ(index.appNames("alpha"), std::vector<std::string>{"Alpha.app"});
}

TEST(HomebrewCaskIndex, LookupsDuringAReloadSeeTheLastInstalledCasks) {
    CaskIndexFixture fixture;
    std::filesystem::create_directories(fixture.dir.path() / "slow");
    FakeTool slow(fixture.dir.path() / "slow", "brew");
    FakeResponse listing{"alpha\n"};
    // Slows down only the listing. That second is the window in which the lookups below run while
    // the reload is still at work.
    listing.sleepSeconds = 1;
    slow.on({"list", "--cask"}, listing);
    slow.otherwise(FakeResponse{test::caskInfoAnswer({R"({"token":"alpha","artifacts":[{"app":["Alpha.app"]}]})"})});
    auto options = fixture.options();
    options.brewCommand = slow.pathString();
    HomebrewCaskIndex index(options);
    index.ensureLoaded(false);
    ASSERT_EQ(index.homebrewStatus("com.x", "Alpha.app"), HomebrewStatus::adopted("alpha"));

    // Declared after the index, so the thread is joined before the index is destroyed, even when
    // an assertion leaves the test early.
    std::jthread reload([&] { index.ensureLoaded(true); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits for the second "list" run to be recorded, which shows that the reload has reached
    // brew. The deadline keeps a reload that never gets there from hanging the test.
    while (countRuns(slow, "list") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(countRuns(slow, "list"), 2u);
    // `brew list` of the reload is still running: the previous picture answers, not an empty one.
    EXPECT_EQ(index.homebrewStatus("com.x", "Alpha.app"), HomebrewStatus::adopted("alpha"));
    EXPECT_EQ(index.installedCasks(false).tokens, std::set<std::string>{"alpha"});
}

TEST(HomebrewCaskIndex, AFailedListingKeepsTheLastKnownInstalledCasks) {
    LogRecorder log;
    CaskIndexFixture fixture;
    const std::filesystem::path bin = fixture.dir.path() / "listing";
    std::filesystem::create_directories(bin);
    FakeTool listing(bin, "brew");
    listing.on({"list", "--cask"}, FakeResponse{"alpha\n"});
    listing.otherwise(FakeResponse{test::caskInfoAnswer({R"({"token":"alpha","artifacts":[{"app":["Alpha.app"]}]})"})});
    auto options = fixture.options();
    options.brewCommand = listing.pathString();
    HomebrewCaskIndex index(options);
    index.ensureLoaded(false);
    ASSERT_EQ(index.installedCasks(false).tokens, std::set<std::string>{"alpha"});

    // The next listing fails (the script at the same path is replaced): the set stays, and the
    // application stays Homebrew's instead of being offered for adoption.
    FakeTool failing(bin, "brew");
    // Exit code 1 with nothing on standard output. Judged by the output alone this would look like
    // a machine without casks, so the exit code has to be what decides.
    failing.on({"list", "--cask"}, FakeResponse{"", "Error: Could not lock\n", 1});
    failing.otherwise(FakeResponse{"", "unexpected\n", 1});
    EXPECT_EQ(index.installedCasks(true).tokens, std::set<std::string>{"alpha"});
    EXPECT_EQ(index.homebrewStatus("com.x", "Alpha.app"), HomebrewStatus::adopted("alpha"));
    const auto messages = log.messages("CaskIndex");
    EXPECT_TRUE(contains(messages, "Homebrew could not enumerate installed casks (exit 1)."));
    EXPECT_TRUE(contains(messages, "Kept the last known installed casks."));

    // A listing that answers again replaces the set, also with an empty one.
    FakeTool empty(bin, "brew");
    // Also prints nothing but succeeds, so the emptiness is a real answer and alpha has to go.
    empty.on({"list", "--cask"}, FakeResponse{""});
    empty.otherwise(FakeResponse{test::caskInfoAnswer({})});
    EXPECT_TRUE(index.installedCasks(true).tokens.empty());
}

TEST(HomebrewCaskIndex, LiveVersionsArePrimedEightAtATimeInTokenOrderAndStopBetweenChunks) {
    std::string catalogue = "[";
    // Writes the catalogue from t20 down to t01, so the token order seen in the requests cannot
    // simply be the order of the document.
    for (int i = 20; i >= 1; --i)
        catalogue += std::string(i == 20 ? "" : ",") + R"({"token":"t)" + (i < 10 ? "0" : std::string()) +
                     std::to_string(i) + R"(","version":"1.0"})";
    catalogue += "]";
    LogRecorder log;
    CaskIndexFixture fixture(catalogue);
    std::stop_source stop;
    // Atomic because the server's handlers read it while the test sets it from its own thread.
    std::atomic<bool> stopAfterFirst = false;
    for (int i = 1; i <= 20; ++i) {
        const std::string token = (i < 10 ? "t0" : "t") + std::to_string(i);
        // The number is captured by value because the handler runs after the loop has moved on.
        // Once the flag is set, the answer for t01 requests the stop itself, which places it
        // reliably within the first chunk.
        fixture.server.route("GET", "/api/cask/" + token + ".json", [&, i](const test::RecordedRequest&) {
            if (stopAfterFirst && i == 1) stop.request_stop();
            return CannedResponse::text(i == 3 ? R"({"version":"2.0,99"})" : R"({"version":"1.0"})");
        });
    }
    const auto index = fixture.makeIndex();
    index->ensureLoaded(false);

    // T03 and t03 are the same token and one name is unknown, so 22 arguments come down to 20
    // requests.
    index->refreshCaskInfos({"T03", "t03", "t01", "missing", "t02", "t04", "t05", "t06", "t07", "t08", "t09", "t10",
                             "t11", "t12", "t13", "t14", "t15", "t16", "t17", "t18", "t19", "t20"});
    std::vector<std::string> primed;
    for (const auto& request : fixture.server.requests())
        if (request.path.starts_with("/api/cask/")) primed.push_back(request.path.substr(10, 3));
    ASSERT_EQ(primed.size(), 20u);  // each known token once, "missing" never
    // Twenty tokens give chunks of 8, 8 and 4. Requests within a chunk may arrive in any order, so
    // each slice is sorted before it is compared; what is fixed is which tokens belong to which
    // chunk.
    for (std::size_t chunk = 0; chunk < 3; ++chunk) {
        const std::size_t from = chunk * 8;
        const std::size_t to = std::min<std::size_t>(20, from + 8);
        std::vector<std::string> arrived(primed.begin() + static_cast<std::ptrdiff_t>(from),
                                         primed.begin() + static_cast<std::ptrdiff_t>(to));
        std::sort(arrived.begin(), arrived.end());
        std::vector<std::string> expected;
        for (std::size_t i = from + 1; i <= to; ++i) expected.push_back((i < 10 ? "t0" : "t") + std::to_string(i));
        EXPECT_EQ(arrived, expected) << "chunk " << chunk;
    }
    EXPECT_EQ(index->latestVersion("t03"), "2.0");
    EXPECT_TRUE(contains(log.messages("CaskIndex"), "Primed live version via API for t03: 2.0"));

    fixture.server.clearRequests();
    stopAfterFirst = true;
    index->refreshCaskInfos({"t01", "t02", "t03", "t04", "t05", "t06", "t07", "t08", "t09"}, stop.get_token());
    std::size_t count = 0;
    for (const auto& request : fixture.server.requests()) {
        EXPECT_NE(request.path, "/api/cask/t09.json");  // the second chunk never starts
        count += request.path.starts_with("/api/cask/") ? 1 : 0;
    }
    // The stop may come before the rest of the first chunk has been sent, so the exact number is
    // open: at least the request for t01 that triggered it, at most the whole chunk of eight.
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 8u);
}

// A check run's refresh goes on beside its checks: a reader of a cask's facts waits until the chunk
// that holds the cask has run, and no longer; a stopped refresh lets every waiter go.
TEST(HomebrewCaskIndex, StartedRefreshHoldsReadersOfACaskUntilItsChunkHasRun) {
    std::string catalogue = "[";
    for (int i = 1; i <= 9; ++i) catalogue += std::string(i == 1 ? "" : ",") + R"({"token":"t0)" + std::to_string(i) + R"(","version":"1.0"})";
    catalogue += "]";
    CaskIndexFixture fixture(catalogue);
    // Shared between the test and the held response, so the gate stays alive for as long as either
    // still needs it.
    auto gate = std::make_shared<test::ResponseGate>();
    std::stop_source stop;
    std::atomic<bool> stopInFirstChunk = false;
    for (int i = 1; i <= 9; ++i) {
        fixture.server.route("GET", "/api/cask/t0" + std::to_string(i) + ".json", [&, i](const test::RecordedRequest&) {
            if (stopInFirstChunk && i == 1) stop.request_stop();
            if (i != 9) return CannedResponse::text(R"({"version":"1.1"})");
            return CannedResponse::text(R"({"version":"2.0"})").withHold(0, gate);  // held until the gate opens
        });
    }
    const auto index = fixture.makeIndex();
    index->ensureLoaded(false);

    // t09 is alone in the second chunk, which waits at the gate.
    index->startRefreshingCaskInfos({"t09", "T01", "t02", "t03", "t04", "t05", "t06", "t07", "t08", "missing"});
    // Has to return while the request for t09 is still held. If readers waited for the whole
    // refresh, the test would hang here, since the gate is opened only further down.
    index->waitUntilRefreshed("t01", {});
    EXPECT_EQ(index->latestVersion("t01"), "1.1");
    index->waitUntilRefreshed("missing", {});  // not in the catalogue: nothing to wait for
    index->waitUntilRefreshed("other", {});    // not asked for at all
    // Read without waiting first, and therefore still the catalogue's version, because the live
    // answer is behind the gate.
    EXPECT_EQ(index->latestVersion("t09"), "1.0");
    gate->open();
    // The capital letter shows that waiting ignores case, as the lookups do. Without the wait, the
    // next line could still read the old version.
    index->waitUntilRefreshed("T09", {});
    EXPECT_EQ(index->latestVersion("t09"), "2.0");

    // Stopped during its first chunk: the second never starts, and its reader is let go.
    fixture.server.clearRequests();
    stopInFirstChunk = true;
    index->startRefreshingCaskInfos({"t01", "t02", "t03", "t04", "t05", "t06", "t07", "t08", "t09"}, stop.get_token());
    // The chunk that holds t09 will not run after the stop, so this returns only if the stop also
    // releases readers of casks that were never reached.
    index->waitUntilRefreshed("t09", {});
    for (const auto& request : fixture.server.requests()) EXPECT_NE(request.path, "/api/cask/t09.json");
}

}  // namespace
}  // namespace tandrel

// The installed-packages list against the fake brew: parsing and sorting, a failed listing, the
// load guards, searching, and the details pane's info requests (only the newest one counts).

#include "app/homebrew/HomebrewPackagesViewModel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "process/ProcessRunner.h"
#include "support/FakeBrew.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeBrew;
using test::TempDir;
using Strings = std::vector<std::string>;

// Drives the installed-packages model with canned brew answers while the test thread plays the
// main thread. Listings and info requests run in the background and post their results to a
// ManualMainExecutor, whose tasks run when a test pumps it with runUntil or runPending. A test
// therefore starts a request, pumps until a condition holds or 60 seconds pass, and then reads the
// model's fields. The fixture's model posts through a counting wrapper, so a test can also wait
// for a late answer that must change nothing.
TEST(HomebrewPackagesViewModel, ParsePackageNamesTable) {
    struct Case {
        ShellResult result;
        std::optional<Strings> names;  // none: fails with `error`
        std::string error = {};
    };
    // Blank lines and "==>" headings are dropped and spaces trimmed, but duplicates stay. "git"
    // comes before "Git", which a plain byte order would reverse. A nonzero exit discards even
    // names that were printed; the error is then standard error, final newline included, or a
    // fixed text when that is empty.
    const Case cases[] = {
        {{0, "git\n\n  wget  \n==> Casks\nGit\n", ""}, Strings{"git", "Git", "wget"}},
        {{0, "jq\njq\n", ""}, Strings{"jq", "jq"}},
        {{0, "", ""}, Strings{}},
        {{1, "git\n", "Error: boom\n"}, std::nullopt, "Error: boom\n"},
        {{1, "", ""}, std::nullopt, "Command failed."},
    };
    for (const Case& c : cases) {
        const auto names = HomebrewPackagesViewModel::parsePackageNames(c.result);
        if (c.names) {
            ASSERT_TRUE(names) << c.result.standardOutput;
            EXPECT_EQ(*names, *c.names);
        } else {
            ASSERT_FALSE(names);
            EXPECT_EQ(names.error().description(), c.error);
        }
    }
}

// The test's main executor, counting what the model posts to it from its background work.
class CountingMainExecutor final : public MainExecutor {
public:
    explicit CountingMainExecutor(ManualMainExecutor& main) : main_(main) {}
    void post(std::function<void()> task) override {
        main_.post(std::move(task));
        // Counted only after the task is queued, so a test that reads a count of n knows n tasks
        // have reached the queue. Counting first would let it drain the queue too early.
        ++posts;
    }
    bool isMainThread() const override { return main_.isMainThread(); }
    // Atomic because pool threads raise it while the test thread reads it.
    std::atomic<int> posts{0};

private:
    ManualMainExecutor& main_;
};

// The order of the members matters: the model takes pointers to counted and pool, so it is
// declared last and destroyed first, while both still exist.
struct PackagesFixture : ::testing::Test {
    TempDir dir;
    ManualMainExecutor main;
    CountingMainExecutor counted{main};
    FakeBrew brew{dir / "homebrew", dir / "Applications"};
    WorkerPool pool{3};
    HomebrewPackagesViewModel model{{&counted, &pool,
                                     std::make_shared<DefaultShellExecutor>(
                                         std::make_shared<ProcessRunner>(), 60,
                                         EnvironmentMap{{"PATH", (dir / "homebrew" / "bin").string() + ":/usr/bin:/bin"}})}};

    void load(bool force) {
        bool done = false;
        model.loadPackages(force, [&] { done = true; });
        // A fatal assertion in a helper leaves only the helper, so after a timeout the calling
        // test still goes on to its own checks.
        ASSERT_TRUE(main.runUntil([&] { return done; }, std::chrono::seconds(60)));
    }
    bool settled() {
        return main.runUntil([&] { return !model.isLoadingInfo(); }, std::chrono::seconds(60));
    }
};

TEST_F(PackagesFixture, ACaskListingFailureShowsNeitherListAndOnlyAForcedLoadRetries) {
    brew.setAnswer("list --formula", "wget\ngit\n");
    brew.setAnswer("list --cask", "", 1, 0, "Error: no casks\n");
    load(false);
    // The formula listing succeeded, yet its names are withheld too: one failed listing fails the
    // whole load.
    EXPECT_TRUE(model.formulae().empty());
    EXPECT_TRUE(model.casks().empty());
    EXPECT_EQ(model.errorMessage(), "Failed to fetch Homebrew packages: Error: no casks\n");
    EXPECT_TRUE(model.hasLoaded());
    EXPECT_FALSE(model.isLoading());
    load(false);  // after a failed load: nothing runs
    // Both runs belong to the first load, one per listing. The second load added none, though its
    // callback still fired, or load() would have timed out.
    EXPECT_EQ(brew.invocations().size(), 2u);

    // A second brew folder and a new model start with no recorded calls and no earlier error, so
    // the counts and fields below belong to this load alone.
    TempDir other;
    FakeBrew good{other / "homebrew", other / "Applications"};
    good.setAnswer("list --formula", "wget\nGit\nlibgit2\n");
    good.setAnswer("list --cask", "firefox\n");
    HomebrewPackagesViewModel fresh{{&main, &pool,
                                     std::make_shared<DefaultShellExecutor>(
                                         std::make_shared<ProcessRunner>(), 60,
                                         EnvironmentMap{{"PATH", (other / "homebrew" / "bin").string() + ":/usr/bin:/bin"}})}};
    bool done = false;
    fresh.loadPackages(true, [&] { done = true; });
    bool second = false;
    fresh.loadPackages(true, [&] { second = true; });  // while one runs: returns at once
    // Force does not override the running load. The callback fires before loadPackages returns,
    // without pumping, so it does not mean the lists are filled.
    EXPECT_TRUE(second);
    ASSERT_TRUE(main.runUntil([&] { return done; }, std::chrono::seconds(60)));
    EXPECT_EQ(fresh.formulae(), (Strings{"Git", "libgit2", "wget"}));
    EXPECT_EQ(fresh.casks(), Strings{"firefox"});
    EXPECT_FALSE(fresh.errorMessage());
    // Matching ignores case and looks anywhere in the name, so "GIT" finds both Git and libgit2.
    // The query is not trimmed: an empty one keeps the full list, while a single space matches
    // nothing.
    EXPECT_EQ(fresh.filteredFormulae("GIT"), (Strings{"Git", "libgit2"}));
    EXPECT_EQ(fresh.filteredFormulae(""), fresh.formulae());
    EXPECT_TRUE(fresh.filteredFormulae(" ").empty());
    EXPECT_EQ(good.invocations().size(), 2u);
}

TEST_F(PackagesFixture, InfoRequestsTable) {
    brew.setAnswer("info --formula wget", "\n  wget: stable 1.21.4\n\n");
    brew.setAnswer("info --cask Formula", "cask text");
    brew.setAnswer("info --formula gone", "", 1);
    brew.setAnswer("info --formula blank", "\n\n  \n");
    brew.setAnswer("info --formula broken", "", 2, 0, "Error: broken\n");
    struct Case {
        std::string name, kind;
        std::optional<std::string> info, error;
    };
    // A successful answer is trimmed, and one that is all whitespace becomes an empty string, not
    // nullopt. A failure reports standard error unchanged, as for broken, or a message built from
    // the exit code when there is none, as for gone.
    const Case cases[] = {
        {"wget", "formula", "wget: stable 1.21.4", std::nullopt},
        {"Formula", "Formula", "cask text", std::nullopt},  // any kind but "formula" asks for a cask
        {"gone", "formula", std::nullopt, "brew info exited with code 1"},
        {"blank", "formula", "", std::nullopt},
        {"broken", "formula", std::nullopt, "Error: broken\n"},
        {"a;touch x", "formula", std::nullopt, "Invalid Homebrew package name."},
    };
    for (const Case& c : cases) {
        model.loadPackageInfo(c.name, c.kind);
        ASSERT_TRUE(settled());
        // Both fields are checked after each request on the same model, so a leftover would show:
        // the error from gone has to be cleared by the time blank settles.
        EXPECT_EQ(model.packageInfo(), c.info) << c.name;
        EXPECT_EQ(model.infoError(), c.error) << c.name;
    }
    EXPECT_EQ(brew.invocations().size(), 5u);  // the bad name ran nothing
}

TEST_F(PackagesFixture, OnlyTheNewestInfoRequestReachesTheFields) {
    brew.setAnswer("info --formula slow", "slow text", 0, 2);
    brew.setAnswer("info --formula fast", "fast text");
    model.loadPackageInfo("slow", "formula");
    // Waits until brew has recorded the slow call, so the next request overtakes a command that
    // has really started and not one still queued in the pool.
    ASSERT_TRUE(main.runUntil([&] { return !brew.invocations().empty(); }, std::chrono::seconds(60)));
    model.loadPackageInfo("fast", "formula");
    // Loading describes the newest request, so the end of the overtaken one must not switch it
    // off.
    EXPECT_TRUE(model.isLoadingInfo());
    ASSERT_TRUE(settled());
    EXPECT_EQ(model.packageInfo(), "fast text");
    // The slow request was stopped; what its run posted (after the fast one's or before it) has
    // run on the main thread once two answers were posted, and the fields keep the newest one.
    const auto afterPosts = [&](int count) {
        const bool posted = main.runUntil([&] { return counted.posts.load() >= count; }, std::chrono::seconds(60));
        // The wait can end as soon as the count is reached, with the counted task still queued;
        // this runs it before the fields are checked.
        main.runPending();
        return posted;
    };
    ASSERT_TRUE(afterPosts(2));
    EXPECT_EQ(model.packageInfo(), "fast text");

    model.loadPackageInfo("slow", "formula");
    model.clearPackageInfo();
    // Clearing takes effect at once, before the main queue is pumped.
    EXPECT_FALSE(model.isLoadingInfo());
    EXPECT_FALSE(model.packageInfo());
    // The counter is never reset: two posts came from the first pair of requests, so the third is
    // the cleared request's. Its arrival must fill neither field.
    ASSERT_TRUE(afterPosts(3));
    EXPECT_FALSE(model.packageInfo());
    EXPECT_FALSE(model.infoError());
}

}  // namespace
}  // namespace tandrel

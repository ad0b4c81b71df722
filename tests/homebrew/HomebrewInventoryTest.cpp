/*
 * Checks how the inventory decides whether an app bundle belongs to a Homebrew cask, and when it
 * asks brew again. Installed tokens come from a listing that blocks until released, while outdated
 * casks and updates come from a fake brew that records its runs. A manual clock moves time on, so
 * the refresh and update intervals can be tested without waiting. The steps build on each other:
 * the listing must be released before later questions can return, and the run counts add up from
 * the start.
 */
#include "homebrew/HomebrewInventory.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <chrono>
#include <thread>

#include "support/Eventually.h"
#include "support/FakeTool.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using test::FakeResponse;
using test::FakeTool;

// Holds each listing until the test releases it, so callers can be made to arrive during one.
class SlowInstalledCasks final : public HomebrewInstalledCaskListing {
public:
    // Atomic because the asking threads raise it while the test thread polls it.
    std::atomic<int> calls = 0;
    std::set<std::string> tokens;
    std::promise<void> release;
    // A shared future stays ready once released, so the first refresh blocks but the later one
    // passes straight through. It is built from the promise above and must stay declared after it.
    std::shared_future<void> released = release.get_future().share();
    HomebrewInstalledCasks installedCasks(bool) override {
        ++calls;
        released.wait();
        HomebrewInstalledCasks casks;
        casks.tokens = tokens;
        return casks;
    }
};

// The empty check comes first so that a run without arguments is not indexed.
std::size_t runsOf(const FakeTool& brew, const std::string& subcommand) {
    std::size_t count = 0;
    for (const auto& run : brew.invocations()) count += !run.arguments.empty() && run.arguments[0] == subcommand;
    return count;
}

TEST(HomebrewInventory, InstalledTokensAndOutdatedCasksAnswerForBundleNames) {
    test::TempDir dir;
    FakeTool brew(dir.path(), "brew");
    // The entries differ on purpose. The first has a name and a token and is filed under its name
    // as other-tool, with 3.1,77 cut at the comma to 3.1. The second has just a token, zed, and
    // the third has neither and yields no entry.
    brew.on({"outdated", "--cask", "--greedy", "--json=v2"},
            FakeResponse{R"({"formulae":[],"casks":[{"name":"Other Tool","token":"other","current_version":"3.1,77"},
                                                     {"token":"zed","current_version":"2.0"},{"installed_versions":["1"]}]})"});
    brew.on({"update"}, FakeResponse{"", "Error: network down\n", 1});
    auto listing = std::make_shared<SlowInstalledCasks>();
    listing->tokens = {"visual-studio-code"};
    auto clock = std::make_shared<ManualClock>(1000);
    HomebrewInventory inventory({listing,
                                 std::make_shared<DefaultShellExecutor>(std::make_shared<ProcessRunner>(), 60.0,
                                                                        EnvironmentMap{{"PATH", "/usr/bin:/bin"}}),
                                 brew.pathString(), clock});

    // Two questions while nothing is known share one refresh.
    std::atomic<int> owned = 0;
    std::jthread first([&] { owned += inventory.isHomebrewCaskApp("visual studio code.app"); });
    // The second thread may start only once the first is inside the listing, or the two could not
    // be told apart as starter and joiner.
    ASSERT_TRUE(test::eventually([&] { return listing->calls == 1; }));
    std::jthread second([&] { owned += inventory.isHomebrewCaskApp("visual studio code.app"); });
    // Releasing before the second caller has joined would let it find a finished refresh, and the
    // sharing would go untested.
    ASSERT_TRUE(test::eventually([&] { return inventory.refreshJoinerCount() == 1; }));
    listing->release.set_value();
    first.join();
    second.join();
    EXPECT_EQ(owned, 2);
    EXPECT_EQ(listing->calls, 1);
    // The same app is recognised further down, once the outdated listing has been read, although
    // the installed tokens still lack it.
    EXPECT_FALSE(inventory.isHomebrewCaskApp("other tool.app"));
    EXPECT_EQ(listing->calls, 1);  // fresh for an hour

    test::LogRecorder log;
    inventory.updateHomebrewIfDue();  // the update fails with status 1 but counts as done
    EXPECT_EQ(inventory.outdatedCasks(), (std::map<std::string, std::string>{{"other-tool", "3.1"}, {"zed", "2.0"}}));
    EXPECT_TRUE(inventory.isHomebrewCaskApp("Other Tool.app"));
    clock->advance(3600);
    inventory.updateHomebrewIfDue();
    // After 3600 seconds brew update is not yet due again, but the outdated listing has been read
    // a second time.
    EXPECT_EQ(runsOf(brew, "update"), 1u);
    EXPECT_EQ(runsOf(brew, "outdated"), 2u);
    const auto messages = log.messages("HomebrewInventory");
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "\u26a0\ufe0f HomebrewInventory: brew update warning: Error: network down"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "\U0001f37a HomebrewInventory: Found outdated cask 'Other Tool' -> latest=3.1"),
              messages.end());

    // Stale after an hour: the next question refreshes.
    inventory.isHomebrewCaskApp("x.app");
    // The listing was taken at 1000 and the clock now reads 4600, so an age of exactly 3600
    // already counts as stale.
    EXPECT_EQ(listing->calls, 2);
    // The clock reaches 19000, which is 18000 seconds after the first update, and a second one is
    // now due.
    clock->advance(14400);
    inventory.updateHomebrewIfDue();
    EXPECT_EQ(runsOf(brew, "update"), 2u);
}

}  // namespace
}  // namespace tandrel

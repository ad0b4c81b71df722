// Homebrew as the program's own composition finds and runs it: the locator of TandrelApp over a
// temporary root, where the fake brew stands at Linux Homebrew's prefix and nothing is on PATH.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/ShellFakes.h"
#include "app/TandrelApp.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/BrewLocator.h"
#include "platform/Paths.h"
#include "support/FakeBrew.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Sets PATH for the test's duration and puts the old value back.
class ScopedPath {
public:
    explicit ScopedPath(const char* value) {
        if (const char* old = std::getenv("PATH")) previous_ = old;
        ::setenv("PATH", value, 1);
    }
    ~ScopedPath() {
        if (previous_) ::setenv("PATH", previous_->c_str(), 1);
        else ::unsetenv("PATH");
    }

private:
    std::optional<std::string> previous_;
};

struct HomebrewComposition : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    test::FakeStatusItemHost host;
    test::FakeApplication application;
    fs::path root = dir / "root";

    // The program's configuration with Homebrew's standard places under `root`.
    std::unique_ptr<TandrelApp> makeApp(HomebrewLocations locations) {
        ShellPlatform platform{main, host, application, nullptr, nullptr, nullptr, [this] { main.runPending(); }};
        TandrelAppOptions options = test::testAppOptions(dir.path(), clock);
        options.http.connectTo = {"::127.0.0.1:1"};
        options.http.useEnvironmentProxy = false;
        options.homebrewLocations = std::move(locations);
        auto app = std::make_unique<TandrelApp>(platform, std::move(options));
        app->makeStateObjects();
        main.runPending();
        return app;
    }
    std::unique_ptr<TandrelApp> makeApp() { return makeApp(HomebrewLocations::standard(dir / "home", root)); }
};

std::string formulaInfo(const std::string& name, const std::string& full, const std::string& tap) {
    return R"({"formulae":[{"name":")" + name + R"(","full_name":")" + full + R"(","tap":")" + tap +
           R"(","installed":[{"version":"1.0"}],"pinned":false}],"casks":[]})";
}

std::string formulaOutdated(const std::string& name, const std::string& full, const std::string& tap) {
    return R"({"formulae":[{"name":")" + name + R"(","full_name":")" + full + R"(","tap":")" + tap +
           R"(","installed_versions":["1.0"],"current_version":"1.1"}],"casks":[]})";
}

// The outdated list, a formula's upgrade job and a tap formula's upgrade job all run the brew at
// <root>/home/linuxbrew/.linuxbrew/bin/brew, found by the program's locator with PATH empty.
TEST_F(HomebrewComposition, TheOutdatedListAndUpgradesRunLinuxHomebrewsBrewWithAnEmptyPath) {
    const ScopedPath path("");
    test::FakeBrew brew(root / "home/linuxbrew/.linuxbrew", dir / "home/Applications");
    brew.setAnswer("update", "Already up-to-date.\n");
    brew.setAnswer("outdated --formula --verbose", "wget (1.0) < 1.1\nsomeone/tools/widget (1.0) < 1.1\n");
    brew.setAnswer("info --formula --json=v2 wget", formulaInfo("wget", "wget", "homebrew/core"));
    brew.setAnswer("outdated --formula --json=v2 wget", formulaOutdated("wget", "wget", "homebrew/core"), 1);
    brew.setAnswer("info --formula --json=v2 someone/tools/widget",
                   formulaInfo("widget", "someone/tools/widget", "someone/tools"));
    brew.setAnswer("outdated --formula --json=v2 someone/tools/widget",
                   formulaOutdated("widget", "someone/tools/widget", "someone/tools"), 1);
    brew.addFormula("wget");
    brew.addFormula("someone/tools/widget");
    test::LogRecorder logs;
    auto app = makeApp();
    EXPECT_EQ(app->brewLocator()->brewPath(), std::optional<fs::path>(brew.path()));

    HomebrewOutdatedPackagesViewModel& outdated = *app->outdatedFormulae();
    bool loaded = false;
    outdated.refresh(HomebrewOutdatedKind::formula, true, [&] { loaded = true; });
    ASSERT_TRUE(main.runUntil([&] { return loaded; }, std::chrono::seconds(60)));
    EXPECT_EQ(outdated.errorMessage(), std::nullopt);
    std::vector<std::string> names;
    for (const auto& item : outdated.items()) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"someone/tools/widget", "wget"}));

    outdated.upgradeAll(HomebrewOutdatedKind::formula);
    BrewJobManager& jobs = *app->brewJobManager();
    const auto ended = [&](const std::string& name) {
        const auto job = jobs.jobForPackage(HomebrewOutdatedKind::formula, name);
        return job && !job->isActive();
    };
    ASSERT_TRUE(main.runUntil([&] { return ended("wget") && ended("someone/tools/widget"); }, std::chrono::seconds(120)));
    for (const std::string name : {"wget", "someone/tools/widget"}) {
        SCOPED_TRACE(name);
        const BrewJob job = *jobs.jobForPackage(HomebrewOutdatedKind::formula, name);
        EXPECT_EQ(job.status, BrewJobStatus::success);
        EXPECT_EQ(job.exitCode, std::optional<std::int32_t>(0));
    }
    const auto invocations = brew.invocations();
    for (const std::string expected : {"upgrade --formula wget", "upgrade --formula someone/tools/widget"})
        EXPECT_NE(std::ranges::find(invocations, expected), invocations.end()) << expected;
    // The locator said once which brew it chose.
    const auto chosen = std::ranges::count(logs.messages("Homebrew"), "Using Homebrew at " + brew.path().string());
    EXPECT_EQ(chosen, 1);
    app.reset();
}

// Without Homebrew the first load of each Command Line list already gives the friendly text, not
// a shell's "command not found".
TEST_F(HomebrewComposition, WithoutHomebrewTheFirstLoadsSayItIsNotInstalled) {
    const ScopedPath path("");
    auto app = makeApp();
    ASSERT_EQ(app->brewLocator()->brewPath(), std::nullopt);

    HomebrewOutdatedPackagesViewModel& outdated = *app->outdatedFormulae();
    bool loaded = false;
    outdated.loadOutdatedFormulae(false, [&] { loaded = true; });
    ASSERT_TRUE(main.runUntil([&] { return loaded; }, std::chrono::seconds(60)));
    EXPECT_EQ(outdated.errorMessage(),
              std::optional<std::string>("Failed to fetch outdated formulae: Homebrew is not installed or not in PATH."));

    HomebrewPackagesViewModel& packages = *app->homebrewPackages();
    bool listed = false;
    packages.loadPackages(true, [&] { listed = true; });
    ASSERT_TRUE(main.runUntil([&] { return listed; }, std::chrono::seconds(60)));
    ASSERT_TRUE(packages.errorMessage().has_value());
    EXPECT_TRUE(packages.errorMessage()->ends_with("Homebrew is not installed or not in PATH.")) << *packages.errorMessage();
    app.reset();
}

// A real Homebrew, where this machine has one in the places the program looks. It reads what
// belongs to the machine, so it runs only when asked: TANDREL_SMOKE_REAL_BREW=1.
TEST_F(HomebrewComposition, SmokeTestAgainstARealBrew) {
    if (std::getenv("TANDREL_SMOKE_REAL_BREW") == nullptr)
        GTEST_SKIP() << "reads this machine's Homebrew; set TANDREL_SMOKE_REAL_BREW=1 to run it";
    auto app = makeApp(HomebrewLocations::standard(Paths::homeFolder(), "/"));
    const auto found = app->brewLocator()->brewPath();
    if (!found) GTEST_SKIP() << "No Homebrew on this machine (its prefixes or PATH); the real-brew smoke test is skipped.";
    HomebrewPackagesViewModel& packages = *app->homebrewPackages();
    bool listed = false;
    packages.loadPackages(true, [&] { listed = true; });
    ASSERT_TRUE(main.runUntil([&] { return listed; }, std::chrono::seconds(120)));
    EXPECT_EQ(packages.errorMessage(), std::nullopt) << found->string();
    app.reset();
}

}  // namespace
}  // namespace tandrel

// Quitting the target before its bundle is moved aside, with real processes found through /proc:
// the prompt (or the setting), one quit request, one 2 s wait, one re-check, then the processes
// left inside the bundle are stopped. Processes of other bundles are never touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "install/FixtureProcess.h"
#include "install/InstallerFixture.h"
#include "support/BundleBuilder.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Applications are found by identifier across the whole machine, so each test process uses its own.
const std::string kFoo = "com.example.foo." + std::to_string(::getpid());
// With process id 4242 this gives com.example.other.4242, so two test runs on one machine do not
// find each other's fixtures.
const std::string kOther = "com.example.other." + std::to_string(::getpid());
const std::string kTandrel = "com.tandrel.pro.test" + std::to_string(::getpid());

// Each test starts with two bundles on disk, Foo and Other, and a live process in Other only. A
// test starts whatever Foo processes it needs itself, so Foo counts as not running by default.
struct TargetQuitTest : ::testing::Test, test::InstallerFixture {
    fs::path apps = dir / "Applications";
    fs::path foo;
    fs::path other;
    std::unique_ptr<test::FixtureProcess> otherProcess;

    void SetUp() override {
        fs::create_directories(apps);
        foo = test::BundleBuilder(apps).name("Foo").bundleIdentifier(kFoo).write();
        other = test::BundleBuilder(apps).name("Other").bundleIdentifier(kOther).write();
        // This bystander lives next to Foo in the same folder, so a clean-up that matched by
        // parent folder instead of by bundle would hit it.
        otherProcess = test::FixtureProcess::sleeper(other / "Contents/MacOS/Other");
    }
    // The check sits here because gtest runs TearDown even after a failed ASSERT in the test body,
    // so it covers every test of the fixture.
    void TearDown() override { EXPECT_TRUE(otherProcess->running()); }

    // Runs the call on a second thread, because it blocks on the fixture's clock until the test
    // advances it. The installer is captured by reference and must outlive the thread; a future
    // declared after the installer ensures this, since the destructor of a std::async future waits
    // for the thread to end.
    std::future<std::expected<void, TransactionalInstallError>> prepare(TransactionalAppBundleInstaller& installer,
                                                                         std::optional<std::string> identifier = kFoo) {
        return std::async(std::launch::async, [&installer, identifier, this] {
            return installer.prepareTargetProcessesForMutation(identifier, foo, "Foo");
        });
    }
};

TEST_F(TargetQuitTest, ANotRunningTargetShowsNoPromptAndGoesStraightToTheCleanUp) {
    TransactionalAppBundleInstaller installer(dependencies());
    // The agent runs from a nested login item, not from Foo's own Contents/MacOS, so it belongs to
    // the bundle without making Foo count as running.
    auto agent = test::FixtureProcess::sleeper(foo / "Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent");
    auto done = prepare(installer);
    ASSERT_TRUE(clock.waitForSleepers(1));  // the clean-up's pause after the agent's SIGTERM
    EXPECT_EQ(agent->waitForExit(), SIGTERM);
    clock.advance(AppProcessControl::kPauseSeconds);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_TRUE(prompt.shown().empty());
}

TEST_F(TargetQuitTest, CancelInThePromptLeavesTheApplicationRunning) {
    auto running = test::FixtureProcess::sleeper(foo / "Contents/MacOS/Foo");
    prompt.answer = false;
    TransactionalAppBundleInstaller installer(dependencies());
    // Called directly, not through prepare(): a declined prompt returns before the quit wait, so
    // no second thread is needed to advance the clock.
    const auto result = installer.prepareTargetProcessesForMutation(kFoo, foo, "Foo");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "Update cancelled: Foo is still running.");
    EXPECT_EQ(prompt.shown(), std::vector<std::string>{"Foo"});
    EXPECT_TRUE(running->running());
}

TEST_F(TargetQuitTest, ContinueQuitsTheApplicationAndWaitsTwoSecondsBeforeTheReCheck) {
    auto running = test::FixtureProcess::sleeper(foo / "Contents/MacOS/Foo");
    TransactionalAppBundleInstaller installer(dependencies());
    auto done = prepare(installer);
    ASSERT_TRUE(clock.waitForSleepers(1));
    // Seeing the exit before the clock moves keeps the re-check from running while the process is
    // still ending.
    EXPECT_EQ(running->waitForExit(), SIGTERM);
    clock.advance(TransactionalAppBundleInstaller::kQuitWaitSeconds);
    EXPECT_TRUE(done.get().has_value());
    EXPECT_EQ(prompt.shown(), std::vector<std::string>{"Foo"});
}

TEST_F(TargetQuitTest, WithForceCloseAnApplicationThatIgnoresTheQuitRequestFailsTheReCheck) {
    auto stubborn = test::FixtureProcess::stubborn(foo / "Contents/MacOS/Foo", dir);
    // The setting replaces only the prompt. The quit request, the wait and the re-check stay the
    // same, hence the empty prompt list and the surviving process below.
    forceClose = true;
    TransactionalAppBundleInstaller installer(dependencies());
    auto done = prepare(installer);
    ASSERT_TRUE(clock.waitForSleepers(1));  // the request was delivered: the 2 s wait
    clock.advance(TransactionalAppBundleInstaller::kQuitWaitSeconds);
    const auto result = done.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().description(), "Cannot replace Foo: app is still running. Please quit it manually.");
    EXPECT_TRUE(prompt.shown().empty());
    EXPECT_TRUE(stubborn->running());  // nothing is forced before the user quits it
}

TEST_F(TargetQuitTest, OnlyTheFirstOfTwoInstancesIsAskedAndTheSecondFailsTheReCheck) {
    auto first = test::FixtureProcess::sleeper(foo / "Contents/MacOS/Foo");
    // Same executable and identifier as the first, so only the process id tells them apart. The
    // test relies on the earlier process being the one asked.
    auto second = test::FixtureProcess::sleeper(foo / "Contents/MacOS/Foo");
    TransactionalAppBundleInstaller installer(dependencies());
    auto done = prepare(installer);
    ASSERT_TRUE(clock.waitForSleepers(1));
    EXPECT_EQ(first->waitForExit(), SIGTERM);
    clock.advance(TransactionalAppBundleInstaller::kQuitWaitSeconds);
    ASSERT_FALSE(done.get().has_value());
    EXPECT_TRUE(second->running());
}

TEST_F(TargetQuitTest, TandrelItselfAndATargetWithoutIdentifierAreNeverAskedToQuit) {
    const fs::path own = test::BundleBuilder(apps).name("Tandrel").bundleIdentifier(kTandrel).write();
    auto tandrel = test::FixtureProcess::sleeper(own / "Contents/MacOS/Tandrel");
    auto d = dependencies();
    d.ownBundleIdentifier = kTandrel;
    TransactionalAppBundleInstaller installer(d);
    // The identifier is Tandrel's but the bundle path is Foo's: a lookup by identifier would find
    // the live process above, so only the comparison with ownBundleIdentifier spares it. Nothing
    // runs inside Foo, so the clean-up has nothing to pause for and the call can be made on this
    // thread.
    EXPECT_TRUE(installer.prepareTargetProcessesForMutation(kTandrel, foo, "Tandrel").has_value());
    EXPECT_TRUE(installer.prepareTargetProcessesForMutation(std::nullopt, foo, "Foo").has_value());
    EXPECT_TRUE(prompt.shown().empty());
    EXPECT_TRUE(tandrel->running());
}

TEST(RunningApplications, ListsProcessesRunningFromABundlesMacOSFolderWithTheirIdentifier) {
    test::TempDir dir;
    const fs::path app = test::BundleBuilder(dir.path()).name("Foo").bundleIdentifier(kFoo).write();
    auto main = test::FixtureProcess::sleeper(app / "Contents/MacOS/Foo");
    auto helper = test::FixtureProcess::sleeper(app / "Contents/Helpers/tool");  // not an application
    ProcRunningApplications applications;
    std::vector<RunningApplication> found;
    for (const auto& application : applications.runningApplications()) {
        // The listing covers the whole machine, so entries outside this test's folder are dropped
        // before counting.
        if (application.bundleURL.string().starts_with(dir.path().string())) found.push_back(application);
    }
    // Two processes run in the bundle but one entry is expected, as the helper is outside
    // Contents/MacOS. It is an ASSERT because found[0] is read next.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].processIdentifier, main->pid());
    EXPECT_EQ(found[0].bundleIdentifier, std::optional<std::string>(kFoo));
    EXPECT_EQ(found[0].bundleURL, app);

    // A quit request reaches only the process that still runs the listed executable.
    RunningApplication stale = found[0];
    // The process id stays valid and alive; only the path differs, as it would if the id had been
    // reused by another program after the listing.
    stale.executableURL = app / "Contents/MacOS/Other";
    EXPECT_FALSE(applications.terminate(stale));
    EXPECT_TRUE(main->running());
    EXPECT_TRUE(applications.forceTerminate(found[0]));
    // Waiting here also makes sure the process is gone before the last request. SIGKILL rather
    // than SIGTERM shows that the refused request above was not what ended it.
    EXPECT_EQ(main->waitForExit(), SIGKILL);
    EXPECT_FALSE(applications.terminate(found[0]));  // gone
}

}  // namespace
}  // namespace tandrel

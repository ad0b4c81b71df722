// Stopping the processes that run from inside a bundle: SIGTERM, one pause, SIGKILL for what is
// left, never a process outside the bundle, never this program; and the Caskroom leftovers of an
// interrupted Homebrew upgrade.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "install/AppProcessCleanup.h"
#include "install/FixtureProcess.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

TEST(AppOwnedExecutable, OnlyBelowTheBundlesContentsAndNeverUnderASystemFolder) {
    test::TempDir dir;
    // Only folders are created, never the executables themselves, so the answers must not depend
    // on the executable existing.
    fs::create_directories(dir / "Example.app/Contents/MacOS");
    fs::create_directories(dir / "Example.app.old/Contents/MacOS");
    // A second name for the same bundle. The cases use it once on the executable's side and once
    // on the bundle's, so resolving only one of the two would fail.
    fs::create_directory_symlink(dir / "Example.app", dir / "Alias.app");
    const fs::path app = dir / "Example.app";
    struct Case {
        fs::path executable;
        fs::path bundle;
        bool owned;
    };
    // The refused rows are near misses: "Example.app.old" begins with the bundle's name, and
    // "Example" is the start of it, yet neither is the same folder. The last row has the opposite
    // trap, since "/usrlocal" begins with "/usr" but is no system folder.
    const std::vector<Case> cases = {
        {app / "Contents/MacOS/Example", app, true},
        {app / "Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent", app, true},
        {dir / "Alias.app/Contents/MacOS/Example", app, true},  // links resolved on both sides
        {app / "Contents/MacOS/Example", dir / "Alias.app", true},
        {dir / "Example.app.old/Contents/MacOS/Example", app, false},
        {app / "Example", app, false},  // not below Contents/
        {app / "Contents/MacOS/Example", dir / "Example.APP", false},
        {app / "Contents/MacOS/Example", dir / "Example", false},
        {"relative/Example.app/Contents/MacOS/x", "relative/Example.app", false},
        {"/System/Applications/Mail.app/Contents/MacOS/Mail", "/System/Applications/Mail.app", false},
        {"/Library/Apple/Foo.app/Contents/MacOS/Foo", "/Library/Apple/Foo.app", false},
        {"/usr/Foo.app/Contents/MacOS/Foo", "/usr/Foo.app", false},
        {"/usrlocal/Foo.app/Contents/MacOS/Foo", "/usrlocal/Foo.app", true},  // a prefix is a whole folder
    };
    for (const Case& c : cases) EXPECT_EQ(isAppOwnedExecutable(c.executable, c.bundle), c.owned) << c.executable;
}

// A process table the test writes, recording every signal and pause.
struct FakeProcessTable {
    // Guards the table while the callbacks run. It is not recursive and onSignal is called with it
    // held, so an onSignal handler may change the table directly but must not call back into the
    // control.
    std::mutex mutex;
    // The map is ordered, so identifiers are listed in ascending order and the tests can expect
    // signals in that order.
    std::map<std::int32_t, fs::path> executables;
    std::map<std::int32_t, std::vector<fs::path>> answers;  // scripted answers, taken in turn
    std::set<std::int32_t> refusing;                        // signals to these are not delivered
    std::vector<std::pair<std::int32_t, int>> signals;
    int pauses = 0;
    bool pauseSucceeds = true;
    std::function<void(std::int32_t, int)> onSignal;

    // The callbacks hold a pointer to this table, so the table must outlive the control and must
    // not be moved.
    AppProcessControl control() {
        AppProcessControl c;
        c.listProcessIdentifiers = [this] {
            std::lock_guard lock(mutex);
            std::vector<std::int32_t> ids;
            for (const auto& [pid, path] : executables) ids.push_back(pid);
            for (const auto& [pid, path] : answers) ids.push_back(pid);
            // Repeats the first identifier, so a table holding only 60 lists 60 twice and still
            // has to yield one SIGTERM. An empty table lists 7, which has no executable.
            ids.push_back(ids.empty() ? 7 : ids.front());  // a duplicate
            return ids;
        };
        c.processExecutableURL = [this](std::int32_t pid) -> std::optional<fs::path> {
            std::lock_guard lock(mutex);
            // Each lookup uses up one scripted answer, and an empty path stands for a process
            // without a known executable. Once the script is used up, the lookup falls back to
            // `executables`.
            if (auto scripted = answers.find(pid); scripted != answers.end() && !scripted->second.empty()) {
                fs::path answer = scripted->second.front();
                scripted->second.erase(scripted->second.begin());
                if (answer.empty()) return std::nullopt;
                return answer;
            }
            auto found = executables.find(pid);
            if (found == executables.end()) return std::nullopt;
            return found->second;
        };
        c.sendSignal = [this](std::int32_t pid, int signal) {
            std::lock_guard lock(mutex);
            // Recorded before the refusal check, so an attempt that is not delivered still shows
            // up in `signals`.
            signals.emplace_back(pid, signal);
            if (refusing.contains(pid)) return false;
            if (signal == SIGTERM && onSignal) onSignal(pid, signal);
            return true;
        };
        // Returns at once and ignores the stop token; the test chooses through pauseSucceeds
        // whether the pause counts as completed or cancelled.
        c.pause = [this](std::stop_token) {
            std::lock_guard lock(mutex);
            ++pauses;
            return pauseSucceeds;
        };
        return c;
    }
};

TEST(StopAppOwnedProcesses, SignalsOnlyAppOwnedProcessesOnceEachWithOnePause) {
    const fs::path app = "/Applications/Example.app";
    const fs::path inside = app / "Contents/MacOS/Example";
    const fs::path agent = app / "Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent";
    FakeProcessTable table;
    // 0, 1 and this program's own identifier all have an executable inside the bundle, so only a
    // rule about the identifier itself can spare them. To kill(), 0 means the caller's whole
    // process group.
    table.executables = {
        {0, inside},  {1, inside},  {::getpid(), inside},                          // never signalled
        {40, inside}, {41, agent}, {42, "/Applications/Example.app.old/Contents/MacOS/Example"},
        {43, "/usr/bin/example"}, {44, inside},
    };
    // The first lookup places 45 inside the bundle and the second in another application. It is
    // missing from the expected signals, so the path must be looked up again right before
    // signalling.
    table.answers[45] = {inside, "/Applications/Other.app/Contents/MacOS/Other"};  // reused in between
    table.refusing = {44};
    // 40 quits on SIGTERM; 41 stays.
    table.onSignal = [&](std::int32_t pid, int) {
        // Removing the entry makes 40 look as if it had exited by the time the table is read again
        // after the pause.
        if (pid == 40) table.executables.erase(40);
    };
    test::LogRecorder log;
    stopAppOwnedProcesses(app, table.control());

    // 40 is gone after the pause, and 44 refused its SIGTERM and is not tried again. That leaves
    // 41 as the only one to get SIGKILL.
    const std::vector<std::pair<std::int32_t, int>> expected = {{40, SIGTERM}, {41, SIGTERM}, {44, SIGTERM}, {41, SIGKILL}};
    EXPECT_EQ(table.signals, expected);
    EXPECT_EQ(table.pauses, 1);
    EXPECT_EQ(log.messages("AppProcessCleanup"),
              (std::vector<std::string>{
                  "Sent SIGTERM to app-owned process pid=40 executable=" + inside.string(),
                  "Sent SIGTERM to app-owned process pid=41 executable=" + agent.string(),
                  "Could not stop app-owned process pid=44; leaving service handling to Homebrew",
                  "Sent SIGKILL to remaining app-owned process pid=41 executable=" + agent.string(),
              }));
}

TEST(StopAppOwnedProcesses, NothingToStopMeansNoPauseAndACancelledPauseNoForcedStop) {
    const fs::path app = "/Applications/Example.app";
    FakeProcessTable idle;
    // The one process belongs to another application, so there is nobody to wait for and the pause
    // must be skipped.
    idle.executables = {{50, "/Applications/Other.app/Contents/MacOS/Other"}};
    test::LogRecorder log;
    stopAppOwnedProcesses(app, idle.control());
    EXPECT_TRUE(idle.signals.empty());
    EXPECT_EQ(idle.pauses, 0);
    EXPECT_TRUE(log.messages("AppProcessCleanup").empty());

    FakeProcessTable cancelled;
    cancelled.executables = {{60, app / "Contents/MacOS/Example"}};
    cancelled.pauseSucceeds = false;
    stopAppOwnedProcesses(app, cancelled.control());
    // A pause that reports false ends the work after SIGTERM, although 60 is still in the table.
    EXPECT_EQ(cancelled.signals, (std::vector<std::pair<std::int32_t, int>>{{60, SIGTERM}}));

    // The stop is requested before the call, so not even the first SIGTERM may go out.
    std::stop_source stop;
    stop.request_stop();
    FakeProcessTable stopped;
    stopped.executables = {{61, app / "Contents/MacOS/Example"}};
    stopAppOwnedProcesses(app, stopped.control(), stop.get_token());
    EXPECT_TRUE(stopped.signals.empty());

    // The Homebrew variant sends the same lines to its reporter, or nowhere.
    FakeProcessTable brew;
    brew.executables = {{62, app / "Contents/MacOS/Example"}};
    // A null reporter must be accepted and must not change which signals are sent.
    stopAppOwnedProcessesForHomebrew(app, brew.control(), nullptr);
    EXPECT_EQ(brew.signals.size(), 2u);  // SIGTERM, and SIGKILL after the pause: it kept running
}

TEST(StopAppOwnedProcesses, RealProcessesInsideTheBundleStopAndOthersKeepRunning) {
    test::TempDir dir;
    const fs::path app = dir / "Foo.app";
    auto main = test::FixtureProcess::sleeper(app / "Contents/MacOS/Foo");
    // Ignores SIGTERM, so only the forced stop after the pause can end it. It also sits in a
    // nested bundle, which counts as part of the outer one.
    auto loginItem = test::FixtureProcess::stubborn(app / "Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent", dir);
    // Its folder name begins with the bundle's name, so comparing paths as plain text would stop
    // it too.
    auto neighbour = test::FixtureProcess::sleeper(dir / "Foo.app.old/Contents/MacOS/Foo");
    auto other = test::FixtureProcess::sleeper(dir / "Other.app/Contents/MacOS/Other");

    ManualClock clock;
    test::LogRecorder log;
    // The call blocks in its pause until the manual clock moves, so it runs on another thread
    // while this one checks the processes and advances the clock.
    auto cleanup = std::async(std::launch::async, [&] { stopAppOwnedProcesses(app, AppProcessControl::system(clock)); });
    ASSERT_TRUE(clock.waitForSleepers(1));  // both asked politely, now pausing
    // Checked before the clock advances, so this exit can only come from the polite request.
    EXPECT_EQ(main->waitForExit(), SIGTERM);
    EXPECT_TRUE(loginItem->running());  // it ignores SIGTERM
    clock.advance(AppProcessControl::kPauseSeconds);
    cleanup.get();
    EXPECT_EQ(loginItem->waitForExit(), SIGKILL);
    EXPECT_TRUE(neighbour->running());
    EXPECT_TRUE(other->running());
    const auto lines = log.messages("AppProcessCleanup");
    // Two SIGTERM lines and one SIGKILL line. The count is asserted because the next check reads
    // index 2.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "Sent SIGKILL to remaining app-owned process pid=" + std::to_string(loginItem->pid()) +
                            " executable=" + (app / "Contents/Library/LoginItems/Agent.app/Contents/MacOS/Agent").string());
}

TEST(CaskroomCleanup, RemovesOnlyUpgradingLeftoversUnderEachRootInOrder) {
    test::TempDir dir;
    const std::vector<fs::path> roots = {dir / "opt/homebrew/Caskroom", dir / "usr/local/Caskroom"};
    for (const auto& root : roots) {
        // Only the name that ends in ".upgrading" may go; "2.0.upgrading.old" merely contains it.
        for (const char* entry : {"2.0.upgrading", "2.0", "2.0.upgrading.old"}) fs::create_directories(root / "foo" / entry);
        // A file inside the leftover means that removing an empty folder would not be enough. The
        // path is made relative because the helper is given paths below the temporary folder.
        dir.write((root / "foo/2.0.upgrading/file").lexically_relative(dir.path()), "x");
    }
    fs::create_directories(dir / "outside.upgrading");
    std::vector<std::string> lines;
    removeStaleCaskroomUpgrades("foo", [&](const std::string& line) { lines.push_back(line); }, roots);
    // The same line appears twice, once for each root, and carries the entry's name rather than
    // its full path.
    EXPECT_EQ(lines, (std::vector<std::string>{"Removing stale Caskroom directory: 2.0.upgrading",
                                               "Removing stale Caskroom directory: 2.0.upgrading"}));
    for (const auto& root : roots) {
        EXPECT_FALSE(fs::exists(root / "foo/2.0.upgrading"));
        EXPECT_TRUE(fs::exists(root / "foo/2.0"));
        EXPECT_TRUE(fs::exists(root / "foo/2.0.upgrading.old"));
    }
    // A token that could name another folder touches nothing.
    fs::create_directories(roots[0] / "bar/1.upgrading");
    // These tokens climb out with dots, contain a slash, are empty and so would name the root
    // itself, or begin with a dot or a hyphen. Both roots exist, so it is the token that has to
    // stop the removal.
    for (const char* token : {"..", "../..", "bar/../..", "", ".hidden", "-rf"}) {
        removeStaleCaskroomUpgrades(token, [&](const std::string& line) { lines.push_back(line); }, roots);
    }
    // Still the two lines of the first call, so the refused tokens were not reported either.
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "outside.upgrading"));
    cleanUpCaskroomBeforeInstall("bar", nullptr, roots);  // without a reporter: removed, nothing said
    EXPECT_FALSE(fs::exists(roots[0] / "bar/1.upgrading"));
}

}  // namespace
}  // namespace tandrel

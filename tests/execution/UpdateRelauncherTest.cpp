/*
 * Exercises UpdateRelauncher with real processes but a manual clock, so its two waits end only
 * when the test advances the time. The fixture writes a bundle into a temporary directory, builds
 * an operation for it and runs the relaunch on a worker thread, while the test thread steps the
 * clock and looks at the running process in between. Outcomes are read from the operation's log
 * lines and from the acknowledgements recorded by the callback. Both are compared after the worker
 * has been joined and the main executor drained.
 */
#include "execution/UpdateRelauncher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "base/Clock.h"
#include "operations/AppUpdateOperation.h"
#include "platform/ApplicationOpener.h"
#include "platform/ProgramLocation.h"
#include "platform/RunningApplications.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Compared in full, so a change of wording in the relauncher must be repeated here. "Editor" is
// the installation name that operation() sets.
constexpr std::string_view kVerified =
    "Verified relaunch of Editor; the last-known-good backup remains protected for at least seven days.";
constexpr std::string_view kNotVerified =
    "Relaunch could not be verified; the last-known-good backup will be retained.";

// The parent process and the session of a process, from /proc/<pid>/stat.
std::pair<pid_t, pid_t> parentAndSession(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The program name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last ')'. For "7 (a) b) S 1 7 7" the rest is "S 1 7 7", giving parent 1 and
    // session 7. The process must still exist when this is read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    char state;
    pid_t parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    return {parent, session};
}

// The real opener, telling the test when it has answered.
class SignallingOpener final : public ApplicationOpening {
public:
    explicit SignallingOpener(ApplicationOpening& opener) : opener_(opener) {}
    // Raised on the worker and polled by the test thread, hence atomic. It counts failed opens
    // too.
    std::atomic<int> answers{0};

    std::expected<std::optional<RunningApplication>, std::string> openApplication(const fs::path& bundle,
                                                                                  std::stop_token stop) override {
        auto answer = opener_.openApplication(bundle, stop);
        // Counted after the inner call returns, so a higher count means that the open has
        // finished, not merely begun.
        ++answers;
        return answer;
    }

private:
    ApplicationOpening& opener_;
};

// Member order matters: the opener, the tool and the relauncher are given references to members
// declared above them.
struct Relaunch : ::testing::Test {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock{100};
    ProcRunningApplications running;
    OpenToolApplicationOpener tool{ProgramLocation::current().tool("open"), running};
    SignallingOpener opener{tool};
    std::vector<std::tuple<Uuid, std::string, fs::path, double>> acknowledgements;
    // What the recovery callback answers; set it before relaunch() starts the worker.
    bool acknowledgementAnswer = true;
    UpdateRelauncher relauncher{opener, running, clock, [] { return 1'700'000'000.0; },
                                [this](const Uuid& id, const std::string& bundleID, const fs::path& url, double at) {
                                    acknowledgements.emplace_back(id, bundleID, url, at);
                                    return acknowledgementAnswer;
                                }};

    // The started applications are detached and would outlive the test. This body runs before the
    // members are destroyed, so the directory path and the process list are still usable.
    ~Relaunch() override {
        for (const RunningApplication& application : running.runningApplications())
            if (application.bundleURL.string().starts_with(dir.path().string())) running.forceTerminate(application);
    }

    // An application bundle whose executable is the fixture program under the given name.
    fs::path bundle(const std::string& executable = "Editor", const std::string& bundleID = "com.example.editor") {
        const fs::path app = test::BundleBuilder(dir.path())
                                 .name("Editor")
                                 .bundleIdentifier(bundleID)
                                 .executable(executable)
                                 .write();
        // The copy needs the directories that write() has made, and replaces an executable that is
        // already there. The executable's name matters: "QuitEditor" is the fixture program that
        // exits at once.
        const fs::path program = app / "Contents/MacOS" / executable;
        fs::copy_file(TANDREL_RELAUNCH_FIXTURE_APP, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        return app;
    }
    // The identifier is fixed here, whatever identifier bundle() wrote, which is how a test makes
    // the two disagree.
    std::shared_ptr<AppUpdateOperation> operation(const fs::path& location) {
        AppInstallation installation = test::makeInstallation("2.0", "200", "com.example.editor", location);
        installation.name = "Editor";
        return AppUpdateOperation::make({main, [] { return 1.0; }}, installation, test::makeCandidate("2.0"),
                                        ArchitectureContext{});
    }
    std::optional<RunningApplication> runningFrom(const fs::path& app) const {
        // Both sides are resolved, so a path through a symbolic link matches the same bundle.
        // Without a match the result is empty.
        for (const RunningApplication& application : running.runningApplications())
            if (fs::weakly_canonical(application.bundleURL) == fs::weakly_canonical(app)) return application;
        return std::nullopt;
    }

    // Runs the relaunch on a worker; `whileConfirming` runs once the bundle was opened, before
    // the two-second wait ends. Returns the operation's log lines.
    std::vector<std::pair<std::string, LogLevel>> relaunch(AppUpdateOperation& op, const fs::path& app,
                                                           const std::function<void()>& whileConfirming = {}) {
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            relauncher.relaunch(op, app);
            done = true;
        });
        // The clock may move only once the worker is in its first wait. Until then nothing may
        // have been acknowledged.
        EXPECT_TRUE(clock.waitForSleepers(1));
        EXPECT_TRUE(acknowledgements.empty());
        // The count runs on over several relaunches in one test, so only its growth tells. With 1
        // before, the open has answered at 2.
        const int answersBefore = opener.answers;
        clock.advance(UpdateRelauncher::kSettleSeconds);
        // The second wait begins only when the open has answered (and never when it failed).
        EXPECT_TRUE(test::eventually(
            [&] { return done.load() || (opener.answers > answersBefore && clock.sleeperCount() == 1); }));
        // Skipped when the relaunch has already ended, as after a failed open.
        if (!done && whileConfirming) whileConfirming();
        clock.advance(UpdateRelauncher::kConfirmSeconds);
        worker.join();
        // The operation was given this executor, so the log is read only after the worker has
        // ended and the work it queued has run.
        main.runPending();
        std::vector<std::pair<std::string, LogLevel>> lines;
        for (const LogMessage& message : op.logMessages()) lines.emplace_back(message.message, message.level);
        return lines;
    }
};

TEST_F(Relaunch, StartsTheUpdatedApplicationDetachedAndAcknowledgesIt) {
    const fs::path app = bundle();
    const auto op = operation(app);
    const auto lines = relaunch(*op, app, [&] {
        const auto started = runningFrom(app);
        // A failed ASSERT leaves only this lambda; the relaunch and the checks after it still run.
        ASSERT_TRUE(started);
        const auto [parent, session] = parentAndSession(started->processIdentifier);
        EXPECT_NE(parent, ::getpid());            // not a child of this program
        EXPECT_NE(session, ::getsid(0));          // in a session of its own
    });
    ASSERT_EQ(acknowledgements.size(), 1u);
    EXPECT_EQ(std::get<0>(acknowledgements[0]), op->id());
    EXPECT_EQ(std::get<1>(acknowledgements[0]), "com.example.editor");
    EXPECT_EQ(fs::weakly_canonical(std::get<2>(acknowledgements[0])), fs::weakly_canonical(app));
    EXPECT_EQ(std::get<3>(acknowledgements[0]), 1'700'000'000.0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::pair(std::string(kVerified), LogLevel::info));
}

TEST_F(Relaunch, ABundleOpenedThroughALinkVerifiesByItsResolvedPath) {
    const fs::path app = bundle();
    // The link points at the directory that holds it, so Linked/Editor.app and Editor.app are one
    // bundle under two paths.
    fs::create_directory_symlink(dir.path(), dir / "Linked");
    const fs::path linked = dir / "Linked" / app.filename();
    const auto op = operation(linked);
    const auto lines = relaunch(*op, UpdateRelauncher::bundleToOpen(*op));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, kVerified);
}

TEST_F(Relaunch, FailuresAreLoggedAndNotAcknowledged) {
    struct Case {
        const char* what;
        std::string executable;
        std::string bundleID;
        bool answer;
    };
    // The first two cases fail before recovery is asked; the third passes those checks and is
    // refused by the callback.
    const Case cases[] = {
        {"quits at once", "QuitEditor", "com.example.editor", true},
        {"another bundle identifier", "Editor", "com.example.other", true},
        {"recovery does not confirm", "Editor", "com.example.editor", false},
    };
    for (const Case& c : cases) {
        acknowledgements.clear();
        acknowledgementAnswer = c.answer;
        const fs::path app = bundle(c.executable, c.bundleID);
        const auto op = operation(app);
        const auto lines = relaunch(*op, app, [&] {
            // The quitting application has gone before the check.
            if (c.executable.starts_with("Quit")) {
                // This waits in real time, since the process exits on its own and not by the
                // manual clock.
                EXPECT_TRUE(test::eventually([&] { return !runningFrom(app); }));
            }
        });
        ASSERT_EQ(lines.size(), 1u) << c.what;
        EXPECT_EQ(lines[0], std::pair(std::string(kNotVerified), LogLevel::warning)) << c.what;
        // A refused acknowledgement was still requested, so the third case records one call, and
        // the others none.
        EXPECT_EQ(acknowledgements.size(), c.answer ? 0u : 1u) << c.what;
        // The cases share the bundle name, so a process or an executable left from one could be
        // mistaken for the next one's.
        if (auto started = runningFrom(app)) running.forceTerminate(*started);
        fs::remove_all(app);
    }
}

TEST_F(Relaunch, AMissingBundleCannotBeRelaunched) {
    const auto op = operation(dir / "Gone.app");
    const auto lines = relaunch(*op, dir / "Gone.app");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].second, LogLevel::warning);
    // Only the beginning is compared, as the reason after it comes from the failed open.
    EXPECT_TRUE(lines[0].first.starts_with("Could not relaunch Editor: ")) << lines[0].first;
    EXPECT_TRUE(acknowledgements.empty());
}

TEST_F(Relaunch, TheVerifiedLocationIsPreferred) {
    const auto op = operation(dir / "Recorded.app");
    // The recorded path is returned although no such bundle exists; a verified location then takes
    // its place, in resolved form.
    EXPECT_EQ(UpdateRelauncher::bundleToOpen(*op), dir / "Recorded.app");
    fs::create_directories(dir / "Verified.app");
    op->setVerifiedInstallLocation(dir / "Verified.app");
    EXPECT_EQ(UpdateRelauncher::bundleToOpen(*op), fs::weakly_canonical(dir / "Verified.app"));
}

}  // namespace
}  // namespace tandrel

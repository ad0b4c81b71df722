#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "helper/WardkeepRepairRequiredError.h"
#include "install/VerifiedPackageInstaller.h"

namespace tandrel {
namespace {

// The digest and size repeat those of the DownloadedArtifact passed to install below, so the
// expected helper arguments fit both descriptions of the file.
AuthenticatedPackage authenticated() {
    AuthenticatedPackage package;
    package.artifactSHA256 = std::string(64, 'a');
    package.artifactByteCount = 4096;
    package.installerTeamIdentifier = "BJ4HAAB9B3";
    return package;
}

TEST(VerifiedPackageInstallerTest, TheHelpersAnswerBecomesThePackageError) {
    struct Case {
        const char* what;
        std::optional<WardkeepClientError> reply;  // none: installed
        std::string text;
    };
    // A failed command keeps its status in the text, 1 and 124 alike. The row with 77 sets both a
    // status and a message, so it does not show which of them selects the revalidation text. A
    // failed connection loses its own wording to the repair statement.
    const std::vector<Case> cases = {
        {"installed", std::nullopt, ""},
        {"rejected by the helper", WardkeepClientError::commandFailed(77, "Verified package request was rejected"),
         "The privileged helper rejected the installer during its independent signature, publisher, or launch-policy revalidation."},
        {"installer status 1", WardkeepClientError::commandFailed(1, "failed"), "The system installer failed with status 1."},
        {"installer timed out", WardkeepClientError::commandFailed(124, ""), "The system installer failed with status 124."},
        {"no reply", WardkeepClientError::connectionFailed("Verified package installation timed out after 920 seconds"),
         // What happened; the failure's suggestion gives the advice.
         WardkeepRepairRequiredError{false}.statement()},
    };
    for (const Case& item : cases) {
        // Made anew for each case, so a helper that was not called leaves it empty and the
        // comparison below fails.
        std::vector<std::string> sent;
        SemanticPrivilegedPackageInstaller installer([&](const std::filesystem::path& path, const std::string& sha, std::int64_t count,
                                                         const std::string& team, double timeout) -> std::expected<void, WardkeepClientError> {
            sent = {path.string(), sha, std::to_string(count), team, std::to_string(static_cast<int>(timeout))};
            if (item.reply) return std::unexpected(*item.reply);
            return {};
        });
        const auto result = installer.install(authenticated(), DownloadedArtifact{"/private/var/folders/x/Foo.pkg", 4096, std::string(64, 'a')});
        EXPECT_EQ(sent, (std::vector<std::string>{"/private/var/folders/x/Foo.pkg", std::string(64, 'a'), "4096", "BJ4HAAB9B3", "920"}));
        if (!item.reply) {
            EXPECT_TRUE(result) << item.what;
            continue;
        }
        // Ends the test if the install succeeded, because error() on an expected that holds a
        // value is undefined.
        ASSERT_FALSE(result) << item.what;
        EXPECT_EQ(describe(result.error()), item.text) << item.what;
    }
}

// Applications that end when asked (or only when forced), counted by what they were sent.
class ScriptedApplications final : public RunningApplicationControlling {
public:
    struct App {
        RunningApplication application;
        bool quitsOnRequest = true;
        bool diesWhenForced = true;
        bool running = true;
    };
    std::vector<App> apps;
    std::vector<std::string> sent;

    // Lists only what still runs, so an application that has quit is no longer there for the
    // controller to force.
    std::vector<RunningApplication> runningApplications() const override {
        std::vector<RunningApplication> out;
        for (const App& app : apps)
            if (app.running) out.push_back(app.application);
        return out;
    }
    bool terminate(const RunningApplication& application) override { return send(application, "quit"); }
    bool forceTerminate(const RunningApplication& application) override { return send(application, "kill"); }

    void add(pid_t pid, std::string identifier, bool quits = true, bool dies = true) {
        apps.push_back({RunningApplication{pid, "/Applications/X.app", "/Applications/X.app/Contents/MacOS/X", std::move(identifier)}, quits, dies});
    }

private:
    // Records the request, then finds the application by process identifier and applies its flag.
    // The answer is true even when the application goes on running, so the controller can learn
    // the outcome only from the list.
    bool send(const RunningApplication& application, const std::string& what) {
        sent.push_back(what + " " + std::to_string(application.processIdentifier));
        for (App& app : apps)
            if (app.application.processIdentifier == application.processIdentifier)
                app.running = !(what == "quit" ? app.quitsOnRequest : app.diesWhenForced);
        return true;
    }
};

class CountingClock final : public Clock {
public:
    double now() const override { return now_; }
    // Jumps to the instant without waiting. The maximum keeps time from running backwards when the
    // instant has already passed.
    bool sleepUntil(double instant, std::stop_token = {}) override {
        now_ = std::max(now_, instant);
        return true;
    }

private:
    double now_ = 0;
};

TEST(VerifiedPackageInstallerTest, TheControllerQuitsThenForcesAndWaitsAtMostNineAndAHalfSeconds) {
    struct Case {
        const char* what;
        std::function<void(ScriptedApplications&)> setUp;
        bool closed;
        std::vector<std::string> sent;
        double waited;
    };
    // A stage that fails costs 4.75 seconds: once after the quit request and again after the kill,
    // which gives 9.5. With two instances the wait is shared, and only 8 is killed because 7 has
    // left the list by then.
    const std::vector<Case> cases = {
        {"not running", [](ScriptedApplications& a) { a.add(7, "com.example.Other"); }, true, {}, 0},
        {"quits when asked", [](ScriptedApplications& a) { a.add(7, "com.example.app"); }, true, {"quit 7"}, 0},
        {"only the exact identifier", [](ScriptedApplications& a) { a.add(7, "com.example.App"); }, true, {}, 0},
        {"dies when forced", [](ScriptedApplications& a) { a.add(7, "com.example.app", false); }, true, {"quit 7", "kill 7"}, 4.75},
        {"two instances, one stubborn",
         [](ScriptedApplications& a) {
             a.add(7, "com.example.app");
             a.add(8, "com.example.app", false);
         },
         true, {"quit 7", "quit 8", "kill 8"}, 4.75},
        {"survives both", [](ScriptedApplications& a) { a.add(7, "com.example.app", false, false); }, false, {"quit 7", "kill 7"}, 9.5},
    };
    for (const Case& item : cases) {
        ScriptedApplications applications;
        item.setUp(applications);
        // Starts at zero for each case, so now() afterwards is the time slept.
        CountingClock clock;
        WorkspaceVerifiedPackageApplicationController controller(applications, clock);
        EXPECT_EQ(controller.terminateApplication("com.example.app"), item.closed) << item.what;
        EXPECT_EQ(applications.sent, item.sent) << item.what;
        EXPECT_DOUBLE_EQ(clock.now(), item.waited) << item.what;
    }
}

}  // namespace
}  // namespace tandrel

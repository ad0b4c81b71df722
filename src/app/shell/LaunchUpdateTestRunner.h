#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Dates.h"
#include "base/MainExecutor.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

class UpdateEngine;

// The launch test mode: started with "--test-update <bundle identifier>", the program waits for
// its start-up scan and check, reports what it found and updates that one application through the
// engine, writing a plain progress log a script can follow. It never ends the program.
//
// Each run works on a thread of its own that sleeps on the injected clock and reads the engine's
// published state on the main thread (the main thread itself never waits).
class LaunchUpdateTestRunner {
public:
    static constexpr std::string_view option = "--test-update";
    static constexpr std::string_view defaultLogFile = "/tmp/tandrel-test-update.log";
    static constexpr int appWaitExtraSleeps = 119;
    static constexpr int quietWaitSleeps = 180;

    struct Environment {
        Environment(MainExecutor& mainExecutor, Clock& sleepClock) : main(mainExecutor), clock(sleepClock) {}
        MainExecutor& main;
        Clock& clock;
        // The program gives each run a file of its own in the user's temporary folder.
        std::filesystem::path logFile = std::filesystem::path(defaultLogFile);
        std::function<double()> wallClock = nowSince1970;
        // The engine's update of one row, called on the run's thread; returns once the engine's
        // update call has returned. None: the build cannot update, and the run says so.
        std::function<void(const AppWithUpdate&)> performUpdate;
    };

    explicit LaunchUpdateTestRunner(Environment environment);
    // Stops the runs still waiting and joins their threads.
    ~LaunchUpdateTestRunner();
    LaunchUpdateTestRunner(const LaunchUpdateTestRunner&) = delete;
    LaunchUpdateTestRunner& operator=(const LaunchUpdateTestRunner&) = delete;

    // The argument after the first "--test-update", or none (also when it is the last argument).
    static std::optional<std::string> target(const std::vector<std::string>& arguments);

    // Starts one run when the option is present and returns at once; each call with the option
    // starts its own run. Main thread.
    bool run(const std::vector<std::string>& arguments, std::weak_ptr<UpdateEngine> engine);

    // Appends "[<date>] <message>\n" to the file and copies the message to the program's log after
    // "[TEST] ". The file is created 0600 when missing and only ever appended to; a symbolic link,
    // a file of another user or anything but a regular file is not written.
    static void log(std::string_view message, const std::filesystem::path& file, double now);

    // "2026-12-14 17:13:28 +0000".
    static std::string dateText(double secondsSince1970);

    // The rows, in list order, with an update inside the installed edition (ignored and Cellar
    // applications included).
    static std::vector<AppWithUpdate> updatableRows(const std::vector<AppWithUpdate>& rows);

    // Runs that have not finished yet.
    std::size_t activeRuns() const;

private:
    struct Snapshot {
        std::vector<AppWithUpdate> apps;
        bool busy = false;
    };
    void runOnce(std::weak_ptr<UpdateEngine> engine, std::string target, std::stop_token stop);
    Snapshot snapshot(const std::weak_ptr<UpdateEngine>& engine, std::stop_token stop);
    void write(std::string_view message);

    Environment environment_;
    mutable std::mutex mutex_;
    std::vector<std::jthread> runs_;
    std::size_t active_ = 0;
};

}  // namespace tandrel

/*
 * Runs a scripted update of one application, with a thread for each run. A run polls the engine
 * through snapshots taken on the main thread, first until rows appear and then until the engine is
 * quiet, and afterwards logs what it found and hands the matching row to performUpdate. The mutex
 * guards the thread list and the count of active runs, which the run threads lower themselves.
 * Each wait is bounded, so a run goes on with what it has if the engine stays empty or busy.
 */
#include "app/shell/LaunchUpdateTestRunner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>

#include "base/ThreadPriority.h"
#include "base/StoppableWait.h"
#include "engine/UpdateEngine.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kLogCategory = "LaunchTest";

}  // namespace

LaunchUpdateTestRunner::LaunchUpdateTestRunner(Environment environment) : environment_(std::move(environment)) {}

LaunchUpdateTestRunner::~LaunchUpdateTestRunner() {
    // The threads are moved out under the lock but joined without it: a finishing run needs mutex_
    // to lower active_, and joining while holding it would deadlock. Stopping them all before the
    // first join lets their waits end together.
    std::vector<std::jthread> runs;
    {
        std::lock_guard lock(mutex_);
        runs = std::move(runs_);
    }
    for (auto& run : runs) run.request_stop();
    for (auto& run : runs) run.join();
}

std::optional<std::string> LaunchUpdateTestRunner::target(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != option) continue;
        // The next argument is taken as it stands, even if it looks like an option itself.
        if (i + 1 < arguments.size()) return arguments[i + 1];
        return std::nullopt;
    }
    return std::nullopt;
}

bool LaunchUpdateTestRunner::run(const std::vector<std::string>& arguments, std::weak_ptr<UpdateEngine> engine) {
    auto wanted = target(arguments);
    if (!wanted) return false;
    // The lock is held until the thread is stored, so even a run that ends at once lowers active_
    // only after this call is done. Finished threads stay in runs_ until destruction, which is why
    // active_ is counted separately.
    std::lock_guard lock(mutex_);
    ++active_;
    // The run holds the engine weakly, so a long wait does not keep it alive.
    runs_.emplace_back([this, engine = std::move(engine), wanted = *wanted](std::stop_token stop) {
        enterBackgroundPriority();
        runOnce(engine, wanted, stop);
        std::lock_guard done(mutex_);
        --active_;
    });
    return true;
}

std::size_t LaunchUpdateTestRunner::activeRuns() const {
    std::lock_guard lock(mutex_);
    return active_;
}

std::string LaunchUpdateTestRunner::dateText(double secondsSince1970) {
    // The fraction of a second is cut off, not rounded: 0.9 gives "1970-01-01 00:00:00 +0000". The
    // offset can be fixed text because gmtime_r yields UTC.
    const std::time_t seconds = std::time_t(secondsSince1970);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

void LaunchUpdateTestRunner::log(std::string_view message, const std::filesystem::path& file, double now) {
    // The program's log comes first, so the message is kept there even when the file cannot be
    // opened.
    writeLog("[TEST] " + std::string(message), UpdateLogLevel::info, kLogCategory);
    const std::string line = "[" + dateText(now) + "] " + std::string(message) + "\n";
    // The file has a fixed name in a shared folder: never follow a link there, and write only a
    // regular file of our own.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat info {};
    // The check asks the open descriptor, not the path, so it describes the very file the bytes
    // will go to.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        std::size_t written = 0;
        // write may accept only part of the line; the loop continues behind the bytes already
        // taken and gives up on an error.
        while (written < line.size()) {
            const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
            if (n <= 0) break;
            written += std::size_t(n);
        }
    }
    ::close(fd);
}

void LaunchUpdateTestRunner::write(std::string_view message) {
    log(message, environment_.logFile, environment_.wallClock());
}

std::vector<AppWithUpdate> LaunchUpdateTestRunner::updatableRows(const std::vector<AppWithUpdate>& rows) {
    std::vector<AppWithUpdate> result;
    for (const AppWithUpdate& row : rows) {
        if (row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition()) result.push_back(row);
    }
    return result;
}

LaunchUpdateTestRunner::Snapshot LaunchUpdateTestRunner::snapshot(const std::weak_ptr<UpdateEngine>& engine,
                                                                  std::stop_token stop) {
    // The posted task holds the promise and the weak engine but not this, so it can still run
    // after a stopped wait. A stopped wait or an engine that is gone yields no rows and busy
    // false, which also ends the quiet wait.
    auto answer = std::make_shared<std::promise<Snapshot>>();
    auto future = answer->get_future();
    environment_.main.post([engine, answer] {
        Snapshot result;
        if (auto strong = engine.lock()) {
            result.apps = strong->apps();
            // Until the launch's own scan has run, the rows are the last session's (start-up
            // recovery runs first, and may change what is installed).
            result.busy = !strong->hasCompletedInitialScan() || strong->isScanning() || strong->isCheckingUpdates() ||
                          strong->refreshPhase().has_value();
        }
        answer->set_value(std::move(result));
    });
    return waitUnlessStopped(future, stop).value_or(Snapshot{});
}

void LaunchUpdateTestRunner::runOnce(std::weak_ptr<UpdateEngine> engine, std::string target, std::stop_token stop) {
    Clock& clock = environment_.clock;
    // An interrupted sleep counts as finished; a stopped run ends at its next look.
    write("Waiting for update scan to complete...");
    clock.sleepFor(1, stop);
    if (stop.stop_requested()) return;

    Snapshot state = snapshot(engine, stop);
    // With the first sleep this allows 1 + 119 = 120 seconds for rows to appear.
    for (int sleeps = 0; state.apps.empty() && sleeps < appWaitExtraSleeps && !stop.stop_requested(); ++sleeps) {
        clock.sleepFor(1, stop);
        state = snapshot(engine, stop);
    }
    // The look comes before the sleep, so a quiet engine costs no delay; a busy one is looked at
    // 180 times, a second apart.
    for (int sleeps = 0; sleeps < quietWaitSleeps && !stop.stop_requested(); ++sleeps) {
        state = snapshot(engine, stop);
        if (!state.busy) break;
        clock.sleepFor(1, stop);
    }
    if (stop.stop_requested()) return;
    // After the last busy look another second has passed, so the report reads the rows afresh.
    state = snapshot(engine, stop);

    write("Scan found " + std::to_string(state.apps.size()) + " apps");
    const auto updatable = updatableRows(state.apps);
    std::string list;
    for (const AppWithUpdate& row : updatable) {
        if (!list.empty()) list += ", ";
        list += row.installation.name + " (" + row.installation.bundleIdentifier + ")";
    }
    write("Updatable: " + list);

    for (const AppWithUpdate& row : updatable) {
        // The first matching row ends the run, so a second installation with the same identifier
        // is not updated.
        if (row.installation.bundleIdentifier != target) continue;
        const std::string available = row.updateInfo ? row.updateInfo->latestVersion : "?";
        write("Triggering update for " + row.installation.name + " (" + row.installation.currentVersion + " -> " +
              available + ")...");
        if (!environment_.performUpdate) {
            write("No update path was given; nothing is installed");
            return;
        }
        environment_.performUpdate(row);
        write("performUpdate returned");
        return;
    }
    // Reached when the target is not in the list, has no update, or has one outside its installed
    // edition.
    write("No update available for " + target);
}

}  // namespace tandrel

/*
 * Stops processes that run from inside an application bundle, and deletes upgrade leftovers from
 * Homebrew's Caskroom. Both public stop functions run the same sequence and differ in where its
 * lines go: the program's log or a progress reporter. That sequence reaches processes only through
 * the control object it is given, so the order list, ask, pause, force is independent of the real
 * system. The Caskroom part shares just the reporter sink with it and works directly on the file
 * system.
 */
#include "install/AppProcessCleanup.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/Clock.h"
#include "base/Log.h"
#include "execution/UpdateProgressReporter.h"
#include "homebrew/BrewCommandExecutor.h"
#include "platform/RunningExecutables.h"

namespace tandrel {

namespace {

constexpr std::string_view kCategory = "AppProcessCleanup";

using LineSink = std::function<void(const std::string&)>;

// Brings a path to one comparable form, or gives nothing for a relative path or a resolving error.
// weakly_canonical resolves links in the part that exists, so a path whose end is missing still
// gets a result.
std::optional<std::string> resolvedPath(const std::filesystem::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
    if (error) return std::nullopt;
    // Trailing slashes go because "/Applications/Example.app/" would otherwise have an empty file
    // name, and so no ".app" extension, and would not compare equal to the same path without the
    // slash.
    std::string text = resolved.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}

bool atOrUnder(std::string_view path, std::string_view prefix) {
    // The character after the prefix must be a slash: "/usr/lib" is under "/usr", "/usrlocal" is
    // not.
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// Whether the executable, resolved, lies inside the bundle at the resolved path given (an ".app"),
// neither of them in a protected system folder.
bool ownedByResolvedBundle(const std::filesystem::path& executable, const std::string& bundlePath) {
    const auto executablePath = resolvedPath(executable);
    if (!executablePath) return false;
    // Since "/usr" is on the list, a bundle that resolves to a place below /usr/local is refused
    // too.
    for (const std::string_view prefix : kProtectedProcessPrefixes) {
        if (atOrUnder(bundlePath, prefix) || atOrUnder(*executablePath, prefix)) return false;
    }
    return executablePath->starts_with(bundlePath + "/Contents/");
}

std::optional<std::string> resolvedApplicationBundle(const std::filesystem::path& bundle) {
    auto bundlePath = resolvedPath(bundle);
    // The comparison is case-sensitive, so "Example.APP" is not accepted; the test runs on the
    // resolved path, so a link counts by its target.
    if (!bundlePath || std::filesystem::path(*bundlePath).extension() != ".app") return std::nullopt;
    return bundlePath;
}

// Works in two rounds over the same processes: the first asks each to end and remembers it, the
// second forces those still there. A failed signal is reported and the round goes on.
void runStopSequence(const std::filesystem::path& bundle, const AppProcessControl& control, const LineSink& emit,
                     std::stop_token stop) {
    // The bundle is resolved once for the whole scan of every process on the computer.
    const auto bundlePath = resolvedApplicationBundle(bundle);
    if (!bundlePath) return;
    const auto own = static_cast<std::int32_t>(::getpid());
    std::vector<std::int32_t> identifiers = control.listProcessIdentifiers();
    // Sorting puts equal identifiers side by side for unique, so a process listed twice is
    // signalled once per round.
    std::sort(identifiers.begin(), identifiers.end());
    identifiers.erase(std::unique(identifiers.begin(), identifiers.end()), identifiers.end());

    std::vector<std::pair<std::int32_t, std::filesystem::path>> asked;
    for (const std::int32_t pid : identifiers) {
        if (stop.stop_requested()) return;
        // For kill, 0 means the caller's own process group and negative numbers mean groups or
        // everything reachable, and 1 is the init process; none of these may get through. The
        // program also spares itself.
        if (pid < 2 || pid == own) continue;
        const auto executable = control.processExecutableURL(pid);
        if (!executable || !ownedByResolvedBundle(*executable, *bundlePath)) continue;
        // The identifier may have been reused since the listing.
        if (control.processExecutableURL(pid) != executable) continue;
        if (!control.sendSignal(pid, SIGTERM)) {
            emit("Could not stop app-owned process pid=" + std::to_string(pid) + "; leaving service handling to Homebrew");
            continue;
        }
        emit("Sent SIGTERM to app-owned process pid=" + std::to_string(pid) + " executable=" + executable->string());
        // The executable is kept with the identifier because the number alone cannot show, after
        // the pause, that it is still the same process.
        asked.emplace_back(pid, *executable);
    }
    // With nothing signalled there is nothing to wait for, so the pause is skipped.
    if (asked.empty()) return;
    if (!control.pause(stop)) return;
    for (const auto& [pid, executable] : asked) {
        if (stop.stop_requested()) return;
        // A process that has exited gives none; a reused identifier gives another executable.
        if (control.processExecutableURL(pid) != executable) continue;
        // Ownership is worked out afresh, since the links behind the path can change during the
        // pause.
        if (!ownedByResolvedBundle(executable, *bundlePath)) continue;
        if (!control.sendSignal(pid, SIGKILL)) {
            emit("Could not force-stop app-owned process pid=" + std::to_string(pid) +
                 "; leaving service handling to Homebrew");
            continue;
        }
        emit("Sent SIGKILL to remaining app-owned process pid=" + std::to_string(pid) + " executable=" + executable.string());
    }
}

LineSink reporterSink(UpdateProgressReporter* reporter) {
    // The sink holds a bare pointer, so the reporter must outlive it; both users here finish with
    // the sink before they return.
    return [reporter](const std::string& line) {
        if (reporter != nullptr) reporter->log(line, LogLevel::info);
    };
}

}  // namespace

AppProcessControl AppProcessControl::system(Clock& clock) {
    AppProcessControl control;
    control.listProcessIdentifiers = [] {
        std::vector<std::int32_t> identifiers;
        for (const pid_t pid : processIdentifiers()) identifiers.push_back(static_cast<std::int32_t>(pid));
        return identifiers;
    };
    control.processExecutableURL = [](std::int32_t pid) -> std::optional<std::filesystem::path> {
        auto executable = processExecutable(static_cast<pid_t>(pid));
        if (!executable || !executable->is_absolute()) return std::nullopt;
        return executable;
    };
    // A false result covers both a process that is already gone and one this user may not signal.
    control.sendSignal = [](std::int32_t pid, int signal) { return ::kill(static_cast<pid_t>(pid), signal) == 0; };
    // The clock is held by reference and must outlive the control object.
    control.pause = [&clock](std::stop_token stop) { return clock.sleepFor(kPauseSeconds, std::move(stop)); };
    return control;
}

bool isAppOwnedExecutable(const std::filesystem::path& executable, const std::filesystem::path& bundle) {
    const auto bundlePath = resolvedApplicationBundle(bundle);
    return bundlePath && ownedByResolvedBundle(executable, *bundlePath);
}

void stopAppOwnedProcesses(const std::filesystem::path& bundle, const AppProcessControl& control, std::stop_token stop) {
    runStopSequence(
        bundle, control, [](const std::string& line) { writeLog(line, UpdateLogLevel::info, kCategory); }, std::move(stop));
}

void stopAppOwnedProcessesForHomebrew(const std::filesystem::path& bundle, const AppProcessControl& control,
                                      UpdateProgressReporter* reporter, std::stop_token stop) {
    runStopSequence(bundle, control, reporterSink(reporter), std::move(stop));
}

std::vector<std::filesystem::path> standardCaskroomRoots() {
    return {"/opt/homebrew/Caskroom/", "/usr/local/Caskroom/"};
}

void removeStaleCaskroomUpgrades(std::string_view caskToken, const std::function<void(const std::string&)>& log,
                                 const std::vector<std::filesystem::path>& roots) {
    // The token names one folder directly below each root, nothing else.
    if (!isSafeCaskToken(caskToken)) return;
    for (const auto& root : roots) {
        const std::filesystem::path caskFolder = root / std::string(caskToken);
        std::error_code error;
        // The error_code form does not throw, so a root that does not exist is simply passed over.
        if (!std::filesystem::is_directory(caskFolder, error)) continue;
        // Entries are collected first and removed afterwards, because the standard leaves open
        // what an iterator sees when its directory changes under it.
        std::vector<std::filesystem::path> stale;
        std::filesystem::directory_iterator entries(caskFolder, error);
        if (error) continue;
        for (const auto& entry : entries) {
            // "1.2.3.upgrading" is taken, "1.2.3" stays.
            if (entry.path().filename().string().ends_with(".upgrading")) stale.push_back(entry.path());
        }
        for (const auto& entry : stale) {
            if (log) log("Removing stale Caskroom directory: " + entry.filename().string());
            std::error_code removeError;
            // The error is dropped so that one entry that cannot be removed does not keep the
            // others. remove_all does not follow links: a link is removed, its target is left.
            std::filesystem::remove_all(entry, removeError);
        }
    }
}

void cleanUpCaskroomBeforeInstall(std::string_view caskToken, UpdateProgressReporter* reporter,
                                  const std::vector<std::filesystem::path>& roots) {
    removeStaleCaskroomUpgrades(caskToken, reporterSink(reporter), roots);
}

}  // namespace tandrel

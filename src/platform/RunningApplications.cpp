/*
 * Lists the applications running under a proc folder and sends them quit signals. A scan goes from
 * process identifiers to executable paths to enclosing bundles, and drops a process at the first
 * step that gives nothing. Both quit requests pass through one guard, which reads the executable
 * link again before it signals.
 */
#include "platform/RunningApplications.h"

#include <signal.h>

#include <algorithm>

#include "platform/BundleInfoPlist.h"
#include "platform/RunningExecutables.h"

namespace tandrel {

ProcRunningApplications::ProcRunningApplications(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}

std::optional<std::filesystem::path> ProcRunningApplications::applicationBundle(const std::filesystem::path& executable) {
    const std::filesystem::path macOS = executable.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    // For "/opt/Foo.app/Contents/MacOS/Foo" the three parents end in "MacOS", "Contents" and
    // "Foo.app", so "/opt/Foo.app" is returned. A tool in "MacOS/bin" fails the first test.
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") return std::nullopt;
    return bundle;
}

std::vector<RunningApplication> ProcRunningApplications::runningApplications() const {
    std::vector<pid_t> identifiers = processIdentifiers(procRoot_);
    std::sort(identifiers.begin(), identifiers.end());
    std::vector<RunningApplication> applications;
    for (const pid_t pid : identifiers) {
        auto executable = processExecutable(pid, procRoot_);
        if (!executable) continue;
        auto bundle = applicationBundle(*executable);
        if (!bundle) continue;
        RunningApplication application;
        application.processIdentifier = pid;
        application.bundleIdentifier = bundleIdentifierFromInfoPlist(*bundle);
        // The paths are moved out last, since the identifier lookup above still reads the bundle
        // path.
        application.bundleURL = std::move(*bundle);
        application.executableURL = std::move(*executable);
        applications.push_back(std::move(application));
    }
    return applications;
}

bool ProcRunningApplications::signal(const RunningApplication& application, int signalNumber) {
    // The identifier may belong to another program by now.
    if (processExecutable(application.processIdentifier, procRoot_) != application.executableURL) return false;
    // True means the signal was accepted, not that the process has ended.
    return ::kill(application.processIdentifier, signalNumber) == 0;
}

bool ProcRunningApplications::terminate(const RunningApplication& application) { return signal(application, SIGTERM); }

bool ProcRunningApplications::forceTerminate(const RunningApplication& application) {
    return signal(application, SIGKILL);
}

}  // namespace tandrel

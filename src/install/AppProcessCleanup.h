#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

class Clock;
class UpdateProgressReporter;

// The four process primitives the clean-up uses, so that the stop sequence can run against a
// fake process table; callers pass system(clock).
struct AppProcessControl {
    std::function<std::vector<std::int32_t>()> listProcessIdentifiers;
    // None for a process that has ended (a zombie included) or cannot be inspected.
    std::function<std::optional<std::filesystem::path>(std::int32_t pid)> processExecutableURL;
    // True when the signal was delivered.
    std::function<bool(std::int32_t pid, int signal)> sendSignal;
    // The wait between the polite and the forced stop; false when `stop` ended it.
    std::function<bool(std::stop_token stop)> pause;

    static constexpr double kPauseSeconds = 3;

    // /proc for the listing and the executables, kill(2) for the signals, a 3 s sleep on `clock`.
    static AppProcessControl system(Clock& clock);
};

// Bundles and executables at or under these are never app-owned.
inline constexpr std::string_view kProtectedProcessPrefixes[] = {"/System", "/usr", "/bin", "/sbin", "/Library/Apple"};

// Whether `executable` runs from inside `bundle`: both absolute, both with symbolic links
// resolved and standardised, the bundle's extension exactly "app", neither at or under a
// protected prefix, and the executable below "<bundle>/Contents/" (so "Example.app.old/..." is
// not inside "Example.app").
bool isAppOwnedExecutable(const std::filesystem::path& executable, const std::filesystem::path& bundle);

// Stops every process other than this one whose executable lies inside `bundle`: SIGTERM to
// each (in ascending identifier order, the executable read twice so that a reused identifier is
// never signalled), one pause for all of them, then SIGKILL to those still running the same
// executable. Each line goes to the log (category "AppProcessCleanup", info). Never fails;
// `stop` ends the sequence before the next process and skips the forced stop.
void stopAppOwnedProcesses(const std::filesystem::path& bundle, const AppProcessControl& control,
                           std::stop_token stop = {});
// The same, with each line going to the reporter's log at info (dropped without a reporter).
void stopAppOwnedProcessesForHomebrew(const std::filesystem::path& bundle, const AppProcessControl& control,
                                      UpdateProgressReporter* reporter, std::stop_token stop = {});

// Homebrew's Caskroom folders, searched in this order.
std::vector<std::filesystem::path> standardCaskroomRoots();

// Removes the leftovers of an interrupted upgrade of one cask: every entry of <root>/<token>
// whose name ends in ".upgrading", under each root in order, announced through `log` as
// "Removing stale Caskroom directory: <name>" before it is removed. Listing and removal errors
// are skipped. A token that is not a plain cask token (a "/", a leading ".") touches nothing.
void removeStaleCaskroomUpgrades(std::string_view caskToken, const std::function<void(const std::string&)>& log,
                                 const std::vector<std::filesystem::path>& roots = standardCaskroomRoots());
// The same, with each line going to the reporter's log at info (dropped without a reporter).
void cleanUpCaskroomBeforeInstall(std::string_view caskToken, UpdateProgressReporter* reporter,
                                  const std::vector<std::filesystem::path>& roots = standardCaskroomRoots());

}  // namespace tandrel

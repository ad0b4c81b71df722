#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The identifiers of every process in `<proc>` (its numeric entries), in the order listed.
std::vector<pid_t> processIdentifiers(const std::filesystem::path& procRoot = "/proc");

// `<proc>/<pid>/exe` as the kernel resolved it; none for a process that has ended (a zombie
// included), one this user may not inspect, or one whose executable was removed or replaced.
std::optional<std::filesystem::path> processExecutable(pid_t pid, const std::filesystem::path& procRoot = "/proc");
// One of the process's records under /proc ("stat", "environ", ...), or none when it cannot be
// read whole. Never throws: a process that ends while it is read makes the read fail.
std::optional<std::string> readProcessRecord(pid_t pid, std::string_view leaf,
                                             const std::filesystem::path& procRoot = "/proc");

// The executables of the running processes that this user may inspect: `<proc>/<pid>/exe` of
// every process, as the kernel resolved it (executables replaced since the start are left out).
// Processes of other users, and processes that end while the list is read, are skipped.
std::vector<std::filesystem::path> runningExecutables(const std::filesystem::path& procRoot = "/proc");

// Whether any of the executables lies inside the bundle (both sides with symbolic links resolved).
bool isBundleRunning(const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& executables);

}  // namespace tandrel

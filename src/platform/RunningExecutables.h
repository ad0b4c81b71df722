#pragma once

#include <filesystem>
#include <vector>

namespace tandrel {

// The executables of the running processes that this user may inspect: `<proc>/<pid>/exe` of
// every process, as the kernel resolved it (executables replaced since the start are left out).
// Processes of other users, and processes that end while the list is read, are skipped.
std::vector<std::filesystem::path> runningExecutables(const std::filesystem::path& procRoot = "/proc");

// Whether any of the executables lies inside the bundle (both sides with symbolic links resolved).
bool isBundleRunning(const std::filesystem::path& bundle, const std::vector<std::filesystem::path>& executables);

}  // namespace tandrel

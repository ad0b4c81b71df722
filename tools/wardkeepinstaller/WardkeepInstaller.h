#pragma once

#include <string>
#include <vector>

namespace tandrel {

struct WardkeepInstallerOutcome {
    int status = 0;       // the program's exit status
    std::string message;  // one sentence for the user (standard output on success, else standard error)
};

// Exit statuses besides 0.
inline constexpr int kInstallerUsage = 64;          // unknown action or option, option refused
inline constexpr int kInstallerBundleRefused = 65;  // not a signed Tandrel bundle that only root can change
inline constexpr int kInstallerSystemFailed = 70;   // a unit, the configuration or systemctl failed
inline constexpr int kInstallerNotRoot = 77;

// The installer's work for its arguments (without the program name), with this process's
// identity and environment.
WardkeepInstallerOutcome runWardkeepInstaller(const std::vector<std::string>& arguments);

}  // namespace tandrel

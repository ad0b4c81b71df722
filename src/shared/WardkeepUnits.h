#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The helper's registration as a systemd service of the machine: a socket unit systemd listens
// on (the counterpart of launchd's MachServices entry) and the service it starts on the first
// connection, whose ExecStart names the helper's copy in its root-code folder.
inline constexpr std::string_view kWardkeepSocketUnitName = "com.tandrel.pro.Wardkeep.socket";
inline constexpr std::string_view kWardkeepServiceUnitName = "com.tandrel.pro.Wardkeep.service";
// Where the units are installed, and the helper inside a bundle.
inline constexpr std::string_view kSystemdUnitFolder = "/etc/systemd/system";
inline constexpr std::string_view kEmbeddedHelperRelativePath = "Contents/Library/LaunchServices/com.tandrel.pro.Wardkeep";
inline constexpr std::string_view kEmbeddedInstallerRelativePath =
    "Contents/Library/LaunchServices/com.tandrel.pro.WardkeepInstaller";

// Where the installer keeps every program that runs as root: the helper, the installer itself
// and the platform tools the helper runs (with the anchors they read), copied from the checked
// bundle into a folder only root can change, outside every application folder and every folder
// the helper may change. On macOS the service manager checks a helper's signature at every
// start; here the same guarantee comes from where the files are: nothing a request may move,
// replace or write lies there.
inline constexpr std::string_view kWardkeepRootCodeFolder = "/usr/libexec/tandrel";
inline constexpr std::string_view kRootCodeHelperName = "com.tandrel.pro.Wardkeep";
inline constexpr std::string_view kRootCodeInstallerName = "com.tandrel.pro.WardkeepInstaller";
// The platform tools the helper runs as root, by their names in the root-code folder's "tools".
inline constexpr std::string_view kRootCodeToolNames[] = {"ditto", "xattr", "pkgutil", "spctl", "installer"};

// The helper's descriptor limit (the service unit's LimitNOFILE): room for every connection and
// every request it runs at once, which it caps well below (WardkeepListener).
inline constexpr std::size_t kWardkeepDescriptorLimit = 8192;

// The socket unit: listens at `socketPath`, 0660 for root and `administratorGroup` (the helper
// itself then decides whom of them it serves), credentials passed with every message.
std::string wardkeepSocketUnit(const std::filesystem::path& socketPath, std::string_view administratorGroup);
// The service unit: runs `helper --config <configuration>` as root when its socket is used, with
// the systemd sandboxing its work allows (a mount namespace of its own among it).
std::string wardkeepServiceUnit(const std::filesystem::path& helper, const std::filesystem::path& configuration);

// The polkit action of the helper's installer: pkexec finds it by the program it runs (its
// "org.freedesktop.policykit.exec.path" annotation, `installer`), so the administrator's prompt
// names Tandrel and what it installs; every caller must authenticate as an administrator.
inline constexpr std::string_view kWardkeepPolkitActionId = "com.tandrel.pro.WardkeepInstaller";
inline constexpr std::string_view kPolkitActionFolder = "/usr/share/polkit-1/actions";
inline constexpr std::string_view kWardkeepPolkitPolicyName = "com.tandrel.pro.WardkeepInstaller.policy";
std::string wardkeepPolkitPolicy(const std::filesystem::path& installer);

// The first ExecStart line's words in a service unit's text (none when it has none). Words are
// separated by spaces; the units written here quote nothing.
std::vector<std::string> wardkeepUnitExecStart(std::string_view unitText);

}  // namespace tandrel

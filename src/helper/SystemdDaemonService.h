#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "helper/WardkeepRegistration.h"

namespace tandrel {

// What installs polkit's pkexec on this system.
inline constexpr std::string_view kInstallPkexecCommand = "sudo apt install pkexec";
// What installs a copy built from source with its helper: its source folder's install script, by
// its full path where the bundle lies in that folder's build/ folder, else "sudo ./scripts/install.sh".
std::string sourceInstallCommand(const std::filesystem::path& bundle);

// The helper registered as a systemd service of the machine. Its status is read, as the user,
// from the unit files and `systemctl is-enabled` / `is-active` of its socket:
//
// | status           | when                                                                  |
// |------------------|-----------------------------------------------------------------------|
// | notFound         | no systemd here (no systemctl, or systemd is not the running init)    |
// | notRegistered    | a unit file is missing, or the socket has failed                      |
// | requiresApproval | both units are there but the socket is not enabled: an administrator  |
// |                  | disabled or masked it, and must enable it again                       |
// | enabled          | both units are there and the socket is enabled                        |
//
// Registering and unregistering run the fixed installer through pkexec (polkit asks an
// administrator to approve): "pkexec <installer> install <bundle>" and "pkexec <installer> uninstall".
// The installer is the copy an earlier install put in the root-code folder, which the product's
// polkit action names (so the prompt names Tandrel), while it is there and only root's; else the
// bundle's own. Either copies the bundle's root code there again.
class SystemdDaemonService final : public WardkeepDaemonService {
public:
    struct Setup {
        std::filesystem::path bundle;  // the running application bundle, whose installer runs
        std::filesystem::path systemctl = "/usr/bin/systemctl";
        std::filesystem::path pkexec = "/usr/bin/pkexec";
        std::filesystem::path unitFolder = "/etc/systemd/system";
        // Present while systemd is the running init.
        std::filesystem::path systemdRuntimeFolder = "/run/systemd/system";
        // The root-code folder the installer copies the helper, itself and the tools into.
        std::filesystem::path rootCodeFolder = "/usr/libexec/tandrel";
        // Whether the bundle is signed by the publisher (a packaged copy; none: it is); a
        // development build is installed by an administrator from its source folder instead.
        std::function<bool()> publisherSigned;
    };

    explicit SystemdDaemonService(Setup setup);

    WardkeepDaemonStatus status() override;
    std::expected<void, WardkeepPlatformError> registerDaemon() override;
    std::expected<void, WardkeepPlatformError> unregisterDaemon() override;
    std::optional<std::string> unavailableReason() override;
    std::optional<std::string> serviceManagerMissing(bool registered) override;
    bool registrationInstalled() override;
    std::optional<std::string> approvalProgramMissing() override;

    // The command an administrator can run instead of the button: "sudo <installer> install <bundle>",
    // or, where the bundle is not the publisher's, the source folder's install script (by its full
    // path where the build lies in its source folder, else "sudo ./scripts/install.sh").
    std::string installCommand() const override;
    // Where that command is run: empty, or " in Tandrel's source folder" for the relative script.
    std::string installCommandPlace() const;
    // The command that starts the installed helper where systemd does not: "sudo <installer> start",
    // with the installer's copy in the root-code folder.
    std::string startCommand() const override;
    // The socket the registered unit listens on, when its unit file says.
    std::optional<std::filesystem::path> registeredSocketPath() const;

private:
    bool publisherSigned() const;
    std::filesystem::path installerToRun() const;
    std::expected<void, WardkeepPlatformError> runInstaller(const std::vector<std::string>& arguments);

    Setup setup_;
};

}  // namespace tandrel

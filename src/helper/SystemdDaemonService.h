#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "helper/WardkeepRegistration.h"

namespace tandrel {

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
// Registering and unregistering run the bundle's fixed installer through pkexec (polkit asks an
// administrator to approve): "pkexec <installer> install <bundle>" and "pkexec <installer> uninstall".
class SystemdDaemonService final : public WardkeepDaemonService {
public:
    struct Setup {
        std::filesystem::path bundle;  // the running application bundle, whose installer runs
        std::filesystem::path systemctl = "/usr/bin/systemctl";
        std::filesystem::path pkexec = "/usr/bin/pkexec";
        std::filesystem::path unitFolder = "/etc/systemd/system";
        // Present while systemd is the running init.
        std::filesystem::path systemdRuntimeFolder = "/run/systemd/system";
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
    // or, where the bundle is not the publisher's, the source folder's install script.
    std::string installCommand() const;
    // The command that starts the installed helper where systemd does not: "sudo <installer> start".
    std::string startCommand() const;
    // The socket the registered unit listens on, when its unit file says.
    std::optional<std::filesystem::path> registeredSocketPath() const;

private:
    bool publisherSigned() const;
    std::expected<void, WardkeepPlatformError> runInstaller(const std::vector<std::string>& arguments);

    Setup setup_;
};

}  // namespace tandrel

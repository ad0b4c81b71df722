/*
 * Imitates a systemd host inside a temporary folder, with shell scripts in place of systemctl and
 * pkexec and their paths recorded in `setup`. A part switched off in the options is not created,
 * so its path in `setup` leads nowhere.
 */
#include "support/SystemdStandIn.h"

#include <filesystem>
#include <string_view>

#include "shared/WardkeepUnits.h"

namespace tandrel::test {

SystemdStandIn::SystemdStandIn(const Options& options) {
    setup.bundle = "/Applications/Tandrel.app";
    setup.unitFolder = folder.path() / "units";
    setup.systemdRuntimeFolder = folder.path() / "run-systemd";
    setup.systemctl = folder.path() / "systemctl";
    setup.pkexec = folder.path() / "pkexec";
    std::filesystem::create_directories(setup.unitFolder);
    if (options.systemd) std::filesystem::create_directories(setup.systemdRuntimeFolder);
    // The script looks only at its first argument; a verb other than these two prints nothing, and
    // the exit status is 0 either way.
    folder.write("systemctl", "#!/bin/sh\ncase \"$1\" in is-enabled) echo enabled ;; is-active) echo " +
                                  options.activeAnswer + " ;; esac\n");
    std::filesystem::permissions(setup.systemctl, std::filesystem::perms::owner_all);
    if (options.pkexec) {
        // Runs nothing and fails each call with status 126.
        folder.write("pkexec", "#!/bin/sh\nexit 126\n");
        std::filesystem::permissions(setup.pkexec, std::filesystem::perms::owner_all);
    }
    if (options.units)
        for (std::string_view name : {kWardkeepSocketUnitName, kWardkeepServiceUnitName})
            folder.write(std::filesystem::path("units") / name, "[Unit]\n");
}

}  // namespace tandrel::test

// The helper's installer, the one program Tandrel runs as root through polkit's pkexec:
//
//   com.tandrel.pro.WardkeepInstaller install <bundle>
//   com.tandrel.pro.WardkeepInstaller uninstall
//
// install checks that <bundle> is a signed Tandrel bundle that only root can change, writes the
// helper's socket and service units (ExecStart naming the helper inside that bundle) and, when
// there is none, the helper's root-owned configuration, then reloads systemd and enables the
// socket. uninstall disables the socket, stops the helper and removes the units; the
// configuration stays. Nothing is run through a shell.
//
// Two options place its work elsewhere, for tests run by root: "--root <folder>" (the units and
// the configuration go below that folder) and "--systemctl <program>". They are refused when the
// installer was started by pkexec (which always sets PKEXEC_UID), so a user approved once cannot
// point it anywhere else.
#include <cstdio>
#include <string>
#include <vector>

#include "WardkeepInstaller.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const tandrel::WardkeepInstallerOutcome outcome = tandrel::runWardkeepInstaller(arguments);
    if (!outcome.message.empty()) std::fprintf(outcome.status == 0 ? stdout : stderr, "%s\n", outcome.message.c_str());
    return outcome.status;
}

// The helper's installer, the one program Tandrel runs as root through polkit's pkexec:
//
//   com.tandrel.pro.WardkeepInstaller install [--trust-development-anchor <certificate>] <bundle>
//   com.tandrel.pro.WardkeepInstaller start
//   com.tandrel.pro.WardkeepInstaller uninstall
//
// install checks that <bundle> is a signed Tandrel bundle that only root can change, writes the
// helper's socket and service units (ExecStart naming the helper inside that bundle), the
// product's polkit action (so pkexec's prompt for it names Tandrel) and, when there is none, the
// helper's root-owned configuration, then reloads systemd and enables the socket (without systemd
// as PID 1 it says how to start the helper instead). Its folders are made 0755 and its files 0644
// whatever the umask, and checked afterwards. With --trust-development-anchor, run by an
// administrator from a terminal for a copy built from source, the configuration also trusts that
// build's own anchor, and records the request. start does what systemd would with the installed
// units: it listens on the socket unit's socket (root and its group, its mode) and runs the
// service unit's ExecStart with that socket handed over. uninstall disables the socket, stops the
// helper and removes the units; the configuration and the polkit action stay. Nothing is run through a
// shell.
//
// Two options place its work elsewhere, for tests run by root: "--root <folder>" (the units, the
// action and the configuration go below that folder) and "--systemctl <program>". They, start and
// --trust-development-anchor are refused when the installer was started by pkexec (which always
// sets PKEXEC_UID), so a user approved once cannot point it anywhere else or widen its trust.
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

// The helper's installer, the one program Tandrel runs as root through polkit's pkexec:
//
//   com.tandrel.pro.WardkeepInstaller install [--trust-anchor <certificate>] <bundle>
//   com.tandrel.pro.WardkeepInstaller start
//   com.tandrel.pro.WardkeepInstaller uninstall
//
// install stops a helper that runs (systemd's units, or the helper started by hand, which it
// starts again afterwards), copies <bundle> once, through descriptors, into a new folder only
// root may enter, and checks that copy: a signed Tandrel bundle that only root can change (no
// link in it but the tool names that lead to a sibling). From that copy it copies everything that
// runs as root (the helper, this installer, the platform tools the helper runs and the anchors
// they read) into the root-code folder /usr/libexec/tandrel, outside every folder the helper may
// change, and checks the copies. It writes the helper's socket and service units (ExecStart naming the helper's
// copy there), the product's polkit action (naming the installer's copy there, so pkexec's prompt
// for it names Tandrel) and the helper's root-owned configuration (an administrator's own is
// kept, but its tool paths always name the copies), then reloads systemd and enables the socket
// (without systemd as PID 1 it says how to start the helper instead). Install and repair refresh
// the copies. Its folders are made 0755, its programs 0755 and its other files 0644 whatever
// the umask, and checked afterwards. With --trust-anchor, run by an administrator from a
// terminal (the install command of a copy built from source), the configuration trusts that
// anchor in place of the publisher's, and records the request; the anchor must be a file only
// root can change, in folders only root can change. start does what systemd would with the
// installed units: it listens on the socket unit's socket (root and its group, its mode), raises
// the descriptor limit to the unit's, records the helper's process and program (device and
// inode) and runs the service unit's ExecStart with that socket handed over. uninstall disables the socket, stops
// the helper and removes the units; the configuration, the polkit action and the root-code folder
// stay. Nothing is run through a shell.
//
// Two options place its work elsewhere, for tests run by root: "--root <folder>" (the units, the
// action, the configuration and the root-code folder go below that folder) and "--systemctl
// <program>". They, start and --trust-anchor are refused when the installer was started by pkexec
// (which always sets PKEXEC_UID), so a user approved once cannot point it anywhere else or widen
// its trust.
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

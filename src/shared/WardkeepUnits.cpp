/*
 * Composes the texts that register the helper with the machine, two systemd units and a polkit
 * policy, and reads the start command back out of a service unit's text. Nothing here touches the
 * disk or calls systemd: the functions work only on the strings and paths they are given. The
 * service text refers to the socket unit by kWardkeepSocketUnitName, so the socket text has to be
 * installed under that name. The ExecStart line and the word splitting that reads it back must
 * change together.
 */
#include "shared/WardkeepUnits.h"

namespace tandrel {

// No Service= line is needed, because systemd pairs a socket with the service of the same stem,
// and the two unit names differ only in their suffix. Accept=no hands the listening socket to a
// single service instance; with yes systemd would start one instance per connection. Connecting to
// a Unix socket takes write permission, which is why the mode gives the group 6 and not 4.
std::string wardkeepSocketUnit(const std::filesystem::path& socketPath, std::string_view administratorGroup) {
    return "# Tandrel's privileged helper: systemd listens here and starts the helper on the first\n"
           "# connection. Written by Tandrel's helper installer; removed by its uninstall.\n"
           "[Unit]\n"
           "Description=Tandrel privileged helper socket\n"
           "\n"
           "[Socket]\n"
           "ListenStream=" + socketPath.string() + "\n"
           "# Only root and the administrators group reach the helper; it serves only those of them\n"
           "# running the signed program, and takes each request only from the process it judged.\n"
           "SocketUser=root\n"
           "SocketGroup=" + std::string(administratorGroup) + "\n"
           "SocketMode=0660\n"
           "DirectoryMode=0755\n"
           "PassCredentials=yes\n"
           "Accept=no\n"
           "\n"
           "[Install]\n"
           "WantedBy=sockets.target\n";
}

// Requires= alone sets no order, so After= names the socket unit as well. There is no [Install]
// section because the socket starts the service; only the socket unit is enabled. The "-" before
// each path in ReadWritePaths lets systemd skip a folder that doesn't exist; without it the
// service would fail to start. With PrivateTmp the helper has a /tmp of its own, so a client's
// /tmp path doesn't name the same file there.
std::string wardkeepServiceUnit(const std::filesystem::path& helper, const std::filesystem::path& configuration) {
    return "# Tandrel's privileged helper, started through its socket. Written by Tandrel's helper\n"
           "# installer; removed by its uninstall.\n"
           "[Unit]\n"
           "Description=Tandrel privileged helper\n"
           "Requires=" + std::string(kWardkeepSocketUnitName) + "\n"
           "After=" + std::string(kWardkeepSocketUnitName) + "\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "User=root\n"
           "ExecStart=" + helper.string() + " --config " + configuration.string() + "\n"
           "WorkingDirectory=/\n"
           "StandardOutput=journal\n"
           "StandardError=journal\n"
           "UMask=0022\n"
           "# Room for every connection and running request the helper takes at once (it caps them).\n"
           "LimitNOFILE=" + std::to_string(kWardkeepDescriptorLimit) + "\n"
           "# Nothing below the helper gains privileges: set-id programs (sudo among them) do not\n"
           "# raise a process it starts, and nothing it writes may be set-id.\n"
           "NoNewPrivileges=yes\n"
           "RestrictSUIDSGID=yes\n"
           "# File ownership and modes for the tools it runs, the users it runs them as, ending its\n"
           "# own descendants, and reading the /proc records of a client that made itself not dumpable.\n"
           "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL "
           "CAP_SETUID CAP_SETGID CAP_SYS_PTRACE CAP_AUDIT_WRITE\n"
           "# Its own socket and the kernel's socket diagnostics (netlink); Homebrew and mas, run as\n"
           "# the user, download over IP.\n"
           "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\n"
           "# The system is read-only to it but for what it changes: the application folders,\n"
           "# package receipts, Homebrew's own folders in the users' homes (brew runs as the user),\n"
           "# and the sudoers rules earlier versions left, which it removes.\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=-/Applications -/Library -/var/db/receipts -/home -/etc/sudoers.d\n"
           "PrivateTmp=yes\n"
           "PrivateDevices=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectClock=yes\n"
           "ProtectHostname=yes\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "LockPersonality=yes\n"
           "SystemCallArchitectures=native\n";
}

// pkexec picks this action only when the program it runs has the path in the annotation, so
// `installer` must be the path given to pkexec. Plain auth_admin, unlike auth_admin_keep, holds no
// authorization over to a later run.
std::string wardkeepPolkitPolicy(const std::filesystem::path& installer) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
           "<!-- Tandrel's helper installer, run through pkexec. Written by that installer; it stays while the bundle it names does. -->\n"
           "<policyconfig>\n"
           "  <vendor>Tandrel</vendor>\n"
           "  <action id=\"" + std::string(kWardkeepPolkitActionId) + "\">\n"
           "    <description>Install or repair Tandrel's privileged helper</description>\n"
           "    <message>Tandrel wants to install or repair its privileged helper, which updates applications that "
           "only an administrator may change. Tandrel never sees this password.</message>\n"
           "    <defaults>\n"
           "      <allow_any>auth_admin</allow_any>\n"
           "      <allow_inactive>auth_admin</allow_inactive>\n"
           "      <allow_active>auth_admin</allow_active>\n"
           "    </defaults>\n"
           "    <annotate key=\"org.freedesktop.policykit.exec.path\">" + installer.string() + "</annotate>\n"
           "  </action>\n"
           "</policyconfig>\n";
}

std::vector<std::string> wardkeepUnitExecStart(std::string_view unitText) {
    constexpr std::string_view key = "ExecStart=";
    std::size_t start = 0;
    while (start < unitText.size()) {
        // The last line may lack a newline; find then returns npos, which min turns into the end
        // of the text.
        const std::size_t end = std::min(unitText.find('\n', start), unitText.size());
        const std::string_view line = unitText.substr(start, end - start);
        // Only a line that begins with the key counts, so comments pass by, and so does
        // ExecStartPre=, since the key includes the equals sign.
        if (line.starts_with(key)) {
            std::vector<std::string> words;
            std::string_view rest = line.substr(key.size());
            while (!rest.empty()) {
                const std::size_t space = std::min(rest.find(' '), rest.size());
                // A space at position 0 means a run of spaces, which adds no empty word: "/a  b"
                // gives "/a", then nothing, then "b".
                if (space > 0) words.emplace_back(rest.substr(0, space));
                // After the last word `space` equals the size, and removing one more than that
                // would be undefined, hence the min.
                rest.remove_prefix(std::min(space + 1, rest.size()));
            }
            return words;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace tandrel

#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shared/WardkeepAdministrators.h"
#include "shared/WardkeepProtocol.h"

namespace tandrel {

// The user logged in at the console.
struct ConsoleUser {
    std::string name;
    uid_t uid = 0;
};

// Every system path and tool the helper's rules name, with the shipped values as defaults. A
// configuration file may place them elsewhere (tests put the roots in a temporary folder and
// the tools at fakes); no setting switches a check off.
struct WardkeepSystemLayout {
    // The filesystem tools (chown, chmod, mkdir, rmdir, rm, mv, cp, touch by their paths). None
    // by default: the program never sends one, so the family is refused like any unknown tool
    // unless the configuration names tools and roots for it.
    std::set<std::string> filesystemToolPaths;
    std::set<std::string> masToolPaths{"/opt/homebrew/bin/mas", "/usr/local/bin/mas"};
    // An entry "~/..." names a brew below the home folder of the user who asks.
    std::set<std::string> brewToolPaths{"/opt/homebrew/bin/brew", "/usr/local/bin/brew",
                                        "/home/linuxbrew/.linuxbrew/bin/brew", "~/.linuxbrew/bin/brew"};
    // The folders the filesystem tools may act below, tested in this order, each with its trailing
    // slash. None by default. No root may hold or lie in a folder of root's search path (which
    // /usr/local heads on Linux), nor may an application root.
    std::vector<std::string> filesystemRoots;
    // Runs a command as the console user, with that user's groups and a clean environment:
    // "<runuser> -u <name> -- <command...>".
    std::string runuserPath = "/usr/sbin/runuser";
    // Folders application bundles may be changed in by bundle mutations (each with its trailing
    // slash); the source of a staging copy may lie anywhere.
    std::vector<std::string> applicationRoots{"/Applications/"};
    // The metadata-keeping recursive copy ("<ditto> SRC DST") and the attribute tool
    // ("<xattr> -dr com.apple.quarantine PATH") of bundle mutations.
    std::string dittoPath = "/usr/bin/ditto";
    std::string xattrPath = "/usr/bin/xattr";
    // Homebrew and App Store runs: sudo, started by root, starts brew and mas as the administrator
    // who asks. No sudoers rule is written; rules an earlier version left in the sudoers folder
    // are removed.
    std::string sudoersDirectory = "/etc/sudoers.d";
    std::string sudoPath = "/usr/bin/sudo";
    // The helper's own temporary folder (copies of packages being installed).
    std::string temporaryDirectory = "/tmp";
    // Verified package installation: the private temporary folders a package must lie in, each
    // with its trailing slash, where "%u" stands for the requesting user's uid and "%h" for that
    // user's home folder (the program stages its downloads in $XDG_RUNTIME_DIR/tandrel, else in
    // ~/.cache/Tandrel/tmp); such a folder counts only when it is a folder owned by that user that
    // nobody else may enter. Then the signature check, the install assessment and the installer.
    std::vector<std::string> packageFolders{"/run/user/%u/tandrel/", "%h/.cache/Tandrel/tmp/"};
    std::string pkgutilPath = "/usr/sbin/pkgutil";
    std::string spctlPath = "/usr/sbin/spctl";
    std::string installerPath = "/usr/sbin/installer";
    // The group whose members (with root) the helper serves and may give a sudoers rule;
    // nullopt: root alone. Loading a configuration sets it to the configured group, else to the
    // first of sudo, wheel and admin that exists.
    std::optional<gid_t> administratorGroup;
    // The console user; nullopt when nobody is logged in at the console.
    std::function<std::optional<ConsoleUser>()> consoleUser;
    // How long a connection may send nothing between requests while no reply is owed on it, and
    // how long a request may take to arrive from its first byte. It is then closed.
    double connectionIdleSeconds = 60;
    // Connections served at once (a configuration may only lower the built-in 64).
    std::size_t maximumConnections = 64;
};

struct WardkeepConfiguration {
    // Where the daemon binds when systemd hands it no socket.
    std::filesystem::path socketPath{std::string(kWardkeepSocketPath)};
    // PEM files of the code-signing anchors clients must chain to; empty: the shipped roots.
    std::vector<std::filesystem::path> anchorFiles;
    WardkeepSystemLayout layout;
};


// The console user as systemd-logind reports it: the active session's user of seat0.
std::optional<ConsoleUser> consoleUserOfSeat0();

// Reads the configuration file: a JSON object with any of "socketPath", "anchorFiles",
// "filesystemRoots", "filesystemToolPaths", "masToolPaths", "brewToolPaths", "runuserPath",
// "applicationRoots", "dittoPath", "xattrPath", "sudoersDirectory", "sudoPath",
// "temporaryDirectory", "packageFolders", "pkgutilPath", "spctlPath", "installerPath" and
// "consoleUser" ("seat0", null for nobody, or {"name", "uid"}), "administratorGroup" (the name
// of a group that exists), "connectionIdleSeconds" (a number from 1 to 3600), "maximumConnections"
// (a whole number from 1 to 64) and
// "developmentAnchorApproval" (the installer's note of the administrator's request to trust a
// build's own anchor, a text). The file, and every anchor file,
// must be a regular file (no link) owned by the daemon's effective user and writable by nobody
// else; unknown keys and wrong types are refused ("visudoPath", which earlier versions used, is
// still read and ignored). `required` false: an absent file gives the
// defaults.
std::expected<WardkeepConfiguration, std::string> loadWardkeepConfiguration(const std::filesystem::path& file,
                                                                            bool required);

}  // namespace tandrel

// The rules of the filesystem and App Store tool families, applied after the gate matched a
// tool path.
#include <grp.h>
#include <pwd.h>

#include <cstdlib>
#include <filesystem>

#include "DaemonLog.h"
#include "Wardkeep.h"

namespace tandrel {

namespace {

constexpr std::string_view kFallbackSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::string_view kEnvironmentTool = "/usr/bin/env";

bool hasTraversal(std::string_view argument) {
    return argument.find("/../") != std::string_view::npos ||
           (argument.size() >= 3 && argument.substr(argument.size() - 3) == "/..");
}

// The path without "." components, repeated slashes or a trailing slash; links are kept.
std::string standardised(const std::string& path) {
    std::string text = std::filesystem::path(path).lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The path with every symbolic link resolved: the deepest existing folder is resolved and the
// rest is appended as written (it does not exist, so it holds no link).
std::string resolved(const std::string& path) {
    std::error_code error;
    std::filesystem::path resolvedPath = std::filesystem::weakly_canonical(path, error);
    if (error) return path;
    std::string text = resolvedPath.generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool underRoots(const std::string& path, const std::vector<std::string>& roots, bool resolveRoots) {
    for (const std::string& root : roots) {
        const std::string prefix = resolveRoots ? resolved(root) + "/" : root;
        if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size()) return true;
    }
    return false;
}

// chown's owner and chmod's mode are the first operand; every other operand names a file.
bool takesNonPathFirstOperand(const std::string& toolPath) {
    const std::string name = std::filesystem::path(toolPath).filename().string();
    return name == "chown" || name == "chmod";
}

bool isAsciiAppStoreIdentifier(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    return text.find_first_not_of('0') != std::string::npos;  // not zero
}

}  // namespace

std::string Wardkeep::consoleSearchPath() {
    const char* inherited = std::getenv("PATH");
    std::string searchPath = inherited != nullptr ? std::string(inherited) : std::string(kFallbackSearchPath);
    for (const char* folder : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/local/sbin"})
        if (searchPath.find(folder) == std::string::npos) searchPath = std::string(folder) + ":" + searchPath;
    return searchPath;
}

void Wardkeep::runFilesystemCommand(const std::string& commandID, const std::string& toolPath,
                                    const std::vector<std::string>& arguments, CommandReply reply) {
    auto refuseNoTarget = [&] {
        daemonLog(UpdateLogLevel::error, "Rejected filesystem command: no system target path in args");
        reply(126, "", "Refusing to run without a system target path (Applications, Library, or usr/local)");
    };
    if (arguments.empty()) return refuseNoTarget();
    for (const std::string& argument : arguments) {
        if (hasTraversal(argument)) {
            daemonLog(UpdateLogLevel::error, "Rejected filesystem command: path traversal detected in argument: " + argument);
            reply(126, "", "Path traversal not permitted");
            return;
        }
    }
    auto refuseOutside = [&](const std::string& path) {
        daemonLog(UpdateLogLevel::error, "Rejected filesystem command: path outside allowlist: " + path);
        reply(126, "", "Path outside allowlist: " + path);
    };
    // Options (before "--") are not examined; every operand must name a file under a root, read
    // with its links resolved, since the tool runs as root in the daemon's folder "/".
    bool options = true;
    bool exemptOperandPending = takesNonPathFirstOperand(toolPath);
    bool anyTarget = false;
    for (const std::string& argument : arguments) {
        if (options && argument == "--") {
            options = false;
            continue;
        }
        if (options && argument.size() > 1 && argument.front() == '-') continue;
        if (exemptOperandPending) {
            exemptOperandPending = false;
            continue;
        }
        if (argument.empty() || argument.front() != '/') return refuseOutside(argument);
        const std::string path = standardised(argument);
        if (!underRoots(path, layout_.filesystemRoots, false)) return refuseOutside(path);
        const std::string real = resolved(path);
        if (!underRoots(real, layout_.filesystemRoots, true)) return refuseOutside(real);
        anyTarget = true;
    }
    if (!anyTarget) return refuseNoTarget();
    runProcess(commandID, toolPath, arguments, std::nullopt, std::nullopt, std::move(reply));
}

void Wardkeep::runMasCommand(const std::string& commandID, const std::string& toolPath,
                             const std::vector<std::string>& arguments, CommandReply reply) {
    const std::string subcommand = arguments.empty() ? std::string("(none)") : arguments.front();
    if (arguments.empty() || allowedMasSubcommands.count(subcommand) == 0) {
        daemonLog(UpdateLogLevel::error, "Rejected mas subcommand: " + subcommand);
        reply(126, "", "mas subcommand not permitted: " + subcommand);
        return;
    }
    if ((subcommand == "upgrade" || subcommand == "install") &&
        (arguments.size() != 2 || !isAsciiAppStoreIdentifier(arguments[1]))) {
        daemonLog(UpdateLogLevel::error, "Rejected mas " + subcommand + ": invalid arguments");
        reply(126, "", "mas " + subcommand + " requires a single numeric App Store ID argument");
        return;
    }
    const std::optional<ConsoleUser> user = layout_.consoleUser ? layout_.consoleUser() : std::nullopt;
    if (!user || user->name.empty()) {
        reply(1, "", "Could not determine console user");
        return;
    }
    std::string group = "20";
    {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::string buffer(16384, '\0');
        if (::getpwuid_r(user->uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
            group = std::to_string(found->pw_gid);
    }
    const std::string searchPath = consoleSearchPath();
    std::vector<std::string> launch{"asuser",
                                    std::to_string(user->uid),
                                    std::string(kEnvironmentTool),
                                    "SUDO_UID=" + std::to_string(user->uid),
                                    "SUDO_USER=" + user->name,
                                    "SUDO_GID=" + group,
                                    "PATH=" + searchPath,
                                    toolPath};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    runProcess(commandID, layout_.launchctlPath, launch, std::nullopt, masProcessTimeout, std::move(reply));
}

}  // namespace tandrel

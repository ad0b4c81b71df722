// Homebrew runs: brew starts as the console user, never as root, with that user's rights only.
#include <dirent.h>
#include <unistd.h>

#include "DaemonLog.h"
#include "Wardkeep.h"
#include "WardkeepFiles.h"

namespace tandrel {

namespace {

bool isAsciiAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The whole text is made of alphanumerics and `others` (ASCII only; a final newline fails too).
bool consistsOf(std::string_view text, std::string_view others) {
    for (char c : text)
        if (!isAsciiAlphanumeric(c) && others.find(c) == std::string_view::npos) return false;
    return true;
}

// A user name that is safe in an argument list.
bool isPortableUserName(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    const char first = name.front();
    const bool startsWithLetter = first == '_' || (isAsciiAlphanumeric(first) && !(first >= '0' && first <= '9'));
    return startsWithLetter && consistsOf(name, "_.-");
}

std::string homeOf(const ConsoleUser& user) { return homeFolderOf(user.uid).value_or("/home/" + user.name); }

}  // namespace

void Wardkeep::removeStaleSudoersRules() { removeStaleSudoersRules(layout_.sudoersDirectory); }

void Wardkeep::removeStaleSudoersRules(const std::string& sudoersDirectory) {
    DIR* entries = ::opendir(sudoersDirectory.c_str());
    if (entries == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries))
        if (std::string_view(entry->d_name).starts_with(kSudoersRulePrefix)) names.emplace_back(entry->d_name);
    ::closedir(entries);
    for (const std::string& name : names) {
        const std::string path = sudoersDirectory + "/" + name;
        if (::unlink(path.c_str()) == 0) daemonLog(UpdateLogLevel::info, "Cleaned up stale sudoers rule: " + path);
    }
}

void Wardkeep::runBrewCommand(AllowedCommand command, CommandReply reply) {
    const std::string& commandID = command.commandID();
    const std::string& toolPath = command.toolPath();
    const std::vector<std::string>& arguments = command.arguments();
    const std::optional<ConsoleUser> user = layout_.consoleUser ? layout_.consoleUser() : std::nullopt;
    if (!user || !isPortableUserName(user->name)) {
        reply(1, "", "Could not determine console user");
        return;
    }
    // sudo, started by root, switches to the user (uid, primary and supplementary groups) and
    // resets the environment; env then sets the few variables brew needs.
    std::vector<std::string> launch{"-u",
                                    user->name,
                                    "--set-home",
                                    "/usr/bin/env",
                                    "PATH=" + consoleSearchPath(),
                                    "HOME=" + homeOf(*user),
                                    "USER=" + user->name,
                                    "HOMEBREW_NO_AUTO_UPDATE=1",
                                    "HOMEBREW_NO_INSTALL_CLEANUP=1",
                                    "HOMEBREW_NO_ANALYTICS=1",
                                    "HOMEBREW_NO_ENV_HINTS=1",
                                    toolPath};
    launch.insert(launch.end(), arguments.begin(), arguments.end());
    runProcess(commandID, layout_.sudoPath, launch, std::nullopt, brewProcessTimeout, std::move(reply));
}

}  // namespace tandrel

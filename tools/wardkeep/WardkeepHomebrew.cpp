// Homebrew and App Store runs: brew and mas start as the administrator who asked, never as root
// or anyone else, with that user's rights only, and only a tool that nobody but that user (or
// root) can change.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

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

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

std::optional<Account> accountOf(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return Account{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir != nullptr ? found->pw_dir : ""};
}

// Whether the group is the user's own: its primary group, with no other member and no other user
// whose primary group it is (Homebrew's installer makes its folders writable by that group).
bool isPrivateGroupOf(gid_t gid, const Account& user) {
    if (gid != user.gid) return false;
    {
        struct group entry {};
        struct group* found = nullptr;
        std::string buffer(65536, '\0');
        if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
        for (char** member = found->gr_mem; *member != nullptr; ++member)
            if (user.name != *member) return false;
    }
    // The password database is walked by one thread at a time (its cursor is the process's).
    static std::mutex walking;
    std::lock_guard lock(walking);
    ::setpwent();
    bool alone = true;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    while (::getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        if (found->pw_gid == gid && found->pw_uid != user.uid) alone = false;
    ::endpwent();
    return alone;
}

// The access control list of the object (POSIX ACLs, as the kernel keeps them in the
// "system.posix_acl_access" attribute): why it lets someone but the user and root write, or nothing.
// An entry naming another user, or a group that is not the user's own, with the write right counts,
// whatever the mask says (a mask is changed by the owner alone, and can be widened later); a list
// that cannot be read counts too.
std::optional<std::string> aclLetsOthersWrite(const std::string& object, const Account& user) {
    std::string data(4096, '\0');
    const ssize_t length = ::lgetxattr(object.c_str(), "system.posix_acl_access", data.data(), data.size());
    if (length < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
        return std::string("has an access control list that cannot be read");
    }
    data.resize(static_cast<std::size_t>(length));
    constexpr std::uint32_t kVersion = 2;
    constexpr std::uint16_t kNamedUser = 0x02, kNamedGroup = 0x08, kWrite = 0x02;
    const auto word = [&data](std::size_t at, std::size_t bytes) {
        std::uint32_t value = 0;
        for (std::size_t index = 0; index < bytes; ++index)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + index])) << (8 * index);
        return value;
    };
    if (data.size() < 4 || (data.size() - 4) % 8 != 0 || word(0, 4) != kVersion)
        return std::string("has an access control list that cannot be read");
    for (std::size_t at = 4; at < data.size(); at += 8) {
        const auto tag = static_cast<std::uint16_t>(word(at, 2));
        const auto permissions = static_cast<std::uint16_t>(word(at + 2, 2));
        const std::uint32_t id = word(at + 4, 4);
        if ((permissions & kWrite) == 0) continue;
        if (tag == kNamedUser && id != user.uid && id != 0)
            return "is writable by user " + std::to_string(id) + " through its access control list";
        if (tag == kNamedGroup && !isPrivateGroupOf(static_cast<gid_t>(id), user))
            return "is writable by group " + std::to_string(id) + " through its access control list";
    }
    return std::nullopt;
}

// Why a tool (brew, mas) at `path` is not the user's own to run (nothing when it is). The file
// and every folder its path passes through (each symbolic link followed, the folders on its way
// included) must belong to the user or root and be writable by nobody else: the group only when
// it is the user's own; a folder others may write only with the sticky bit (as /tmp), where they
// can neither rename nor remove what is not theirs.
std::optional<std::string> toolNotOwnedBy(const std::string& path, const Account& user, bool missingFileAllowed = false) {
    const auto problem = [&](const std::string& object, const struct stat& info, bool folder) -> std::optional<std::string> {
        if (info.st_uid != user.uid && info.st_uid != 0) return object + " belongs to another user";
        const bool othersWrite = (info.st_mode & S_IWOTH) != 0;
        const bool groupWrites = (info.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(info.st_gid, user);
        const bool sticky = folder && (info.st_mode & S_ISVTX) != 0;
        if ((othersWrite || groupWrites) && !sticky) return object + " is writable by other users";
        if (auto why = aclLetsOthersWrite(object, user)) return object + " " + *why;
        return std::nullopt;
    };
    std::vector<std::string> pending;  // the components still to walk, the next one last
    const auto push = [&pending](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t slash = std::min(text.find('/', start), text.size());
            if (slash > start) parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    if (path.empty() || path.front() != '/') return std::string("its path is not absolute");
    push(path);
    std::string current = "/";
    struct stat info {};
    if (::lstat("/", &info) != 0) return std::string("/ cannot be read");
    if (auto why = problem("/", info, true)) return why;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {  // a folder already walked (and checked) on the way down
            current = std::filesystem::path(current).parent_path().string();
            if (current.empty()) current = "/";
            continue;
        }
        const std::string next = current == "/" ? "/" + name : current + "/" + name;
        if (::lstat(next.c_str(), &info) != 0) {
            // A file that is not there, in folders only the user and root can change, only they
            // can put there; running it then fails as any missing program does.
            if (missingFileAllowed && errno == ENOENT && pending.empty()) return std::nullopt;
            return next + " cannot be read";
        }
        if (S_ISLNK(info.st_mode)) {
            if (++links > 40) return next + " has too many symbolic links";
            std::string target(4096, '\0');
            const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return next + " cannot be read";
            target.resize(static_cast<std::size_t>(length));
            if (target.front() == '/') current = "/";
            push(target);
            continue;
        }
        if (pending.empty()) {
            if (!S_ISREG(info.st_mode)) return next + " is not a file";
            return problem(next, info, false);
        }
        if (!S_ISDIR(info.st_mode)) return next + " is not a folder";
        if (auto why = problem(next, info, true)) return why;
        current = next;
    }
    return std::string("it names a folder");
}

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

void Wardkeep::runAsAsker(const AskerTool& tool, const AllowedCommand& command, CommandReply reply) {
    const std::string name(tool.name);
    const std::string& toolPath = command.toolPath();
    // The tool runs as the user whose connection asked: never as root, never as whoever is at the console.
    const CallerIdentity& caller = gate_.caller();
    if (caller.uid == 0) {
        daemonLog(UpdateLogLevel::error, "Rejected " + name + " for root: " + name + " runs as the administrator who asks, never as root");
        reply(126, "", std::string(tool.rootRefusal));
        return;
    }
    const std::optional<Account> user = accountOf(caller.uid);
    // sudo finds the user by name: the name must be one that names this user.
    const auto named = [](const std::string& text) -> std::optional<uid_t> {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::string buffer(16384, '\0');
        if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
        return found->pw_uid;
    };
    if (!user || !isPortableUserName(user->name) || named(user->name) != caller.uid || user->home.empty() ||
        user->home.front() != '/') {
        reply(1, "", "Could not determine the requesting user");
        return;
    }
    if (const auto why = toolNotOwnedBy(toolPath, *user, tool.missingToolAllowed)) {
        daemonLog(UpdateLogLevel::error, "Rejected " + name + " " + toolPath + " for user " + user->name + ": " + *why);
        reply(126, "", name + " not permitted: " + toolPath + ": " + *why + "; only the user who asks and root may change it");
        return;
    }
    // sudo, started by root, switches to the user (uid, primary and supplementary groups) and
    // resets the environment; env then sets the few variables the tool needs.
    std::vector<std::string> launch{"-u", user->name, "--set-home", "/usr/bin/env", "PATH=" + consoleSearchPath(),
                                    "HOME=" + user->home, "USER=" + user->name};
    if (tool.namesTheUserInSudoVariables) {
        launch.push_back("SUDO_UID=" + std::to_string(user->uid));
        launch.push_back("SUDO_USER=" + user->name);
        launch.push_back("SUDO_GID=" + std::to_string(user->gid));
    }
    launch.insert(launch.end(), tool.settings.begin(), tool.settings.end());
    launch.push_back(toolPath);
    launch.insert(launch.end(), command.arguments().begin(), command.arguments().end());
    runProcess(command.commandID(), layout_.sudoPath, launch, std::nullopt, tool.timeout, std::move(reply));
}

void Wardkeep::runBrewCommand(AllowedCommand command, CommandReply reply) {
    const AskerTool brew{.name = "brew",
                         .rootRefusal = "brew does not run as root: ask as the administrator whose Homebrew it is",
                         .missingToolAllowed = false,
                         .namesTheUserInSudoVariables = false,
                         .settings = {"HOMEBREW_NO_AUTO_UPDATE=1", "HOMEBREW_NO_INSTALL_CLEANUP=1", "HOMEBREW_NO_ANALYTICS=1",
                                      "HOMEBREW_NO_ENV_HINTS=1"},
                         .timeout = brewProcessTimeout};
    runAsAsker(brew, command, std::move(reply));
}

void Wardkeep::runMasCommand(AllowedCommand command, CommandReply reply) {
    // A mas that is not there, in folders only the user and root can change, fails as any missing
    // program does (App Store installs then end with a failure that names it).
    const AskerTool mas{.name = "mas",
                        .rootRefusal = "mas does not run as root: ask as the administrator whose App Store apps it updates",
                        .missingToolAllowed = true,
                        .namesTheUserInSudoVariables = true,
                        .settings = {},
                        .timeout = masProcessTimeout};
    runAsAsker(mas, command, std::move(reply));
}

}  // namespace tandrel

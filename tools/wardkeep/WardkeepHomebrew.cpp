// Homebrew runs: brew starts as the console user, never as root, and for that one run a
// temporary sudoers rule lets the user run a fixed list of system tools through sudo.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "DaemonLog.h"
#include "Wardkeep.h"
#include "WardkeepFiles.h"
#include "base/Clock.h"
#include "base/Files.h"
#include "base/Subprocess.h"
#include "base/Uuid.h"
#include "shared/WardkeepAdministrators.h"

namespace tandrel {

namespace {

// The checker gets this long; a checker that does not answer counts as a refusal.
constexpr std::chrono::seconds kVisudoTimeout{10};

bool isAsciiAlphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The whole text is made of alphanumerics and `others` (ASCII only; a final newline fails too).
bool consistsOf(std::string_view text, std::string_view others) {
    for (char c : text)
        if (!isAsciiAlphanumeric(c) && others.find(c) == std::string_view::npos) return false;
    return true;
}

// A user name that is safe in sudoers syntax and in an argument list.
bool isPortableUserName(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    const char first = name.front();
    const bool startsWithLetter = first == '_' || (isAsciiAlphanumeric(first) && !(first >= '0' && first <= '9'));
    return startsWithLetter && consistsOf(name, "_.-");
}

std::string homeOf(const ConsoleUser& user) { return homeFolderOf(user.uid).value_or("/home/" + user.name); }

// Writes a new file that did not exist, never through a link.
bool writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = true;
    for (std::size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false;
        else done += static_cast<std::size_t>(n);
    }
    written = ::fchmod(fd, mode) == 0 && written;
    return ::close(fd) == 0 && written;
}

}  // namespace

void SudoersRulesInUse::insert(const std::string& path, double installedAt) {
    std::lock_guard lock(mutex_);
    paths_[path] = installedAt;
}

void SudoersRulesInUse::erase(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
}

void SudoersRulesInUse::removeStale(const std::string& sudoersDirectory, double now, double maximumAge) {
    remove(sudoersDirectory, [&](const std::string& path) {
        const auto held = paths_.find(path);
        return held != paths_.end() && now - held->second <= maximumAge;  // a run under way
    });
}

void SudoersRulesInUse::removeAll(const std::string& sudoersDirectory) {
    remove(sudoersDirectory, [](const std::string&) { return false; });
}

void SudoersRulesInUse::remove(const std::string& sudoersDirectory, const std::function<bool(const std::string&)>& keep) {
    std::lock_guard lock(mutex_);
    DIR* entries = ::opendir(sudoersDirectory.c_str());
    if (entries == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries))
        if (std::string_view(entry->d_name).starts_with(Wardkeep::kSudoersRulePrefix)) names.emplace_back(entry->d_name);
    ::closedir(entries);
    for (const std::string& name : names) {
        const std::string path = sudoersDirectory + "/" + name;
        if (keep(path)) continue;
        ::unlink(path.c_str());
        if (paths_.erase(path) != 0) daemonLog(UpdateLogLevel::info, "Removed temporary sudoers rule: " + path);
        else daemonLog(UpdateLogLevel::info, "Cleaned up stale sudoers rule: " + path);
    }
}

void Wardkeep::removeStaleSudoersRules() {
    rulesInUse_.removeStale(layout_.sudoersDirectory, clock_.now(), brewProcessTimeout);
}

void Wardkeep::runBrewCommand(AllowedCommand command, CommandReply reply) {
    const std::string& commandID = command.commandID();
    const std::string& toolPath = command.toolPath();
    const std::vector<std::string>& arguments = command.arguments();
    const std::string& subcommand = arguments.front();
    const std::optional<ConsoleUser> user = layout_.consoleUser ? layout_.consoleUser() : std::nullopt;
    if (!user || !isPortableUserName(user->name)) {
        reply(1, "", "Could not determine console user");
        return;
    }
    // Runs that only read need no rights beyond the user's own.
    std::optional<std::string> rule;
    if (readOnlyBrewSubcommands.count(subcommand) == 0) rule = installSudoersRule(*user);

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
    runSudoersProcess(commandID, layout_.sudoPath, launch, brewProcessTimeout, rule.has_value(), rule.value_or(""),
                      std::move(reply));
}

std::optional<std::string> Wardkeep::installSudoersRule(const ConsoleUser& user) {
    if (user.uid != ::geteuid() && !isWardkeepAdministrator(user.uid, layout_.administratorGroup)) return std::nullopt;
    const std::string& userName = user.name;
    const std::string rulePath =
        layout_.sudoersDirectory + "/" + std::string(kSudoersRulePrefix) + Uuid::random().text();
    const std::string text = userName + std::string(kSudoersRuleText);
    const std::string checkFolder = layout_.temporaryDirectory + "/tandrel_brew_sudoers_" + Uuid::random().text();
    const std::string checkCopy = checkFolder + "/sudoers-check";

    bool accepted = false;
    // A fresh folder of the helper's own (mkdir refuses one that anybody made before).
    if (::mkdir(checkFolder.c_str(), 0700) == 0 && writeNewFile(checkCopy, text, 0440)) {
        SubprocessRequest request;
        request.executable = layout_.visudoPath;
        request.arguments = {"-cf", checkCopy};
        request.timeout = kVisudoTimeout;
        request.clock = &clock_;
        request.standardOutputCap = 64 * 1024;
        request.standardErrorCap = 64 * 1024;
        request.capEndsGroup = false;
        auto started = Subprocess::start(std::move(request));
        if (started) {
            auto result = (*started)->wait();
            accepted = result && !result->timedOut && result->exitCode == 0;
        }
        if (!accepted) daemonLog(UpdateLogLevel::error, "visudo validation failed — skipping sudoers rule");
    }
    bool installed = false;
    if (accepted) {
        rulesInUse_.insert(rulePath, clock_.now());  // before the file exists: no clean-up may take it
        installed = writeNewFile(rulePath, text, 0440);
        if (installed) daemonLog(UpdateLogLevel::info, "Installed temporary sudoers rule: " + rulePath);
        else {
            ::unlink(rulePath.c_str());
            rulesInUse_.erase(rulePath);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(checkFolder, ignored);
    if (!installed) return std::nullopt;
    return rulePath;
}

void Wardkeep::runSudoersProcess(const std::string& commandID, const std::string& toolPath,
                                 const std::vector<std::string>& arguments, std::optional<double> timeout,
                                 bool ruleInstalled, const std::string& rulePath, CommandReply reply) {
    if (!ruleInstalled) return runProcess(commandID, toolPath, arguments, std::nullopt, timeout, std::move(reply));
    runProcess(commandID, toolPath, arguments, std::nullopt, timeout,
               [self = shared_from_this(), rulePath, reply = std::move(reply)](
                   std::int32_t status, std::string standardOutput, std::string standardError) {
                   ::unlink(rulePath.c_str());
                   self->rulesInUse_.erase(rulePath);
                   daemonLog(UpdateLogLevel::info, "Removed temporary sudoers rule: " + rulePath);
                   reply(status, std::move(standardOutput), std::move(standardError));
               });
}

}  // namespace tandrel

/*
 * Installs, removes and inspects the helper's systemd units by running external programs.
 * registerDaemon and unregisterDaemon both pass through runInstaller, which first asks
 * unavailableReason and then starts the installer under pkexec. status takes no part in that: it
 * looks at the file system and asks systemctl. Results are not cached here, so a later call probes
 * the machine again.
 */
#include "helper/SystemdDaemonService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/Subprocess.h"
#include "shared/WardkeepUnits.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

// Marks errors of the approval step: pkexec could not be run, or it ended with 126. Other failures
// use the daemon service's own domain.
constexpr std::string_view kPolkitErrorDomain = "PolkitErrorDomain";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

bool isExecutable(const fs::path& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

}  // namespace

SystemdDaemonService::SystemdDaemonService(Setup setup) : setup_(std::move(setup)) {}

// `registered` only picks the wording. With the error_code overload, a folder that cannot be
// examined counts as absent instead of throwing.
std::optional<std::string> SystemdDaemonService::serviceManagerMissing(bool registered) {
    std::error_code error;
    if (isExecutable(setup_.systemctl) && fs::is_directory(setup_.systemdRuntimeFolder, error)) return std::nullopt;
    if (registered)
        return "This system does not run systemd as PID 1, so nothing starts Tandrel's installed helper. An "
               "administrator starts it by hand with \"" + startCommand() + "\" and keeps it running.";
    return "This system does not run systemd as PID 1, so Tandrel cannot install its helper as a system service "
           "itself. An administrator installs it with \"" + installCommand() + "\"" + installCommandPlace() +
           ", then starts it by hand with \"" + startCommand() + "\" and keeps it running.";
}

// Half an installation counts as none: with the socket unit present and the service unit gone,
// this is false.
bool SystemdDaemonService::registrationInstalled() {
    std::error_code error;
    for (std::string_view name : {kWardkeepSocketUnitName, kWardkeepServiceUnitName})
        if (!fs::is_regular_file(setup_.unitFolder / name, error)) return false;
    return true;
}

std::optional<std::string> SystemdDaemonService::approvalProgramMissing() {
    if (isExecutable(setup_.pkexec)) return std::nullopt;
    return "Tandrel asks for an administrator's approval through polkit's pkexec, which is not installed, so it "
           "cannot install its helper itself. An administrator installs pkexec with \"" + std::string(kInstallPkexecCommand) +
           "\" and chooses Install again, or installs the helper from a terminal with \"" + installCommand() + "\"" +
           installCommandPlace() + ".";
}

std::optional<std::string> SystemdDaemonService::unavailableReason() {
    if (auto missing = serviceManagerMissing(registrationInstalled())) return missing;
    return approvalProgramMissing();
}

// Without a callback the bundle counts as signed, so installCommand names the embedded installer.
bool SystemdDaemonService::publisherSigned() const { return !setup_.publisherSigned || setup_.publisherSigned(); }

std::string SystemdDaemonService::installCommand() const {
    if (!publisherSigned()) return sourceInstallCommand(setup_.bundle);
    return "sudo " + (setup_.bundle / kEmbeddedInstallerRelativePath).string() + " install " + setup_.bundle.string();
}

// For /src/app/build/Tool the two parent steps give /src/app, so the script is
// /src/app/scripts/install.sh. If it is not there, the relative command is returned.
std::string sourceInstallCommand(const fs::path& bundle) {
    // A build is made in its source folder's build/ folder.
    const fs::path script = bundle.parent_path().parent_path() / "scripts" / "install.sh";
    std::error_code error;
    if (!bundle.empty() && fs::is_regular_file(script, error)) return "sudo " + script.string();
    return "sudo ./scripts/install.sh";
}

// Recognises the fallback by its text, so this literal must stay equal to the one
// sourceInstallCommand returns, or the hint about the folder disappears.
std::string SystemdDaemonService::installCommandPlace() const {
    return installCommand() == "sudo ./scripts/install.sh" ? " in Tandrel's source folder" : "";
}

std::string SystemdDaemonService::startCommand() const {
    return "sudo " + (setup_.rootCodeFolder / kRootCodeInstallerName).string() + " start";
}

// Prefers the installed copy only if it is a regular file owned by root that group and others
// cannot write, since it is about to run as root. Mode 0755 passes; 0775 has the group bit and
// selects the bundle's installer. lstat does not follow links, so a symbolic link is turned down
// too.
fs::path SystemdDaemonService::installerToRun() const {
    const fs::path installed = setup_.rootCodeFolder / kRootCodeInstallerName;
    struct stat info {};
    if (::lstat(installed.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
        (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return installed;
    return setup_.bundle / kEmbeddedInstallerRelativePath;
}

WardkeepDaemonStatus SystemdDaemonService::status() {
    std::error_code error;
    if (!isExecutable(setup_.systemctl) || !fs::is_directory(setup_.systemdRuntimeFolder, error))
        return WardkeepDaemonStatus::notFound;
    for (std::string_view name : {kWardkeepSocketUnitName, kWardkeepServiceUnitName})
        if (!fs::is_regular_file(setup_.unitFolder / name, error)) return WardkeepDaemonStatus::notRegistered;
    // LANG=C keeps systemctl's answers untranslated for the comparisons below. The exit status is
    // not looked at, and a run without a result gives an empty string.
    auto ask = [&](const char* question) -> std::string {
        SubprocessRequest request;
        request.executable = setup_.systemctl.string();
        request.arguments = {question, std::string(kWardkeepSocketUnitName)};
        request.environment = std::map<std::string, std::string>{{"LANG", "C"}, {"PATH", "/usr/bin:/bin"}};
        request.timeout = std::chrono::seconds(20);
        auto ran = runSubprocess(request);
        return ran ? trimmed(ran->standardOutput) : std::string();
    };
    const std::string enabled = ask("is-enabled");
    // An empty answer also lands here, so a systemctl that could not be asked reads as
    // requiresApproval.
    if (enabled != "enabled") return WardkeepDaemonStatus::requiresApproval;
    // Only `failed` counts against an enabled socket; an inactive one is still reported as
    // enabled.
    if (ask("is-active") == "failed") return WardkeepDaemonStatus::notRegistered;
    return WardkeepDaemonStatus::enabled;
}

std::expected<void, WardkeepPlatformError> SystemdDaemonService::runInstaller(const std::vector<std::string>& arguments) {
    if (auto reason = unavailableReason()) {
        return std::unexpected(WardkeepPlatformError{std::string(kDaemonServiceErrorDomain), 3, *reason});
    }
    SubprocessRequest request;
    request.executable = setup_.pkexec.string();
    request.arguments = {installerToRun().string()};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    // pkexec shows its own prompt; the installer needs nothing of this environment.
    request.timeout = std::chrono::minutes(10);
    auto ran = runSubprocess(request);
    if (!ran) {
        return std::unexpected(WardkeepPlatformError{std::string(kPolkitErrorDomain), 127, ran.error().description()});
    }
    if (ran->exitCode == 0) return {};
    // -1 stands for a run that has no exit status.
    const int status = ran->exitCode.value_or(-1);
    if (status == 126) {
        return std::unexpected(WardkeepPlatformError{std::string(kPolkitErrorDomain), 126,
                                                     "An administrator did not approve the helper's installation."});
    }
    // Keeps the last line of the error output: "copying\nno space\n" is trimmed, then cut to "no
    // space". Without the trim, the final line break would leave an empty detail.
    std::string detail = trimmed(ran->standardError);
    if (const auto line = detail.rfind('\n'); line != std::string::npos) detail = detail.substr(line + 1);
    if (detail.empty()) detail = "The helper installer ended with status " + std::to_string(status) + ".";
    return std::unexpected(WardkeepPlatformError{std::string(kDaemonServiceErrorDomain), status, detail});
}

std::expected<void, WardkeepPlatformError> SystemdDaemonService::registerDaemon() {
    return runInstaller({"install", setup_.bundle.string()});
}

std::expected<void, WardkeepPlatformError> SystemdDaemonService::unregisterDaemon() { return runInstaller({"uninstall"}); }

std::optional<fs::path> SystemdDaemonService::registeredSocketPath() const {
    std::ifstream unit(setup_.unitFolder / kWardkeepSocketUnitName);
    std::string line;
    while (std::getline(unit, line)) {
        // The prefix is 13 characters long, so `ListenStream=/run/a.sock` gives /run/a.sock. A
        // value that is not an absolute path, such as a port number, is passed over and the search
        // goes on. A unit file that cannot be opened yields no lines and so no path.
        if (!line.starts_with("ListenStream=")) continue;
        const fs::path path(line.substr(13));
        if (path.is_absolute()) return path;
    }
    return std::nullopt;
}

}  // namespace tandrel

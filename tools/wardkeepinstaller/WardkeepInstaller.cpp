#include "WardkeepInstaller.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "base/Files.h"
#include "base/Json.h"
#include "base/Subprocess.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/StaticCode.h"
#include "shared/WardkeepAdministrators.h"
#include "shared/WardkeepProtocol.h"
#include "shared/WardkeepUnits.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

// The application's pinned identity: the publisher's team under the shipped anchors.
constexpr std::string_view kBundleRequirement =
    "anchor apple generic and identifier \"com.tandrel.pro\" and certificate leaf[subject.OU] = \"K9TQMV3XRB\"";
constexpr std::string_view kPlatformToolNames[] = {"ditto", "xattr", "pkgutil", "spctl", "installer"};

WardkeepInstallerOutcome fail(int status, std::string message) { return {status, std::move(message)}; }

// Characters a path may hold to be written into a unit without quoting.
bool isPlainPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    for (char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-' || c == '+' || c == '@';
        if (!plain) return false;
    }
    return true;
}

// Whether only root can change the object: root's, and no write bit for the group or others
// (a folder that others may write to counts when it is sticky: nobody else can rename or
// remove root's entries in it). A link counts when it is root's.
bool onlyRootCanChange(const struct stat& info, bool allowSticky) {
    if (info.st_uid != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return allowSticky && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

// Every folder above the bundle and everything inside it (not following links) only root can
// change: the unit runs the bundle's helper as root, and the helper trusts the bundle's anchors.
std::optional<std::string> rootOnlyProblem(const fs::path& bundle) {
    struct stat info {};
    for (fs::path above = bundle.parent_path();; above = above.parent_path()) {
        if (::lstat(above.c_str(), &info) != 0 || !onlyRootCanChange(info, true)) return above.string();
        if (above == above.root_path()) break;
    }
    if (::lstat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !onlyRootCanChange(info, false))
        return bundle.string();
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(bundle, fs::directory_options::none, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (::lstat(it->path().c_str(), &info) != 0 || !onlyRootCanChange(info, false)) return it->path().string();
    }
    if (error) return bundle.string();
    return std::nullopt;
}

std::optional<std::string> firstAdministratorGroup() {
    for (std::string_view name : kWardkeepDefaultAdministratorGroups)
        if (wardkeepGroupId(std::string(name))) return std::string(name);
    return std::nullopt;
}

// A file only root can change, in a folder made for it when missing (0755).
std::optional<std::string> writeRootFile(const fs::path& path, std::string_view text) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return "Cannot create " + path.parent_path().string() + ": " + error.message();
    if (auto written = atomicWrite(path, text, 0644); !written)
        return "Cannot write " + path.string() + ": " + written.error().description();
    return std::nullopt;
}

struct Setup {
    fs::path root = "/";
    fs::path systemctl = "/usr/bin/systemctl";
    fs::path under(std::string_view absolute) const {
        return root == "/" ? fs::path(absolute) : root / fs::path(absolute).relative_path();
    }
};

std::optional<std::string> runSystemctl(const Setup& setup, std::vector<std::string> arguments, bool mustSucceed) {
    SubprocessRequest request;
    request.executable = setup.systemctl.string();
    request.arguments = std::move(arguments);
    request.environment = std::map<std::string, std::string>{{"LANG", "C"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    request.timeout = std::chrono::seconds(90);
    std::string shown = "systemctl";
    for (const auto& argument : request.arguments) shown += " " + argument;
    auto ran = runSubprocess(request);
    if (!ran) return shown + " could not run: " + ran.error().description();
    if (mustSucceed && ran->exitCode != 0) {
        std::string detail = ran->standardError;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        return shown + " failed" + (detail.empty() ? std::string(".") : ": " + detail);
    }
    return std::nullopt;
}

WardkeepInstallerOutcome install(const Setup& setup, const std::string& bundleText) {
    if (!isPlainPath(bundleText)) return fail(kInstallerBundleRefused, "The bundle path " + bundleText + " is not usable.");
    const fs::path bundle(bundleText);
    std::error_code error;
    if (fs::canonical(bundle, error) != bundle || error)
        return fail(kInstallerBundleRefused, "The bundle path " + bundleText + " must name the bundle itself, without links.");
    if (auto problem = rootOnlyProblem(bundle))
        return fail(kInstallerBundleRefused,
                    "The helper can only be installed from a copy of Tandrel that only root can change (for example "
                    "/Applications/Tandrel.app); " + *problem + " is not.");
    const auto anchors = CodeSigningAnchors::production();
    auto valid = StaticCode::checkPathAgainstRequirement(bundle, kBundleRequirement, anchors);
    if (!valid || *valid != 0)
        return fail(kInstallerBundleRefused, bundleText + " is not a Tandrel bundle signed by its publisher.");
    const fs::path helper = bundle / kEmbeddedHelperRelativePath;
    struct stat info {};
    if (::lstat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return fail(kInstallerBundleRefused, "The bundle has no helper at " + helper.string() + ".");

    const fs::path units = setup.under(kSystemdUnitFolder);
    const fs::path configuration = setup.under(kWardkeepConfigurationPath);
    if (!isPlainPath(units.string()) || !isPlainPath(configuration.string()))
        return fail(kInstallerUsage, "The destination root " + setup.root.string() + " is not usable.");
    if (auto problem = writeRootFile(units / kWardkeepSocketUnitName, wardkeepSocketUnit(setup.under(kWardkeepSocketPath))))
        return fail(kInstallerSystemFailed, *problem);
    if (auto problem = writeRootFile(units / kWardkeepServiceUnitName, wardkeepServiceUnit(helper, configuration)))
        return fail(kInstallerSystemFailed, *problem);
    // An existing configuration is the administrator's: it is kept as it is.
    if (::lstat(configuration.c_str(), &info) != 0) {
        nlohmann::json settings = nlohmann::json::object();
        if (auto group = firstAdministratorGroup()) settings["administratorGroup"] = *group;
        // The macOS tools the helper runs are the bundle's own.
        for (std::string_view name : kPlatformToolNames)
            settings[std::string(name) + "Path"] = (bundle / "Contents" / "tools" / name).string();
        auto text = encodeJson(settings);
        if (!text) return fail(kInstallerSystemFailed, text.error().description());
        if (auto problem = writeRootFile(configuration, *text + "\n")) return fail(kInstallerSystemFailed, *problem);
    }
    if (auto problem = runSystemctl(setup, {"daemon-reload"}, true)) return fail(kInstallerSystemFailed, *problem);
    if (auto problem = runSystemctl(setup, {"enable", "--now", std::string(kWardkeepSocketUnitName)}, true))
        return fail(kInstallerSystemFailed, *problem);
    return {0, "Tandrel's helper is installed: " + helper.string()};
}

WardkeepInstallerOutcome uninstall(const Setup& setup) {
    // Units already gone are no failure: the helper is then not registered either way.
    (void)runSystemctl(setup, {"disable", "--now", std::string(kWardkeepSocketUnitName)}, false);
    (void)runSystemctl(setup, {"stop", std::string(kWardkeepServiceUnitName)}, false);
    const fs::path units = setup.under(kSystemdUnitFolder);
    for (std::string_view name : {kWardkeepSocketUnitName, kWardkeepServiceUnitName}) {
        std::error_code error;
        fs::remove(units / name, error);
        if (error) return fail(kInstallerSystemFailed, "Cannot remove " + (units / name).string() + ": " + error.message());
    }
    if (auto problem = runSystemctl(setup, {"daemon-reload"}, true)) return fail(kInstallerSystemFailed, *problem);
    return {0, "Tandrel's helper is removed. Its configuration " + setup.under(kWardkeepConfigurationPath).string() +
                   " was kept."};
}

}  // namespace

WardkeepInstallerOutcome runWardkeepInstaller(const std::vector<std::string>& arguments) {
    const std::string usage = "usage: com.tandrel.pro.WardkeepInstaller install <bundle> | uninstall";
    if (::geteuid() != 0) return fail(kInstallerNotRoot, "The helper installer must run as root (through pkexec).");
    Setup setup;
    std::size_t index = 0;
    while (index + 1 < arguments.size() && (arguments[index] == "--root" || arguments[index] == "--systemctl")) {
        // Started by pkexec: only the fixed places.
        if (std::getenv("PKEXEC_UID") != nullptr)
            return fail(kInstallerUsage, "The option " + arguments[index] + " is not accepted through pkexec.");
        const fs::path value(arguments[index + 1]);
        if (!value.is_absolute()) return fail(kInstallerUsage, "The option " + arguments[index] + " needs an absolute path.");
        (arguments[index] == "--root" ? setup.root : setup.systemctl) = value;
        index += 2;
    }
    const std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(index), arguments.end());
    if (rest.size() == 2 && rest[0] == "install") return install(setup, rest[1]);
    if (rest.size() == 1 && rest[0] == "uninstall") return uninstall(setup);
    return fail(kInstallerUsage, usage);
}

}  // namespace tandrel

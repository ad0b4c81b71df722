#include "WardkeepInstaller.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// The folder, and each folder above it that is missing, made 0755 whatever the umask, then checked:
// every one of them root's, a folder, and closed to the writes of others.
std::optional<std::string> makeRootFolder(const fs::path& folder) {
    std::vector<fs::path> missing;
    struct stat info {};
    for (fs::path above = folder; ::lstat(above.c_str(), &info) != 0; above = above.parent_path()) {
        if (errno != ENOENT || above == above.parent_path()) return "Cannot reach " + above.string() + ": " + std::strerror(errno);
        missing.push_back(above);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return "Cannot create " + it->string() + ": " + std::strerror(errno);
        if (::lstat(it->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
            ::chown(it->c_str(), 0, 0) != 0 || ::chmod(it->c_str(), 0755) != 0)
            return "Cannot set up " + it->string() + " as root's folder.";
    }
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !onlyRootCanChange(info, false))
        return folder.string() + " is not a folder only root can change.";
    for (const fs::path& made : missing)
        if (::lstat(made.c_str(), &info) != 0 || (info.st_mode & 07777) != 0755 || info.st_uid != 0 || info.st_gid != 0)
            return made.string() + " did not get the mode 0755.";
    return std::nullopt;
}

// A file only root can change (0644), in a folder made for it when missing, checked once written.
std::optional<std::string> writeRootFile(const fs::path& path, std::string_view text) {
    if (auto problem = makeRootFolder(path.parent_path())) return problem;
    if (auto written = atomicWrite(path, text, 0644); !written)
        return "Cannot write " + path.string() + ": " + written.error().description();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 0644)
        return path.string() + " did not get the mode 0644.";
    return std::nullopt;
}

// The helper's configuration as it stands, when there is one only root can change.
std::optional<nlohmann::json> existingConfiguration(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !onlyRootCanChange(info, false)) return std::nullopt;
    std::ifstream stream(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(stream)), {});
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// The anchors a bundle's signature may end in: those shipped with this installer, and those an
// administrator named in the helper's configuration (a build's own anchor they asked to trust).
CodeSigningAnchors acceptedAnchors(const std::optional<nlohmann::json>& configuration) {
    CodeSigningAnchors anchors = CodeSigningAnchors::production();
    if (!configuration) return anchors;
    auto files = configuration->find("anchorFiles");
    if (files == configuration->end() || !files->is_array()) return anchors;
    std::vector<fs::path> paths;
    for (const auto& file : *files) {
        struct stat info {};
        if (!file.is_string()) continue;
        const fs::path path = file.get<std::string>();
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && onlyRootCanChange(info, false)) paths.push_back(path);
    }
    if (auto configured = CodeSigningAnchors::fromFiles(paths)) anchors.append(*configured);
    return anchors;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts {};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

struct Setup {
    fs::path root = "/";
    fs::path systemctl = "/usr/bin/systemctl";
    std::optional<fs::path> developmentAnchor;  // "--trust-development-anchor": run by an administrator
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

// Whether systemd runs this system (below the destination root for tests).
bool systemdRuns(const Setup& setup) {
    std::error_code error;
    return fs::is_directory(setup.under("/run/systemd/system"), error);
}

std::string startCommand(const fs::path& bundle) { return "sudo " + (bundle / kEmbeddedInstallerRelativePath).string() + " start"; }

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
    const fs::path units = setup.under(kSystemdUnitFolder);
    const fs::path configuration = setup.under(kWardkeepConfigurationPath);
    if (!isPlainPath(units.string()) || !isPlainPath(configuration.string()))
        return fail(kInstallerUsage, "The destination root " + setup.root.string() + " is not usable.");
    struct stat present {};
    const bool configurationExists = ::lstat(configuration.c_str(), &present) == 0;
    std::optional<nlohmann::json> settings = configurationExists ? existingConfiguration(configuration) : std::nullopt;
    if (configurationExists && !settings && setup.developmentAnchor)
        return fail(kInstallerSystemFailed, configuration.string() + " is not a configuration only root can change; "
                                            "correct or remove it first.");
    // A build's own anchor, trusted because the administrator running this asked for it: copied
    // beside the configuration, which names it and records the request.
    std::optional<fs::path> anchorCopy;
    std::string anchorText;
    if (setup.developmentAnchor) {
        std::ifstream stream(*setup.developmentAnchor, std::ios::binary);
        anchorText.assign((std::istreambuf_iterator<char>(stream)), {});
        anchorCopy = configuration.parent_path() / "development-anchor.pem";
        const auto parsed = CodeSigningAnchors::fromFiles({*setup.developmentAnchor});
        if (!stream.good() && !stream.eof()) anchorText.clear();
        if (anchorText.empty() || !parsed || parsed->empty())
            return fail(kInstallerUsage, setup.developmentAnchor->string() + " is not a certificate.");
    }
    CodeSigningAnchors anchors = acceptedAnchors(settings);
    if (setup.developmentAnchor) anchors.append(*CodeSigningAnchors::fromFiles({*setup.developmentAnchor}));
    auto valid = StaticCode::checkPathAgainstRequirement(bundle, kBundleRequirement, anchors);
    if (!valid || *valid != 0)
        return fail(kInstallerBundleRefused,
                    bundleText + " is not a Tandrel bundle signed by its publisher. A copy built from source is "
                                 "installed by an administrator with \"sudo ./scripts/install.sh\" in its source folder.");
    const fs::path helper = bundle / kEmbeddedHelperRelativePath;
    struct stat info {};
    if (::lstat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
        return fail(kInstallerBundleRefused, "The bundle has no helper at " + helper.string() + ".");

    // The configuration: an administrator's own is kept as it is, but for the anchor they ask for now.
    if (!configurationExists || setup.developmentAnchor) {
        if (!settings) {
            settings = nlohmann::json::object();
            if (auto group = firstAdministratorGroup()) (*settings)["administratorGroup"] = *group;
            // The macOS tools the helper runs are the bundle's own.
            for (std::string_view name : kPlatformToolNames)
                (*settings)[std::string(name) + "Path"] = (bundle / "Contents" / "tools" / name).string();
        }
        if (anchorCopy) {
            if (auto problem = writeRootFile(*anchorCopy, anchorText)) return fail(kInstallerSystemFailed, *problem);
            (*settings)["anchorFiles"] = nlohmann::json::array({anchorCopy->string()});
            (*settings)["developmentAnchorApproval"] =
                "On " + utcNow() + " an administrator asked the helper to trust the signing anchor of a build of "
                "Tandrel made from source (" + setup.developmentAnchor->string() + ", installed for " + bundleText +
                "): it serves programs signed under that anchor instead of the publisher's.";
        }
        auto text = encodeJson(*settings);
        if (!text) return fail(kInstallerSystemFailed, text.error().description());
        if (auto problem = writeRootFile(configuration, *text + "\n")) return fail(kInstallerSystemFailed, *problem);
    }
    // The socket's group: the one the helper serves.
    std::string group = firstAdministratorGroup().value_or("root");
    if (settings) {
        if (auto named = settings->find("administratorGroup"); named != settings->end() && named->is_string())
            group = wardkeepGroupId(named->get<std::string>()) ? named->get<std::string>() : "root";
    }
    if (!isPlainPath("/" + group)) return fail(kInstallerSystemFailed, "The administrator group " + group + " is not usable.");
    if (auto problem = writeRootFile(units / kWardkeepSocketUnitName, wardkeepSocketUnit(setup.under(kWardkeepSocketPath), group)))
        return fail(kInstallerSystemFailed, *problem);
    if (auto problem = writeRootFile(units / kWardkeepServiceUnitName, wardkeepServiceUnit(helper, configuration)))
        return fail(kInstallerSystemFailed, *problem);
    // The product's own polkit action, so that a later Install or Repair from the window names Tandrel.
    if (auto problem = writeRootFile(setup.under(kPolkitActionFolder) / kWardkeepPolkitPolicyName,
                                     wardkeepPolkitPolicy(bundle / kEmbeddedInstallerRelativePath)))
        return fail(kInstallerSystemFailed, *problem);
    std::string done = "Tandrel's helper is installed: " + helper.string() + ".";
    if (anchorCopy) done += " It trusts this build's own anchor " + anchorCopy->string() + " because you asked for it.";
    if (!systemdRuns(setup)) {
        return {0, done + " This system does not run systemd as PID 1, so its socket was not enabled; start the "
                          "helper by hand with \"" + startCommand(bundle) + "\" and keep that running."};
    }
    if (auto problem = runSystemctl(setup, {"daemon-reload"}, true)) return fail(kInstallerSystemFailed, *problem);
    if (auto problem = runSystemctl(setup, {"enable", "--now", std::string(kWardkeepSocketUnitName)}, true))
        return fail(kInstallerSystemFailed, *problem);
    return {0, done};
}

// The value of the first "<key>=" line of a unit.
std::optional<std::string> unitValue(const fs::path& unit, std::string_view key) {
    std::ifstream stream(unit);
    for (std::string line; std::getline(stream, line);)
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    return std::nullopt;
}

// Without systemd: does what systemd does with the installed units. Binds the socket unit's
// socket (in a root folder, owned by root and the unit's group, with its mode), then runs the
// service unit's ExecStart in place of this process with that socket handed over (descriptor 3,
// LISTEN_FDS and LISTEN_PID), in a clean environment.
WardkeepInstallerOutcome start(const Setup& setup) {
    const fs::path units = setup.under(kSystemdUnitFolder);
    const fs::path socketUnit = units / kWardkeepSocketUnitName;
    const fs::path serviceUnit = units / kWardkeepServiceUnitName;
    struct stat info {};
    for (const fs::path& unit : {socketUnit, serviceUnit})
        if (::lstat(unit.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !onlyRootCanChange(info, false))
            return fail(kInstallerSystemFailed, "The helper is not installed: " + unit.string() + " is missing.");
    std::ifstream stream(serviceUnit);
    const std::string serviceText((std::istreambuf_iterator<char>(stream)), {});
    const std::vector<std::string> command = wardkeepUnitExecStart(serviceText);
    const auto listen = unitValue(socketUnit, "ListenStream");
    const auto group = unitValue(socketUnit, "SocketGroup");
    const auto mode = unitValue(socketUnit, "SocketMode");
    if (command.empty() || !listen || !isPlainPath(*listen) || !group || !mode)
        return fail(kInstallerSystemFailed, "The helper's units are not the installer's.");
    const auto gid = wardkeepGroupId(*group);
    if (!gid) return fail(kInstallerSystemFailed, "The group " + *group + " does not exist.");
    const fs::path socketPath(*listen);
    if (auto problem = makeRootFolder(socketPath.parent_path())) return fail(kInstallerSystemFailed, *problem);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listen->size() >= sizeof address.sun_path) return fail(kInstallerSystemFailed, "The socket path is too long.");
    std::memcpy(address.sun_path, listen->c_str(), listen->size() + 1);
    if (::lstat(listen->c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || ::unlink(listen->c_str()) != 0)
            return fail(kInstallerSystemFailed, "Something else is at " + *listen + ".");
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const int passCredentials = 1;
    // Made closed to everyone, then opened to root and the group only.
    const mode_t previous = ::umask(0777);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::chown(listen->c_str(), 0, *gid) != 0 ||
        ::chmod(listen->c_str(), static_cast<mode_t>(std::strtoul(mode->c_str(), nullptr, 8)) & 0770) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0 || ::listen(fd, 128) != 0)
        return fail(kInstallerSystemFailed, "Cannot listen on " + *listen + ": " + std::strerror(errno));
    if (fd != 3 && (::dup2(fd, 3) != 3 || ::close(fd) != 0))
        return fail(kInstallerSystemFailed, "Cannot hand the socket over.");
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "LISTEN_FDS=1",
                                         "LISTEN_PID=" + std::to_string(::getpid())};
    std::vector<char*> argv, envp;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (::chdir("/") != 0) return fail(kInstallerSystemFailed, "Cannot change to /.");
    ::execve(argv[0], argv.data(), envp.data());
    return fail(kInstallerSystemFailed, "Cannot start " + command.front() + ": " + std::strerror(errno));
}

WardkeepInstallerOutcome uninstall(const Setup& setup) {
    // Units already gone are no failure: the helper is then not registered either way.
    (void)runSystemctl(setup, {"disable", "--now", std::string(kWardkeepSocketUnitName)}, false);
    (void)runSystemctl(setup, {"stop", std::string(kWardkeepServiceUnitName)}, false);
    const fs::path units = setup.under(kSystemdUnitFolder);
    // The polkit action stays with the bundle it names, as the configuration does: installing
    // again from the window then asks in Tandrel's name.
    for (const fs::path& file : {units / kWardkeepSocketUnitName, units / kWardkeepServiceUnitName}) {
        std::error_code error;
        fs::remove(file, error);
        if (error) return fail(kInstallerSystemFailed, "Cannot remove " + file.string() + ": " + error.message());
    }
    if (auto problem = runSystemctl(setup, {"daemon-reload"}, true)) return fail(kInstallerSystemFailed, *problem);
    return {0, "Tandrel's helper is removed. Its configuration " + setup.under(kWardkeepConfigurationPath).string() +
                   " and its polkit action " + (setup.under(kPolkitActionFolder) / kWardkeepPolkitPolicyName).string() +
                   " were kept."};
}

}  // namespace

WardkeepInstallerOutcome runWardkeepInstaller(const std::vector<std::string>& arguments) {
    const std::string usage =
        "usage: com.tandrel.pro.WardkeepInstaller install [--trust-development-anchor <certificate>] <bundle> | start | "
        "uninstall";
    if (::geteuid() != 0) return fail(kInstallerNotRoot, "The helper installer must run as root (through pkexec).");
    // Started by pkexec (which always sets PKEXEC_UID): only the fixed places, only installing and
    // removing, and only the publisher's anchors or those an administrator already configured.
    const bool throughPkexec = std::getenv("PKEXEC_UID") != nullptr;
    Setup setup;
    std::size_t index = 0;
    while (index + 1 < arguments.size() && (arguments[index] == "--root" || arguments[index] == "--systemctl")) {
        if (throughPkexec) return fail(kInstallerUsage, "The option " + arguments[index] + " is not accepted through pkexec.");
        const fs::path value(arguments[index + 1]);
        if (!value.is_absolute()) return fail(kInstallerUsage, "The option " + arguments[index] + " needs an absolute path.");
        (arguments[index] == "--root" ? setup.root : setup.systemctl) = value;
        index += 2;
    }
    std::vector<std::string> rest(arguments.begin() + static_cast<std::ptrdiff_t>(index), arguments.end());
    if (rest.size() == 4 && rest[0] == "install" && rest[1] == "--trust-development-anchor") {
        if (throughPkexec) return fail(kInstallerUsage, "The option " + rest[1] + " is not accepted through pkexec.");
        const fs::path anchor(rest[2]);
        if (!anchor.is_absolute()) return fail(kInstallerUsage, "The option " + rest[1] + " needs an absolute path.");
        setup.developmentAnchor = anchor;
        rest.erase(rest.begin() + 1, rest.begin() + 3);
    }
    if (rest.size() == 2 && rest[0] == "install") return install(setup, rest[1]);
    if (rest.size() == 1 && rest[0] == "uninstall") return uninstall(setup);
    if (rest.size() == 1 && rest[0] == "start") {
        if (throughPkexec) return fail(kInstallerUsage, "start is not accepted through pkexec.");
        return start(setup);
    }
    return fail(kInstallerUsage, usage);
}

}  // namespace tandrel

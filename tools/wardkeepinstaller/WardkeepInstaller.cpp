#include "WardkeepInstaller.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "base/ChildStart.h"
#include "base/FileDescriptor.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/Subprocess.h"
#include "base/TreeWalk.h"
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
// remove root's entries in it). A link never counts here: where it leads is somebody's choice.
bool onlyRootCanChange(const struct stat& info, bool allowSticky) {
    if (info.st_uid != 0 || S_ISLNK(info.st_mode)) return false;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return allowSticky && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
}

// A link inside a checked tree: root's, and naming another entry of its own folder (as the
// bundle's tool names lead to its multi-call tool), so it cannot lead out of the tree.
bool isLinkToASibling(const fs::path& path, const struct stat& info) {
    if (!S_ISLNK(info.st_mode) || info.st_uid != 0) return false;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    const std::string text = target.string();
    return !error && !text.empty() && text.find('/') == std::string::npos && text != "." && text != "..";
}

// Every folder above `tree` and everything inside it (not following links) only root can change,
// and no link in it leading anywhere but to a sibling: the unit runs the helper copied from the
// bundle as root, and the helper trusts the anchors copied with it.
std::optional<std::string> rootOnlyProblem(const fs::path& tree) {
    struct stat info {};
    for (fs::path above = tree.parent_path();; above = above.parent_path()) {
        if (::lstat(above.c_str(), &info) != 0 || !onlyRootCanChange(info, true)) return above.string();
        if (above == above.root_path()) break;
    }
    if (::lstat(tree.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !onlyRootCanChange(info, false))
        return tree.string();
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(tree, fs::directory_options::none, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (::lstat(it->path().c_str(), &info) != 0) return it->path().string();
        if (!onlyRootCanChange(info, false) && !isLinkToASibling(it->path(), info)) return it->path().string();
    }
    if (error) return tree.string();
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

// One file of the checked bundle (read without following a link) copied to `destination` as
// root's with `mode`, replacing what is there in one step; checked once written.
std::optional<std::string> copyRootFile(const fs::path& source, const fs::path& destination, mode_t mode) {
    const FileDescriptor file(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return "The bundle has no file " + source.string() + ".";
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "Cannot read " + source.string() + ": " + std::strerror(errno);
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (auto written = atomicWrite(destination, bytes, mode); !written)
        return "Cannot write " + destination.string() + ": " + written.error().description();
    if (::chown(destination.c_str(), 0, 0) != 0 || ::chmod(destination.c_str(), mode) != 0 ||
        ::lstat(destination.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || info.st_gid != 0 ||
        (info.st_mode & 07777) != mode)
        return destination.string() + " did not become root's with its mode.";
    return std::nullopt;
}

// A link named `name` in `folder` to its sibling `target`, replacing what is there in one step.
std::optional<std::string> linkRootSibling(const fs::path& folder, const std::string& name, const std::string& target) {
    const fs::path link = folder / name;
    const fs::path fresh = folder / ("." + name + ".new");
    std::error_code error;
    fs::remove(fresh, error);
    if (::symlink(target.c_str(), fresh.c_str()) != 0 || ::lchown(fresh.c_str(), 0, 0) != 0 ||
        ::rename(fresh.c_str(), link.c_str()) != 0)
        return "Cannot link " + link.string() + ": " + std::strerror(errno);
    return std::nullopt;
}

// The folder itself when it is there, else the nearest folder above it that is.
fs::path nearestExistingFolder(fs::path folder) {
    struct stat info {};
    while (::lstat(folder.c_str(), &info) != 0 && folder != folder.parent_path()) folder = folder.parent_path();
    return folder;
}

// Copies the folder open as `from` into the empty folder open as `to`, through descriptors
// only (the project's tree walk): every folder and file is opened beneath the one above it
// without following a link and must be what the walk saw there, a link is copied as a link,
// anything else is refused. Everything made is root's, with the mode it had less set-id bits and
// the writes of group and others.
std::optional<std::string> copyTreeBeneath(int from, int to, const fs::path& shown) {
    std::optional<std::string> problem;
    // The copies of the folders the walk is in, outermost first; what lies at depth d goes into
    // the d-th (the first is `to`).
    std::vector<FileDescriptor> made;
    const auto into = [&](int depth) { return depth == 1 ? to : made[static_cast<std::size_t>(depth - 2)].get(); };
    const auto failed = [&](const std::string& text) {
        problem = text;
        return TreeStep::stop;
    };
    const auto copyFile = [&](const TreeItem& item) -> std::optional<std::string> {
        const FileDescriptor source(::openat(item.folder, item.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!source.valid() || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_dev != item.status.st_dev || info.st_ino != item.status.st_ino)
            return std::string(item.path) + " changed while it was copied.";
        const FileDescriptor copy(::openat(into(item.depth), item.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy.valid()) return "Cannot copy " + std::string(item.path) + ": " + std::strerror(errno);
        char buffer[65536];
        for (ssize_t got; (got = ::read(source.get(), buffer, sizeof buffer)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return "Cannot read " + std::string(item.path) + ": " + std::strerror(errno);
            for (ssize_t put = 0; put < got;) {
                const ssize_t wrote = ::write(copy.get(), buffer + put, static_cast<std::size_t>(got - put));
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote < 0) return "Cannot copy " + std::string(item.path) + ": " + std::strerror(errno);
                put += wrote;
            }
        }
        if (::fchown(copy.get(), 0, 0) != 0 || ::fchmod(copy.get(), info.st_mode & 0755) != 0)
            return "Cannot copy " + std::string(item.path) + ": " + std::strerror(errno);
        return std::nullopt;
    };
    const int walked = walkTree(
        from, shown,
        [&](const TreeItem& item) {
            if (item.depth > 65) return failed(std::string(item.path) + " is nested too deeply.");
            if (S_ISLNK(item.status.st_mode)) {
                char target[4096];
                const ssize_t length = ::readlinkat(item.folder, item.name, target, sizeof target - 1);
                if (length <= 0) return failed(std::string(item.path) + " changed while it was copied.");
                target[length] = '\0';
                if (::symlinkat(target, into(item.depth), item.name) != 0 ||
                    ::fchownat(into(item.depth), item.name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0)
                    return failed("Cannot copy " + std::string(item.path) + ": " + std::strerror(errno));
                return TreeStep::next;
            }
            if (S_ISDIR(item.status.st_mode)) {
                if (::mkdirat(into(item.depth), item.name, 0700) != 0)
                    return failed("Cannot copy " + std::string(item.path) + ": " + std::strerror(errno));
                FileDescriptor copy(::openat(into(item.depth), item.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!copy.valid()) return failed("Cannot copy " + std::string(item.path) + ": " + std::strerror(errno));
                made.push_back(std::move(copy));
                return TreeStep::next;
            }
            if (S_ISREG(item.status.st_mode)) {
                if (auto error = copyFile(item)) return failed(*error);
                return TreeStep::next;
            }
            return failed(std::string(item.path) + " is neither a file, a folder nor a link.");
        },
        [&](const TreeItem& item) {
            // The walk entered only the folder it saw, so its mode is that folder's.
            const bool set = ::fchown(made.back().get(), 0, 0) == 0 && ::fchmod(made.back().get(), item.status.st_mode & 0755) == 0;
            made.pop_back();
            if (!set) return failed("Cannot copy " + std::string(item.path) + ": " + std::strerror(errno));
            return TreeStep::next;
        });
    if (problem) return problem;
    if (walked == EAGAIN) return shown.string() + " changed while it was copied.";
    if (walked != 0) return "Cannot read " + shown.string() + ": " + std::strerror(walked);
    return std::nullopt;
}

// A copy of the bundle in a new folder only root may enter, taken once: the install checks that
// copy and copies root's programs out of it, so that nothing done to the bundle meanwhile (the
// helper may be asked to replace it) reaches what runs as root. The folder goes with this object.
class BundleSnapshot {
public:
    // `beside`: a folder there is, which only root can change, as every folder above it.
    static std::expected<std::unique_ptr<BundleSnapshot>, std::string> take(const fs::path& bundle, const fs::path& beside) {
        struct stat info {};
        if (::lstat(beside.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !onlyRootCanChange(info, false))
            return std::unexpected(beside.string() + " is not a folder only root can change.");
        for (fs::path above = beside; above != above.root_path();) {
            above = above.parent_path();
            if (::lstat(above.c_str(), &info) != 0 || !onlyRootCanChange(info, true))
                return std::unexpected(above.string() + " is not a folder only root can change.");
        }
        std::string pattern = (beside / ".tandrel-install.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("Cannot make a folder in " + beside.string() + ": " + std::strerror(errno));
        auto snapshot = std::unique_ptr<BundleSnapshot>(new BundleSnapshot(pattern));
        const fs::path copy = snapshot->folder_ / bundle.filename();
        const FileDescriptor source(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source.valid()) return std::unexpected("Cannot open " + bundle.string() + ": " + std::strerror(errno));
        const FileDescriptor holder(::open(snapshot->folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const std::string name = bundle.filename().string();
        if (!holder.valid() || ::mkdirat(holder.get(), name.c_str(), 0700) != 0)
            return std::unexpected("Cannot make " + copy.string() + ": " + std::strerror(errno));
        const FileDescriptor made(::openat(holder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid()) return std::unexpected("Cannot open " + copy.string() + ": " + std::strerror(errno));
        if (auto problem = copyTreeBeneath(source.get(), made.get(), bundle)) return std::unexpected(*problem);
        if (::fstat(source.get(), &info) != 0 || ::fchmod(made.get(), info.st_mode & 0755) != 0)
            return std::unexpected("Cannot copy " + bundle.string() + ".");
        snapshot->bundle_ = copy;
        return snapshot;
    }
    ~BundleSnapshot() {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    BundleSnapshot(const BundleSnapshot&) = delete;
    BundleSnapshot& operator=(const BundleSnapshot&) = delete;
    const fs::path& bundle() const { return bundle_; }

private:
    explicit BundleSnapshot(fs::path folder) : folder_(std::move(folder)) {}
    fs::path folder_;
    fs::path bundle_;
};

// The root-code folder and what the helper runs as root, copied from the checked bundle:
//   <folder>/com.tandrel.pro.Wardkeep, com.tandrel.pro.WardkeepInstaller        0755
//   <folder>/tools/platformtools, tools/xattr                                   0755
//   <folder>/tools/ditto, pkgutil, spctl, installer -> platformtools
//   <folder>/resources/CodeSigning/AppleRoots/*.pem (the roots the tools trust)  0644
// Folders 0755; all root's. Anchors the bundle no longer has are removed. Everything is checked
// afterwards, with every folder above it.
std::optional<std::string> refreshRootCode(const fs::path& bundle, const fs::path& folder) {
    const fs::path tools = folder / "tools";
    const fs::path roots = folder / "resources" / "CodeSigning" / "AppleRoots";
    for (const fs::path& made : {folder, tools, roots})
        if (auto problem = makeRootFolder(made)) return problem;
    for (const fs::path& made : {folder / "resources", folder / "resources" / "CodeSigning"})
        if (::chmod(made.c_str(), 0755) != 0) return "Cannot set up " + made.string() + ".";
    const std::pair<fs::path, fs::path> programs[] = {
        {bundle / kEmbeddedHelperRelativePath, folder / kRootCodeHelperName},
        {bundle / kEmbeddedInstallerRelativePath, folder / kRootCodeInstallerName},
        {bundle / "Contents" / "tools" / "platformtools", tools / "platformtools"},
        {bundle / "Contents" / "tools" / "xattr", tools / "xattr"},
    };
    for (const auto& [from, to] : programs)
        if (auto problem = copyRootFile(from, to, 0755)) return problem;
    for (std::string_view name : kRootCodeToolNames)
        if (name != "xattr")
            if (auto problem = linkRootSibling(tools, std::string(name), "platformtools")) return problem;
    const fs::path shipped = bundle / "Contents" / "Resources" / "CodeSigning" / "AppleRoots";
    std::set<std::string> anchors;
    std::error_code error;
    for (auto it = fs::directory_iterator(shipped, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".pem") || name.starts_with(".")) continue;
        if (auto problem = copyRootFile(it->path(), roots / name, 0644)) return problem;
        anchors.insert(name);
    }
    if (error && error != std::errc::no_such_file_or_directory)
        return "Cannot read " + shipped.string() + ": " + error.message();
    std::vector<fs::path> stale;
    for (auto it = fs::directory_iterator(roots, error); !error && it != fs::directory_iterator(); it.increment(error))
        if (anchors.count(it->path().filename().string()) == 0) stale.push_back(it->path());
    for (const fs::path& path : stale)
        if (fs::remove_all(path, error); error) return "Cannot remove " + path.string() + ": " + error.message();
    if (auto problem = rootOnlyProblem(folder)) return *problem + " is not only root's after writing.";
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

// The anchors a bundle's signature may end in: those shipped with this installer, and the one the
// install keeps: the anchor this install is asked to trust (which replaces the configured ones),
// else those an administrator named in the helper's configuration. An anchor being retired is
// never accepted: its key may have left root's hands.
CodeSigningAnchors acceptedAnchors(const std::optional<nlohmann::json>& configuration,
                                   const std::optional<CodeSigningAnchors>& kept) {
    CodeSigningAnchors anchors = CodeSigningAnchors::production();
    if (kept) {
        anchors.append(*kept);
        return anchors;
    }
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
    // "--trust-anchor": the anchor of the signing identity the install command made as root on
    // this machine for a copy built from source, trusted because the administrator running it asked.
    std::optional<fs::path> machineAnchor;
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

fs::path rootCodeFolder(const Setup& setup) { return setup.under(kWardkeepRootCodeFolder); }

std::string startCommand(const Setup& setup) {
    return "sudo " + (rootCodeFolder(setup) / kRootCodeInstallerName).string() + " start";
}

std::optional<std::string> unitValue(const fs::path& unit, std::string_view key);
bool endedWithin(int pidfd, int seconds);

// What stopping a helper started by hand found: the sentence for the user, and whether it ended.
struct HandStop {
    std::string said;
    bool stopped = false;
};
HandStop stopHelperStartedByHand(const fs::path& units);

// Where the helper started by hand again writes what it says: root's, beside its other state.
fs::path handStartLog(const Setup& setup) { return setup.under("/var/log/tandrel/wardkeep.log"); }

// Starts the installed helper by hand again, as "start" run from a terminal would: through the
// one child start, in a session of its own, with umask 022, no descriptor of ours, its output
// appended to its log. Says it runs again only once the recorded process runs the installed
// helper; else what to do.
std::string startHelperByHandAgain(const Setup& setup) {
    const std::string retry = "The helper started by hand could not be started again; start it with \"" + startCommand(setup) + "\". ";
    const fs::path installedHelper = rootCodeFolder(setup) / kRootCodeHelperName;
    const fs::path log = handStartLog(setup);
    if (makeRootFolder(log.parent_path())) return retry;
    const FileDescriptor output(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat info {};
    if (!output.valid() || ::fstat(output.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0) return retry;
    const std::string program = (rootCodeFolder(setup) / kRootCodeInstallerName).string();
    std::vector<std::string> words{program};
    if (setup.root != "/") words.insert(words.end(), {"--root", setup.root.string()});
    if (setup.systemctl != "/usr/bin/systemctl") words.insert(words.end(), {"--systemctl", setup.systemctl.string()});
    words.push_back("start");
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char language[] = "LANG=C.UTF-8";
    char* environment[] = {path, language, nullptr};
    childstart::Plan plan;
    plan.path = argv[0];
    plan.argv = argv.data();
    plan.envp = environment;
    plan.placements = {{childstart::kDevNull, 0}, {output.get(), 1}, {output.get(), 2}};
    plan.workingDirectory = "/";
    plan.newSession = true;
    const mode_t previous = ::umask(022);
    const auto child = childstart::start(plan);
    ::umask(previous);
    if (!child) return retry;
    const FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *child, 0)));
    struct stat helper {};
    if (!pidfd.valid() || ::stat(installedHelper.c_str(), &helper) != 0) return retry;
    // Started once the child runs the installed helper (start becomes it once it listens), not
    // once it has ended (start refused); bounded, as a start that hangs is no start.
    const std::string exe = "/proc/" + std::to_string(*child) + "/exe";
    for (int step = 0; step < 600; ++step) {
        struct stat running {};
        if (endedWithin(pidfd.get(), 0)) break;
        if (::stat(exe.c_str(), &running) == 0 && running.st_dev == helper.st_dev && running.st_ino == helper.st_ino)
            return "It was started again. ";
        pollfd watched{pidfd.get(), POLLIN, 0};
        (void)::poll(&watched, 1, 50);
    }
    // Reaped when it ended; else it is left to run (and to say in its log why it does not serve).
    int status = 0;
    (void)::waitpid(*child, &status, WNOHANG);
    return retry + "What it said is in " + log.string() + ". ";
}

// Whatever runs the helper is stopped while an install replaces its programs, and started again
// once the install ends, however it ends: with systemd its units (when they are installed), else
// the helper started by hand.
class HelperStoppedForInstall {
public:
    explicit HelperStoppedForInstall(const Setup& setup) : setup_(setup) {
        const fs::path units = setup.under(kSystemdUnitFolder);
        struct stat info {};
        if (systemdRuns(setup)) {
            if (::lstat((units / kWardkeepSocketUnitName).c_str(), &info) != 0) return;
            (void)runSystemctl(setup, {"stop", std::string(kWardkeepSocketUnitName), std::string(kWardkeepServiceUnitName)}, false);
            systemdStopped_ = true;
        } else {
            const HandStop stop = stopHelperStartedByHand(units);
            said_ = stop.said;
            handStopped_ = stop.stopped;
        }
    }
    ~HelperStoppedForInstall() {
        if (systemdStopped_) (void)runSystemctl(setup_, {"start", std::string(kWardkeepSocketUnitName)}, false);
        if (handStopped_) startHelperByHandAgain(setup_);
    }
    HelperStoppedForInstall(const HelperStoppedForInstall&) = delete;
    HelperStoppedForInstall& operator=(const HelperStoppedForInstall&) = delete;
    // systemd runs the helper again (its socket enabled and started).
    void startedAgain() { systemdStopped_ = false; }
    // Said to the user once the install succeeded: what was stopped, and that it runs again.
    std::string sentence() {
        if (!handStopped_) return {};
        handStopped_ = false;
        return said_ + startHelperByHandAgain(setup_);
    }

private:
    const Setup& setup_;
    bool systemdStopped_ = false;
    bool handStopped_ = false;
    std::string said_;
};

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
    if (configurationExists && !settings)
        return fail(kInstallerSystemFailed, configuration.string() + " is not a configuration only root can change; "
                                            "correct or remove it first.");
    // The anchor made as root for a copy built from source: trusted because the administrator
    // running this asked for it, and only from a file only root can change (never a key of the
    // build's, which its user holds). Copied beside the configuration, which names it and
    // records the request.
    std::optional<fs::path> anchorCopy;
    std::string anchorText;
    if (setup.machineAnchor) {
        struct stat info {};
        if (::lstat(setup.machineAnchor->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !onlyRootCanChange(info, false))
            return fail(kInstallerUsage, setup.machineAnchor->string() + " is not a file only root can change.");
        for (fs::path above = setup.machineAnchor->parent_path();; above = above.parent_path()) {
            if (::lstat(above.c_str(), &info) != 0 || !onlyRootCanChange(info, true))
                return fail(kInstallerUsage, setup.machineAnchor->string() + " lies in " + above.string() +
                                                 ", which others may change.");
            if (above == above.root_path()) break;
        }
        std::ifstream stream(*setup.machineAnchor, std::ios::binary);
        anchorText.assign((std::istreambuf_iterator<char>(stream)), {});
        anchorCopy = configuration.parent_path() / "machine-anchor.pem";
        const auto parsed = CodeSigningAnchors::fromFiles({*setup.machineAnchor});
        if (!stream.good() && !stream.eof()) anchorText.clear();
        if (anchorText.empty() || !parsed || parsed->empty())
            return fail(kInstallerUsage, setup.machineAnchor->string() + " is not a certificate.");
    }
    // Root's programs come from one copy, checked and read by root alone: the bundle is copied
    // once, through descriptors, into a folder only root may enter, before anything of it is
    // checked; nothing done to the bundle afterwards (the running helper may be asked to replace
    // it) reaches that copy. The copy goes beside the root-code folder, in the nearest folder
    // there is, so that a refused install makes no folder.
    const fs::path rootCode = rootCodeFolder(setup);
    if (!isPlainPath(rootCode.string())) return fail(kInstallerUsage, "The destination root " + setup.root.string() + " is not usable.");
    auto snapshot = BundleSnapshot::take(bundle, nearestExistingFolder(rootCode.parent_path()));
    if (!snapshot) return fail(kInstallerBundleRefused, "The bundle " + bundleText + " could not be copied: " + snapshot.error());
    const fs::path checked = (*snapshot)->bundle();
    if (auto problem = rootOnlyProblem(checked))
        return fail(kInstallerBundleRefused, "The copy of " + bundleText + " is not only root's: " + *problem + ".");
    std::optional<CodeSigningAnchors> kept;
    if (setup.machineAnchor) kept = *CodeSigningAnchors::fromFiles({*setup.machineAnchor});
    const CodeSigningAnchors anchors = acceptedAnchors(settings, kept);
    auto valid = StaticCode::checkPathAgainstRequirement(checked, kBundleRequirement, anchors);
    if (!valid || *valid != 0)
        return fail(kInstallerBundleRefused,
                    bundleText + " is not a Tandrel bundle signed by its publisher. A copy built from source is "
                                 "installed by an administrator with \"sudo ./scripts/install.sh\" in its source folder.");
    const fs::path helper = bundle / kEmbeddedHelperRelativePath;
    struct stat info {};
    if (::lstat((checked / kEmbeddedHelperRelativePath).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IXUSR) == 0)
        return fail(kInstallerBundleRefused, "The bundle has no helper at " + helper.string() + ".");

    // Checked: only now is whatever runs the helper stopped (a refused install leaves it serving),
    // while its programs are replaced; it is started again once the install ends, however it ends.
    HelperStoppedForInstall stoppedHelper(setup);
    // Everything that runs as root is copied out of the checked copy into the root-code folder,
    // which no request reaches; the units, the polkit action and the configuration name those copies.
    if (auto problem = refreshRootCode(checked, rootCode)) return fail(kInstallerSystemFailed, *problem);
    const fs::path installedHelper = rootCode / kRootCodeHelperName;

    // The configuration: an administrator's own is kept as it is, but for the tools the helper
    // runs as root (always the root-code copies) and the anchor they ask for now.
    const nlohmann::json before = settings.value_or(nlohmann::json());
    if (!settings) {
        settings = nlohmann::json::object();
        if (auto group = firstAdministratorGroup()) (*settings)["administratorGroup"] = *group;
    }
    for (std::string_view name : kRootCodeToolNames)
        (*settings)[std::string(name) + "Path"] = (rootCode / "tools" / name).string();
    if (anchorCopy) {
        if (auto problem = writeRootFile(*anchorCopy, anchorText)) return fail(kInstallerSystemFailed, *problem);
        // Earlier versions copied the build's own anchor here, whose key the building user holds.
        fs::remove(configuration.parent_path() / "development-anchor.pem", error);
        (*settings)["anchorFiles"] = nlohmann::json::array({anchorCopy->string()});
        (*settings)["developmentAnchorApproval"] =
            "On " + utcNow() + " an administrator asked the helper to trust the signing anchor the install command "
            "made as root on this computer (" + setup.machineAnchor->string() + ") for a copy of Tandrel built from "
            "source, installed as " + bundleText + ": it serves programs signed under that anchor instead of the "
            "publisher's.";
    }
    if (!configurationExists || *settings != before) {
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
    if (auto problem = writeRootFile(units / kWardkeepServiceUnitName, wardkeepServiceUnit(installedHelper, configuration)))
        return fail(kInstallerSystemFailed, *problem);
    // The product's own polkit action, so that a later Install or Repair from the window names Tandrel.
    if (auto problem = writeRootFile(setup.under(kPolkitActionFolder) / kWardkeepPolkitPolicyName,
                                     wardkeepPolkitPolicy(rootCode / kRootCodeInstallerName)))
        return fail(kInstallerSystemFailed, *problem);
    std::string done = "Tandrel's helper is installed: " + installedHelper.string() + ", copied from " + helper.string() + ".";
    if (anchorCopy) done += " It trusts the anchor " + anchorCopy->string() + " made on this computer because you asked for it.";
    if (!systemdRuns(setup)) {
        if (const std::string restarted = stoppedHelper.sentence(); !restarted.empty()) return {0, done + " " + restarted};
        return {0, done + " This system does not run systemd as PID 1, so its socket was not enabled; start the "
                          "helper by hand with \"" + startCommand(setup) + "\" and keep that running."};
    }
    if (auto problem = runSystemctl(setup, {"daemon-reload"}, true)) return fail(kInstallerSystemFailed, *problem);
    if (auto problem = runSystemctl(setup, {"enable", "--now", std::string(kWardkeepSocketUnitName)}, true))
        return fail(kInstallerSystemFailed, *problem);
    stoppedHelper.startedAgain();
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

// Where start records the process it became, beside the socket it listens on, so that uninstall
// can stop it.
fs::path startedHelperRecord(const fs::path& socketPath) { return socketPath.parent_path() / "com.tandrel.pro.Wardkeep.pid"; }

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
    // Read and closed here: nothing of this process but the socket reaches the helper.
    const std::string serviceText = [&] {
        std::ifstream stream(serviceUnit);
        return std::string((std::istreambuf_iterator<char>(stream)), {});
    }();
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
    // As the service unit's LimitNOFILE: room for every connection the helper serves.
    rlimit descriptors {};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return fail(kInstallerSystemFailed, "Cannot read the descriptor limit.");
    descriptors.rlim_cur = kWardkeepDescriptorLimit;
    if (descriptors.rlim_max != RLIM_INFINITY && descriptors.rlim_max < kWardkeepDescriptorLimit)
        descriptors.rlim_max = kWardkeepDescriptorLimit;
    if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        return fail(kInstallerSystemFailed, "Cannot raise the descriptor limit to " + std::to_string(kWardkeepDescriptorLimit) + ".");
    // This process becomes the helper: its number is the helper's, and the program it runs is
    // recorded by its identity (device and inode), which stays that program's when a later install
    // replaces the file.
    struct stat program {};
    if (::stat(command.front().c_str(), &program) != 0)
        return fail(kInstallerSystemFailed, "Cannot start " + command.front() + ": " + std::strerror(errno));
    {
        const fs::path record = startedHelperRecord(socketPath);
        FileDescriptor out(::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        const std::string text = std::to_string(::getpid()) + " " + std::to_string(program.st_dev) + " " +
                                 std::to_string(program.st_ino) + "\n";
        if (!out.valid() || ::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return fail(kInstallerSystemFailed, "Cannot record the helper's process in " + record.string() + ".");
    }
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

// Waits until the process behind `pidfd` has ended, for at most `seconds`.
bool endedWithin(int pidfd, int seconds) {
    pollfd watched{pidfd, POLLIN, 0};
    int polled;
    do polled = ::poll(&watched, 1, seconds * 1000);
    while (polled < 0 && errno == EINTR);
    return polled > 0;
}

// Without systemd: stops the helper that start became, found by the number start recorded and
// only while that number still runs the program start recorded (the same device and inode, also
// once an install has replaced the file and the running program reads as deleted). SIGTERM first,
// SIGKILL after 10 s. Says what it did, or nothing when no helper started by hand runs.
HandStop stopHelperStartedByHand(const fs::path& units) {
    const auto listen = unitValue(units / kWardkeepSocketUnitName, "ListenStream");
    std::ifstream serviceStream(units / kWardkeepServiceUnitName);
    const std::string serviceText((std::istreambuf_iterator<char>(serviceStream)), {});
    const std::vector<std::string> command = wardkeepUnitExecStart(serviceText);
    if (!listen || !isPlainPath(*listen) || command.empty()) return {};
    const fs::path socketPath(*listen);
    const fs::path record = startedHelperRecord(socketPath);
    struct stat info {};
    HandStop result;
    if (::lstat(record.c_str(), &info) == 0 && S_ISREG(info.st_mode) && onlyRootCanChange(info, false)) {
        std::ifstream stream(record);
        long number = 0;
        unsigned long long device = 0, inode = 0;
        stream >> number;
        const bool identified = static_cast<bool>(stream >> device >> inode);
        const int pidfd = number > 1 ? static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(number), 0)) : -1;
        if (pidfd >= 0) {
            FileDescriptor process(pidfd);
            // Read after the process is held: a number used again since runs another program.
            const std::string exe = "/proc/" + std::to_string(number) + "/exe";
            struct stat running {};
            bool ours = false;
            if (identified) {
                ours = ::stat(exe.c_str(), &running) == 0 && running.st_dev == device && running.st_ino == inode;
            } else {
                std::error_code error;
                const std::string text = fs::read_symlink(exe, error).string();
                ours = !error && (text == command.front() || text == command.front() + " (deleted)");
            }
            if (ours) {
                ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
                bool ended = endedWithin(pidfd, 10);
                if (!ended) {
                    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
                    ended = endedWithin(pidfd, 5);
                }
                result.stopped = ended;
                result.said = ended ? "The helper started by hand (process " + std::to_string(number) + ") was stopped. "
                                    : "The helper started by hand (process " + std::to_string(number) +
                                          ") did not end; stop it yourself. ";
            }
        }
    }
    std::error_code ignored;
    fs::remove(record, ignored);
    if (::lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(socketPath.c_str());
    return result;
}

WardkeepInstallerOutcome uninstall(const Setup& setup) {
    const fs::path units = setup.under(kSystemdUnitFolder);
    const bool managed = systemdRuns(setup);
    std::string stopped;
    if (managed) {
        // Units already gone are no failure: the helper is then not registered either way.
        (void)runSystemctl(setup, {"disable", "--now", std::string(kWardkeepSocketUnitName)}, false);
        (void)runSystemctl(setup, {"stop", std::string(kWardkeepServiceUnitName)}, false);
    } else {
        stopped = stopHelperStartedByHand(units).said;
    }
    // The polkit action stays with the bundle it names, as the configuration does: installing
    // again from the window then asks in Tandrel's name.
    for (const fs::path& file : {units / kWardkeepSocketUnitName, units / kWardkeepServiceUnitName}) {
        std::error_code error;
        fs::remove(file, error);
        if (error) return fail(kInstallerSystemFailed, "Cannot remove " + file.string() + ": " + error.message());
    }
    if (managed)
        if (auto problem = runSystemctl(setup, {"daemon-reload"}, true)) return fail(kInstallerSystemFailed, *problem);
    // The socket's folder goes once nothing is left in it (a helper started by hand made it).
    {
        std::error_code ignored;
        const fs::path socketFolder = setup.under(fs::path(kWardkeepSocketPath).parent_path().string());
        struct stat info {};
        if (::lstat(socketFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) fs::remove(socketFolder, ignored);  // only when empty
    }
    // What stays is named, so an administrator knows what else there is to remove.
    std::string kept = "Its programs in " + rootCodeFolder(setup).string() + ", its configuration " +
                       setup.under(kWardkeepConfigurationPath).string() + " and its polkit action " +
                       (setup.under(kPolkitActionFolder) / kWardkeepPolkitPolicyName).string();
    const fs::path signing = setup.under("/var/lib/tandrel");
    std::error_code error;
    if (fs::is_directory(signing, error)) kept += ", and this computer's signing identity in " + signing.string() + ",";
    return {0, stopped + "Tandrel's helper is removed. " + kept + " were kept."};
}

}  // namespace

WardkeepInstallerOutcome runWardkeepInstaller(const std::vector<std::string>& arguments) {
    const std::string usage =
        "usage: com.tandrel.pro.WardkeepInstaller install [--trust-anchor <certificate>] <bundle> | start | "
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
    if (rest.size() == 4 && rest[0] == "install" && rest[1] == "--trust-anchor") {
        if (throughPkexec) return fail(kInstallerUsage, "The option " + rest[1] + " is not accepted through pkexec.");
        const fs::path anchor(rest[2]);
        if (!anchor.is_absolute()) return fail(kInstallerUsage, "The option " + rest[1] + " needs an absolute path.");
        setup.machineAnchor = anchor;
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

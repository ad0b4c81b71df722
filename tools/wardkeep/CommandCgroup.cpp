#include "CommandCgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/Uuid.h"

namespace tandrel {

namespace {

constexpr const char* kGroupPrefix = "tandrel-command-";
// How long the end of a group is waited for once every process in it had SIGKILL.
constexpr std::chrono::seconds kEmptyBound{10};

// The mount point of the unified hierarchy, from the mount table.
std::optional<std::filesystem::path> unifiedMount() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // <id> <parent> <major:minor> <root> <mount point> <options> [optional...] - <type> <source> <super options>
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream tail(line.substr(separator + 3));
        std::string type;
        if (!(tail >> type) || type != "cgroup2") continue;
        std::istringstream head(line.substr(0, separator));
        std::string id, parent, device, root, point;
        if (!(head >> id >> parent >> device >> root >> point)) continue;
        if (root != "/") continue;  // a bind of part of the hierarchy does not show where we are
        return std::filesystem::path(point);
    }
    return std::nullopt;
}

bool writeText(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

}  // namespace

std::optional<std::filesystem::path> CommandCgroup::helperGroup(std::string* why) {
    const auto mount = unifiedMount();
    if (!mount) {
        if (why) *why = "the system has no unified control group hierarchy mounted";
        return std::nullopt;
    }
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        const std::filesystem::path group = *mount / std::filesystem::path(line.substr(3)).relative_path();
        if (::access(group.c_str(), W_OK) != 0 || ::access((group / "cgroup.procs").c_str(), W_OK) != 0) {
            if (why) *why = "the helper may not make control groups in " + group.string();
            return std::nullopt;
        }
        return group;
    }
    if (why) *why = "the helper is in no group of the unified hierarchy";
    return std::nullopt;
}

std::unique_ptr<CommandCgroup> CommandCgroup::make() {
    const auto base = helperGroup();
    if (!base) return nullptr;
    // Groups of earlier commands whose last process has since ended.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*base, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kGroupPrefix, 0) == 0) ::rmdir(entry.path().c_str());  // fails while populated
    }
    std::filesystem::path path = *base / (kGroupPrefix + Uuid::random().text());
    if (::mkdir(path.c_str(), 0755) != 0) return nullptr;
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    // The kill file is what ending the group needs (kernels since 5.14).
    if (!folder.valid() || ::faccessat(folder.get(), "cgroup.kill", W_OK, 0) != 0) {
        ::rmdir(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<CommandCgroup>(new CommandCgroup(std::move(path), std::move(folder)));
}

std::expected<CommandCgroup::Started, SubprocessError> CommandCgroup::start(SubprocessRequest request,
                                                                             std::shared_ptr<CommandCgroup> group) {
    // Each attempt can lose its group only to another command's sweep, in the moment before the
    // start; a few are plenty.
    for (int attempt = 0; group && attempt < 4; ++attempt) {
        SubprocessRequest inGroup = request;
        inGroup.controlGroup = group->folder_.get();
        auto started = Subprocess::start(std::move(inGroup));
        if (started) return Started{std::move(*started), std::move(group)};
        if (group->exists()) break;  // refused for another reason: tried once more the usual way
        group = make();
    }
    auto started = Subprocess::start(std::move(request));
    if (!started) return std::unexpected(started.error());
    if (group && !group->adopt((*started)->pid())) group.reset();
    return Started{std::move(*started), std::move(group)};
}

bool CommandCgroup::exists() const { return ::faccessat(folder_.get(), "cgroup.procs", F_OK, 0) == 0; }

CommandCgroup::~CommandCgroup() { ::rmdir(path_.c_str()); }

bool CommandCgroup::adopt(pid_t pid) const { return writeText(path_ / "cgroup.procs", std::to_string(pid)); }

bool CommandCgroup::populated() const {
    std::ifstream events(path_ / "cgroup.events");
    std::string key;
    int value = 0;
    while (events >> key >> value)
        if (key == "populated") return value != 0;
    return false;
}

void CommandCgroup::killAll() const {
    if (!populated()) return;
    writeText(path_ / "cgroup.kill", "1");
    const auto due = std::chrono::steady_clock::now() + kEmptyBound;
    while (populated() && std::chrono::steady_clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

}  // namespace tandrel

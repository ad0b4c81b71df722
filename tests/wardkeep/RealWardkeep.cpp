/*
 * Starts the real helper daemon in a temporary folder and runs client programs against it,
 * collecting what each prints. The constructor lays out the folder, start() writes the
 * configuration, forks the daemon and returns once its log says it listens, and runClient() forks
 * a client that connects to its socket. As root, the daemon stays root while clients drop to a
 * test user, so programs pass through reachableByClient() first. The member pid_ is above zero
 * only while a daemon is unreaped, which kill(), terminate() and the destructor rely on. To queue
 * clients before the daemon exists, call listenForActivation() and then start(true).
 */
#include "RealWardkeep.h"

#include "platform/Paths.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/ProgramLocation.h"
#include "shared/WardkeepUnits.h"
#include "support/TempDir.h"

namespace tandrel::test {

namespace {

// The account clients drop to under root. start() also names it as the console user, and the
// constructor requires it in the administrator group.
constexpr const char* kClientUser = "tandrel-wktest";

// The inner block closes the stream before the mode is set, so whoever runs or parses the file
// next finds it whole.
void writeFile(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // Set explicitly, because the mode of a newly created file would depend on the umask.
    std::filesystem::permissions(path, mode);
}

// The users and groups below are made once, before the tests run in parallel, by the set-up test
// wardkeep.make_test_users (tests/wardkeep/MakeTestUsers.sh); a test only looks them up.
[[noreturn]] void missingTestUsers(const std::string& what) {
    throw std::runtime_error(what + " does not exist: run tests/wardkeep/MakeTestUsers.sh as root first "
                                    "(CTest runs it before the helper tests)");
}

// The unprivileged user the clients run as under root.
std::pair<uid_t, gid_t> clientUser() {
    if (const passwd* entry = ::getpwnam(kClientUser)) return {entry->pw_uid, entry->pw_gid};
    missingTestUsers(std::string("the user ") + kClientUser);
}

// A group the set-up made, with `member` in it when given.
void requireGroup(const std::string& name, const char* member) {
    // gr_mem lists only the members named in the group's own entry. A user who has the group
    // merely as primary group is not found here.
    const group* entry = ::getgrnam(name.c_str());
    if (entry == nullptr) missingTestUsers("the group " + name);
    if (member == nullptr) return;
    for (char** user = entry->gr_mem; *user != nullptr; ++user)
        if (std::string(*user) == member) return;
    missingTestUsers(std::string("the membership of ") + member + " in " + name);
}

// The result points into `strings` and ends with the null that execve needs. The strings must
// outlive it and must not change afterwards, or the pointers dangle.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Whether `user` may read `path`, by the kernel's own answer (every folder above included).
bool readableBy(const std::filesystem::path& path, uid_t uid, gid_t gid) {
    // Asked in a child because giving up root cannot be undone, and this process must stay root.
    const pid_t child = ::fork();
    if (child == 0) {
        // The user goes last: once root is given up, the groups can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        ::_exit(::access(path.c_str(), R_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    // Only a clean exit with 0 counts as readable. A failed fork, a signal or exit code 2 all mean
    // no, and copyOf() then makes a copy.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The copies of build outputs the client user could not reach, in one folder of this test
// process's own that it can enter, removed when the process ends.
class ClientCopies {
public:
    // Gives a path the client user can read: the original where possible, otherwise a copy. The
    // first answer for a path is kept for the whole process, so a later change to the original
    // does not reach an existing copy. The lock is held through the copying, so two threads asking
    // for the same path cannot both copy it.
    std::filesystem::path copyOf(const std::filesystem::path& path, uid_t uid, gid_t gid) {
        std::lock_guard lock(mutex_);
        if (const auto known = copies_.find(path); known != copies_.end()) return known->second;
        if (readableBy(path, uid, gid)) return copies_[path] = path;
        if (!folder_) {
            folder_.emplace("wardkeep-clients");
            std::filesystem::permissions(folder_->path(), std::filesystem::perms(0755));
        }
        // The outermost bundle around the file goes whole, signature and all.
        std::filesystem::path top = path;
        // Where the file lies below its numbered folder. For /b/Foo.app/Contents/MacOS/Tandrel,
        // `top` becomes /b/Foo.app and `inside` Foo.app/Contents/MacOS/Tandrel, so the first copy
        // ends up at 0/Foo.app/Contents/MacOS/Tandrel. A file outside a bundle goes alone under
        // its own name.
        std::filesystem::path inside = path.filename();
        // Climbs up to the root without stopping at a match, so with nested bundles the last
        // match, the outermost, wins.
        for (auto at = path.parent_path(); at.has_relative_path(); at = at.parent_path()) {
            if (at.extension() == ".app") {
                top = at;
                inside = path.lexically_relative(at.parent_path());
            }
        }
        // The map only grows, and a finished copy adds an entry, so the number is not used twice.
        // Paths that needed no copy count too, which leaves gaps.
        const auto place = folder_->path() / std::to_string(copies_.size());
        std::filesystem::create_directories(place);
        std::filesystem::permissions(place, std::filesystem::perms(0755));
        // Links stay links, so the copied bundle keeps the structure that was signed.
        std::filesystem::copy(top, place / top.filename(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        return copies_[path] = place / inside;
    }

private:
    std::mutex mutex_;
    std::optional<TempDir> folder_;
    std::map<std::filesystem::path, std::filesystem::path> copies_;
};

// Built at first use and shared by all fixtures in the process, so a build output is copied at
// most once however many tests ask for it.
ClientCopies& clientCopies() {
    static ClientCopies copies;
    return copies;
}

}  // namespace

// Without root the client runs as this same user, so the path serves as it is.
std::filesystem::path RealWardkeep::reachableByClient(const std::filesystem::path& path) const {
    if (!privileged_) return path;
    return clientCopies().copyOf(path, clientUid_, clientGid_);
}

namespace {

// A folder that cannot be opened, such as that of a process already gone, counts as 0.
std::size_t entriesOf(const std::filesystem::path& folder) {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator(); ++it)
        ++count;
    return count;
}

}  // namespace

// The kernel keeps one entry per thread under task, and one per open descriptor under fd.
std::size_t threadCount(pid_t pid) { return entriesOf("/proc/" + std::to_string(pid) + "/task"); }
std::size_t descriptorCount(pid_t pid) { return entriesOf("/proc/" + std::to_string(pid) + "/fd"); }

TestSigningIdentity RealWardkeep::developmentIdentity() {
    const std::filesystem::path folder = WARDKEEP_DEVELOPMENT_SIGNING;
    TestSigningIdentity identity{readFile(folder / "identity.pem"), readFile(folder / "identity-key.pem"), {}};
    // The chain files are numbered from 0 and reading stops at the first gap: with chain-0,
    // chain-1 and chain-3, only two are taken.
    for (std::size_t index = 0; std::filesystem::exists(folder / ("chain-" + std::to_string(index) + ".pem")); ++index)
        identity.chainPems.push_back(readFile(folder / ("chain-" + std::to_string(index) + ".pem")));
    return identity;
}

std::filesystem::path RealWardkeep::developmentAnchor() {
    return std::filesystem::path(WARDKEEP_DEVELOPMENT_SIGNING) / "code-signing-root.pem";
}

RealWardkeep::RealWardkeep() : dir_("wardkeep-test") {
    // Decides the mode for the fixture's whole life. Without root, clients run under this
    // process's own ids and no administrator group is set here.
    privileged_ = ::geteuid() == 0;
    clientUid_ = ::geteuid();
    clientGid_ = ::getegid();
    if (privileged_) {
        std::tie(clientUid_, clientGid_) = clientUser();
        requireGroup(kAdministratorGroup, kClientUser);
        administratorGroup_ = kAdministratorGroup;
        // The client user must reach its bundle and the socket; nothing here is writable by it.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    }
    // The same folders that start() lists as file system roots.
    for (const char* folder : {"Applications", "Library", "usr/local"}) std::filesystem::create_directories(root() / folder);
    std::filesystem::create_directories(dir_.path() / "run");
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms(0755));
    // runuser -u <user> -- <command...>: records its arguments and runs the command.
    writeScript(dir_.path() / "bin" / "runuser",
                "[ \"$1\" = -u ] && [ \"$3\" = -- ] || exit 90\necho \"$@\" > \"$(dirname \"$0\")/runuser.arguments\"\n"
                "shift 3\nexec \"$@\"\n");
    // sudo -u <user> --set-home <command...>: records its arguments and runs the command.
    writeScript(dir_.path() / "bin" / "sudo",
                "echo \"$@\" > \"$(dirname \"$0\")/sudo.arguments\"\n[ \"$1\" = -u ] && [ \"$3\" = --set-home ] || exit 91\n"
                "shift 3\nexec \"$@\"\n");
    std::filesystem::create_directories(sudoersDirectory());
    std::filesystem::create_directories(dir_.path() / "tmp");
}

std::filesystem::path RealWardkeep::programDownloadFolder() const {
    const auto runtime = dir_.path() / "run" / "user" / std::to_string(clientUid_);
    // Later calls return here, so the folder is made and handed over once.
    if (std::filesystem::exists(runtime / "tandrel" / "Tandrel" / "Artifacts")) return runtime / "tandrel" / "Tandrel" / "Artifacts";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(dir_.path() / "run" / "user", std::filesystem::perms(0755));
    auto paths = Paths::fromEnvironment({{"HOME", (dir_.path() / "home").string()}, {"XDG_RUNTIME_DIR", runtime.string()}});
    if (!paths) throw std::runtime_error("no private temporary folder");
    const auto downloads = paths->temporary / "Tandrel" / "Artifacts";
    std::filesystem::create_directories(downloads);
    // Made by root, these folders would belong to root, so each level is handed over. Without root
    // the ids are this process's own and the call changes nothing.
    for (const auto& folder : {runtime, paths->temporary, paths->temporary / "Tandrel", downloads})
        if (::chown(folder.c_str(), clientUid_, clientGid_) != 0) throw std::runtime_error("cannot hand the folder over");
    // A user's runtime folder must be open to its owner alone, as the XDG rules ask.
    std::filesystem::permissions(runtime, std::filesystem::perms(0700));
    return downloads;
}

std::string RealWardkeep::emptyGroup() {
    // Passing no member asks only that the group exists.
    requireGroup("tandrel-wknobody", nullptr);
    return "tandrel-wknobody";
}

// Members are destroyed after this body, so the daemon is dead and reaped before dir_ goes.
RealWardkeep::~RealWardkeep() {
    if (activation_ >= 0) ::close(activation_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void RealWardkeep::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the number may be given to another process. Zero keeps the destructor from
    // signalling that one, and start() can be called again.
    pid_ = 0;
}

// Returns the daemon's exit code, or 128 plus the signal that ended it: 143 for SIGTERM (15). It
// is -1 when no daemon runs or when it has not ended within 60 seconds. In the latter case pid_ is
// kept, so kill() or the destructor can still end it.
int RealWardkeep::terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Adds the shebang line itself, so `body` starts with the first command.
void RealWardkeep::writeScript(const std::filesystem::path& path, const std::string& body) const {
    writeFile(path, "#!/bin/sh\n" + body, std::filesystem::perms(0755));
}

// Builds a complete signed program bundle around the test client, with the real helper inside. An
// empty `installerScript` embeds the real installer; otherwise a shell script with that body takes
// its place. `bundle` must not hold these files yet, since copy_file refuses to overwrite.
void RealWardkeep::writeProgramBundle(const std::filesystem::path& bundle, const std::string& installerScript) {
    namespace fs = std::filesystem;
    const fs::path contents = bundle / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Library" / "LaunchServices");
    fs::create_directories(contents / "Resources" / "CodeSigning" / "AppleRoots");
    fs::create_directories(contents / "tools");
    fs::copy_file(WARDKEEP_TEST_CLIENT, contents / "MacOS" / "Tandrel");
    fs::copy_file(WARDKEEP_PROGRAM, bundle / kEmbeddedHelperRelativePath);
    if (installerScript.empty())
        fs::copy_file(WARDKEEP_INSTALLER_PROGRAM, bundle / kEmbeddedInstallerRelativePath);
    else
        writeFile(bundle / kEmbeddedInstallerRelativePath, "#!/bin/sh\n" + installerScript, fs::perms(0755));
    fs::copy_file(developmentAnchor(), contents / "Resources" / "CodeSigning" / "AppleRoots" / "development-root.pem");
    // The platform tools the helper runs as root: the multi-call tool, its names, and xattr.
    fs::copy_file(ProgramLocation::current().tool("platformtools"), contents / "tools" / "platformtools");
    fs::copy_file(ProgramLocation::current().tool("xattr"), contents / "tools" / "xattr");
    // The link targets are relative, so they resolve beside the link even after the bundle is
    // moved or copied.
    for (const char* name : {"ditto", "pkgutil", "spctl", "installer"}) fs::create_symlink("platformtools", contents / "tools" / name);
    // The unnamed stream closes at the end of the statement, so the file is complete before it is
    // signed.
    std::ofstream(contents / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                              "<key>CFBundleExecutable</key><string>Tandrel</string>"
                                              "<key>CFBundleIdentifier</key><string>com.tandrel.pro</string>"
                                              "<key>CFBundleVersion</key><string>1</string></dict></plist>\n";
    TestCodeSignerOptions options;
    options.identifier = "com.tandrel.pro";
    options.teamIdentifier = kTeam;
    options.identity = developmentIdentity();
    // Signing comes last because the signature covers the contents: a file added or changed after
    // it would break the seal.
    signTestBundle(bundle, options);
}

// Binds and listens with nobody accepting yet. The kernel completes connections up to the backlog
// and holds what clients write, until start(true) hands this socket to the daemon. A second call
// before that does nothing.
void RealWardkeep::listenForActivation() {
    if (activation_ >= 0) return;
    activation_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    // Connecting to a local socket needs write permission on it, which the umask would otherwise
    // take from the client user.
    if (activation_ < 0 || ::bind(activation_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath().c_str(), 0666) != 0 || ::listen(activation_, 128) != 0)
        throw std::runtime_error("cannot listen for the daemon");
}

// Without activation the daemon binds socketPath() itself. With it, the daemon inherits a
// listening socket, either the one from listenForActivation() or one made here. Throws if the
// daemon ends, or does not report that it listens within 60 seconds.
void RealWardkeep::start(bool socketActivated) {
    int listening = -1;
    if (socketActivated && activation_ >= 0) {
        // Ownership passes to this call, which closes the socket after the fork, so the destructor
        // does not close it again.
        listening = std::exchange(activation_, -1);
    } else if (socketActivated) {
        listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
        if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(socketPath().c_str(), 0666) != 0 || ::listen(listening, 128) != 0)
            throw std::runtime_error("cannot listen for the daemon");
    }
    // When activated, the configured socket path differs from socketPath(), where clients connect.
    // A daemon that ignored the inherited socket and bound its own would therefore not be reached.
    nlohmann::json configuration{
        {"socketPath", socketActivated ? (dir_.path() / "absent" / "wardkeep.sock").string() : socketPath().string()},
        {"anchorFiles", {(dir_.path() / "anchor.pem").string()}},
        {"filesystemRoots", {root().string() + "/Applications/", root().string() + "/Library/", root().string() + "/usr/local/"}},
        {"filesystemToolPaths", filesystemTools_},
        {"masToolPaths", {masPath().string()}},
        {"runuserPath", (dir_.path() / "bin" / "runuser").string()},
        {"applicationRoots", {root().string() + "/Applications/"}},
        {"dittoPath", ProgramLocation::current().tool("ditto").string()},
        {"xattrPath", ProgramLocation::current().tool("xattr").string()},
        {"brewToolPaths", {brewPath().string()}},
        {"sudoersDirectory", sudoersDirectory().string()},
        {"visudoPath", "/usr/sbin/visudo"},
        {"sudoPath", (dir_.path() / "bin" / "sudo").string()},
        {"temporaryDirectory", (dir_.path() / "tmp").string()},
        {"packageFolders", {(dir_.path() / "run" / "user" / "%u" / "tandrel").string() + "/"}},
        {"pkgutilPath", (dir_.path() / "bin" / "pkgutil").string()},
        {"spctlPath", (dir_.path() / "bin" / "spctl").string()},
        {"installerPath", (dir_.path() / "bin" / "installer").string()},
        {"consoleUser", {{"name", privileged_ ? kClientUser : "tester"}, {"uid", clientUid_}}},
    };
    if (administratorGroup_) configuration["administratorGroup"] = *administratorGroup_;
    // Overrides come after the defaults and the group, so they win. Removal comes last, so a key
    // that is both overridden and left out is absent.
    for (const auto& [key, value] : overrides_) configuration[key] = value;
    for (const auto& key : leftOut_) configuration.erase(key);
    // The daemon trusts only anchor files of its own user: a copy of the build's.
    writeFile(dir_.path() / "anchor.pem", readFile(developmentAnchor()), std::filesystem::perms(0644));
    const auto configurationFile = configurationFile_.empty() ? dir_.path() / "wardkeep.json" : configurationFile_;
    writeFile(configurationFile, configuration.dump(), std::filesystem::perms(0600));
    const auto logFile = dir_.path() / "daemon.log";
    // Emptied at each start. Otherwise the line the loop below waits for could come from an
    // earlier daemon, and a test could find an earlier daemon's entries.
    const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) throw std::runtime_error("cannot open the daemon log");
    std::vector<std::string> argv =
        commandLine_ ? *commandLine_ : std::vector<std::string>{program_.string(), "--config", configurationFile.string()};
    auto args = pointers(argv);
    // LISTEN_PID must stay last, since the child completes it through back(): its own pid is known
    // only after the fork.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LISTEN_FDS=1", "LISTEN_PID="};
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        if (listening < 0) {
            // Keeps only PATH, so the daemon sees no sign of activation.
            environment.resize(1);
        } else {
            ::dup2(listening, 3);  // without close-on-exec, as systemd passes it
            // systemd's protocol has a process take the sockets only if LISTEN_PID is its own pid.
            // The pid survives execve, so a child 4321 passes LISTEN_PID=4321.
            environment.back() += std::to_string(::getpid());
        }
        // Taken only after the edits above, because appending may move a string's bytes.
        auto env = pointers(environment);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(logFd);
    // Leaves the socket to the daemon, so that it stops listening when the daemon dies.
    if (listening >= 0) ::close(listening);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!logHas("Listening for the program on com.tandrel.pro.Wardkeep")) {
        int status = 0;
        // Notices a daemon that ends early, a failed execve (127) included, instead of waiting out
        // the minute. It is reaped by this call, hence the zero.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = 0;
            throw std::runtime_error("the daemon ended: " + log());
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the daemon did not start: " + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string RealWardkeep::log() const { return readFile(dir_.path() / "daemon.log"); }

// Makes or refreshes bundles/<name>.app and returns the executable inside it, not the bundle.
// Without an identity this method signs nothing.
std::filesystem::path RealWardkeep::clientBundle(const std::string& name, const std::string& identifier,
                                                 const std::optional<TestSigningIdentity>& identity,
                                                 const std::filesystem::path& program) {
    const auto bundle = dir_.path() / "bundles" / (name + ".app");
    const auto executable = bundle / "Contents" / "MacOS" / "Tandrel";
    std::filesystem::create_directories(executable.parent_path());
    // Written beside and renamed into place: a client from an earlier call may still be running
    // the old program, and writing over a running program fails with "Text file busy".
    const auto staged = executable.parent_path() / ".Tandrel.new";
    std::filesystem::copy_file(program, staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(staged, std::filesystem::perms(0755));
    // A rename within one folder swaps the name in one step, while a running client keeps the old
    // file.
    std::filesystem::rename(staged, executable);
    writeFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>Tandrel</string>"
              "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
              "<key>CFBundleVersion</key><string>1</string></dict></plist>\n",
              std::filesystem::perms(0644));
    writeFile(bundle / "Contents" / "Resources" / "a.txt", "sealed", std::filesystem::perms(0644));
    if (identity) {
        TestCodeSignerOptions options;
        options.identifier = identifier;
        options.teamIdentifier = kTeam;
        options.identity = *identity;
        signTestBundle(bundle, options);
    }
    std::error_code error;
    // Runs after signing, so folders the signing added are covered too. The client user must be
    // able to enter every level to reach the program.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_.path() / "bundles");
         it != std::filesystem::recursive_directory_iterator(); ++it)
        if (it->is_directory()) std::filesystem::permissions(it->path(), std::filesystem::perms(0755), error);
    // The iteration above does not visit its starting folder.
    std::filesystem::permissions(dir_.path() / "bundles", std::filesystem::perms(0755), error);
    return executable;
}

// Runs one client to its end and returns its pid, exit status and the first line it printed, read
// as JSON. With a launcher, that program is started instead and gets the client's command line
// after its own arguments.
RealWardkeep::ClientRun RealWardkeep::runClient(const std::filesystem::path& executable,
                                                const std::vector<std::string>& arguments,
                                                const ClientOptions& options) const {
    // False without root or when the test asks for this user. The ids chosen below, `asUser`
    // included, then go unused.
    const bool asClient = privileged_ && !options.asThisUser;
    std::vector<std::string> argv = options.launcher;
    if (asClient && !argv.empty()) argv.front() = reachableByClient(argv.front()).string();
    // The peer uid is this process's own, since the daemon was forked from it and keeps its user.
    for (const auto& argument : {(asClient ? reachableByClient(executable) : executable).string(), std::string("--socket"), socketPath().string(), std::string("--peer-uid"),
                                 std::to_string(::geteuid())})
        argv.push_back(argument);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LANG=C"};
    for (const auto& [key, value] : options.extraEnvironment) environment.push_back(key + "=" + value);
    // Prepared before the fork: with other threads running, the child should make only plain
    // system calls until execve.
    auto args = pointers(argv);
    auto env = pointers(environment);
    int out[2];
    // Close-on-exec keeps clients forked by other threads from holding this write end, which would
    // delay the end of file here. The child's copy on descriptor 1 does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    uid_t uid = clientUid_;
    gid_t gid = clientGid_;
    if (options.asUser) {
        // Clients run from several threads at once: the reentrant look-up.
        passwd record {};
        passwd* entry = nullptr;
        std::vector<char> buffer(16384);
        // An unknown user is no error for this call: it returns 0 and leaves `entry` null, so both
        // are checked.
        if (::getpwnam_r(options.asUser->c_str(), &record, buffer.data(), buffer.size(), &entry) != 0 || entry == nullptr)
            missingTestUsers("the user " + *options.asUser);
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    ClientRun run;
    run.pid = ::fork();
    if (run.pid == 0) {
        ::dup2(out[1], 1);
        if (asClient) {
            // The exit codes tell the failed step apart: 126 for changing user, 125 for tracing,
            // 127 for execve.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        }
        // A traced process stops with SIGTRAP at its execve and stays stopped until the loop below
        // continues it.
        if (options.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    // Reads on its own thread, so a client that prints more than the pipe holds does not block
    // while this thread waits for it. The waiting stays here because only the thread that forked a
    // traced client may continue it.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    });
    int status = 0;
    for (;;) {
        if (::waitpid(run.pid, &status, 0) < 0) break;
        // Reported for a traced client only. The SIGTRAP of its execve is swallowed by passing 0,
        // while another signal, such as SIGTERM, is delivered as it would be untraced.
        if (WIFSTOPPED(status)) {
            // A traced client: let it run on, handing it its own signals.
            const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
            ::ptrace(PTRACE_CONT, run.pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
            continue;
        }
        break;
    }
    // Ends once every holder of the write end has closed it, so a process the client left behind
    // with its standard output delays the return. `text` may be read only after this.
    reader.join();
    ::close(out[0]);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const auto line = text.find('\n');
    // Without a complete line the outcome stays as constructed. A line that is not JSON gives a
    // discarded value rather than an exception.
    if (line != std::string::npos) run.outcome = nlohmann::json::parse(text.substr(0, line), nullptr, false);
    return run;
}

}  // namespace tandrel::test

/*
 * Supplies the parts of a self-update relaunch test that uses real processes. A test makes an
 * environment, puts signed bundles at the transaction's target and backup, writes the pending
 * receipt and spawns the hand-over command. It then follows the outcome through the reaper's list
 * of ended children, the receipt file and the log of starts. spawnProcess() does not wait for its
 * child, so a ChildReaper or the caller has to collect it.
 */
#include "support/RelaunchFixture.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cmath>

#include "base/Dates.h"
#include "base/PropertyList.h"
#include "platform/RunningExecutables.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "shared/PrivilegedApplicationBundleRequest.h"

namespace tandrel::test {

namespace fs = std::filesystem;

// ---- ChildReaper

ChildReaper::ChildReaper() {
    // The setting holds for the whole process and comes before the thread, so orphans are already
    // adopted when reaping begins. The destructor leaves it on.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot become a child subreaper");
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ChildReaper::~ChildReaper() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void ChildReaper::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Zeroed because WNOHANG also returns 0 when no child has ended; si_pid == 0 then tells
        // that case apart. Having no children at all makes the call fail, and both cases lead to a
        // short sleep.
        siginfo_t info{};
        // Look first (the child stays a zombie), so its name can still be read, then reap it.
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        Ended ended;
        ended.pid = info.si_pid;
        std::ifstream comm("/proc/" + std::to_string(info.si_pid) + "/comm");
        std::getline(comm, ended.name);
        int status = 0;
        // Another waitpid() in this process may have taken the child since the look above; it is
        // then not recorded. The reverse holds too: a child reaped here is gone for other waiters.
        if (::waitpid(info.si_pid, &status, 0) != info.si_pid) continue;
        // An exit code of 3 stays 3, while a child ended by SIGKILL (9) gives 137.
        ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        {
            std::lock_guard lock(mutex_);
            ended_.push_back(std::move(ended));
        }
        changed_.notify_all();
    }
}

// Entries are not removed from ended_, so a child that ended before the call matches at once, and
// a repeated call finds the same one again. The predicate runs with mutex_ held and must not call
// back into the reaper.
std::optional<ChildReaper::Ended> ChildReaper::waitFor(const std::function<bool(const Ended&)>& matches,
                                                       std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<Ended> found;
    changed_.wait_for(lock, limit, [&] {
        for (const Ended& ended : ended_)
            if (matches(ended)) {
                // A copy, since the reaper thread may move the vector's elements once the lock is
                // released.
                found = ended;
                return true;
            }
        return false;
    });
    return found;
}

// ---- RelaunchEnvironment

RelaunchEnvironment::RelaunchEnvironment(const std::string& prefix) : dir_(prefix) {
    for (const char* folder : {"home/.local/share", "home/.local/state", "home/.cache", "home/.config", "home/tmp", "Applications"})
        fs::create_directories(dir_.path() / folder);
    fs::permissions(dir_.path() / "home", fs::perms(0700));
}

std::vector<std::string> RelaunchEnvironment::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> entries{
        "HOME=" + home().string(),
        "XDG_DATA_HOME=" + (home() / ".local/share").string(),
        "XDG_STATE_HOME=" + (home() / ".local/state").string(),
        "XDG_CACHE_HOME=" + (home() / ".cache").string(),
        "XDG_CONFIG_HOME=" + (home() / ".config").string(),
        "TMPDIR=" + (home() / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "LANG=C",
    };
    // Extras are appended and replace nothing: an extra HOME would stand as a second entry behind
    // the one above.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

fs::path RelaunchEnvironment::receiptFolder() const { return home() / ".local/share" / "Tandrel" / "SelfUpdate"; }

fs::path RelaunchEnvironment::receiptFile(const Uuid& transactionID) const {
    std::string name = transactionID.text();
    // Lower case has to match the spelling the receipt's writer uses, or receipt() finds no file
    // on a case-sensitive file system. The cast is needed because tolower() is undefined for
    // negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return receiptFolder() / (name + ".json");
}

nlohmann::json RelaunchEnvironment::receipt(const Uuid& transactionID) const {
    std::ifstream file(receiptFile(transactionID), std::ios::binary);
    if (!file) return nullptr;
    std::stringstream bytes;
    bytes << file.rdbuf();
    // With exceptions turned off, a half-written file parses to a discarded value and is answered
    // as null, so a test can poll while another process writes.
    nlohmann::json parsed = nlohmann::json::parse(bytes.str(), nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

std::vector<std::string> RelaunchEnvironment::starts() const {
    // Before the first start there is no log, and the result is simply empty.
    std::ifstream file(home() / "relaunch-starts.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

void RelaunchEnvironment::giveHomeTo(uid_t uid, gid_t gid) const {
    // lchown() changes a symlink itself and not what it points to, so files outside the home keep
    // their owner. Files the test adds after this call are not handed over.
    for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator(); ++it)
        if (::lchown(it->path().c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand over " + it->path().string());
    // The iterator does not visit the folder it starts from.
    if (::chown(home().c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand over the home folder");
    // The other user must reach its home folder inside the test's folder.
    fs::permissions(dir_.path(), fs::perms(0755));
}

void RelaunchEnvironment::killProcesses() const { killProcessesUnder(dir_.path()); }

void RelaunchEnvironment::killProcessesUnder(const fs::path& folder) {
    // The slash keeps a folder /tmp/T from matching programs under /tmp/T2. The folder must be
    // given without symlinks, as /proc names the resolved path. Processes started after the list
    // was read are missed.
    const std::string prefix = folder.string() + "/";
    for (const pid_t pid : processIdentifiers()) {
        // Also a process whose executable has been removed since ("<path> (deleted)").
        std::error_code error;
        const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && executable.string().starts_with(prefix)) ::kill(pid, SIGKILL);
    }
}

// ---- bundles and programs

fs::path relaunchFixtureApplication() { return TANDREL_RELAUNCH_TARGET_APP; }
fs::path hopoverProgram() { return TANDREL_HOPOVER_PROGRAM; }
fs::path buildToolFolder() { return TANDREL_BUILD_TOOLS; }

namespace {

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A hard link where the build and the test share a file system (the executables are large),
// else a copy.
void placeProgram(const fs::path& program, const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    std::error_code error;
    // A symlink would not do: /proc/<pid>/exe would then name the build's folder, and
    // runsFromBundle() and killProcessesUnder() would miss the process. The link shares the
    // build's file, so writing into it in place would change the build output too.
    fs::create_hard_link(program, destination, error);
    if (error) fs::copy_file(program, destination, fs::copy_options::overwrite_existing);
}

}  // namespace

fs::path makeRelaunchBundle(const fs::path& bundle, const RelaunchBundle& options, const TestSigningIdentity& identity,
                            const fs::path& anchorFile) {
    // The version and build go into the XML as they are, so they must not contain characters such
    // as < or &.
    writeFile(bundle / "Contents" / "Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>Tandrel</string>"
              "<key>CFBundleIdentifier</key><string>com.tandrel.pro</string>"
              "<key>CFBundleShortVersionString</key><string>" + options.version + "</string>"
              "<key>CFBundleVersion</key><string>" + options.build + "</string></dict></plist>");
    // The program gets the name Tandrel whatever its source is called, because CFBundleExecutable
    // above names it so.
    placeProgram(options.mainExecutable.empty() ? relaunchFixtureApplication() : options.mainExecutable,
                 bundle / "Contents" / "MacOS" / "Tandrel");
    writeFile(bundle / "Contents" / "Resources" / "relaunch-behaviour", options.behaviour + "\n");
    writeFile(bundle / "Contents" / "Resources" / "CodeSigning" / "AppleRoots" / "root.pem", readFile(anchorFile));
    if (options.withRelauncher)
        placeProgram(hopoverProgram(), bundle / "Contents" / "Library" / "LaunchServices" / "com.tandrel.pro.Hopover");
    // The build's launcher in the bundle's tool folder, so a user who cannot enter the build's
    // folder (a checkout in root's home) still starts it.
    placeProgram(fs::canonical(buildToolFolder() / "open"), bundle / "Contents" / "tools" / "open");
    // Signing comes last, with the files above in place; a file changed later would no longer be
    // what was signed. The identifier repeats the CFBundleIdentifier in Info.plist.
    TestCodeSignerOptions signing;
    signing.identifier = "com.tandrel.pro";
    signing.teamIdentifier = "K9TQMV3XRB";
    signing.identity = identity;
    signTestBundle(bundle, signing);
    return bundle;
}

// Members are initialised in the order they are declared, so transactionID must stay declared
// before backup, whose path is made from it.
RelaunchTransaction::RelaunchTransaction(const fs::path& applicationsFolder)
    : target(applicationsFolder / "Tandrel.app"),
      backup(ApplicationBundleBackupPolicy::backupURL(applicationsFolder / "Tandrel.app", transactionID)) {}

void RelaunchTransaction::writePendingReceipt(const RelaunchEnvironment& environment) const {
    const SelfUpdateAcknowledgementStore store(environment.receiptFolder());
    if (!store.prepareDirectory()) throw std::runtime_error("cannot prepare the receipt folder");
    SelfUpdateLaunchReceipt receipt;
    receipt.transactionID = transactionID;
    receipt.acknowledgementNonce = acknowledgementNonce;
    // Whole seconds: 1000.7 is stored as 1000, and the retention end below becomes 605800, exactly
    // seven days (604800 seconds) later.
    receipt.createdAt = std::floor(nowSince1970());
    receipt.backupRetainUntil = receipt.createdAt + 604800;
    receipt.targetPath = target.string();
    receipt.backupPath = backup.string();
    receipt.expectedVersion = expectedVersion;
    receipt.expectedBuild = expectedBuild;
    if (!store.write(receipt)) throw std::runtime_error("cannot write the pending receipt");
}

std::vector<std::string> RelaunchTransaction::handOverCommand() const {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Entry 0 is a full path because spawnProcess() uses execve(), which does not search PATH. The
    // transaction UUID is lowered just as in receiptFile(), so command and file name agree.
    return {(backup / "Contents" / "MacOS" / "Tandrel").string(), "--hand-over", target.string(), backup.string(),
            lower(transactionID.text()), lower(acknowledgementNonce.text()), expectedVersion, expectedBuild};
}

pid_t spawnProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const fs::path& output, std::optional<std::pair<uid_t, gid_t>> user) {
    // execve() wants writable char pointers, hence the copies. The pointer arrays are finished
    // before fork(), since the child of a process with several threads must not allocate: another
    // thread may have held the heap's lock. The argument list must not be empty.
    std::vector<std::string> argv = arguments;
    std::vector<std::string> envp = environment;
    std::vector<char*> args, env;
    for (std::string& entry : argv) args.push_back(entry.data());
    args.push_back(nullptr);
    for (std::string& entry : envp) env.push_back(entry.data());
    env.push_back(nullptr);
    // O_APPEND lets several processes share one log without overwriting each other. O_CLOEXEC
    // closes this descriptor at execve(), while the duplicates on 1 and 2 stay open.
    const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("cannot open " + output.string());
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
        // The order matters: groups and gid go first, because after setuid() to an ordinary user
        // the process may no longer change them. Exit status 126 means this step failed, 127 that
        // execve() did.
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->second) != 0 || ::setuid(user->first) != 0))
            ::_exit(126);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(log);
    if (child < 0) throw std::runtime_error("cannot start " + arguments.front());
    return child;
}

bool runsFromBundle(pid_t pid, const fs::path& bundle) {
    const auto executable = processExecutable(pid);
    if (!executable) return false;
    std::error_code error;
    // Resolving symlinks makes the path comparable with the kernel's, and the weak form also
    // accepts a bundle that has been moved away. The slash keeps Tandrel.app from matching
    // Tandrel.app2.
    const std::string folder = fs::weakly_canonical(bundle, error).string() + "/";
    return executable->string().starts_with(folder);
}

std::string bundleVersion(const std::filesystem::path& bundle) {
    const auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    // An unreadable Info.plist and a missing key both end as an empty string, so a caller cannot
    // tell them apart.
    const std::string* version = plist ? plist->stringAt("CFBundleShortVersionString") : nullptr;
    return version ? *version : std::string();
}

}  // namespace tandrel::test

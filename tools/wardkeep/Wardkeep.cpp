#include "Wardkeep.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "CommandCgroup.h"
#include "DaemonLog.h"
#include "EmbeddedPropertyLists.h"
#include "ThreadSet.h"
#include "base/Clock.h"
#include "base/PropertyList.h"
#include "base/Subprocess.h"
#include "base/Text.h"
#include "base/Uuid.h"

namespace tandrel {

namespace {

// The pause between the SIGTERM and the SIGKILL of each process of a tree that is ended.
constexpr std::chrono::milliseconds kTreeStepPause{500};
// How long a process is waited for after SIGKILL before its parent's turn comes all the same.
constexpr std::chrono::milliseconds kKilledProcessEndBound{10'000};

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

// A stream as the reply carries it: text, or nothing when it is not UTF-8. A stream cut at the
// cap loses the partial character at its end and gets a note.
std::string replyText(std::string bytes, bool truncated) {
    if (truncated) {
        for (int dropped = 0; dropped < 3 && !bytes.empty() && !isValidUTF8(bytes); ++dropped) bytes.pop_back();
    }
    if (!isValidUTF8(bytes)) return std::string();
    if (truncated) bytes += Wardkeep::kOutputTruncatedNote;
    return bytes;
}

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

struct ProcessState {
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

// A process's state, parent and group, from /proc/<pid>/stat (fields 3 to 5, after the command
// name in parentheses, which may itself contain spaces and parentheses).
std::optional<ProcessState> stateOf(const std::filesystem::path& statFile) {
    std::ifstream stat(statFile);
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long parent = 0, group = 0;
    if (!(fields >> state >> parent >> group) || state.empty()) return std::nullopt;
    return ProcessState{state[0], static_cast<pid_t>(parent), static_cast<pid_t>(group)};
}

std::optional<ProcessState> stateOf(pid_t pid) { return stateOf("/proc/" + std::to_string(pid) + "/stat"); }

// Every process's parent and group.
std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (const auto state = stateOf(entry.path() / "stat"))
            table.push_back(ProcessEntry{static_cast<pid_t>(std::stol(name)), state->parent, state->group});
    }
    return table;
}

// The descendants of `root`, children before their parents' later siblings, deepest first.
void collectDescendants(const std::vector<ProcessEntry>& table, pid_t root, std::vector<ProcessEntry>& out, int depth) {
    if (depth > 64) return;
    for (const ProcessEntry& entry : table) {
        if (entry.parent != root || entry.pid == root) continue;
        collectDescendants(table, entry.pid, out, depth + 1);
        out.push_back(entry);
    }
}

bool sendSignal(const FileDescriptor& pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

bool hasEnded(const FileDescriptor& pidfd) {
    pollfd watched{pidfd.get(), POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
}

// How long a process is given to take its SIGSTOP (one in an uninterruptible wait takes it only
// once it wakes); after that the hold goes on without it.
constexpr std::chrono::milliseconds kStopBound{2'000};
// A bound on the looks at the process table while a tree is held; each look but the last adds
// the processes started before their parents were stopped, so a tree needs one per generation.
constexpr int kHoldLooks = 256;

// Whether the process has taken its SIGSTOP (or has ended), waited for within `kStopBound`.
void awaitStopped(pid_t pid, const FileDescriptor& pidfd) {
    const auto due = std::chrono::steady_clock::now() + kStopBound;
    for (;;) {
        const auto state = stateOf(pid);
        if (hasEnded(pidfd) || !state || state->state == 'T' || state->state == 't') return;
        if (std::chrono::steady_clock::now() >= due) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct HeldProcess {
    pid_t pid = 0;
    FileDescriptor pidfd;
};

// Holds a command's whole tree still before any of it is signalled to end: the command first,
// then every process whose parent is held or which is in the command's group, each stopped and
// seen stopped, look after look at the process table until a look finds none new. A stopped
// process starts none, so the last look saw the whole tree, also while it kept starting
// processes as fast as it could. Returns the processes held beside the command (a deque, whose
// elements stay where they are as it grows).
std::deque<HeldProcess> holdTree(const FileDescriptor& command, pid_t commandPid) {
    std::deque<HeldProcess> held;
    std::map<pid_t, const FileDescriptor*> known{{commandPid, &command}};
    sendSignal(command, SIGSTOP);
    awaitStopped(commandPid, command);
    for (int look = 0; look < kHoldLooks; ++look) {
        const std::size_t before = held.size();
        for (const ProcessEntry& entry : processTable()) {
            if (known.count(entry.pid) != 0) continue;
            const auto parent = known.find(entry.parent);
            if (parent == known.end() && entry.group != commandPid) continue;
            FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
            if (!pidfd.valid()) continue;
            // What the table said, read again once the process is held by its pidfd: a child
            // of a held parent still running, or a process of the command's group (whose number
            // cannot be taken over while the command is not reaped).
            const auto state = stateOf(entry.pid);
            if (!state || hasEnded(pidfd)) continue;
            const auto heldParent = known.find(state->parent);
            const bool childOfHeld = heldParent != known.end() && !hasEnded(*heldParent->second);
            if (!childOfHeld && (state->group != commandPid || hasEnded(command))) continue;
            sendSignal(pidfd, SIGSTOP);
            held.push_back(HeldProcess{entry.pid, std::move(pidfd)});
            known.emplace(entry.pid, &held.back().pidfd);
        }
        if (held.size() == before) break;
        for (std::size_t index = before; index < held.size(); ++index) awaitStopped(held[index].pid, held[index].pidfd);
    }
    return held;
}

// Every tool the daemon has started and not yet seen end, across connections, so that stopping
// the daemon ends them too; once it is stopping, no tool starts.
struct RunningTools {
    std::mutex lock;
    bool stopping = false;
    // Tools being started: the stop waits for each to be registered.
    int starting = 0;
    std::condition_variable started;
    std::set<std::shared_ptr<Subprocess>> processes;
    // Each tool's own control group, where the system gives one.
    std::map<const Subprocess*, std::shared_ptr<CommandCgroup>> groups;
};

RunningTools& runningTools() {
    // Never destroyed: the stopping thread may still use it while the process exits.
    static RunningTools* tools = new RunningTools;
    return *tools;
}

std::shared_ptr<CommandCgroup> groupOf(const Subprocess& process) {
    RunningTools& tools = runningTools();
    std::lock_guard lock(tools.lock);
    const auto found = tools.groups.find(&process);
    return found == tools.groups.end() ? nullptr : found->second;
}

// Opens a pidfd on each process of the tree and sends it `signal`.
void signalTree(pid_t root, const std::vector<ProcessEntry>& table, int signal, std::vector<FileDescriptor>& held) {
    std::vector<ProcessEntry> tree;
    collectDescendants(table, root, tree, 0);
    tree.push_back(ProcessEntry{root, 0, root});
    for (const ProcessEntry& entry : tree) {
        FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
        if (!pidfd.valid()) continue;  // already gone
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
        held.push_back(std::move(pidfd));
    }
}

}  // namespace

void Wardkeep::endEveryCommand() {
    std::vector<std::shared_ptr<Subprocess>> processes;
    // Taken with the tools: a tool's waiter lets go of its group once the tool has ended.
    std::vector<std::shared_ptr<CommandCgroup>> groups;
    {
        RunningTools& tools = runningTools();
        std::unique_lock lock(tools.lock);
        tools.stopping = true;
        // A tool whose start had begun is registered before the daemon goes on to stop: none is
        // left running once the daemon has exited.
        tools.started.wait(lock, [&tools] { return tools.starting == 0; });
        processes.assign(tools.processes.begin(), tools.processes.end());
        for (const auto& [process, group] : tools.groups) groups.push_back(group);
    }
    if (processes.empty()) return;
    daemonLog(UpdateLogLevel::info, "Ending " + std::to_string(processes.size()) + " running tool(s) before stopping");
    // SIGTERM to every process of every tree and to each group as a whole, SIGKILL to what is
    // left after the grace period; then once more to what the trees started meanwhile.
    // Each tree is held still first, so that none grows while it is ended.
    std::vector<FileDescriptor> held;
    for (const auto& process : processes) {
        FileDescriptor leader = process->openPidfd();
        if (!leader.valid()) continue;
        for (HeldProcess& member : holdTree(leader, process->pid())) held.push_back(std::move(member.pidfd));
        held.push_back(std::move(leader));
    }
    for (const FileDescriptor& pidfd : held) sendSignal(pidfd, SIGTERM);
    for (const auto& process : processes) process->terminateGroup(SubprocessStopReason::cancelled);
    for (const FileDescriptor& pidfd : held) sendSignal(pidfd, SIGCONT);
    endAfterGracePeriod(std::move(held));
    std::vector<FileDescriptor> late;
    const auto after = processTable();
    for (const auto& process : processes) signalTree(process->pid(), after, SIGKILL, late);
    for (const auto& group : groups) group->killAll();
}

Wardkeep::Wardkeep(const WardkeepSystemLayout& layout, Clock& clock, ThreadSet& commandThreads, CallerIdentity caller)
    : layout_(layout), clock_(clock), commandThreads_(commandThreads), gate_(layout_, std::move(caller)) {}

std::shared_ptr<Wardkeep> Wardkeep::create(const WardkeepSystemLayout& layout, Clock& clock, ThreadSet& commandThreads,
                                           CallerIdentity caller) {
    auto service = std::shared_ptr<Wardkeep>(new Wardkeep(layout, clock, commandThreads, std::move(caller)));
    service->removeStaleSudoersRules();
    return service;
}

std::string Wardkeep::versionFromInfoPropertyList(std::string_view infoPropertyList) {
    auto plist = readPropertyList(infoPropertyList);
    if (!plist) return "0";
    const std::string* version = plist->stringAt("CFBundleVersion");
    return version != nullptr ? *version : std::string("0");
}

std::string Wardkeep::getVersion() const { return versionFromInfoPropertyList(wardkeepInfoPropertyList()); }

void Wardkeep::runCommand(const std::string& toolPath, const std::vector<std::string>& arguments, CommandReply reply) {
    dispatchCommand(Uuid::random().text(), toolPath, arguments, std::move(reply));
}

void Wardkeep::runCommandWithCommandID(const std::string& commandID, const std::string& toolPath,
                                       const std::vector<std::string>& arguments, CommandReply reply) {
    dispatchCommand(commandID, toolPath, arguments, std::move(reply));
}

void Wardkeep::dispatchCommand(const std::string& commandID, const std::string& toolPath,
                               const std::vector<std::string>& arguments, CommandReply reply) {
    daemonLog(UpdateLogLevel::info, "runCommand: " + toolPath + " " + joined(arguments));
    auto admitted = gate_.admitCommand(commandID, toolPath, arguments);
    if (!admitted) {
        if (!admitted.error().logLine.empty()) daemonLog(UpdateLogLevel::error, admitted.error().logLine);
        reply(admitted.error().status, "", admitted.error().standardError);
        return;
    }
    switch (admitted->family()) {
        case AllowedCommand::Family::filesystem:
            return runFilesystemCommand(std::move(*admitted), std::move(reply));
        case AllowedCommand::Family::mas:
            return runMasCommand(std::move(*admitted), std::move(reply));
        case AllowedCommand::Family::brew:
            return runBrewCommand(std::move(*admitted), std::move(reply));
    }
}

bool Wardkeep::isRegistered(const std::string& commandID) const {
    std::lock_guard lock(activeProcessesLock_);
    return activeProcesses_.count(commandID) != 0;
}

void Wardkeep::runProcess(const std::string& commandID, const std::string& toolPath,
                          const std::vector<std::string>& arguments,
                          std::optional<std::map<std::string, std::string>> environment, std::optional<double> timeout,
                          CommandReply reply, const ProcessLaunch& launch) {
    SubprocessRequest request;
    request.executable = toolPath;
    request.arguments = arguments;
    request.inheritedDescriptors = launch.descriptors;
    if (launch.realUser && !launch.realUser->isThisProcess()) {
        // setpriv sets the real user and groups and starts the tool, which then runs with the
        // daemon's effective user and the caller's real one.
        std::string groups;
        for (gid_t group : launch.realUser->groups) groups += (groups.empty() ? "" : ",") + std::to_string(group);
        std::vector<std::string> prefixed{"--ruid", std::to_string(launch.realUser->uid), "--rgid",
                                          std::to_string(launch.realUser->gid)};
        if (groups.empty()) prefixed.push_back("--clear-groups");
        else prefixed.insert(prefixed.end(), {"--groups", groups});
        prefixed.push_back("--");
        prefixed.push_back(toolPath);
        prefixed.insert(prefixed.end(), arguments.begin(), arguments.end());
        request.executable = std::string(kSetprivPath);
        request.arguments = std::move(prefixed);
    }
    request.environment = std::move(environment);
    request.standardOutputCap = kMaximumOutputBytesPerStream;
    request.standardErrorCap = kMaximumOutputBytesPerStream;
    request.capEndsGroup = false;
    request.gracePeriod = kTreeStepPause;
    // A descendant that keeps an output pipe after the tool's exit is left running, and its
    // stream is replied empty, after 5 s; the daemon then closes its end of the pipe rather than
    // read on in the background (a thread and a descriptor per left-behind process would
    // let a client's tools use the helper up).
    request.drainLimit = std::chrono::seconds(5);
    request.endGroupWhenOutputAbandoned = false;
    // Registered once started (the lock is not held while the tool is spawned). Once the daemon
    // has begun to stop no tool starts, and the stop waits for every tool whose start had begun
    // to be registered, so that it ends that one too.
    RunningTools& tools = runningTools();
    {
        std::lock_guard lock(tools.lock);
        if (tools.stopping) {
            reply(1, "", "The helper is stopping.");
            return;
        }
        ++tools.starting;
    }
    // Ended once the tool is registered, and on any way out before that.
    struct StartInFlight {
        RunningTools& tools;
        bool ended = false;
        void end() {
            if (ended) return;
            ended = true;
            std::lock_guard lock(tools.lock);
            --tools.starting;
            tools.started.notify_all();
        }
        ~StartInFlight() { end(); }
    } inFlight{tools};
    // The tool starts in a control group of its own; what it starts stays in that group
    // whatever becomes of its parents.
    auto started = CommandCgroup::start(std::move(request));
    if (started) {
        std::lock_guard lock(tools.lock);
        tools.processes.insert(started->process);
        if (started->group) tools.groups.emplace(started->process.get(), std::move(started->group));
    }
    inFlight.end();
    if (!started) {
        const std::string description = started.error().description();
        daemonLog(UpdateLogLevel::error, "Failed to start tool " + toolPath + ": " + description);
        reply(127, "", "Failed to start tool: " + description);
        return;
    }
    std::shared_ptr<Subprocess> process = std::move(started->process);
    {
        std::lock_guard lock(activeProcessesLock_);
        activeProcesses_[commandID] = process;
    }
    daemonLog(UpdateLogLevel::info, "Started process PID " + std::to_string(process->pid()) + ": " + toolPath);
    const double seconds = timeout.value_or(processTimeout);
    try {
        commandThreads_.spawn([self = shared_from_this(), process, seconds, reply, commandID]() mutable {
            self->awaitProcess(std::move(process), seconds, std::move(reply), std::move(commandID));
        });
    } catch (const std::system_error& error) {
        // Nothing can wait for it: the process is ended (its handle kills and reaps the group).
        {
            std::lock_guard lock(activeProcessesLock_);
            activeProcesses_.erase(commandID);
        }
        {
            std::lock_guard lock(tools.lock);
            tools.processes.erase(process);
        }
        daemonLog(UpdateLogLevel::error, "Failed to start tool " + toolPath + ": " + error.what());
        reply(127, "", std::string("Failed to start tool: ") + error.what());
    }
}

void Wardkeep::awaitProcess(std::shared_ptr<Subprocess> process, double timeout, CommandReply reply, std::string commandID) {
    const pid_t pid = process->pid();
    // Set before the tree is ended: a command whose children end first still counts as timed out.
    std::atomic<bool> timedOut{false};
    std::jthread deadline([this, &process, &timedOut, due = clock_.now() + timeout](std::stop_token stop) {
        if (!clock_.sleepUntil(due, stop)) return;
        timedOut = true;
        terminateProcessTree(*process, true);
    });
    auto result = process->wait();
    deadline.request_stop();
    deadline.join();
    {
        // Its group goes once the last process in it has ended (a straggler that kept an output
        // pipe is left running, as everywhere); a later command removes it then.
        RunningTools& tools = runningTools();
        std::lock_guard lock(tools.lock);
        tools.processes.erase(process);
        tools.groups.erase(process.get());
    }
    // Unregistered before the reply: once a client has its answer, a cancel of that identifier
    // finds nothing and signals nothing.
    bool cancelled = false;
    {
        std::lock_guard lock(activeProcessesLock_);
        // Marked by the cancel before it signalled the tree, and kept until read here: a cancel
        // answered while the output was still held open still counts.
        cancelled = cancelling_.erase(process.get()) != 0 || (result && result->cancelled);
        if (auto found = activeProcesses_.find(commandID); found != activeProcesses_.end() && found->second == process)
            activeProcesses_.erase(found);
    }
    process.reset();
    if (!result) {
        daemonLog(UpdateLogLevel::error, "Process PID " + std::to_string(pid) + " could not be waited for: " +
                                             result.error().description());
        reply(1, "", result.error().description());
        return;
    }
    // A stream a left-behind descendant still held never ended: it is replied empty.
    if (result->standardOutputAbandoned) result->standardOutput.clear();
    if (result->standardErrorAbandoned) result->standardError.clear();
    std::string standardOutput = replyText(std::move(result->standardOutput), result->standardOutputTruncated);
    std::string standardError = replyText(std::move(result->standardError), result->standardErrorTruncated);
    if (result->timedOut || timedOut) {
        const long seconds = static_cast<long>(std::trunc(timeout));
        daemonLog(UpdateLogLevel::error,
                  "Process PID " + std::to_string(pid) + " timed out after " + std::to_string(seconds) + "s — killed");
        reply(124, std::move(standardOutput),
              standardError + "\nProcess timed out after " + std::to_string(seconds) + "s and was killed");
        return;
    }
    std::int32_t status = result->exitCode ? *result->exitCode : result->terminationSignal.value_or(1);
    // A command that ended on its own once the cancel had ended its children counts as ended by
    // the cancel's SIGTERM: a cancelled command never reports its own success.
    if (cancelled && !result->terminationSignal) status = SIGTERM;
    daemonLog(status == 0 ? UpdateLogLevel::info : UpdateLogLevel::error,
              "Process PID " + std::to_string(pid) + " exited with code " + std::to_string(status));
    reply(status, std::move(standardOutput), std::move(standardError));
}

namespace {

// Whether the process held by `pidfd` ends within `bound` (a pidfd becomes readable when its
// process has ended).
bool endsWithin(const FileDescriptor& pidfd, std::chrono::milliseconds bound) {
    const auto due = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pollfd watched{pidfd.get(), POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
        const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// One process of a tree ended: SIGTERM (and SIGCONT, as it is held stopped), then SIGKILL if it
// is still there after the pause, each through a pidfd taken before the first signal, so that
// neither can reach a process that has since taken over its number. Returns once it has ended.
void endDescendants(const FileDescriptor& parent, pid_t pid, int depth);

void endOneProcess(const FileDescriptor& pidfd, pid_t pid, int depth) {
    sendSignal(pidfd, SIGTERM);
    sendSignal(pidfd, SIGCONT);
    if (endsWithin(pidfd, kTreeStepPause)) return;
    // What it started during its pause (a tool running with root's rights is not held back by the
    // limit) is ended first, the same way, while it is stopped again.
    sendSignal(pidfd, SIGSTOP);
    awaitStopped(pid, pidfd);
    endDescendants(pidfd, pid, depth + 1);
    sendSignal(pidfd, SIGKILL);
    // Its parent is signalled only once it has ended; SIGKILL cannot be refused, so this wait is
    // short on any machine (bounded all the same).
    (void)endsWithin(pidfd, kKilledProcessEndBound);
}

pid_t parentOf(pid_t pid) {
    const auto state = stateOf(pid);
    return state ? state->parent : 0;
}

// The descendants of the process held by `parent` (number `pid`), depth first: each child's own
// children (read afresh) before the child. A child is taken only while its parent still runs and
// is still its parent once held, so no number another process has taken over is signalled.
void endDescendants(const FileDescriptor& parent, pid_t pid, int depth) {
    if (depth > 64) return;
    for (const ProcessEntry& entry : processTable()) {
        if (entry.parent != pid || entry.pid == pid) continue;
        FileDescriptor child(static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0)));
        if (!child.valid() || hasEnded(parent) || parentOf(entry.pid) != pid) continue;
        endDescendants(child, entry.pid, depth + 1);
        endOneProcess(child, entry.pid, depth + 1);
    }
}

}  // namespace

void Wardkeep::terminateProcessTree(Subprocess& process, bool timedOut) {
    // One process at a time, children before their parents, the command last; each gets SIGTERM
    // and, half a second later, SIGKILL. The command's own step signals its whole process group,
    // so that what left the tree by being re-parented within the group ends with it; its leader is
    // not reaped before that SIGKILL, so the group id cannot have been reused.
    // The tree is held still first, so that what is ended is all of it.
    // Taken now: once the command has ended, its waiter lets go of the group.
    const std::shared_ptr<CommandCgroup> group = groupOf(process);
    const FileDescriptor leader = process.openPidfd();
    std::deque<HeldProcess> held;
    if (leader.valid()) held = holdTree(leader, process.pid());
    if (leader.valid()) endDescendants(leader, process.pid(), 0);
    process.terminateGroup(timedOut ? SubprocessStopReason::timedOut : SubprocessStopReason::cancelled);
    if (leader.valid()) sendSignal(leader, SIGCONT);
    // The group's other processes, which left the tree by being re-parented, take their SIGTERM
    // now, beside the command.
    for (const HeldProcess& member : held)
        if (!hasEnded(member.pidfd)) sendSignal(member.pidfd, SIGCONT);
    // As every other step: the pause ends as soon as the leader has ended, and what it started
    // meanwhile is ended before its SIGKILL.
    if (leader.valid() && !endsWithin(leader, kTreeStepPause)) {
        sendSignal(leader, SIGSTOP);
        awaitStopped(process.pid(), leader);
        endDescendants(leader, process.pid(), 0);
        sendSignal(leader, SIGKILL);
    }
    if (!leader.valid()) std::this_thread::sleep_for(kTreeStepPause);
    // What is still held lies outside the command's tree and group (started in a session of its
    // own by a process of the group that had left the tree): ended the same way, one at a time.
    for (auto member = held.rbegin(); member != held.rend(); ++member)
        if (!hasEnded(member->pidfd)) endOneProcess(member->pidfd, member->pid, 0);
    // What the tree started while it was being ended, where it could not be followed (a process
    // that started one in a session of its own and ended during its pause), is still in the
    // command's group.
    if (group) group->killAll();
}

void Wardkeep::endAfterGracePeriod(std::vector<FileDescriptor> pidfds) {
    const auto due = std::chrono::steady_clock::now() + kGracePeriod;
    for (;;) {
        std::vector<pollfd> running;
        for (const FileDescriptor& pidfd : pidfds) running.push_back(pollfd{pidfd.get(), POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        const int ready = ::poll(running.data(), running.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // A pidfd becomes readable when its process has ended.
        std::vector<FileDescriptor> still;
        for (std::size_t index = 0; index < pidfds.size(); ++index)
            if (ready <= 0 || (running[index].revents & POLLIN) == 0) still.push_back(std::move(pidfds[index]));
        pidfds = std::move(still);
        if (pidfds.empty() || ready <= 0) break;
    }
    for (const FileDescriptor& pidfd : pidfds) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

void Wardkeep::cancelCommand(const std::string& commandID, const std::function<void(bool)>& reply) {
    std::shared_ptr<Subprocess> process;
    {
        // Found and marked in one step: the command's end, which reads and removes the mark under
        // the same lock, either comes later and sees it, or came first and is no longer found.
        std::lock_guard lock(activeProcessesLock_);
        if (auto found = activeProcesses_.find(commandID); found != activeProcesses_.end()) {
            process = found->second;
            cancelling_.insert(process.get());
        }
    }
    if (!process) {
        daemonLog(UpdateLogLevel::info, "Cancel requested for unknown command id: " + commandID);
        reply(false);
        return;
    }
    daemonLog(UpdateLogLevel::info, "Cancelling command id: " + commandID);
    // The connection waits meanwhile: the cancel is answered once the whole tree was signalled.
    terminateProcessTree(*process, false);
    reply(true);
}

}  // namespace tandrel

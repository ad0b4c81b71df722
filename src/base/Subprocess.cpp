#include "base/Subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/ChildStart.h"
#include "base/Clock.h"

extern char** environ;

namespace tandrel {

namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

constexpr std::size_t kReadChunkBytes = 32768;
// Once the child has exited, its descendants get this much beyond the grace period to close
// the output pipes they inherited before the pipes are abandoned and the group is killed.
constexpr auto kDrainAllowance = std::chrono::milliseconds(500);
// How often the group is probed while waiting for it to empty after a stop.
constexpr auto kGroupProbeInterval = std::chrono::milliseconds(20);
// How often the child is probed when the kernel offers no pidfd.
constexpr auto kExitProbeInterval = std::chrono::milliseconds(10);
// A command that closes its output within this time after its start is waited for through its
// pipes alone: most commands end as they close them, and a quick tool run is spared the pidfd.
// After it, or once the pipes are closed with the child still running, its exit is watched.
constexpr auto kQuickCommandWindow = std::chrono::milliseconds(50);
// How long to wait, after SIGKILL, for the members of the group to be gone before returning.
constexpr auto kKilledGroupSettle = std::chrono::seconds(1);

void ignoreSigpipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
    });
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A pipe whose both ends are close-on-exec and numbered 3 or higher, so that the dup2
// actions onto 0, 1 and 2 can never overwrite one another.
bool makePipe(Fd& readEnd, Fd& writeEnd, int& error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    for (int& fd : fds) {
        if (fd < 3) {
            const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            const int saved = errno;
            ::close(fd);
            fd = moved;
            if (moved < 0) {
                error = saved;
                if (fds[0] >= 0) ::close(fds[0]);
                if (fds[1] >= 0) ::close(fds[1]);
                return false;
            }
        }
    }
    readEnd = Fd(fds[0]);
    writeEnd = Fd(fds[1]);
    return true;
}

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Whether a process other than `exceptPid` that is not a zombie belongs to group `pgid`.
// kill(-pgid, 0) cannot answer this while the un-reaped leader keeps the group alive.
bool groupHasLiveMembers(pid_t pgid, pid_t exceptPid) {
    DIR* proc = opendir("/proc");
    if (!proc) return true;  // cannot tell: assume so, which only costs a SIGKILL
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == exceptPid) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0) continue;
        buffer[n] = '\0';
        // "pid (comm) state ppid pgrp ...": comm may contain anything, so look after its last ')'.
        const char* close = std::strrchr(buffer, ')');
        if (!close) continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Whether group `pgid` still has members once its leader has been reaped. The kernel keeps a
// process number allocated while any process uses it as its group, so kill(-pgid, 0) failing
// proves the group empty without reading /proc. When it succeeds but a process now carries the
// number as its own id, the number was handed out again, which the kernel only does once the
// old group is gone.
bool groupOutlivedReapedLeader(pid_t pgid) {
    if (::kill(-pgid, 0) != 0) return errno == EPERM;  // EPERM: members we may not signal exist
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pgid));
    struct stat info;
    return ::stat(path, &info) != 0;
}

bool containsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string describe(SubprocessError::Kind kind, int errorNumber) {
    using Kind = SubprocessError::Kind;
    switch (kind) {
        case Kind::executableMustBeAbsolute:
            return "The subprocess executable path was not absolute, so Tandrel did not run it.";
        case Kind::executableUnavailable:
            return "The required subprocess executable is unavailable or not executable.";
        case Kind::invalidArgument:
            return "A subprocess argument contained invalid data, so Tandrel did not run it.";
        case Kind::invalidEnvironment:
            return "The subprocess environment contained invalid data, so Tandrel did not run it.";
        case Kind::invalidWorkingDirectory:
            return "The subprocess working directory is unavailable.";
        case Kind::invalidLimit:
            return "The subprocess timeout or output limit is invalid.";
        case Kind::pipeCreationFailed:
            return "Tandrel could not create a private subprocess pipe (error " + std::to_string(errorNumber) + ").";
        case Kind::spawnFailed:
            return "Tandrel could not start the required subprocess (error " + std::to_string(errorNumber) + ").";
        case Kind::waitFailed:
            return "Tandrel lost the subprocess exit result (error " + std::to_string(errorNumber) + ").";
    }
    return "The subprocess failed.";
}

// Owned, NUL-terminated copies of strings with a null-terminated pointer array over them.
class CStringArray {
public:
    explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (auto& s : strings_) pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    char* const* data() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

}  // namespace

std::string_view outputStreamName(OutputStream stream) {
    return stream == OutputStream::standardOutput ? "standardOutput" : "standardError";
}

std::optional<SubprocessStopReason> SubprocessResult::stopReason() const {
    if (timedOut) return SubprocessStopReason::timedOut;
    if (cancelled) return SubprocessStopReason::cancelled;
    if (capExceeded) return SubprocessStopReason::capExceeded;
    return std::nullopt;
}

SubprocessError SubprocessError::make(Kind kind, int errorNumber) {
    return SubprocessError{kind, errorNumber, describe(kind, errorNumber)};
}

std::expected<void, SubprocessError> validateSubprocessRequest(const SubprocessRequest& request) {
    using Kind = SubprocessError::Kind;
    if (request.executable.empty() || request.executable.front() != '/')
        return std::unexpected(SubprocessError::make(Kind::executableMustBeAbsolute));
    struct stat info {};
    if (containsNul(request.executable) ||
        (request.checkExecutableFirst && (::stat(request.executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                                          ::access(request.executable.c_str(), X_OK) != 0)))
        return std::unexpected(SubprocessError::make(Kind::executableUnavailable));
    for (const auto& argument : request.arguments) {
        if (containsNul(argument)) return std::unexpected(SubprocessError::make(Kind::invalidArgument));
    }
    if (request.environment) {
        for (const auto& [key, value] : *request.environment) {
            if (key.empty() || key.find('=') != std::string::npos || containsNul(key) || containsNul(value))
                return std::unexpected(SubprocessError::make(Kind::invalidEnvironment));
        }
    }
    if (request.workingDirectory) {
        const std::string& folder = request.workingDirectory->native();
        struct stat folderInfo {};
        if (folder.empty() || containsNul(folder) || ::stat(folder.c_str(), &folderInfo) != 0 ||
            !S_ISDIR(folderInfo.st_mode))
            return std::unexpected(SubprocessError::make(Kind::invalidWorkingDirectory));
    }
    if (request.standardOutputCap < 1 || request.standardErrorCap < 1 ||
        (request.timeout && request.timeout->count() <= 0) || request.gracePeriod.count() < 0)
        return std::unexpected(SubprocessError::make(Kind::invalidLimit));
    return {};
}

struct Subprocess::Impl {
    SubprocessRequest request;
    pid_t pid = -1;
    Fd pidfd;   // opened once the exit is watched; invalid before and when the kernel refuses it
    Fd wakeFd;  // eventfd: terminate() from another thread wakes the poll loop
    Fd outFd, errFd, inFd;

    // Guards the fields below and every signal sent to the group and the reaping of the
    // leader, so that no signal can ever follow the reaping (the id could be recycled).
    std::mutex mutex;
    bool reaped = false;
    bool waitStarted = false;
    std::optional<SubprocessStopReason> stopReason;
    std::optional<OutputStream> capStream;
    TimePoint stopRequestedAt{};
    bool killSent = false;

    void signalGroupLocked(int signal) {
        if (reaped) return;
        if (::kill(-pid, signal) != 0) ::kill(pid, signal);
    }

    void wake() {
        if (!wakeFd.valid()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wakeFd.get(), &one, sizeof one);
    }

    void terminate(SubprocessStopReason reason, std::optional<OutputStream> stream = std::nullopt) {
        {
            std::lock_guard lock(mutex);
            if (reaped || stopReason) return;
            stopReason = reason;
            capStream = stream;
            stopRequestedAt = SteadyClock::now();
            signalGroupLocked(SIGTERM);
            if (request.gracePeriod.count() == 0) {
                signalGroupLocked(SIGKILL);
                killSent = true;
            }
        }
        wake();
    }

    // Sends SIGKILL once the grace period after a stop request has passed. Returns the instant
    // at which it will be due, if it is still pending.
    std::optional<TimePoint> forceKillIfDue(TimePoint now) {
        std::lock_guard lock(mutex);
        if (!stopReason || killSent || reaped) return std::nullopt;
        const TimePoint due = stopRequestedAt + request.gracePeriod;
        if (now < due) return due;
        signalGroupLocked(SIGKILL);
        killSent = true;
        return std::nullopt;
    }

    std::expected<SubprocessResult, SubprocessError> waitLoop(std::stop_token stop);
};

std::expected<std::shared_ptr<Subprocess>, SubprocessError> Subprocess::start(SubprocessRequest request) {
    if (auto valid = validateSubprocessRequest(request); !valid) return std::unexpected(valid.error());
    return startValidated(std::move(request), true);
}

Subprocess::Subprocess(std::unique_ptr<Impl> impl, pid_t pid) : impl_(std::move(impl)), pid_(pid) {}

std::expected<std::shared_ptr<Subprocess>, SubprocessError> Subprocess::startValidated(SubprocessRequest request, bool wakeable) {
    using Kind = SubprocessError::Kind;
    ignoreSigpipeOnce();

    auto impl = std::make_unique<Subprocess::Impl>();
    Fd outWrite, errWrite, inRead;
    int error = 0;
    if (!makePipe(impl->outFd, outWrite, error) || !makePipe(impl->errFd, errWrite, error) ||
        (request.standardInput && !makePipe(inRead, impl->inFd, error)))
        return std::unexpected(SubprocessError::make(Kind::pipeCreationFailed, error));
    // The output ends stay blocking: they are read only after poll() reported them ready, by
    // the one waiting thread, so a read never blocks.
    if (impl->inFd.valid()) setNonBlocking(impl->inFd.get());
    if (wakeable) {
        impl->wakeFd = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!impl->wakeFd.valid()) return std::unexpected(SubprocessError::make(Kind::pipeCreationFailed, errno));
    }

    childstart::Plan plan;
    plan.placements.reserve(3 + request.inheritedDescriptors.size());
    if (inRead.valid()) {
        plan.placements.push_back({inRead.get(), 0});
    } else if (!request.inheritStandardInput) {
        plan.placements.push_back({childstart::kDevNull, 0});
    }
    plan.placements.push_back({outWrite.get(), 1});
    // Merged: standard error is the output pipe too, so both arrive in the order written.
    plan.placements.push_back({request.mergeStandardError ? outWrite.get() : errWrite.get(), 2});
    // The inherited descriptors are first copied above every target number, so that placing one
    // never overwrites another still to be placed.
    std::vector<Fd> inherited;
    plan.closeFrom = 3 + static_cast<int>(request.inheritedDescriptors.size());
    for (std::size_t index = 0; index < request.inheritedDescriptors.size(); ++index) {
        Fd copy(::fcntl(request.inheritedDescriptors[index], F_DUPFD_CLOEXEC, plan.closeFrom));
        if (!copy.valid()) return std::unexpected(SubprocessError::make(Kind::spawnFailed, errno));
        plan.placements.push_back({copy.get(), 3 + static_cast<int>(index)});
        inherited.push_back(std::move(copy));
    }
    // Nothing else reaches the child (closeFrom), whatever other threads have open.
    if (request.workingDirectory) plan.workingDirectory = request.workingDirectory->c_str();
    plan.controlGroup = request.controlGroup;

    std::vector<std::string> argv;
    argv.reserve(request.arguments.size() + 1);
    argv.push_back(request.executable);
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    // An inherited environment is passed as it stands; a requested one in byte order of the
    // whole "key=value" strings.
    std::optional<CStringArray> envpArray;
    if (request.environment) {
        std::vector<std::string> envp;
        for (const auto& [key, value] : *request.environment) envp.push_back(key + "=" + value);
        std::sort(envp.begin(), envp.end());
        envpArray.emplace(std::move(envp));
    }
    CStringArray argvArray(std::move(argv));
    plan.path = request.executable.c_str();
    plan.argv = argvArray.data();
    plan.envp = envpArray ? envpArray->data() : environ;

    const auto started = childstart::start(plan);
    if (!started) return std::unexpected(SubprocessError::make(Kind::spawnFailed, started.error()));
    const pid_t pid = *started;

    // The child has its copies; ours would keep the pipes from ever reaching end of file.
    outWrite.reset();
    errWrite.reset();
    inRead.reset();

    impl->pid = pid;
    impl->request = std::move(request);
    return std::shared_ptr<Subprocess>(new Subprocess(std::move(impl), pid));
}

Subprocess::~Subprocess() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reaped) return;
    impl_->signalGroupLocked(SIGKILL);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    impl_->reaped = true;
}

void Subprocess::terminateGroup(SubprocessStopReason reason) { impl_->terminate(reason); }

FileDescriptor Subprocess::openPidfd() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reaped) return FileDescriptor();
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0)));
}

std::expected<SubprocessResult, SubprocessError> Subprocess::wait(std::stop_token stop) {
    return impl_->waitLoop(std::move(stop));
}

std::expected<SubprocessResult, SubprocessError> Subprocess::Impl::waitLoop(std::stop_token stop) {
    {
        std::lock_guard lock(mutex);
        if (waitStarted || reaped) return std::unexpected(SubprocessError::make(SubprocessError::Kind::waitFailed, EINVAL));
        waitStarted = true;
    }
    std::stop_callback onStop(stop, [this] { terminate(SubprocessStopReason::cancelled); });

    SubprocessResult result;
    const TimePoint started = SteadyClock::now();
    std::optional<TimePoint> deadline;
    // On an injected clock the time-out is watched by a thread sleeping on that clock.
    std::jthread clockDeadline;
    if (request.timeout && request.clock) {
        Clock& clock = *request.clock;
        const double due = clock.now() + std::chrono::duration<double>(*request.timeout).count();
        clockDeadline = std::jthread([this, &clock, due](std::stop_token watching) {
            if (clock.sleepUntil(due, watching)) terminate(SubprocessStopReason::timedOut);
        });
    } else if (request.timeout) {
        deadline = started + *request.timeout;
    }
    const std::string noInput;
    const std::string& input = request.standardInput ? *request.standardInput : noInput;
    std::size_t inputOffset = 0;
    bool exceeded[2] = {false, false};
    bool exited = false;
    // The child's exit is watched (pidfd, or probes without one) after the quick-command window.
    bool watchingExit = false;
    const TimePoint watchExitFrom = started + kQuickCommandWindow;
    bool exitReported = false;
    siginfo_t exitInfo{};
    std::optional<TimePoint> drainDeadline;
    int waitError = 0;
    // One buffer per thread: a fresh 32 KiB per run costs page faults once the heap is trimmed.
    thread_local std::string buffer(kReadChunkBytes, '\0');

    auto readFrom = [&](Fd& fd, OutputStream stream) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) fd.reset();
            return;
        }
        if (n == 0) {
            fd.reset();
            return;
        }
        const int index = stream == OutputStream::standardOutput ? 0 : 1;
        std::string& collected = index == 0 ? result.standardOutput : result.standardError;
        const std::size_t cap = index == 0 ? request.standardOutputCap : request.standardErrorCap;
        // Past the cap the chunks are read and dropped, so the child never blocks on a full pipe.
        if (exceeded[index]) return;
        if (collected.size() + static_cast<std::size_t>(n) > cap) {
            exceeded[index] = true;
            if (!request.capEndsGroup) {
                collected.append(buffer.data(), cap - collected.size());
                (index == 0 ? result.standardOutputTruncated : result.standardErrorTruncated) = true;
                return;
            }
            terminate(SubprocessStopReason::capExceeded, stream);
            return;
        }
        collected.append(buffer.data(), static_cast<std::size_t>(n));
        // The chunk as kept: the shared buffer may be reused by a command the handler runs.
        if (request.onOutput)
            request.onOutput(stream, std::string_view(collected).substr(collected.size() - static_cast<std::size_t>(n)));
    };

    auto writeInput = [&] {
        while (inFd.valid() && inputOffset < input.size()) {
            const ssize_t n = ::write(inFd.get(), input.data() + inputOffset, input.size() - inputOffset);
            if (n > 0) {
                inputOffset += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                return;
            } else {
                inFd.reset();  // the child closed its input (EPIPE) or another failure: stop feeding
            }
        }
        inFd.reset();  // everything written: the child sees end of file
    };
    if (inFd.valid() && input.empty()) inFd.reset();

    while (true) {
        const TimePoint now = SteadyClock::now();
        if (!exited && deadline && now >= *deadline) terminate(SubprocessStopReason::timedOut);
        const std::optional<TimePoint> killDue = forceKillIfDue(now);

        if (!exited && !watchingExit && ((!outFd.valid() && !errFd.valid()) || now >= watchExitFrom)) {
            watchingExit = true;
            exitReported = true;  // asked once at once: it has usually exited as its pipes closed
        }
        // With a pidfd the child is asked only once the pidfd said it exited.
        if (!exited && watchingExit && (exitReported || !pidfd.valid())) {
            exitInfo = {};
            // WNOWAIT leaves the leader a zombie, which keeps its group id reserved until we
            // have sent our last signal to the group.
            const int rc = waitid(P_PID, static_cast<id_t>(pid), &exitInfo, WEXITED | WNOHANG | WNOWAIT);
            if (rc != 0 && errno != EINTR) {
                waitError = errno;
                break;
            }
            if (rc == 0 && exitInfo.si_pid == pid) {
                exited = true;
                drainDeadline = now + request.drainLimit.value_or(request.gracePeriod + kDrainAllowance);
            } else if (rc == 0 && !pidfd.valid() && exitReported) {
                // Still running: a pidfd turns its exit into a poll event. (Called through
                // syscall(): glibc 2.36's header declares pidfd_open without C linkage.) Without
                // one the exit is probed.
                pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            }
            if (rc == 0) exitReported = false;
        }

        const bool pipesOpen = outFd.valid() || errFd.valid();
        bool probeGroup = false;
        if (exited) {
            if (!pipesOpen) {
                bool stopped, killed;
                {
                    std::lock_guard lock(mutex);
                    stopped = stopReason.has_value();
                    killed = killSent;
                }
                // After a stop, the members get the grace period to leave before SIGKILL.
                if (!stopped || killed || !groupHasLiveMembers(pid, pid)) break;
                probeGroup = true;
            }
            if (now >= *drainDeadline) {
                result.outputAbandoned = pipesOpen;
                result.standardOutputAbandoned = outFd.valid();
                result.standardErrorAbandoned = errFd.valid();
                break;
            }
        }

        std::optional<TimePoint> wakeAt;
        auto consider = [&](std::optional<TimePoint> instant) {
            if (instant && (!wakeAt || *instant < *wakeAt)) wakeAt = instant;
        };
        if (!exited) consider(deadline);
        consider(killDue);
        if (exited) consider(drainDeadline);
        if (probeGroup) consider(now + kGroupProbeInterval);
        if (!exited && !watchingExit) consider(watchExitFrom);
        if (!exited && watchingExit && !pidfd.valid()) consider(now + kExitProbeInterval);

        pollfd fds[5];
        nfds_t count = 0;
        auto add = [&](const Fd& fd, short events) {
            if (fd.valid()) fds[count++] = pollfd{fd.get(), events, 0};
        };
        add(outFd, POLLIN);
        add(errFd, POLLIN);
        add(inFd, POLLOUT);
        add(wakeFd, POLLIN);
        if (!exited) add(pidfd, POLLIN);

        int timeoutMs = -1;
        if (wakeAt) {
            const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(remaining, 0, 60'000));
        }
        const int ready = ::poll(fds, count, timeoutMs);
        if (ready < 0) continue;  // EINTR
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            if (fd == outFd.get()) {
                readFrom(outFd, OutputStream::standardOutput);
            } else if (fd == errFd.get()) {
                readFrom(errFd, OutputStream::standardError);
            } else if (fd == inFd.get()) {
                writeInput();
            } else if (fd == wakeFd.get()) {
                std::uint64_t value;
                [[maybe_unused]] ssize_t ignored = ::read(wakeFd.get(), &value, sizeof value);
            } else if (fd == pidfd.get()) {
                exitReported = true;  // readable once the child has exited; waitid picks that up
            }
        }
    }

    if (clockDeadline.joinable()) {
        clockDeadline.request_stop();
        clockDeadline.join();
    }

    // Last signals to the group, then reap the leader, all under the lock.
    bool killedMembers = false;
    {
        std::lock_guard lock(mutex);
        if (waitError == 0) {
            const bool stopped = stopReason || (result.outputAbandoned && request.endGroupWhenOutputAbandoned);
            if (stopped && groupHasLiveMembers(pid, pid)) {
                signalGroupLocked(SIGKILL);
                killedMembers = true;
            }
            while (waitid(P_PID, static_cast<id_t>(pid), &exitInfo, WEXITED) != 0 && errno == EINTR) {
            }
            // After a normal exit the group is looked at only when it can still have members:
            // the probe costs one system call where a scan of /proc costs milliseconds.
            if (!stopped && request.endGroupAfterExit && groupOutlivedReapedLeader(pid)) {
                ::kill(-pid, SIGKILL);
                killedMembers = true;
            }
        }
        // On a wait failure the child is not ours to reap (or signal) any more.
        reaped = true;
        if (stopReason) {
            result.timedOut = *stopReason == SubprocessStopReason::timedOut;
            result.cancelled = *stopReason == SubprocessStopReason::cancelled;
            if (*stopReason == SubprocessStopReason::capExceeded) result.capExceeded = capStream;
        }
    }
    outFd.reset();
    errFd.reset();
    inFd.reset();
    if (waitError != 0) return std::unexpected(SubprocessError::make(SubprocessError::Kind::waitFailed, waitError));

    if (killedMembers) {
        // Give the killed members a moment to be gone, so callers see an empty group.
        const TimePoint settleDeadline = SteadyClock::now() + kKilledGroupSettle;
        while (groupHasLiveMembers(pid, pid) && SteadyClock::now() < settleDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    if (exitInfo.si_code == CLD_EXITED) {
        result.exitCode = exitInfo.si_status;
    } else {
        result.terminationSignal = exitInfo.si_status;
    }
    return result;
}

std::expected<SubprocessResult, SubprocessError> runSubprocess(SubprocessRequest request, std::stop_token stop) {
    if (auto valid = validateSubprocessRequest(request); !valid) return std::unexpected(valid.error());
    if (stop.stop_requested()) {
        SubprocessResult result;
        result.cancelled = true;
        return result;
    }
    // Only a stop request or a deadline on an injected clock can end the group from another
    // thread here; without either the wait needs no wake-up descriptor.
    const bool wakeable = stop.stop_possible() || request.clock != nullptr;
    auto process = Subprocess::startValidated(std::move(request), wakeable);
    if (!process) return std::unexpected(process.error());
    return (*process)->wait(std::move(stop));
}

}  // namespace tandrel

/*
 * Records timed intervals and single events and passes them to one process-wide sink, if there is
 * one. beginInterval, endInterval and event read the clock, then go through emitSignpost, which
 * looks up the sink under the route's mutex. The trace file sink only queues signposts in emit;
 * its own thread formats and writes them in batches. The clock, the identifier counter and the
 * route are shared by the whole process.
 */
#include "settings/PerformanceSignposts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/ThreadPriority.h"
#include "base/Clock.h"

namespace tandrel {

namespace {

// Null selects BootClock::shared(). The pointer is not owned, so a clock set here must stay alive
// while signposts may still read it.
std::atomic<Clock*> signpostClock{nullptr};
// Starts at 1, which leaves 0 for the end of an interval that has no state.
std::atomic<std::uint64_t> nextSignpostIdentifier{1};

Clock& signpostClockOrDefault() {
    Clock* clock = signpostClock.load();
    return clock != nullptr ? *clock : BootClock::shared();
}

// Writes the whole text; a failure has nowhere left to be reported.
void writeWhole(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t remaining = text.size();
    while (remaining > 0) {
        ssize_t written = ::write(fd, data, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

}  // namespace

namespace {

// The mutex guards both fields and is held while a sink's emit runs, so a sink must not emit
// signposts or call setSink from there: the mutex is not recursive.
struct SignpostRoute {
    std::mutex mutex;
    bool configured = false;  // the debug switch has been read
    std::shared_ptr<SignpostSink> sink;
};

SignpostRoute& signpostRoute() {
    static SignpostRoute route;
    return route;
}

// Emits to the current sink, if any; false when signposts are disabled. `prepare` runs only
// when they are enabled, under the route's lock, and may fill in the signpost.
template <class Prepare>
bool emitSignpost(Signpost signpost, Prepare&& prepare) {
    auto& route = signpostRoute();
    std::lock_guard lock(route.mutex);
    if (!route.configured) {
        // Set before the variable is read, so the environment is consulted once. If the variable
        // is absent, is not an absolute path or names a file that cannot be opened, signposts stay
        // disabled until setSink installs a sink.
        route.configured = true;
        const char* path = std::getenv(PerformanceSignposts::debugSwitchVariable);
        if (path != nullptr && path[0] == '/') route.sink = SignpostTraceFileSink::open(path);
    }
    if (!route.sink) return false;
    prepare(signpost);
    route.sink->emit(signpost);
    return true;
}

}  // namespace

// The signposts noted and not yet written, and the thread that writes them.
struct SignpostTraceFileSink::Writer {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::vector<Signpost> pending;
    std::thread thread;
};

namespace {

// How long a noted signpost may wait before its line is written.
constexpr auto kTraceWriteInterval = std::chrono::milliseconds(5);

void appendLine(std::string& text, const Signpost& signpost) {
    // Indexed by the numeric value of Signpost::Kind, so the order here must follow the
    // enumerators.
    static constexpr const char* kKinds[] = {"begin", "end", "event"};
    char head[96];
    std::snprintf(head, sizeof head, "%.6f %s %llu ", signpost.monotonicTime,
                  kKinds[static_cast<int>(signpost.kind)], static_cast<unsigned long long>(signpost.identifier));
    text += head;
    text += signpost.name;
    // A duration is written only for an end without a message: 0.0125 seconds gives " took 12.500
    // ms". An end that found its interval already closed carries a message and shows that instead.
    if (signpost.kind == Signpost::Kind::end && signpost.message.empty()) {
        char took[64];
        std::snprintf(took, sizeof took, " took %.3f ms", signpost.elapsedSeconds * 1000.0);
        text += took;
    }
    if (!signpost.message.empty()) {
        text += ' ';
        text += signpost.message;
    }
    text += '\n';
}

}  // namespace

std::shared_ptr<SignpostTraceFileSink> SignpostTraceFileSink::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::shared_ptr<SignpostTraceFileSink>(new SignpostTraceFileSink(fd));
}

SignpostTraceFileSink::SignpostTraceFileSink(int fd) : fd_(fd), writer_(std::make_unique<Writer>()) {
    // Started in the body, after the initialisers have set fd_ and writer_, which the thread uses.
    writer_->thread = std::thread([this] {
        enterBackgroundPriority();
        std::unique_lock lock(writer_->mutex);
        while (!writer_->stopping) {
            // There is no predicate: a timeout, a notification and a spurious wake all lead to
            // writeOut, which returns at once when nothing is pending. emit does not notify, so
            // lines normally wait for the timeout.
            writer_->wake.wait_for(lock, kTraceWriteInterval);
            // writeOut takes the same mutex, so it must be free here. If stopping is set
            // meanwhile, the loop condition sees it after relocking.
            lock.unlock();
            writeOut();
            lock.lock();
        }
    });
}

SignpostTraceFileSink::~SignpostTraceFileSink() {
    {
        std::lock_guard lock(writer_->mutex);
        writer_->stopping = true;
    }
    writer_->wake.notify_one();
    writer_->thread.join();
    // Writes what was noted after the thread's last pass. It comes after join, so two batches are
    // never written at once and the lines keep their order.
    writeOut();
    ::close(fd_);
}

void SignpostTraceFileSink::emit(const Signpost& signpost) {
    std::lock_guard lock(writer_->mutex);
    writer_->pending.push_back(signpost);
}

void SignpostTraceFileSink::writeOut() {
    std::vector<Signpost> noted;
    {
        std::lock_guard lock(writer_->mutex);
        // Swapping keeps the lock short: formatting and file writes happen on the local batch, and
        // threads calling emit do not wait for the disk.
        noted.swap(writer_->pending);
    }
    if (noted.empty()) return;
    std::string text;
    text.reserve(noted.size() * 64);
    for (const Signpost& signpost : noted) appendLine(text, signpost);
    writeWhole(fd_, text);
}

void PerformanceSignposts::Interval::end() const { PerformanceSignposts::endInterval(*this); }

PerformanceSignposts::Interval PerformanceSignposts::beginInterval(const char* name) {
    Interval interval;
    interval.name = name;
    interval.state = std::make_shared<IntervalState>();
    interval.state->identifier = nextSignpostIdentifier.fetch_add(1);
    // Read even when signposts are disabled, so an interval that is open when a sink is installed
    // still ends with a correct duration.
    interval.start = signpostClockOrDefault().now();
    emitSignpost({Signpost::Kind::begin, interval.state->identifier, name, {}, interval.start, 0}, [](Signpost&) {});
    return interval;
}

void PerformanceSignposts::endInterval(const Interval& interval) {
    // Read before emitSignpost takes the route's lock, so waiting for that lock does not lengthen
    // the measured interval.
    const double now = signpostClockOrDefault().now();
    const std::uint64_t identifier = interval.state ? interval.state->identifier : 0;
    emitSignpost({Signpost::Kind::end, identifier, interval.name, {}, now, now - interval.start},
                 [&](Signpost& signpost) {
                     // Only an emitted end consumes the state.
                     const bool wasOpen = interval.state && interval.state->open.exchange(false);
                     if (!wasOpen) signpost.message = alreadyEndedMessage;
                 });
}

void PerformanceSignposts::event(const char* name) {
    const std::uint64_t identifier = nextSignpostIdentifier.fetch_add(1);
    emitSignpost({Signpost::Kind::event, identifier, name, {}, signpostClockOrDefault().now(), 0}, [](Signpost&) {});
}

std::shared_ptr<SignpostSink> PerformanceSignposts::setSink(std::shared_ptr<SignpostSink> sink) {
    auto& route = signpostRoute();
    std::lock_guard lock(route.mutex);
    // Also marks the switch as read, so a sink set early, even a null one, is not replaced later
    // by the trace file.
    route.configured = true;
    auto previous = std::move(route.sink);
    route.sink = std::move(sink);
    // Handing the old sink back means it is not destroyed under the route's lock, where the trace
    // file sink's destructor would hold up other signposts while it joins its thread.
    return previous;
}

// Returns the previous clock so that the caller can restore it; null goes back to the default.
Clock* PerformanceSignposts::setClock(Clock* clock) { return signpostClock.exchange(clock); }

}  // namespace tandrel

/*
 * Writes log lines and performance signposts, two routes that share only the low-level write loop.
 * A log message is redacted, flattened to one line and handed to the current sink, or to standard
 * output when none is set. A signpost gets its identifier and time first, then goes to the
 * signpost sink, which comes either from setSink or from an environment variable read at the first
 * signpost. Each route has its own mutex, held while its sink writes, so lines from several
 * threads do not mix within a sink.
 */
#include "settings/Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/Clock.h"
#include "base/Dates.h"
#include "model/SensitiveTextRedaction.h"

namespace tandrel {

namespace {

// A function-local static is built on first use, so code that logs during static initialisation
// finds a working mutex.
std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by logMutex(); null means standard output.
std::shared_ptr<LogSink>& currentSink() {
    static std::shared_ptr<LogSink> sink;
    return sink;
}

std::string paddedLevelName(UpdateLogLevel level) {
    std::string name(logLevelName(level));
    // Pads to the longest names, "DEBUG" and "ERROR", so the columns line up: "INFO" becomes "INFO
    // " with one space.
    name.resize(5, ' ');
    return name;
}

// Not owned: a clock that is set must stay alive until it is replaced. Null selects the shared
// boot clock.
std::atomic<Clock*> signpostClock{nullptr};
// Starts at 1, which leaves 0 for an interval that was never begun.
std::atomic<std::uint64_t> nextSignpostIdentifier{1};

Clock& signpostClockOrDefault() {
    Clock* clock = signpostClock.load();
    return clock != nullptr ? *clock : BootClock::shared();
}

}  // namespace

std::string_view logLevelName(UpdateLogLevel level) {
    switch (level) {
        case UpdateLogLevel::debug: return "DEBUG";
        case UpdateLogLevel::info: return "INFO";
        case UpdateLogLevel::warning: return "WARN";
        case UpdateLogLevel::error: return "ERROR";
    }
    return "INFO";
}

namespace {

// Writes the whole text; a failure has nowhere left to be reported.
void writeWhole(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t remaining = text.size();
    while (remaining > 0) {
        // A write may take only part of the text, so the loop goes on from where it stopped. An
        // interruption by a signal is tried again; other errors drop the rest.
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

void StandardOutputLogSink::writeLine(std::string_view line) { writeWhole(STDOUT_FILENO, line); }

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(logMutex());
    // Once this returns, no log call is still using the previous sink, because writeLog holds the
    // same mutex while it writes.
    auto previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

std::string flattenNewlines(std::string_view text) {
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Covers line feed, vertical tab, form feed and carriage return. Each byte gives one
        // space, so a CR LF pair becomes two.
        if (byte >= 0x0A && byte <= 0x0D) {
            flat += ' ';
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            flat += ' ';
            i += 1;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            flat += ' ';
            i += 2;
        } else {
            flat += text[i];
        }
    }
    return flat;
}

std::string formatLogLine(double secondsSince1970, UpdateLogLevel level, std::string_view category,
                          std::string_view message) {
    std::string line;
    line += '[';
    line += formatISO8601(secondsSince1970, true);
    line += "] ";
    line += paddedLevelName(level);
    line += " [";
    // Redaction runs before flattening, so it sees the text with its original line breaks. The
    // category goes through the same two steps as the message.
    line += flattenNewlines(redactSensitiveText(category));
    line += "] ";
    line += flattenNewlines(redactSensitiveText(message));
    line += '\n';
    return line;
}

void writeLog(std::string_view message, UpdateLogLevel level, std::string_view category) {
    // Formatted before the lock is taken, so other threads wait only for the write. Two lines may
    // therefore appear slightly out of time order.
    const std::string line = formatLogLine(nowSince1970(), level, category, message);
    std::lock_guard lock(logMutex());
    if (auto& sink = currentSink()) {
        // The mutex is held here and is not recursive, so a sink must not call writeLog itself.
        sink->writeLine(line);
    } else {
        StandardOutputLogSink().writeLine(line);
    }
}

namespace {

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
    // The environment is consulted once, at the first signpost, and not at all if setSink came
    // earlier. The value must be an absolute path; otherwise, or if the file cannot be opened,
    // signposts stay off.
    if (!route.configured) {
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

std::shared_ptr<SignpostTraceFileSink> SignpostTraceFileSink::open(const std::string& path) {
    // Appends to an existing file, refuses a symbolic link as the last part of the path, and gives
    // a new file access for its owner only. The sink owns the descriptor and closes it when
    // destroyed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    return std::shared_ptr<SignpostTraceFileSink>(new SignpostTraceFileSink(fd));
}

SignpostTraceFileSink::~SignpostTraceFileSink() { ::close(fd_); }

void SignpostTraceFileSink::emit(const Signpost& signpost) {
    // Indexed by the numeric value of the kind, so the order must match the declaration of
    // Signpost::Kind.
    static constexpr const char* kKinds[] = {"begin", "end", "event"};
    char head[96];
    std::snprintf(head, sizeof head, "%.6f %s %llu ", signpost.monotonicTime,
                  kKinds[static_cast<int>(signpost.kind)], static_cast<unsigned long long>(signpost.identifier));
    std::string line = head;
    line += signpost.name;
    // An end without a message reports its duration: 0.25 elapsed seconds give " took 250.000 ms".
    // A message takes the place of the duration.
    if (signpost.kind == Signpost::Kind::end && signpost.message.empty()) {
        char took[64];
        std::snprintf(took, sizeof took, " took %.3f ms", signpost.elapsedSeconds * 1000.0);
        line += took;
    }
    if (!signpost.message.empty()) {
        line += ' ';
        line += signpost.message;
    }
    line += '\n';
    writeWhole(fd_, line);
}

void PerformanceSignposts::Interval::end() const { PerformanceSignposts::endInterval(*this); }

PerformanceSignposts::Interval PerformanceSignposts::beginInterval(const char* name) {
    Interval interval;
    interval.name = name;
    // Copies of an interval share this state, so ending one copy ends them all.
    interval.state = std::make_shared<IntervalState>();
    interval.state->identifier = nextSignpostIdentifier.fetch_add(1);
    interval.start = signpostClockOrDefault().now();
    emitSignpost({Signpost::Kind::begin, interval.state->identifier, name, {}, interval.start, 0}, [](Signpost&) {});
    return interval;
}

void PerformanceSignposts::endInterval(const Interval& interval) {
    // Read before the route's lock is requested, so waiting for it does not lengthen the measured
    // time.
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
    // Marks the route as decided, so the environment variable cannot override this choice later. A
    // null sink turns signposts off.
    route.configured = true;
    auto previous = std::move(route.sink);
    route.sink = std::move(sink);
    return previous;
}

Clock* PerformanceSignposts::setClock(Clock* clock) { return signpostClock.exchange(clock); }

}  // namespace tandrel

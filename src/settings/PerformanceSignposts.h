#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tandrel {

class Clock;

// One signpost as a profiler sees it: the start or end of a named interval, or an event.
struct Signpost {
    enum class Kind { begin, end, event };
    Kind kind = Kind::event;
    std::uint64_t identifier = 0;
    std::string_view name;
    std::string_view message;     // empty, or the already-ended message of a second end
    double monotonicTime = 0;     // the signpost clock's reading
    double elapsedSeconds = 0;    // for an end: the time since the interval began
};

// Where signposts go. They never reach the log files or the export; without a sink they are
// not emitted at all. Calls never overlap.
class SignpostSink {
public:
    virtual ~SignpostSink() = default;
    virtual void emit(const Signpost& signpost) = 0;
};

// Appends one line per signpost to a file of its own (created 0600, never through a link):
// "<monotonic seconds> begin|end|event <identifier> <name>[ took <ms> ms][ <message>]".
// A signpost is only noted where it is emitted; a thread of the sink's own writes the lines out
// every few milliseconds, and the rest when the sink ends, so that the thread that marks a moment
// (the main thread among them) is not held by the file. Names and messages are static text.
class SignpostTraceFileSink final : public SignpostSink {
public:
    // None when the file cannot be opened.
    static std::shared_ptr<SignpostTraceFileSink> open(const std::string& path);
    ~SignpostTraceFileSink() override;
    void emit(const Signpost& signpost) override;

private:
    explicit SignpostTraceFileSink(int fd);
    void writeOut();

    struct Writer;
    int fd_;
    std::unique_ptr<Writer> writer_;
};

// Named performance intervals and events for a profiler. Signposts are enabled while a sink is
// set; the debug switch, an absolute path in the environment variable TANDREL_SIGNPOSTS, sets a
// trace file sink on first use. Disabled, nothing is emitted and an ended interval stays open.
class PerformanceSignposts {
public:
    static constexpr std::string_view alreadyEndedMessage = "[Error] Interval already ended";
    static constexpr const char* debugSwitchVariable = "TANDREL_SIGNPOSTS";

    struct IntervalState {
        std::uint64_t identifier = 0;
        std::atomic<bool> open{true};
    };

    // One open interval. Copies share one state: ending any copy closes the interval for all.
    struct Interval {
        const char* name = "";  // static text
        std::shared_ptr<IntervalState> state;
        double start = 0;  // the monotonic clock's reading when the interval began

        void end() const;
    };

    // `name` must be static text (a literal).
    static Interval beginInterval(const char* name);
    // Emits the end; a second end carries the already-ended message.
    static void endInterval(const Interval& interval);
    static void event(const char* name);

    // Replaces the sink (nullptr disables signposts) and returns the previous one.
    static std::shared_ptr<SignpostSink> setSink(std::shared_ptr<SignpostSink> sink);

    // The monotonic clock the intervals read; nullptr restores the boot clock. Returns the
    // previous clock. For tests.
    static Clock* setClock(Clock* clock);
};

}  // namespace tandrel

/*
 * Checks that performance signposts reach the installed sink with the right times and leave the
 * log empty, and that the trace file sink writes them as text. The clock and the sink are set
 * through static functions and so are shared by the whole process. A test that replaces them has
 * to keep the previous values and put them back.
 */
#include "settings/PerformanceSignposts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Clock.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

class RecordingSignposts final : public SignpostSink {
public:
    // Holds name and message as strings of its own, so a record stays readable after emit has
    // returned.
    struct Seen {
        Signpost::Kind kind;
        std::uint64_t identifier;
        std::string name;
        std::string message;
        double elapsedSeconds;
    };
    void emit(const Signpost& signpost) override {
        seen.push_back({signpost.kind, signpost.identifier, std::string(signpost.name), std::string(signpost.message),
                        signpost.elapsedSeconds});
    }
    std::vector<Seen> seen;
};

TEST(PerformanceSignposts, GoToTheirOwnSinkAndNeverToTheLog) {
    ManualClock clock(100.0);
    Clock* previous = PerformanceSignposts::setClock(&clock);
    test::LogRecorder capture;
    auto recording = std::make_shared<RecordingSignposts>();
    auto previousSink = PerformanceSignposts::setSink(recording);

    auto interval = PerformanceSignposts::beginInterval("coldLaunch.appInit");
    const auto copy = interval;
    EXPECT_EQ(interval.start, 100.0);
    clock.advance(1.5);
    interval.end();
    clock.advance(1.0);
    PerformanceSignposts::endInterval(copy);  // the copy shares the closed state
    PerformanceSignposts::event("iconPrefetch");

    // Disabled, nothing is emitted and an ended interval stays open.
    PerformanceSignposts::setSink(nullptr);
    auto quiet = PerformanceSignposts::beginInterval("scanForApps.discovery");
    // With no sink this end neither emits nor closes the interval, so the later end, made after
    // the sink is back, is recorded as a normal one without the error message.
    quiet.end();
    PerformanceSignposts::event("iconPrefetch");
    PerformanceSignposts::setSink(recording);
    quiet.end();

    // Restored before the checks, because a failed ASSERT returns early and would leave the
    // process pointing at a clock that lives on this stack.
    PerformanceSignposts::setSink(previousSink);
    PerformanceSignposts::setClock(previous);
    EXPECT_TRUE(capture.lines().empty());
    using Kind = Signpost::Kind;
    const auto& seen = recording->seen;
    // The five are the first begin, its end, the repeated end through the copy, one event, and the
    // late end of the quiet interval, whose begin was never recorded.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].kind, Kind::begin);
    EXPECT_EQ(seen[0].name, "coldLaunch.appInit");
    EXPECT_EQ(seen[1].kind, Kind::end);
    EXPECT_EQ(seen[1].identifier, seen[0].identifier);
    EXPECT_EQ(seen[1].message, "");
    // The clock moved from 100.0 to 101.5 between begin and end; the later advance must not count.
    EXPECT_DOUBLE_EQ(seen[1].elapsedSeconds, 1.5);
    EXPECT_EQ(seen[2].kind, Kind::end);
    EXPECT_EQ(seen[2].message, "[Error] Interval already ended");
    EXPECT_EQ(seen[3].kind, Kind::event);
    EXPECT_EQ(seen[3].name, "iconPrefetch");
    EXPECT_EQ(seen[4].kind, Kind::end);
    EXPECT_EQ(seen[4].name, "scanForApps.discovery");
    EXPECT_EQ(seen[4].message, "");
}

TEST(PerformanceSignposts, TraceFileSinkWritesOneLinePerSignpost) {
    test::TempDir dir;
    const auto path = dir / "signposts.trace";
    auto sink = SignpostTraceFileSink::open(path.string());
    ASSERT_TRUE(sink);
    sink->emit({Signpost::Kind::begin, 7, "checkForUpdates", {}, 12.5, 0});
    sink->emit({Signpost::Kind::end, 7, "checkForUpdates", {}, 13.0, 0.5});
    sink->emit({Signpost::Kind::end, 7, "checkForUpdates", PerformanceSignposts::alreadyEndedMessage, 13.5, 1.0});
    // Destroys the sink before the file is read, so that nothing is still waiting to be written.
    sink.reset();
    // An elapsed time of 0.5 seconds is printed as 500.000 ms. In the third line the message takes
    // the place of the duration, so its 1.0 seconds does not appear.
    EXPECT_EQ(test::readFile(path),
              "12.500000 begin 7 checkForUpdates\n"
              "13.000000 end 7 checkForUpdates took 500.000 ms\n"
              "13.500000 end 7 checkForUpdates [Error] Interval already ended\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Opening does not create missing folders and gives back an empty pointer.
    EXPECT_FALSE(SignpostTraceFileSink::open((dir / "missing/folder/trace").string()));
}

}  // namespace
}  // namespace tandrel

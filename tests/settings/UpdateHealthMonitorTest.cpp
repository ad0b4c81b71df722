/*
 * Checks that the health monitor counts recorded metrics, keeps a bounded list of recent events
 * and hands both out in one snapshot, and that the diagnostics report turns such a snapshot into
 * text. A report test builds its snapshot through diagnostics(), then either compares the whole
 * text or splits it with lines() and picks lines by index. Those indexes rest on a header of 25
 * lines, 0 to 24, which the first test spells out in full; health events or traces follow from
 * index 25. The last two tests cover recording from several threads and reading a metric back from
 * its text.
 */
#include "settings/UpdateHealthMonitor.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Text.h"

namespace tandrel {
namespace {

constexpr double kInstant = 1741064767.089;  // 2025-03-04T05:06:07.089Z

// Fills the identity fields with constants, so reports differ only through the monitor or through
// what a test changes afterwards. The health data is read at this call, so a test has to record
// first and call this second.
UpdateDiagnosticsSnapshot diagnostics(const UpdateHealthMonitor& monitor) {
    UpdateDiagnosticsSnapshot snapshot;
    snapshot.generatedAt = kInstant;
    snapshot.bundleIdentifier = "com.tandrel.pro";
    snapshot.appVersion = "1.2";
    snapshot.build = "34";
    snapshot.macOSVersion = "Version 14.5";
    snapshot.architectureContext.hostArch = CPUArchitecture::arm64;
    snapshot.architectureContext.processArch = CPUArchitecture::arm64;
    snapshot.architectureContext.preferredArch = CPUArchitecture::arm64;
    snapshot.architectureContext.osVersion = {14, 5, 0};
    snapshot.health = monitor.snapshot();
    return snapshot;
}

// Blank lines are kept, so an index here equals the line's position in the report: "a\n\nb" gives
// "a", "" and "b". The push after the loop adds the part behind the last newline, which is an
// empty string when the text ends in one.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

TEST(UpdateHealthMonitorTest, AFreshMonitorReportsZeroesAndNoEvents) {
    UpdateHealthMonitor monitor;
    const std::string report = diagnostics(monitor).report();
    // The whole text is compared, so the order of lines and the lack of a final newline are fixed
    // here too. A metric that was not recorded still prints with 0, which keeps the header at the
    // same length for the index checks in the other tests.
    EXPECT_EQ(report,
              "Update Diagnostics\n"
              "==================\n"
              "Generated at: 2025-03-04T05:06:07.089Z\n"
              "Bundle ID: com.tandrel.pro\n"
              "App Version: 1.2\n"
              "Build: 34\n"
              "System: Version 14.5\n"
              "Host architecture: arm64\n"
              "Process architecture: arm64\n"
              "Running translated: false\n"
              "Preferred architecture: arm64\n"
              "Universal2 supported: true\n"
              "Compatibility level for minimum-system checks: 14.5.0\n"
              "Trust policy: immutable artifact plans and bounded HTTPS download verification enabled\n"
              "Trace count: 0\n"
              "Health event count: 0\n"
              "Health sourceCheckSucceeded: 0\n"
              "Health sourceCheckFailed: 0\n"
              "Health transactionStarted: 0\n"
              "Health transactionSucceeded: 0\n"
              "Health transactionFailed: 0\n"
              "Health transactionCancelled: 0\n"
              "Health userActionRequired: 0\n"
              "Health rollbackSucceeded: 0\n"
              "Health recoveryRequired: 0");
}

TEST(UpdateHealthMonitorTest, CountersCountEverythingWhileOnlyTheNewestHundredEventsStay) {
    UpdateHealthMonitor monitor;
    // Event i is stamped i seconds after kInstant, which shows afterwards which events survived:
    // of 1 to 150, the newest hundred are 51 to 150.
    for (int i = 1; i <= 150; ++i)
        monitor.record(UpdateHealthMetric::sourceCheckFailed, "sparkle",
                       "fetch https://feeds.example.com/a?token=x failed\nevent " + std::to_string(i), kInstant + i);
    const UpdateHealthSnapshot snapshot = monitor.snapshot();
    EXPECT_EQ(snapshot.counters.at(UpdateHealthMetric::sourceCheckFailed), 150);
    ASSERT_EQ(snapshot.recentEvents.size(), 100u);
    EXPECT_EQ(snapshot.recentEvents.front().occurredAt, kInstant + 51);
    // The newline has become a space and the address, query included, a placeholder. This is read
    // from the snapshot, so the text is already rewritten there and not just when the report is
    // printed.
    EXPECT_EQ(snapshot.recentEvents.front().detail, "fetch [redacted URL] failed event 51");

    const auto reportLines = lines(diagnostics(monitor).report());
    EXPECT_EQ(reportLines[15], "Health event count: 100");
    EXPECT_EQ(reportLines[17], "Health sourceCheckFailed: 150");
    // The oldest kept event is printed first. Its time is 05:06:07.089 plus 51 seconds, which is
    // 05:06:58.089.
    EXPECT_EQ(reportLines[25], "Health event: 2025-03-04T05:06:58.089Z | sourceCheckFailed | source=sparkle | "
                               "detail=fetch [redacted URL] failed event 51");
    // A newline at the end of the report would add an empty string and make this 126.
    EXPECT_EQ(reportLines.size(), 25u + 100u);
}

TEST(UpdateHealthMonitorTest, EventLinesShowOnlyThePartsThatArePresent) {
    UpdateHealthMonitor monitor;
    monitor.record(UpdateHealthMetric::transactionSucceeded, std::nullopt, std::nullopt, kInstant);
    monitor.record(UpdateHealthMetric::transactionStarted, std::nullopt, "artifact", kInstant);
    // An empty detail still counts as present, so the line ends in "detail=", whereas std::nullopt
    // leaves the whole part out.
    monitor.record(UpdateHealthMetric::transactionFailed, "github", "", kInstant);
    const auto reportLines = lines(diagnostics(monitor).report());
    ASSERT_EQ(reportLines.size(), 28u);
    EXPECT_EQ(reportLines[25], "Health event: 2025-03-04T05:06:07.089Z | transactionSucceeded");
    EXPECT_EQ(reportLines[26], "Health event: 2025-03-04T05:06:07.089Z | transactionStarted | detail=artifact");
    EXPECT_EQ(reportLines[27], "Health event: 2025-03-04T05:06:07.089Z | transactionFailed | source=github | detail=");
}

TEST(UpdateHealthMonitorTest, TracesAndIdentityTextsAreWrittenOnOneLineEach) {
    UpdateHealthMonitor monitor;
    UpdateDiagnosticsSnapshot snapshot = diagnostics(monitor);
    snapshot.bundleIdentifier = "com.tandrel\npro";
    UpdateTrace trace;
    trace.appName = "Example";
    trace.bundleIdentifier = "com.example.app";
    // The metadata is given with sourceType first, yet the report shows provider first: the pairs
    // come out in key order.
    trace.steps.push_back({"source", "Selected update source.", {{"sourceType", "sparkle"}, {"provider", "sparkle"}}});
    trace.steps.push_back({"note", "see\nhttps://example.com/x", {}});
    snapshot.traces.push_back(trace);

    const auto reportLines = lines(snapshot.report());
    EXPECT_EQ(reportLines[3], "Bundle ID: com.tandrel pro");
    EXPECT_EQ(reportLines[14], "Trace count: 1");
    // The 25 header lines, one blank line, the trace's title and its two steps make 29.
    ASSERT_EQ(reportLines.size(), 29u);
    EXPECT_EQ(reportLines[25], "");
    EXPECT_EQ(reportLines[26], "Trace for Example (com.example.app)");
    EXPECT_EQ(reportLines[27], "Trace source | Selected update source. | provider=sparkle sourceType=sparkle");
    EXPECT_EQ(reportLines[28], "Trace note | see [redacted URL]");
}

TEST(UpdateHealthMonitorTest, ConcurrentRecordsNeverLoseACount) {
    UpdateHealthMonitor monitor;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    {
        // std::jthread joins in its destructor, so the end of this block waits for all the
        // writers. The final snapshot has to stay outside the block, or it could be taken while
        // records are still arriving.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&monitor, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    // Each thread starts at a different offset, so the threads spread over
                    // different counters. The remainder keeps the index within the nine metrics.
                    const auto metric = kAllUpdateHealthMetrics[static_cast<std::size_t>((t + i) % 9)];
                    monitor.record(metric, "thread " + std::to_string(t), std::nullopt, kInstant);
                    // True for i = 0, 50, ... 450, so each thread takes ten snapshots while the
                    // others may be writing.
                    if (i % 50 == 0) {
                        const auto snapshot = monitor.snapshot();
                        std::int64_t sum = 0;
                        for (const auto& [m, count] : snapshot.counters) sum += count;
                        // Counts and events are read together: never fewer counts than events.
                        EXPECT_GE(sum, static_cast<std::int64_t>(snapshot.recentEvents.size()));
                    }
                }
            });
    }
    const auto snapshot = monitor.snapshot();
    std::int64_t sum = 0;
    for (const auto& [metric, count] : snapshot.counters) sum += count;
    // 8 threads with 500 records each give 4000. The event list has long been full by then and
    // stays at its maximum.
    EXPECT_EQ(sum, kThreads * kPerThread);
    EXPECT_EQ(snapshot.recentEvents.size(), UpdateHealthMonitor::maxRecentEvents);
}

TEST(UpdateHealthMonitorTest, MetricsConvertFromTheirExactRawValuesOnly) {
    EXPECT_EQ(updateHealthMetricFromRaw("rollbackSucceeded"), UpdateHealthMetric::rollbackSucceeded);
    EXPECT_FALSE(updateHealthMetricFromRaw("RollbackSucceeded"));
    EXPECT_FALSE(updateHealthMetricFromRaw(""));
}

}  // namespace
}  // namespace tandrel

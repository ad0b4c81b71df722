/*
 * Checks how raw process output chunks become progress lines, and how a single line maps to a log
 * level. The forwarder tests push chunks through `receive` and compare what the progress callback
 * gathered in a `Collected`. Text after the last line feed stays inside the forwarder until more
 * input or `flush` releases it. The log level test stands apart and uses no forwarder.
 */
#include "process/RedactedProcessOutputForwarder.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using Stream = ProcessOutputStream;

struct Collected {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The returned callback holds `this`, so the object must outlive every call made through it.
    // The lock guards appends from two feeding threads; the tests read `lines` without it, at
    // points where no feeding thread is running.
    RedactedProcessOutputForwarder::Progress progress() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
};

TEST(RedactedProcessOutputForwarder, CutsChunksIntoTrimmedNonEmptyLines) {
    Collected collected;
    RedactedProcessOutputForwarder forwarder(collected.progress());

    forwarder.receive(Stream::standardOutput, "one\ntwo\nthr");
    // Complete lines arrive before `receive` returns, while `thr` is held back for its line feed.
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"one", "two"}));
    forwarder.receive(Stream::standardOutput, "ee");
    forwarder.receive(Stream::standardOutput, "\n");  // a line split over chunks arrives once
    forwarder.receive(Stream::standardOutput, "  \r\n\r\n\n  four \r\n");
    // The byte 0xFF cannot occur in UTF-8, so it must come out as the replacement character
    // without costing the rest of the line.
    forwarder.receive(Stream::standardError, "bad \xFF byte\n");
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"one", "two", "three", "four", "bad \uFFFD byte"}));
}

TEST(RedactedProcessOutputForwarder, FlushForwardsTheUnterminatedTailsOutputFirstAndOnlyOnce) {
    Collected collected;
    RedactedProcessOutputForwarder forwarder(collected.progress());
    // Standard error is fed first, so the expected order of the tails cannot come from the order
    // of arrival.
    forwarder.receive(ProcessOutputEvent{Stream::standardError, "err tail"});
    forwarder.receive(ProcessOutputEvent{Stream::standardOutput, "done\nout tail"});
    forwarder.flush();
    // The first flush must empty both buffers; a repeated tail would show up here as an extra
    // entry.
    forwarder.flush();
    EXPECT_EQ(collected.lines, (std::vector<std::string>{"done", "out tail", "err tail"}));
}

TEST(RedactedProcessOutputForwarder, RedactsEachLine) {
    Collected collected;
    RedactedProcessOutputForwarder forwarder(collected.progress());
    forwarder.receive(Stream::standardOutput,
                      "==> Downloading https://example.com/app.zip?token=abc123\nAuthorization: Bearer sekrit\n");
    ASSERT_EQ(collected.lines.size(), 2u);
    for (const auto& line : collected.lines) {
        EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
        EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
    }
    // The start of the line has to survive, since dropping or blanking the whole line would also
    // satisfy the two searches above.
    EXPECT_TRUE(collected.lines[0].starts_with("==> Downloading ")) << collected.lines[0];
}

TEST(RedactedProcessOutputForwarder, KeepsEachStreamInOrderUnderConcurrentReceives) {
    Collected collected;
    RedactedProcessOutputForwarder forwarder(collected.progress());
    constexpr int kLines = 2000;
    // For `out` and 0 the chunks are `ou` and `t0\n`. With one buffer for both streams, halves
    // from the two threads could join into a wrong line.
    auto feed = [&](Stream stream, const std::string& prefix) {
        for (int i = 0; i < kLines; ++i) {
            const std::string line = prefix + std::to_string(i) + "\n";
            // Split every line over two chunks.
            forwarder.receive(stream, line.substr(0, 2));
            forwarder.receive(stream, line.substr(2));
        }
    };
    {
        // Each jthread joins when the block closes, so the loop below reads `lines` after the last
        // append.
        std::jthread out(feed, Stream::standardOutput, "out");
        std::jthread err(feed, Stream::standardError, "err");
    }
    // The streams may interleave freely, so each has its own counter: `out5` passes only as the
    // sixth line starting with `out`.
    int nextOut = 0, nextErr = 0;
    for (const auto& line : collected.lines) {
        if (line.starts_with("out")) {
            EXPECT_EQ(line, "out" + std::to_string(nextOut++));
        } else {
            EXPECT_EQ(line, "err" + std::to_string(nextErr++));
        }
    }
    // The loop cannot notice lines missing from the end of a stream; the final counts do.
    EXPECT_EQ(nextOut, kLines);
    EXPECT_EQ(nextErr, kLines);
}

TEST(LogLevelForOutputLine, ClassifiesByTheLeadingMarker) {
    // Near misses sit beside the matches: a marker with a wrong space, a plural or a shortened
    // arrow falls back to debug, as does an empty line.
    const std::vector<std::pair<std::string, LogLevel>> cases = {
        {"\u26A0\uFE0F Warning: cask is deprecated", LogLevel::warning},
        {"\u26A0 warning: text presentation sign", LogLevel::warning},
        {"  \u26A0\uFE0F Warning: the sign is kept behind leading spaces", LogLevel::debug},
        {"\u26A0\uFE0FWarning: no space after the sign", LogLevel::debug},
        {"Warning: plain", LogLevel::warning},
        {"error: lower", LogLevel::error},
        {"ERROR: upper case", LogLevel::error},
        {"Fatal: stop", LogLevel::error},
        {"\t error: after a tab and a space", LogLevel::error},
        {"\u00A0error: after a no-break space", LogLevel::error},
        {"\nerror: after a line feed, which is not trimmed", LogLevel::debug},
        {"==> Upgrading 1 outdated package", LogLevel::info},
        {"=> not quite", LogLevel::debug},
        {"\u2714 done", LogLevel::success},
        {"\u2714\uFE0F done with a selector", LogLevel::success},
        {"\u2714\uFE0E done with a text selector", LogLevel::success},
        {"\U0001F37A  firefox was successfully upgraded!", LogLevel::success},
        {"errors: plural is not the marker", LogLevel::debug},
        {"", LogLevel::debug},
        {"Already up-to-date.", LogLevel::debug},
    };
    for (const auto& [line, level] : cases) {
        EXPECT_EQ(logLevelForOutputLine(line), level) << line;
    }
}

}  // namespace
}  // namespace tandrel

#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Files.h"

namespace tandrel {

// One log file per launch. start() keeps the ten newest log files of the log folder, opens
// "tandrel-<yyyy-MM-dd_HH-mm-ss in UTC>.log" there and points standard output and standard error
// at it, so every log line and every other write to those streams lands in the file.
//
// Main thread only (after start() any thread may write to the streams). Never reports a failure:
// when the folder or the file cannot be made, output stays where it was.
class LogCapture {
public:
    // `logsFolder` is the log folder (created 0700 when needed); `wallClock` gives the current
    // time in seconds since 1970 for the file name.
    explicit LogCapture(std::filesystem::path logsFolder, std::function<double()> wallClock = {});
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static constexpr int keptLogFiles = 10;
    static constexpr const char* startedLinePrefix = "\xF0\x9F\xA7\xBE Logging started: ";  // "🧾 Logging started: "

    // Runs once per object: a second call does nothing, also after a failed first call.
    void start();

    bool isStarted() const { return isStarted_; }
    const std::optional<std::filesystem::path>& currentLogFileURL() const { return currentLogFileURL_; }
    int logFileDescriptor() const { return logFileDescriptor_; }

    // The log folder, created (0700, with missing parents) when it does not exist.
    std::expected<std::filesystem::path, FileError> logsDirectory() const;

    // The log files of the folder, newest first (files with equal dates in listing order); empty
    // when the folder cannot be made or listed.
    std::vector<std::filesystem::path> logFiles() const;

    // Whether `first` was modified later than `second`; a file whose date cannot be read counts
    // as older than every dated file.
    static bool isNewerLog(const std::filesystem::path& first, const std::filesystem::path& second);

    // Deletes every log file of `folder` but the `keep` newest; nothing when `keep` < 1. A file
    // that cannot be deleted is left.
    static void pruneLogs(const std::filesystem::path& folder, int keep);

    // "yyyy-MM-dd_HH-mm-ss" in UTC.
    static std::string timestampForFileName(double secondsSince1970);

    // A log file: not hidden, not a folder, name extension "log" in any letter case.
    static bool isLogFileName(const std::filesystem::path& name);

private:
    std::filesystem::path logsFolder_;
    std::function<double()> wallClock_;
    std::optional<std::filesystem::path> currentLogFileURL_;
    bool isStarted_ = false;
    int logFileDescriptor_ = -1;
};

}  // namespace tandrel

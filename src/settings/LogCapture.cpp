/*
 * Sends the program's standard output and standard error to a dated file in the log folder, and
 * lists and prunes the files there. Calling start makes the folder, prunes old logs, opens the new
 * file and puts it in place of both output descriptors, so the order of its steps matters. Listing
 * and pruning share one helper that sorts by modification date, newest first.
 */
#include "settings/LogCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Dates.h"
#include "base/Text.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

// A file whose date cannot be read counts as older than every dated one, so it is listed last and
// pruned first.
constexpr double kDistantPast = -std::numeric_limits<double>::infinity();

double modificationDate(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return kDistantPast;
    return instantFromTimespec(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

struct DatedFile {
    fs::path path;
    double modified;
};

// The folder's log files with their dates, newest first; nullopt when it cannot be listed.
std::optional<std::vector<DatedFile>> listLogFiles(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<DatedFile> files;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        const fs::path& path = it->path();
        if (!LogCapture::isLogFileName(path.filename())) continue;
        std::error_code statusError;
        // Looks at the entry itself without following links: a real folder named "old.log" is
        // skipped, while a link to a folder is not.
        if (it->symlink_status(statusError).type() == fs::file_type::directory) continue;
        files.push_back({path, modificationDate(path)});
    }
    // Files with equal dates keep the order in which the folder listed them.
    std::stable_sort(files.begin(), files.end(),
                     [](const DatedFile& a, const DatedFile& b) { return a.modified > b.modified; });
    return files;
}

}  // namespace

// An empty function selects the real clock; passing one in lets the caller fix the time used in
// the file name.
LogCapture::LogCapture(std::filesystem::path logsFolder, std::function<double()> wallClock)
    : logsFolder_(std::move(logsFolder)), wallClock_(wallClock ? std::move(wallClock) : std::function<double()>(nowSince1970)) {}

bool LogCapture::isLogFileName(const std::filesystem::path& name) {
    const std::string text = name.filename().string();
    // Hidden files are refused, including one named just ".log". "A.LOG" is accepted because case
    // is ignored, and "a.log.gz" is not because only the last extension counts.
    if (text.empty() || text.front() == '.') return false;
    const std::string extension = name.filename().extension().string();
    return toLower(extension) == ".log";
}

std::string LogCapture::timestampForFileName(double secondsSince1970) {
    // Rounding down matters before 1970: -0.5 becomes -1 and gives "1969-12-31_23-59-59", where a
    // plain cast would give 0 and the following second.
    std::time_t seconds = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm utc{};
    // Fails when the year does not fit; the fixed text still makes a usable file name. The time is
    // in UTC, so names do not depend on the time zone.
    if (::gmtime_r(&seconds, &utc) == nullptr) return "0000-00-00_00-00-00";
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d_%02d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buffer;
}

std::expected<std::filesystem::path, FileError> LogCapture::logsDirectory() const {
    // Run on each call, so merely listing the logs also creates the folder.
    if (auto created = createPrivateFolder(logsFolder_); !created) return std::unexpected(created.error());
    return logsFolder_;
}

std::vector<std::filesystem::path> LogCapture::logFiles() const {
    auto folder = logsDirectory();
    // A folder that cannot be made or read gives the same empty list as one without logs.
    if (!folder) return {};
    auto files = listLogFiles(*folder);
    if (!files) return {};
    std::vector<fs::path> paths;
    paths.reserve(files->size());
    for (DatedFile& file : *files) paths.push_back(std::move(file.path));
    return paths;
}

bool LogCapture::isNewerLog(const std::filesystem::path& first, const std::filesystem::path& second) {
    return modificationDate(first) > modificationDate(second);
}

void LogCapture::pruneLogs(const std::filesystem::path& folder, int keep) {
    // Zero or a negative number deletes nothing, rather than everything.
    if (keep < 1) return;
    auto files = listLogFiles(folder);
    if (!files) return;
    // The list is newest first, so with keep at 3 and five files, those at positions 3 and 4 are
    // removed. Every file accepted by isLogFileName counts, whatever wrote it. A failed removal
    // does not stop the rest.
    for (std::size_t i = static_cast<std::size_t>(keep); i < files->size(); ++i) {
        std::error_code ignored;
        fs::remove((*files)[i].path, ignored);
    }
}

void LogCapture::start() {
    if (isStarted_) return;
    // Set before the work begins, so a start that fails is not tried again and output stays where
    // it was.
    isStarted_ = true;

    auto folder = logsDirectory();
    if (!folder) return;
    pruneLogs(*folder, keptLogFiles);

    // The name is exact to the second. Two starts within one second get the same name, and the
    // append mode below then adds to that file.
    const fs::path file = *folder / ("tandrel-" + timestampForFileName(wallClock_()) + ".log");
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) return;
    logFileDescriptor_ = descriptor;
    currentLogFileURL_ = file;

    // Text still in the buffers belongs to the old destination, so it must leave before the
    // descriptors are replaced; otherwise it would end up in the log file.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(descriptor, STDOUT_FILENO);
    ::dup2(descriptor, STDERR_FILENO);
    // Streams to a file are normally written in large blocks. Line buffering is requested so that
    // each finished line reaches the file without waiting for a block to fill.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);

    // Goes through stdout, which by now leads to the log, so the file names its own path.
    std::fputs(startedLinePrefix, stdout);
    std::fputs(file.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tandrel

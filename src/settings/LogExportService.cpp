/*
 * Turns the captured logs and recent job logs into one redacted text file. buildExport gathers
 * paths, byte counts and diagnostics into a PreparedExport; exportLogs carries that value to a
 * worker, where writeExport writes the header and calls streamLogFile for each file. The worker
 * takes nothing from Sources, since what it needs was already put into the PreparedExport. File
 * contents pass through redactLine one line at a time, while the header is redacted as a whole.
 * Failures come back as std::expected values, and exportLogs posts the outcome to the main thread.
 */
#include "settings/LogExportService.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Dates.h"
#include "base/FileDescriptor.h"
#include "base/MainExecutor.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "base/SensitiveTextRedaction.h"
#include "platform/SystemFacts.h"
#include "settings/LogCapture.h"
#include "settings/UpdateHealthMonitor.h"
#include "base/RequiredDependency.h"

namespace tandrel::LogExportService {

namespace {

namespace fs = std::filesystem;

std::string errnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Writes all of `bytes`; false with errno set on failure.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may accept fewer bytes than asked, so the loop drops the accepted part and goes on
        // with the rest; an interrupted call is simply repeated.
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A file that cannot be examined counts as 0 bytes, and a negative size is raised to 0, which
// keeps byteCount never negative.
std::int64_t fileSize(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return info.st_size < 0 ? 0 : static_cast<std::int64_t>(info.st_size);
}

std::string orUnknown(const std::optional<std::string>& value) { return value ? *value : std::string("Unknown"); }

}  // namespace

std::string ExportError::description() const {
    switch (kind) {
        case Kind::noWritableDestination: return "Could not write to the selected location.";
        case Kind::exportFailed: return "Failed to export logs: " + underlying;
    }
    // Reached only when kind holds a value outside the enumerators; the switch returns for both of
    // them.
    return "Failed to export logs: " + underlying;
}

std::string redactUserPaths(std::string_view text) {
    // User folders on macOS, plus the Linux home folders, so that exports carry no user names.
    static const Regex pattern =
        Regex::fromLiteral(R"((?<![A-Za-z0-9])/(?:Users|Volumes|private|var|tmp|home|root)/[^\s,;]+)");
    // The match ends before white space, a comma or a semicolon, so "open /tmp/a.log, retry"
    // becomes "open [redacted path], retry". The pattern is static, so it is compiled on the first
    // call and reused for each later line.
    return pattern.replaceAll(text, "[redacted path]");
}

std::string redactLine(std::string_view bytes) {
    return redactUserPaths(redactSensitiveText(replacingInvalidUTF8(bytes)));
}

std::string operatingSystemVersionString() { return SystemFacts::runningSystem(); }

PreparedExport buildExport(const Sources& sources) {
    // Flushing must come before the sizes are taken below: text still held in the stdio buffers is
    // not yet in the log file and would fall outside the byte count.
    std::fflush(stdout);
    std::fflush(stderr);

    std::vector<fs::path> paths;
    if (sources.logCapture != nullptr) paths = sources.logCapture->logFiles();
    if (sources.recentJobLogs)
        for (fs::path& job : sources.recentJobLogs(jobLogLimit)) paths.push_back(std::move(job));

    PreparedExport prepared;
    for (fs::path& path : paths) {
        // The size is fixed here, so lines appended to a log while the export runs are left out
        // and a growing file cannot prolong the copy.
        const std::int64_t size = fileSize(path);
        prepared.files.push_back({std::move(path), size});
    }

    std::string logsDirectory = "Unknown";
    if (sources.logCapture != nullptr)
        if (auto folder = sources.logCapture->logsDirectory()) logsDirectory = folder->string();

    // One reading of the time serves both the diagnostics and the "Exported at" line, so the two
    // agree.
    const double now = sources.wallClock ? sources.wallClock() : nowSince1970();
    const std::string bundleIdentifier = orUnknown(sources.bundleIdentifier);
    const std::string appVersion = orUnknown(sources.shortVersion);
    const std::string build = orUnknown(sources.build);
    const std::string osVersion =
        sources.operatingSystemVersion.empty() ? operatingSystemVersionString() : sources.operatingSystemVersion;

    UpdateDiagnosticsSnapshot diagnostics;
    diagnostics.generatedAt = now;
    diagnostics.bundleIdentifier = bundleIdentifier;
    diagnostics.appVersion = appVersion;
    diagnostics.build = build;
    diagnostics.macOSVersion = osVersion;
    diagnostics.architectureContext =
        sources.architectureContext ? *sources.architectureContext : ArchitectureContext::current();
    // The check has to stay ahead of the next line, which dereferences the pointer.
    requireDependency(sources.healthMonitor, "LogExportService", "health monitor");
    diagnostics.health = sources.healthMonitor->snapshot();

    std::string names;
    for (const LogFileSnapshot& file : prepared.files) {
        if (!names.empty()) names += ", ";
        names += file.url.filename().string();
    }
    if (names.empty()) names = "None";

    std::string header = "Tandrel Logs Export\n=================\nExported at: " + formatISO8601(now, false);
    header += "\nBundle ID: " + bundleIdentifier;
    header += "\nApp Version: " + appVersion;
    header += "\nBuild: " + build;
    header += "\nSystem: " + osVersion;
    header += "\nLogs directory: " + logsDirectory;
    header += "\n\nIncluded files: " + names;
    header += "\n\n" + diagnostics.report() + "\n";
    // Redacting the joined text covers the diagnostics report and the log folder as well: "Logs
    // directory: /home/user/logs" leaves the path rule as "Logs directory: [redacted path]".
    prepared.header = redactUserPaths(redactSensitiveText(header));
    return prepared;
}

std::expected<void, std::string> streamLogFile(const fs::path& file, std::int64_t byteCount, int output) {
    FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) return std::unexpected(errnoText("Could not open " + file.filename().string(), errno));

    // Holds the unfinished line between reads. Redaction needs whole lines, because a path or
    // secret cut in two by a chunk border would not match its pattern.
    std::string buffer;
    std::string chunk(chunkBytes, '\0');
    std::int64_t remaining = byteCount < 0 ? 0 : byteCount;
    while (remaining > 0) {
        // Never asks for more than is left: with 100000 bytes to copy, the reads ask for at most
        // 65536 and then, if that one was filled, 34464.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, chunkBytes));
        const ssize_t got = ::read(input.get(), chunk.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errnoText("Could not read " + file.filename().string(), errno));
        }
        // The file is now shorter than when it was measured; what could be read is kept and this
        // is no error.
        if (got == 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
        remaining -= got;
        std::size_t start = 0;
        for (std::size_t newline = buffer.find('\n'); newline != std::string::npos;
             newline = buffer.find('\n', start)) {
            // The length includes the newline. With "ab\ncd" in the buffer, the newline is at 2,
            // so 2 + 1 - 0 = 3 bytes go out and start becomes 3; "cd" stays for the next read.
            if (!writeAll(output, redactLine(std::string_view(buffer).substr(start, newline + 1 - start))))
                return std::unexpected(errnoText("Could not write the export", errno));
            start = newline + 1;
        }
        buffer.erase(0, start);
    }
    // What remains is a last line without a newline, either because the file ends that way or
    // because byteCount cut the line short.
    if (!buffer.empty() && !writeAll(output, redactLine(buffer)))
        return std::unexpected(errnoText("Could not write the export", errno));
    return {};
}

std::expected<void, ExportError> writeExport(const std::string& header, const std::vector<LogFileSnapshot>& files,
                                             const fs::path& destination) {
    // A bare file name has no parent path, so the current folder stands in for it. The temporary
    // file must share the destination's folder because rename cannot move a file across file
    // systems.
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const fs::path temporary =
        folder / ("." + destination.filename().string() + "." + Uuid::random().text() + ".tmp");
    auto failed = [](std::string message) {
        return std::unexpected(ExportError{ExportError::Kind::exportFailed, std::move(message)});
    };

    // O_EXCL makes the open fail if the name already exists, so no existing file is overwritten.
    // This failure returns before the cleanup object exists, so nothing is unlinked that this call
    // did not create.
    FileDescriptor output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (output.get() < 0) return std::unexpected(ExportError{ExportError::Kind::noWritableDestination, {}});

    // From here on the temporary file is removed on every way out but the final rename.
    struct RemoveOnExit {
        // A reference, so `temporary` has to be declared before the cleanup object in order to
        // outlive it.
        const fs::path& path;
        bool armed = true;
        ~RemoveOnExit() {
            if (armed) ::unlink(path.c_str());
        }
    } cleanup{temporary};

    if (!writeAll(output.get(), header)) return failed(errnoText("Could not write the export", errno));
    if (files.empty()) {
        if (!writeAll(output.get(),
                      "\nNo log files were found. Try performing an action (scan/check updates) and export again.\n"))
            return failed(errnoText("Could not write the export", errno));
    } else {
        for (const LogFileSnapshot& file : files) {
            const std::string name = file.url.filename().string();
            if (!writeAll(output.get(), "\n\n----- BEGIN " + name + " -----\n"))
                return failed(errnoText("Could not write the export", errno));
            if (auto copied = streamLogFile(file.url, file.byteCount, output.get()); !copied) return failed(copied.error());
            if (!writeAll(output.get(), "\n----- END " + name + " -----\n"))
                return failed(errnoText("Could not write the export", errno));
        }
    }

    // The data is flushed before the rename, so that a crash soon afterwards does not leave the
    // destination name on a file whose contents never reached the disk.
    if (::fsync(output.get()) != 0) {
        // Saved first, because closing the descriptor may change errno.
        const int error = errno;
        (void)output.close();
        return failed(errnoText("Could not flush the export", error));
    }
    // Closed explicitly rather than by the destructor, since some file systems report a failed
    // write only at this point.
    if (const int error = output.close(); error != 0) return failed(errnoText("Could not close the export", error));

    // Replaces an existing destination in one step: a reader sees either the old file or the
    // complete new one. If it fails, the old file is untouched and the cleanup removes the
    // temporary one.
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        return failed(errnoText("Could not move the export to " + destination.filename().string(), errno));
    cleanup.armed = false;
    // Flushes the folder entry so that the rename itself lasts. The result is ignored because the
    // export is already in place.
    if (FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory.get() >= 0)
        (void)::fsync(directory.get());
    return {};
}

void exportLogs(PreparedExport prepared, fs::path destination, WorkerPool& pool, MainExecutor& main,
                std::function<void(std::expected<void, ExportError>)> completion) {
    // Shared, because `deliver` is copied into the worker's task and also kept here for the case
    // where the pool refuses it; both copies must reach the same completion.
    auto finish = std::make_shared<std::function<void(std::expected<void, ExportError>)>>(std::move(completion));
    // Holds `main` by reference, so the executor must outlive the queued export.
    auto deliver = [&main, finish](std::expected<void, ExportError> result) {
        main.post([finish, result = std::move(result)]() mutable {
            if (*finish) (*finish)(std::move(result));
        });
    };
    const bool queued = pool.submit(
        [prepared = std::move(prepared), destination = std::move(destination), deliver]() mutable {
            deliver(writeExport(prepared.header, prepared.files, destination));
        });
    // A refused task reports through the same post, so the completion does not run inside this
    // call's own worker path but by way of the main executor, as for a written export.
    if (!queued) deliver(std::unexpected(ExportError{ExportError::Kind::exportFailed, "The program is shutting down."}));
}

}  // namespace tandrel::LogExportService

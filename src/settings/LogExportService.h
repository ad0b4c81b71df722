#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ArchitectureContext.h"

namespace tandrel {

class LogCapture;
class MainExecutor;
class UpdateHealthMonitor;
class WorkerPool;

// Exports every log file of the application, with a header and the diagnostics report, into one
// text file for support. Secrets, web addresses and absolute user paths are redacted on the way.
//
// Two phases: buildExport() on the main thread fixes the header and how many bytes of each file
// are copied; exportLogs() writes the file on a worker. The destination changes only through one
// final rename of the complete temporary file, and the temporary file never outlives the export.
namespace LogExportService {

struct LogFileSnapshot {
    std::filesystem::path url;
    std::int64_t byteCount = 0;  // bytes to copy from the start of the file; never negative

    bool operator==(const LogFileSnapshot&) const = default;
};

struct ExportError {
    enum class Kind { exportFailed, noWritableDestination };
    Kind kind = Kind::exportFailed;
    std::string underlying;  // the underlying error's description (exportFailed)

    // "Failed to export logs: <underlying>" or "Could not write to the selected location."
    std::string description() const;
};

// What the export reads besides the log files.
struct Sources {
    const LogCapture* logCapture = nullptr;  // none: no log files and an unknown log folder
    // The job manager's recent job logs (newest jobs first) for a limit; none: no job logs.
    std::function<std::vector<std::filesystem::path>(int limit)> recentJobLogs;
    const UpdateHealthMonitor* healthMonitor = nullptr;  // required
    // The application's identity; absent values are written "Unknown".
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> shortVersion;
    std::optional<std::string> build;
    std::string operatingSystemVersion;  // empty: operatingSystemVersionString()
    std::optional<ArchitectureContext> architectureContext;  // none: ArchitectureContext::current()
    std::function<double()> wallClock;  // seconds since 1970; none: the system clock
};

struct PreparedExport {
    std::string header;
    std::vector<LogFileSnapshot> files;
};

inline constexpr std::size_t chunkBytes = 65536;
inline constexpr int jobLogLimit = 20;
inline constexpr const char* proposedFileName = "tandrel-logs.txt";

// The header (already redacted) and the files to include: the log files newest first, then the
// job logs. Main thread; never fails.
PreparedExport buildExport(const Sources& sources);

// Writes the export on `pool` and hands the result to `completion` on the main thread.
void exportLogs(PreparedExport prepared, std::filesystem::path destination, WorkerPool& pool, MainExecutor& main,
                std::function<void(std::expected<void, ExportError>)> completion);

// The blocking body of exportLogs.
std::expected<void, ExportError> writeExport(const std::string& header, const std::vector<LogFileSnapshot>& files,
                                             const std::filesystem::path& destination);

// Copies the first `byteCount` bytes of `file` into the open descriptor `output`, line by line,
// each line cleaned by redactLine. Fails with the file system's error description.
std::expected<void, std::string> streamLogFile(const std::filesystem::path& file, std::int64_t byteCount, int output);

// One line made safe to share: invalid UTF-8 becomes U+FFFD, then secrets and web addresses are
// redacted, then absolute user paths become "[redacted path]".
std::string redactLine(std::string_view bytes);

// Only the path rule: absolute paths under /Users, /Volumes, /private, /var, /tmp and the Linux
// user folders /home and /root (not directly after a letter or digit), up to the next white
// space, comma or semicolon.
std::string redactUserPaths(std::string_view text);

// The running system as its user knows it: the os-release name and version, then the kernel.
std::string operatingSystemVersionString();

}  // namespace LogExportService

}  // namespace tandrel

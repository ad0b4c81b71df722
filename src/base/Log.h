#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

namespace tandrel {

enum class UpdateLogLevel { debug, info, warning, error };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view logLevelName(UpdateLogLevel level);

// Where finished log lines go. Each call receives one whole line, its line feed included;
// calls never overlap. A sink must not call writeLog itself.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void writeLine(std::string_view line) = 0;
};

// Writes every line with one write(2) to file descriptor 1, so lines follow standard output
// wherever it has been redirected.
class StandardOutputLogSink final : public LogSink {
public:
    void writeLine(std::string_view line) override;
};

// Replaces the process-wide sink (nullptr restores standard output) and returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// Every newline character (U+000A to U+000D, U+0085, U+2028, U+2029) becomes one space; a
// carriage return and line feed become two. Nothing is trimmed.
std::string flattenNewlines(std::string_view text);

// One log line: "[<UTC ISO 8601 with milliseconds>Z] LEVEL [category] message\n", the level
// padded to five characters, category and message redacted and flattened.
std::string formatLogLine(double secondsSince1970, UpdateLogLevel level, std::string_view category,
                          std::string_view message);

// The lowest level written; lines below it are dropped before anything is formatted or redacted.
// Every level is written until the process chooses otherwise (the program leaves debug lines out
// unless its debug switch is on). Callable from any thread.
void setMinimumLogLevel(UpdateLogLevel level);
bool isLogLevelEnabled(UpdateLogLevel level);

// The program's debug switch: the environment variable, and whether its value turns debug lines on
// ("1", "true" or "yes"; unset, empty or anything else leaves them out).
inline constexpr const char* kDebugLogVariable = "TANDREL_DEBUG_LOG";
bool debugLogRequested(const char* value);

// The one log function: formats the line for the current time and writes it whole to the sink,
// when its level is written. Callable from any thread; never fails.
void writeLog(std::string_view message, UpdateLogLevel level, std::string_view category);

// The same for a message that takes work to build (a debug line per application): `message` is
// called, and the line formatted and redacted, only when the level is written.
template <class BuildMessage>
    requires std::invocable<BuildMessage&> && std::convertible_to<std::invoke_result_t<BuildMessage&>, std::string_view>
void writeLog(BuildMessage&& message, UpdateLogLevel level, std::string_view category) {
    if (!isLogLevelEnabled(level)) return;
    const auto built = message();
    writeLog(std::string_view(built), level, category);
}

// The same path for a line that has a structured format of its own (an update operation's
// "UPDATE_LOG" line): written whole, as given (its line feed included), to the sink. The caller
// redacts and flattens what it puts into the line.
void writeStructuredLogLine(std::string_view line);

// The text of the exception being handled, for a log line or an error: what() of a
// std::exception, "unknown exception" for anything else, "no exception" outside a handler.
std::string currentExceptionText();

}  // namespace tandrel

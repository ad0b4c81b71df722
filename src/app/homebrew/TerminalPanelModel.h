#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "process/LogLevel.h"
#include "base/Uuid.h"
#include "homebrew/BrewJob.h"

namespace tandrel {

// The rules of the terminal panel at the bottom of the main window: its height, the shortcut set
// it publishes, the rows of its job list, which job's log it shows and how a log line is drawn.
// Plain values; the widget keeps the state and the job manager the jobs.
namespace TerminalPanelModel {

inline constexpr double kMinimumHeight = 180;
inline constexpr double kMinimizedHeight = 44;
inline constexpr double kHeightStep = 40;
inline constexpr double kDefaultHeight = 250;
inline constexpr std::string_view kHeightKey = "terminalPanelHeight";
inline constexpr std::string_view kMinimizedKey = "terminalPanelMinimized";
inline constexpr std::string_view kLogCategory = "TerminalPanel";

// The expanded panel's height: the stored one within [180, max(maximumHeight, 180)]; a stored
// value that is not a finite number counts as the default.
double effectiveHeight(double savedHeight, double maximumHeight);
double grownHeight(double savedHeight, double maximumHeight);
double shrunkHeight(double savedHeight, double maximumHeight);
// The height a resize drag stores: its start height less the downward movement, within bounds.
double draggedHeight(double dragStartHeight, double translationDown, double maximumHeight);
// "<n> points": the height as the resize strip's accessible value and the log tell it.
std::string heightText(double effectiveHeight);
// "Terminal panel resized to <n> points".
std::string resizedLogLine(double effectiveHeight);

// The ids of the terminal shortcut actions published for the panel's state, and what the
// previous and next commands select (positions in `jobs`).
struct ShortcutSet {
    std::set<std::string> ids;
    std::optional<std::size_t> previousPosition;
    std::optional<std::size_t> nextPosition;
    std::optional<Uuid> cancellableJob;
};
ShortcutSet shortcutSet(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& selectedJobId, bool minimized);

// One row of the job list.
struct JobRow {
    enum class Tone { secondary, blue, green, red };
    std::string title;                    // the job type's title, translated
    std::optional<std::string> detail;    // the outcome detail
    std::string targets;                  // joined by ", "; longer than 25 characters: "..." and the last 25
    std::string symbol;                   // the status symbol's name
    Tone tone = Tone::secondary;          // when the row is not the active one
    bool showsProgress = false;           // running
    bool isActive = false;                // drawn as the selected row
};
JobRow jobRow(const BrewJob& job, const std::optional<Uuid>& selectedJobId, const std::optional<Uuid>& activeJobId);
// The system symbol of a status (a failed job whose detail begins "Interrupted" gets the
// question mark when `distinguishInterrupted`).
std::string statusSymbol(const BrewJob& job, bool distinguishInterrupted);
// A one-character stand-in for a status symbol (or a package kind's), drawn where the icon theme
// has no icon for it (so a row never loses its status).
std::string statusGlyph(std::string_view symbol);

// Which job's log the panel shows: the selected job, else the running one, else the newest;
// none when there are no jobs.
std::optional<BrewJob> jobToShow(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& selectedJobId,
                                 const std::optional<Uuid>& activeJobId);
// The selection when the panel comes on screen: the requested job, else the running one, else
// the newest; unchanged when there is none of them.
std::optional<Uuid> initialSelection(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& current,
                                     const std::optional<Uuid>& requested, const std::optional<Uuid>& activeJobId);
// The job's log file read whole and redacted; empty when it cannot be read or is not UTF-8.
std::string readJobLog(const std::filesystem::path& logsDirectory, const BrewJob& job);

// readJobLog for a log that grows while it is shown: the whole file is read each time, but only
// the complete lines added since the last read of the same job are redacted again (redaction
// works line by line; a long log took seconds to redact whole). Any thread; one read at a time.
class LogReader {
public:
    std::string read(const std::filesystem::path& logsDirectory, const BrewJob& job);

private:
    std::mutex mutex_;
    std::optional<Uuid> job_;
    std::string raw_;       // the file's text up to its last line break, as last read
    std::string redacted_;  // raw_ redacted
};

// The height's spring on minimise and expand: a response of 0.3 s (the period it would swing with
// no damping) and a damping fraction of 0.8, so it arrives with a slight overshoot. After 0.6 s it
// is within a thousandth of its way from rest, and it is then set at its end.
inline constexpr double kSpringResponse = 0.3;
inline constexpr double kSpringDamping = 0.8;
inline constexpr double kSpringSeconds = 0.6;

// Where the spring stands and how fast it moves (per second).
struct SpringState {
    double position = 0;
    double velocity = 0;
};
// The state `seconds` after the spring set out from `start` towards `target`. A spring that is
// sent elsewhere while it moves sets out again from the state it has reached, so the card neither
// jumps nor stops short.
SpringState springState(SpringState start, double target, double seconds);

// One drawn line of a log: its level (the colour and weight) and the text without a leading
// warning sign ("⚠️ " or "⚠ ").
struct LogLine {
    LogLevel level = LogLevel::debug;
    std::string text;
};
LogLine styledLogLine(std::string_view line);
// Every line of a text ("\n" ends a line; a final "\n" leaves an empty last line).
std::vector<LogLine> styledLogLines(std::string_view text);

}  // namespace TerminalPanelModel

}  // namespace tandrel

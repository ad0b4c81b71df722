/*
 * Works out what the terminal panel shows from plain inputs: its height, shortcuts, job rows, the
 * job on view and the lines of its log. The functions hold nothing between calls; LogReader alone
 * keeps state, behind its mutex. New heights pass through clampHeight, and positionOf turns an id
 * into a place in the job list, where an id no longer listed counts like none. Log text is
 * redacted as it is read, before it is split into styled lines.
 */
#include "app/homebrew/TerminalPanelModel.h"

#include <algorithm>
#include <cmath>

#include "base/Files.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"
#include "process/RedactedProcessOutputForwarder.h"
#include "settings/Localization.h"

namespace tandrel::TerminalPanelModel {

namespace {

// The minimum wins when there is less room than that: with a maximum of 100 the upper bound is
// raised to 180 and the result is 180. std::clamp would need its bounds in order, which this form
// does not.
double clampHeight(double height, double maximumHeight) {
    return std::min(std::max(height, kMinimumHeight), std::max(maximumHeight, kMinimumHeight));
}

std::optional<std::size_t> positionOf(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& id) {
    if (!id) return std::nullopt;
    const auto found = std::ranges::find(jobs, *id, &BrewJob::id);
    if (found == jobs.end()) return std::nullopt;
    return static_cast<std::size_t>(found - jobs.begin());
}

}  // namespace

double effectiveHeight(double savedHeight, double maximumHeight) {
    return clampHeight(std::isfinite(savedHeight) ? savedHeight : kDefaultHeight, maximumHeight);
}

double grownHeight(double savedHeight, double maximumHeight) {
    return clampHeight(effectiveHeight(savedHeight, maximumHeight) + kHeightStep, maximumHeight);
}

// The step starts from the height in effect, not the stored one: a stored 1000 under a maximum of
// 400 counts as 400 and shrinks to 360. Stepping from 1000 would give 960, cut back to 400, and
// the panel would not move.
double shrunkHeight(double savedHeight, double maximumHeight) {
    return clampHeight(effectiveHeight(savedHeight, maximumHeight) - kHeightStep, maximumHeight);
}

double draggedHeight(double dragStartHeight, double translationDown, double maximumHeight) {
    return clampHeight(dragStartHeight - translationDown, maximumHeight);
}

std::string heightText(double height) { return std::to_string(static_cast<long long>(height)) + " points"; }

std::string resizedLogLine(double height) { return "Terminal panel resized to " + heightText(height); }

ShortcutSet shortcutSet(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& selectedJobId, bool minimized) {
    ShortcutSet set;
    set.ids.insert("minimizeTerminal");
    if (!minimized) {
        set.ids.insert({"growTerminal", "shrinkTerminal", "copyLog", "autoScroll"});
        const auto matched = positionOf(jobs, selectedJobId);
        // Without a match the panel is treated as standing on position 0, so with three jobs next
        // leads to position 1, while previous and cancel need a real match. With no jobs, the
        // tests below keep index 0 from being read.
        const std::size_t current = matched.value_or(0);
        if (matched && current > 0) {
            set.ids.insert("previousJob");
            set.previousPosition = current - 1;
        }
        if (current + 1 < jobs.size()) {
            set.ids.insert("nextJob");
            set.nextPosition = current + 1;
        }
        if (matched && jobs[current].isActive()) {
            set.ids.insert("cancelJob");
            set.cancellableJob = jobs[current].id;
        }
    }
    // Tested outside the block above, so finished jobs can be cleared while the panel is
    // minimized.
    if (std::ranges::any_of(jobs, [](const BrewJob& job) { return !job.isActive(); })) set.ids.insert("clearJobs");
    return set;
}

std::string statusSymbol(const BrewJob& job, bool distinguishInterrupted) {
    switch (job.status) {
    case BrewJobStatus::queued: return "clock";
    case BrewJobStatus::running: return "arrow.triangle.2.circlepath";
    case BrewJobStatus::success: return "checkmark.circle.fill";
    case BrewJobStatus::failed:
        // The wording of the detail alone tells an interrupted job from a failed one, so a change
        // to that prefix where details are written also changes the symbol, and with it the tone
        // in jobRow.
        if (distinguishInterrupted && job.outcomeDetail && job.outcomeDetail->starts_with("Interrupted"))
            return "questionmark.circle";
        return "exclamationmark.triangle.fill";
    case BrewJobStatus::needsPermission: return "lock.fill";
    case BrewJobStatus::cancelled: return "xmark.circle";
    case BrewJobStatus::skipped: return "arrow.turn.up.right";
    }
    return "clock";
}

// The result depends only on the start state and the elapsed time, so frames may be uneven or
// skipped; at 0 seconds it is the start state. The formula needs a damping fraction below 1: at 1,
// damped would be 0 and sine a division by zero.
SpringState springState(SpringState start, double target, double seconds) {
    // The under-damped solution of x'' + 2ζωx' + ω²x = ω²·target for the given position and velocity.
    const double omega = 2 * M_PI / kSpringResponse;
    const double damped = omega * std::sqrt(1 - kSpringDamping * kSpringDamping);
    const double offset = start.position - target;
    const double sine = (start.velocity + kSpringDamping * omega * offset) / damped;
    const double decay = std::exp(-kSpringDamping * omega * seconds);
    const double c = std::cos(damped * seconds);
    const double s = std::sin(damped * seconds);
    const double away = offset * c + sine * s;
    const double turning = -offset * damped * s + sine * damped * c;
    return {target + decay * away, decay * (turning - kSpringDamping * omega * away)};
}

std::string statusGlyph(std::string_view symbol) {
    static constexpr std::pair<std::string_view, std::string_view> glyphs[] = {
        {"clock", "\u25F7"},                        // ◷
        {"arrow.triangle.2.circlepath", "\u21BB"},  // ↻
        {"checkmark.circle.fill", "\u2714"},        // ✔
        {"exclamationmark.triangle.fill", "\u26A0"}, // ⚠
        {"questionmark.circle", "?"},
        {"lock.fill", "\u26BF"},                    // ⚿
        {"xmark.circle", "\u2715"},                 // ✕
        {"arrow.turn.up.right", "\u21B7"},          // ↷
        {"testtube.2", "\u2697"},                   // ⚗ (a formula)
        {"shippingbox.fill", "\u25A3"},             // ▣ (a cask)
        {"shippingbox", "\u25A2"},                  // ▢
        {"terminal.fill", "\u276F"},                // ❯ (the terminal panel's header)
        {"checklist", "\u2611"},                    // ☑ (a selection of packages)
        {"list.bullet.clipboard", "\u2630"},        // ☰ (a batch's results)
    };
    for (const auto& [name, glyph] : glyphs)
        if (name == symbol) return std::string(glyph);
    return "\u2022";  // •
}

JobRow jobRow(const BrewJob& job, const std::optional<Uuid>& selectedJobId, const std::optional<Uuid>& activeJobId) {
    JobRow row;
    row.title = localized(title(job.type));
    row.detail = job.outcomeDetail;
    row.targets = joinedText(job.targets, ", ");
    // Length is counted in graphemes but substr cuts by bytes, so the size of the dropped prefix
    // serves as the offset. Of 30 characters the first 5 go and the last 25 follow the dots, with
    // no character split.
    if (const std::size_t count = graphemeCount(row.targets); count > 25)
        row.targets = "..." + row.targets.substr(graphemePrefix(row.targets, count - 25).size());
    row.symbol = statusSymbol(job, true);
    switch (job.status) {
    case BrewJobStatus::running: row.tone = JobRow::Tone::blue; break;
    case BrewJobStatus::success: row.tone = JobRow::Tone::green; break;
    case BrewJobStatus::failed:
        row.tone = row.symbol == "questionmark.circle" ? JobRow::Tone::secondary : JobRow::Tone::red;
        break;
    default: row.tone = JobRow::Tone::secondary; break;
    }
    row.showsProgress = job.status == BrewJobStatus::running;
    row.isActive = selectedJobId ? *selectedJobId == job.id : (activeJobId && *activeJobId == job.id);
    return row;
}

std::optional<BrewJob> jobToShow(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& selectedJobId,
                                 const std::optional<Uuid>& activeJobId) {
    if (const auto selected = positionOf(jobs, selectedJobId)) return jobs[*selected];
    if (const auto running = positionOf(jobs, activeJobId)) return jobs[*running];
    if (!jobs.empty()) return jobs.front();
    return std::nullopt;
}

std::optional<Uuid> initialSelection(const std::vector<BrewJob>& jobs, const std::optional<Uuid>& current,
                                     const std::optional<Uuid>& requested, const std::optional<Uuid>& activeJobId) {
    if (requested) return requested;
    if (activeJobId) return activeJobId;
    if (!jobs.empty()) return jobs.front().id;
    return current;
}

std::string readJobLog(const std::filesystem::path& logsDirectory, const BrewJob& job) {
    GuardedReadOptions options;
    options.refuseReadableByOthers = false;
    const auto text = guardedRead(logsDirectory / job.logFileName, options);
    if (!text || !isValidUTF8(*text)) return {};
    return redactSensitiveText(*text);
}

std::string LogReader::read(const std::filesystem::path& logsDirectory, const BrewJob& job) {
    GuardedReadOptions options;
    options.refuseReadableByOthers = false;
    const auto text = guardedRead(logsDirectory / job.logFileName, options);
    std::scoped_lock lock(mutex_);
    if (!text || !isValidUTF8(*text)) {
        job_.reset();
        return {};
    }
    // The cache holds only while the file still begins with the text already redacted. Another
    // job, or a log that was truncated or rewritten, starts over from nothing; otherwise old
    // redacted lines would stand ahead of text they do not belong to.
    if (job_ != job.id || !text->starts_with(raw_)) {
        job_ = job.id;
        raw_.clear();
        redacted_.clear();
    }
    // The index just past the last line break, or 0 when there is none: "a\nb\nc" gives 4, so
    // "a\nb\n" is cached and "c" is not.
    const std::size_t complete = text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n') + 1;
    if (complete > raw_.size()) {
        redacted_ += redactSensitiveText(std::string_view(*text).substr(raw_.size(), complete - raw_.size()));
        raw_.assign(*text, 0, complete);
    }
    // The unfinished last line is redacted anew on each read and never stored, since more text may
    // arrive in it and change what redaction matches.
    return redacted_ + redactSensitiveText(std::string_view(*text).substr(raw_.size()));
}

LogLine styledLogLine(std::string_view line) {
    LogLine result;
    result.level = logLevelForOutputLine(line);
    if (line.starts_with("\u26A0\uFE0F "))
        line.remove_prefix(std::string_view("\u26A0\uFE0F ").size());
    else if (line.starts_with("\u26A0 "))
        line.remove_prefix(std::string_view("\u26A0 ").size());
    result.text = std::string(line);
    return result;
}

std::vector<LogLine> styledLogLines(std::string_view text) {
    std::vector<LogLine> lines;
    std::size_t start = 0;
    // Empty text yields one empty line. The loop ends only after the push, so what follows the
    // last line break is kept even when it is empty.
    while (true) {
        const auto end = text.find('\n', start);
        lines.push_back(styledLogLine(text.substr(start, end == std::string_view::npos ? text.npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace tandrel::TerminalPanelModel

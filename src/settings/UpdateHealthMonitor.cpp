/*
 * Counts update health events, keeps a bounded list of the latest ones and renders a diagnostics
 * report as plain text. Texts passed to record are redacted and put on one line before they are
 * stored, so the report prints them as they are. A snapshot copies counters and events under the
 * same mutex that record takes, and the report works from its own snapshot fields without touching
 * the monitor.
 */
#include "settings/UpdateHealthMonitor.h"

#include "base/Dates.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Log.h"

namespace tandrel {

namespace {

// Redaction sees the text with its line breaks still in place; flattening comes second, so that
// one value cannot spread over several report lines.
std::string flattened(std::string_view text) { return flattenNewlines(redactSensitiveText(text)); }

// An absent text stays absent instead of becoming an empty string, which lets the report leave out
// its "source=" or "detail=" part.
std::optional<std::string> cleaned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return flattened(*text);
}

const char* truth(bool value) { return value ? "true" : "false"; }

}  // namespace

void UpdateHealthMonitor::record(UpdateHealthMetric metric, std::optional<std::string_view> source,
                                 std::optional<std::string_view> detail, double occurredAt) {
    // Built before the lock is taken, so the text work does not hold up other threads.
    UpdateHealthEvent event{metric, cleaned(source), cleaned(detail), occurredAt};
    std::lock_guard lock(mutex_);
    // The first event of a metric creates its counter at zero. Counters are not reduced when old
    // events are dropped below: with a limit of N, N + 3 records leave N events but counts that
    // add up to N + 3.
    ++counters_[metric];
    recentEvents_.push_back(std::move(event));
    while (recentEvents_.size() > maxRecentEvents) recentEvents_.pop_front();
}

UpdateHealthSnapshot UpdateHealthMonitor::snapshot() const {
    std::lock_guard lock(mutex_);
    // Both copies are made under one lock, so the counts and the events belong to the same moment.
    return UpdateHealthSnapshot{counters_, std::vector<UpdateHealthEvent>(recentEvents_.begin(), recentEvents_.end())};
}

std::string UpdateDiagnosticsSnapshot::report() const {
    std::vector<std::string> lines;
    const ArchitectureContext& context = architectureContext;
    lines.emplace_back("Update Diagnostics");
    lines.emplace_back("==================");
    lines.push_back("Generated at: " + formatISO8601(generatedAt, true));
    lines.push_back("Bundle ID: " + flattened(bundleIdentifier));
    lines.push_back("App Version: " + flattened(appVersion));
    lines.push_back("Build: " + flattened(build));
    lines.push_back("System: " + flattened(macOSVersion));
    lines.push_back("Host architecture: " + std::string(rawValue(context.hostArch)));
    lines.push_back("Process architecture: " + std::string(rawValue(context.processArch)));
    lines.push_back(std::string("Running translated: ") + truth(context.isRosetta));
    lines.push_back("Preferred architecture: " + std::string(rawValue(context.preferredArch)));
    lines.push_back(std::string("Universal2 supported: ") + truth(context.supportsUniversal2));
    lines.push_back("Compatibility level for minimum-system checks: " + context.osVersion.description());
    lines.emplace_back("Trust policy: immutable artifact plans and bounded HTTPS download verification enabled");
    lines.push_back("Trace count: " + std::to_string(traces.size()));
    lines.push_back("Health event count: " + std::to_string(health.recentEvents.size()));
    // Goes through the list of metrics, not the map, so a metric that was never recorded still
    // gets a line, with 0.
    for (UpdateHealthMetric metric : kAllUpdateHealthMetrics) {
        auto found = health.counters.find(metric);
        const std::int64_t count = found == health.counters.end() ? 0 : found->second;
        lines.push_back("Health " + std::string(rawValue(metric)) + ": " + std::to_string(count));
    }
    for (const UpdateHealthEvent& event : health.recentEvents) {
        std::string line = "Health event: " + formatISO8601(event.occurredAt, true) + " | " +
                           std::string(rawValue(event.metric));
        if (event.source) line += " | source=" + *event.source;
        if (event.detail) line += " | detail=" + *event.detail;
        lines.push_back(std::move(line));
    }
    for (const UpdateTrace& trace : traces) {
        // An empty line sets each trace apart from what precedes it.
        lines.emplace_back();
        lines.push_back("Trace for " + flattened(trace.appName) + " (" + flattened(trace.bundleIdentifier) + ")");
        for (std::string& step : trace.logLines()) lines.push_back(std::move(step));
    }

    std::string text;
    // Line breaks go between lines only, so the report does not end with one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace tandrel

/*
 * Turns an update trace into log text and carries it to and from JSON. For the log, each step
 * becomes one line, and its texts pass through one shared cleaning helper. The JSON writers and
 * readers name the same keys on both sides, so a key renamed in one must be renamed in the other.
 * The trace hands its step list to the writer and asks the reader for it as one required value.
 */
#include "engine/UpdateTrace.h"

#include "model/SensitiveTextRedaction.h"
#include "settings/Log.h"

namespace tandrel {

namespace {

// Redaction sees the text with its line breaks still in place; flattening comes second so that a
// step does not spread over several log lines.
std::string clean(std::string_view text) { return flattenNewlines(redactSensitiveText(text)); }

}  // namespace

// A step "fetch" with message "done" and metadata b=2, a=1 gives "Trace fetch | done | a=1 b=2";
// without metadata the last separator is left out.
std::vector<std::string> UpdateTrace::logLines() const {
    std::vector<std::string> lines;
    lines.reserve(steps.size());
    for (const Step& step : steps) {
        std::string line = "Trace " + clean(step.name) + " | " + clean(step.message);
        std::string metadata;
        for (const auto& [key, value] : step.metadata) {  // std::map: ascending keys
            // Each pair adds at least its "=", so an empty string here means that no pair has been
            // written yet.
            if (!metadata.empty()) metadata += ' ';
            metadata += clean(key) + "=" + clean(value);
        }
        if (!metadata.empty()) line += " | " + metadata;
        lines.push_back(std::move(line));
    }
    return lines;
}

void UpdateTrace::Step::toJson(JsonWriter& writer) const {
    writer.set("name", name);
    writer.set("message", message);
    writer.set("metadata", metadata);
}

// The first field that fails ends the read with its own error. An empty metadata map still has to
// be present under its key.
std::expected<UpdateTrace::Step, JsonError> UpdateTrace::Step::fromJson(const JsonReader& reader) {
    auto name = reader.required<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto message = reader.required<std::string>("message");
    if (!message) return std::unexpected(message.error());
    auto metadata = reader.required<std::map<std::string, std::string>>("metadata");
    if (!metadata) return std::unexpected(metadata.error());
    return Step{std::move(*name), std::move(*message), std::move(*metadata)};
}

void UpdateTrace::toJson(JsonWriter& writer) const {
    writer.set("appId", appId);
    writer.set("appName", appName);
    writer.set("bundleIdentifier", bundleIdentifier);
    writer.date("generatedAt", generatedAt);
    writer.set("steps", steps);
}

std::expected<UpdateTrace, JsonError> UpdateTrace::fromJson(const JsonReader& reader) {
    auto appId = reader.required<Uuid>("appId");
    if (!appId) return std::unexpected(appId.error());
    auto appName = reader.required<std::string>("appName");
    if (!appName) return std::unexpected(appName.error());
    auto bundleIdentifier = reader.required<std::string>("bundleIdentifier");
    if (!bundleIdentifier) return std::unexpected(bundleIdentifier.error());
    auto generatedAt = reader.date("generatedAt");
    if (!generatedAt) return std::unexpected(generatedAt.error());
    auto steps = reader.required<std::vector<Step>>("steps");
    if (!steps) return std::unexpected(steps.error());
    // The values are matched to the members by position, so their order here must follow the
    // declaration order of UpdateTrace.
    return UpdateTrace{*appId, std::move(*appName), std::move(*bundleIdentifier), *generatedAt, std::move(*steps)};
}

}  // namespace tandrel

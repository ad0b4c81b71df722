#include "settings/UpdateTrace.h"

#include "base/Dates.h"
#include "base/Json.h"
#include "base/SensitiveTextRedaction.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "base/Log.h"

namespace tandrel {

namespace {

std::string clean(std::string_view text) { return flattenNewlines(redactSensitiveText(text)); }

std::string text(bool value) { return value ? "true" : "false"; }

// An artifact of a migration proposal is written by its address, else by its identifier.
std::string artifactReference(const UpdateArtifactCandidate& artifact) {
    return artifact.url ? artifact.url->absoluteString() : artifact.identifier;
}

}  // namespace

UpdateTrace UpdateTrace::build(const AppInstallation& installation, const AppUpdateInfo& info, const UpdatePlan& plan,
                               const ArchitectureContext& architectureContext) {
    UpdateTrace trace;
    trace.appId = installation.id;
    trace.appName = installation.name;
    trace.bundleIdentifier = installation.bundleIdentifier;

    using Metadata = std::map<std::string, std::string>;
    trace.steps.push_back(Step{
        "source",
        "Selected update source.",
        Metadata{{"sourceType", std::string(rawValue(UpdateSourceAdapterRegistry::sourceType(info.providerIdentifier, AppSourceType::custom)))},
         {"provider", info.providerIdentifier.value_or("unspecified")}},
    });

    const InstalledAppIdentity identity = AppInstallation::resolvedIdentity(installation);
    trace.steps.push_back(Step{
        "architecture",
        plan.selectionReason,
        Metadata{{"installed", identity.detectedBinaryArchitectures.description()},
         {"host", std::string(rawValue(architectureContext.hostArch))},
         {"process", std::string(rawValue(architectureContext.processArch))},
         {"preferred", std::string(rawValue(architectureContext.preferredArch))},
         {"policy", std::string(enumRawValue(plan.automationPolicy))},
         {"compatible", text(plan.isCompatible)}},
    });

    if (const auto& artifact = plan.selectedArtifact) {
        trace.steps.push_back(Step{
            "artifact",
            "Selected update artifact.",
            {{"identifier", artifact->identifier},
             {"architecture", std::string(rawValue(artifact->archHint))},
             {"container", std::string(rawValue(artifact->containerType))},
             {"url", artifact->url ? artifact->url->absoluteString() : "none"}},
        });
    }

    if (const auto& proposal = plan.architectureMigrationProposal) {
        trace.steps.push_back(Step{
            "migration",
            proposal->reason,
            {{"from", std::string(rawValue(proposal->fromArch))},
             {"to", std::string(rawValue(proposal->toArch))},
             {"selected", artifactReference(proposal->selectedArtifact)},
             {"fallback", proposal->fallbackArtifact ? artifactReference(*proposal->fallbackArtifact) : "none"}},
        });
    }

    trace.generatedAt = nowSince1970();
    return trace;
}

std::vector<std::string> UpdateTrace::logLines() const {
    std::vector<std::string> lines;
    lines.reserve(steps.size());
    for (const Step& step : steps) {
        std::string line = "Trace " + clean(step.name) + " | " + clean(step.message);
        std::string metadata;
        for (const auto& [key, value] : step.metadata) {  // std::map: ascending keys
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
    return UpdateTrace{*appId, std::move(*appName), std::move(*bundleIdentifier), *generatedAt, std::move(*steps)};
}

}  // namespace tandrel

/*
 * Decides whether a staged app bundle can run on a given macOS version and architecture. The
 * inspect method collects minimum-version evidence from the candidate's metadata, two Info.plist
 * keys and the load commands of the main executable, then takes the highest version found in the
 * bundle as the requirement. The verify method runs inspect for an update operation, logs the
 * summary and turns a verdict other than compatible into an UpdateFailure with a message for the
 * user. The report's text methods supply wording for the log and the failure. Cancellation travels
 * as its own error, apart from an incompatible result.
 */
#include "trust/ArtifactCompatibilityInspector.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/Log.h"
#include "base/PropertyList.h"
#include "platform/BundleExecutable.h"
#include "platform/SystemFacts.h"
#include "base/Text.h"
#include "base/SensitiveTextRedaction.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "process/ProcessRunner.h"

namespace tandrel {

namespace {

using Source = ArtifactMinimumOSEvidenceSource;
using State = ArtifactMinimumOSEvidenceState;

std::string displayValue(std::string_view text) {
    // Every line break (carriage returns and the Unicode separators too) becomes a space.
    const std::string redacted = flattenNewlines(redactSensitiveText(text));
    // Redaction runs on the whole text before the cut, since cutting first could leave part of a
    // sensitive text that redaction no longer recognizes. The limit of 160 counts graphemes, so a
    // combined character is not split, and the quotes come on top of it.
    const std::string cut = graphemePrefix(redacted, 160);
    if (cut.empty()) return "<empty>";
    return "'" + cut + "'";
}

std::optional<ArtifactMinimumOSVersion> versionOf(const MinimumOSMetadata& metadata) {
    if (metadata.kind != MinimumOSMetadata::Kind::valid) return std::nullopt;
    return ArtifactMinimumOSVersion{metadata.major, metadata.minor, metadata.patch};
}

// Whatever the parser does not call valid becomes malformed, even a text it would call absent,
// because the caller has already found a value to parse.
State parseText(const std::string& text) {
    if (auto version = versionOf(MinimumOSMetadata::parse(text))) return {State::Kind::parsed, *version, {}};
    return {State::Kind::malformed, {}, displayValue(text)};
}

// These names also serve as the Info.plist key and the tool's -arch argument, so they are more
// than display text.
std::string_view architectureName(CPUArchitecture architecture) {
    return architecture == CPUArchitecture::arm64 ? "arm64" : "x86_64";
}

}  // namespace

// A zero patch is left out: 13.0.0 gives "13.0" and 13.5.1 gives "13.5.1".
std::string ArtifactMinimumOSVersion::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor);
    if (patch != 0) out += "." + std::to_string(patch);
    return out;
}

std::string_view label(ArtifactMinimumOSEvidenceSource source) {
    switch (source) {
        case Source::sourceMetadata: return "source metadata";
        case Source::bundleInfoPlist: return "LSMinimumSystemVersion";
        case Source::bundleArchitectureInfoPlist: return "LSMinimumSystemVersionByArchitecture";
        case Source::machODeploymentTarget: return "Mach-O deployment target";
    }
    return {};
}

std::string ArtifactCompatibilityReport::evidenceSummary() const {
    std::string out;
    for (const auto& item : evidence) {
        if (!out.empty()) out += ", ";
        out += label(item.source);
        switch (item.state.kind) {
            case State::Kind::parsed: out += "=" + item.state.version.text(); break;
            case State::Kind::malformed: out += "=malformed " + item.state.displayValue; break;
            case State::Kind::unavailable: out += "=unavailable"; break;
            case State::Kind::absent: out += "=absent"; break;
        }
    }
    return out;
}

std::string ArtifactCompatibilityReport::basisText() const {
    std::string out;
    for (const auto source : verdict.basis) {
        if (!out.empty()) out += " and ";
        out += label(source);
    }
    return out;
}

std::string ArtifactCompatibilityReport::summary() const {
    const std::string architecture(architectureName(requiredArchitecture));
    const std::string conflict = verdict.evidenceConflict ? " Conflicting values were resolved from staged-artifact evidence." : "";
    switch (verdict.kind) {
        case ArtifactCompatibilityVerdict::Kind::compatible:
            return "Compatibility verified for " + architecture + ": macOS " + verdict.required.text() + "+ using " + basisText() + "." + conflict;
        case ArtifactCompatibilityVerdict::Kind::incompatible:
            return "Compatibility rejected for " + architecture + ": macOS " + verdict.required.text() + "+ is required by " + basisText() +
                   "." + conflict;
        case ArtifactCompatibilityVerdict::Kind::unresolved:
            return "Compatibility could not be confirmed for " + architecture + ". Inspected evidence: " + evidenceSummary() + ".";
    }
    return {};
}

// Walks the lines as a small state machine: a cmd line names the current command, and a version
// line counts when it belongs to one of two commands. The lines "cmd LC_BUILD_VERSION", "minos
// 11.0", "sdk 12.0" give 11.0, as the sdk line has no matching prefix. With several such commands
// the greatest version wins, and with none the result is nullopt.
std::optional<ArtifactMinimumOSVersion> ArtifactCompatibilityInspector::parseLoadCommandOutput(std::string_view output) {
    std::optional<ArtifactMinimumOSVersion> greatest;
    std::string current;
    std::size_t start = 0;
    // The comparison includes the end of the output so that a last line without a newline is
    // handled; start then becomes size + 1 and the loop ends.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const std::string line = trimWhitespace(output.substr(start, end - start));
        start = end + 1;
        // The space after cmd keeps a "cmdsize 32" line from being taken as a new command.
        if (line.rfind("cmd ", 0) == 0) {
            current = line.substr(4);
            continue;
        }
        std::string_view prefix;
        if (current == "LC_BUILD_VERSION") prefix = "minos ";
        else if (current == "LC_VERSION_MIN_MACOSX") prefix = "version ";
        if (prefix.empty() || line.rfind(prefix, 0) != 0) continue;
        if (auto version = versionOf(MinimumOSMetadata::parse(trimWhitespace(line.substr(prefix.size())))))
            if (!greatest || *version > *greatest) greatest = *version;
        // At most one version line is taken from a command, even if it does not parse; later lines
        // are ignored until the next cmd line.
        current.clear();
    }
    return greatest;
}

std::expected<ArtifactCompatibilityReport, ArtifactCompatibilityInspector::Cancelled> ArtifactCompatibilityInspector::inspect(
    const std::filesystem::path& bundle, const MinimumOSMetadata& candidateMinimum, CPUArchitecture requiredArchitecture,
    const ArtifactMinimumOSVersion& currentOS, const Uuid& operationID, std::stop_token stop) const {
    ArtifactCompatibilityReport report;
    report.requiredArchitecture = requiredArchitecture;
    report.currentOS = currentOS;

    State metadata;
    switch (candidateMinimum.kind) {
        case MinimumOSMetadata::Kind::valid: metadata = {State::Kind::parsed, *versionOf(candidateMinimum), {}}; break;
        case MinimumOSMetadata::Kind::malformed: metadata = {State::Kind::malformed, {}, displayValue(candidateMinimum.rawValue)}; break;
        case MinimumOSMetadata::Kind::absent: break;
    }
    // This entry has to be pushed first, because the fallback further down takes it as
    // evidence[0].
    report.evidence.push_back({Source::sourceMetadata, metadata});

    PropertyList info = PropertyList::dictionary();
    // A missing, unreadable or non-dictionary Info.plist leaves the empty dictionary in place, so
    // the lookups below find nothing and the inspection goes on with the other evidence.
    if (auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist"); plist && plist->asDictionary()) info = std::move(*plist);

    State plistState;
    if (const PropertyList* value = info.find("LSMinimumSystemVersion"))
        plistState = value->asString() ? parseText(*value->asString()) : State{State::Kind::malformed, {}, "<non-string value>"};
    report.evidence.push_back({Source::bundleInfoPlist, plistState});

    State byArchitecture;
    if (const PropertyList* value = info.find("LSMinimumSystemVersionByArchitecture")) {
        if (value->asDictionary() == nullptr) {
            byArchitecture = {State::Kind::malformed, {}, "<invalid dictionary>"};
        } else if (const PropertyList* entry = value->find(architectureName(requiredArchitecture))) {
            byArchitecture = entry->asString() ? parseText(*entry->asString()) : State{State::Kind::malformed, {}, "<non-string value>"};
        }
    }
    report.evidence.push_back({Source::bundleArchitectureInfoPlist, byArchitecture});

    // Starts as unavailable and changes only on a parsed version, so a missing executable, a
    // failed launch, a time-out, a non-zero exit and output without a version all end up the same.
    State machO{State::Kind::unavailable, {}, {}};
    const std::filesystem::path executable = bundleMainExecutable(bundle, info).value_or(std::filesystem::path());
    if (!executable.empty() && ::access(executable.c_str(), X_OK) == 0) {
        ProcessExecutionRequest request;
        request.operationID = operationID;
        request.executableURL = tool_;
        request.arguments = {"-arch", std::string(architectureName(requiredArchitecture)), "-l", executable.string()};
        // A fixed C locale and a short PATH keep the tool's output independent of the user's
        // environment, which the text parsing relies on.
        request.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"LC_ALL", "C"}};
        request.timeout = 15;
        request.terminationGracePeriod = 2;
        request.maximumOutputByteCountPerStream = 1048576;
        request.honorsTaskCancellation = true;
        auto result = runner_->run(request, {}, stop);
        // Cancellation is the one tool failure that ends the inspection; others leave the Mach-O
        // evidence unavailable.
        if (!result && result.error().isCancellation()) return std::unexpected(Cancelled{});
        if (result && result->terminationReason == ProcessTerminationReason::exited && result->exitCode == 0)
            if (auto version = parseLoadCommandOutput(result->standardOutputText())) machO = {State::Kind::parsed, *version, {}};
    }
    report.evidence.push_back({Source::machODeploymentTarget, machO});

    // Holds pointers into report.evidence, so nothing may be added to that vector from here on.
    std::vector<const ArtifactMinimumOSEvidence*> candidates;
    std::set<ArtifactMinimumOSVersion> distinct;
    for (const auto& item : report.evidence) {
        if (item.state.kind != State::Kind::parsed) continue;
        // Source metadata counts toward the distinct versions, but not toward the requirement
        // while the bundle has a parsed version. With metadata at 12.0 and both
        // LSMinimumSystemVersion and the Mach-O target at 13.0, the requirement is 13.0 with those
        // two as basis, and the two distinct versions set the conflict flag.
        distinct.insert(item.state.version);
        if (item.source != Source::sourceMetadata) candidates.push_back(&item);
    }
    // The metadata decides by itself when the bundle gave no parsed version. If it has none
    // either, the verdict keeps its default.
    if (candidates.empty() && metadata.kind == State::Kind::parsed) candidates.push_back(&report.evidence[0]);
    if (!candidates.empty()) {
        ArtifactCompatibilityVerdict& verdict = report.verdict;
        for (const auto* item : candidates) verdict.required = std::max(verdict.required, item->state.version);
        for (const auto* item : candidates)
            if (item->state.version == verdict.required) verdict.basis.push_back(item->source);
        verdict.evidenceConflict = distinct.size() > 1;
        // Equality is compatible: a system at 13.0 meets a requirement of 13.0.
        verdict.kind = currentOS < verdict.required ? ArtifactCompatibilityVerdict::Kind::incompatible
                                                    : ArtifactCompatibilityVerdict::Kind::compatible;
    }
    // Recorded for the report; the verdict is already settled and does not depend on the
    // architectures found.
    if (auto located = BinarySlices::executableURL(bundle)) report.observedArchitectures = BinarySlices::detect(*located, sliceTools_);
    return report;
}

std::expected<ArtifactCompatibilityReport, ArtifactCompatibilityInspector::VerifyError> ArtifactCompatibilityInspector::verify(
    const std::filesystem::path& bundle, const MinimumOSMetadata& candidateMinimum, const UpdateOperationSubject& operation,
    const Uuid& operationID, CPUArchitecture requiredArchitecture, std::optional<ArtifactType> artifactType,
    const std::function<void(const std::string&)>& log, std::stop_token stop) const {
    // The version compared is the one stored with the operation, not one read at this moment; the
    // messages below print it next to the running system's description.
    const OSVersionInfo& os = operation.architectureContext.osVersion;
    const ArtifactMinimumOSVersion current{os.major, os.minor, os.patch};
    auto report = inspect(bundle, candidateMinimum, requiredArchitecture, current, operationID, stop);
    if (!report) return std::unexpected(VerifyError(Cancelled{}));
    if (log) log(report->summary());
    const ArtifactCompatibilityVerdict& verdict = report->verdict;
    // Evidence that cannot be resolved blocks the update just as a too high requirement does; the
    // two differ in category and message.
    if (verdict.kind == ArtifactCompatibilityVerdict::Kind::compatible) return *report;

    UpdateFailure failure;
    const std::string architecture(architectureName(requiredArchitecture));
    const std::string& name = operation.installation.name;
    if (verdict.kind == ArtifactCompatibilityVerdict::Kind::incompatible) {
        failure.category = UpdateErrorCategory::minimumOSIncompatible;
        failure.message = "The staged update for " + name + " requires macOS " + verdict.required.text() + " or later for " +
                          architecture + ", according to " + report->basisText() + ". This computer (" + SystemFacts::runningSystem() + ") reports version " +
                          current.text() + " for this check. Nothing was installed.";
    } else {
        failure.category = UpdateErrorCategory::minimumOSMetadataMalformed;
        failure.message = "Tandrel inspected the staged update for " + name + " but could not confirm that it runs on this computer (" +
                          SystemFacts::runningSystem() + ", reported version " + current.text() + ") on " + architecture + ". Evidence inspected: " + report->evidenceSummary() +
                          ". Nothing was installed.";
    }
    const ArchitectureContext& context = operation.architectureContext;
    const AppUpdateInfo& update = operation.updateInfo;
    failure.context.hardwareArch = context.hostArch;
    failure.context.processArch = context.processArch;
    failure.context.isRosetta = context.isRosetta;
    failure.context.selectedURL = update.downloadURL;
    const AppSourceType type = UpdateSourceAdapterRegistry::sourceType(update.providerIdentifier, AppSourceType::custom);
    // Without a provider identifier the name of the resolved source type is used, so the failure
    // context still names a source.
    failure.context.sourceIdentifier = update.providerIdentifier ? *update.providerIdentifier : std::string(rawValue(type));
    failure.context.sourceType = type;
    failure.context.sourceMetadata = update.actionPayload;
    failure.context.artifactType = artifactType;
    return std::unexpected(VerifyError(std::move(failure)));
}

}  // namespace tandrel

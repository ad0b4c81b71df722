#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/Uuid.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"
#include "model/ArtifactType.h"
#include "model/BinarySlices.h"
#include "model/UpdateFailure.h"
#include "model/UpdateOperationSubject.h"

namespace tandrel {

class ProcessRunning;

struct ArtifactMinimumOSVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    // "13.0" when patch is 0, "12.6.1" otherwise.
    std::string text() const;
    auto operator<=>(const ArtifactMinimumOSVersion&) const = default;
};

enum class ArtifactMinimumOSEvidenceSource { sourceMetadata, bundleInfoPlist, bundleArchitectureInfoPlist, machODeploymentTarget };
// "source metadata", "LSMinimumSystemVersion", "LSMinimumSystemVersionByArchitecture", "Mach-O deployment target".
std::string_view label(ArtifactMinimumOSEvidenceSource source);

struct ArtifactMinimumOSEvidenceState {
    enum class Kind { parsed, malformed, absent, unavailable };
    Kind kind = Kind::absent;
    ArtifactMinimumOSVersion version;  // parsed
    std::string displayValue;          // malformed
    bool operator==(const ArtifactMinimumOSEvidenceState&) const = default;
};

struct ArtifactMinimumOSEvidence {
    ArtifactMinimumOSEvidenceSource source;
    ArtifactMinimumOSEvidenceState state;
    bool operator==(const ArtifactMinimumOSEvidence&) const = default;
};

struct ArtifactCompatibilityVerdict {
    enum class Kind { compatible, incompatible, unresolved };
    Kind kind = Kind::unresolved;
    ArtifactMinimumOSVersion required;
    std::vector<ArtifactMinimumOSEvidenceSource> basis;
    bool evidenceConflict = false;
    bool operator==(const ArtifactCompatibilityVerdict&) const = default;
};

struct ArtifactCompatibilityReport {
    CPUArchitecture requiredArchitecture = CPUArchitecture::arm64;
    BinarySlices observedArchitectures;
    ArtifactMinimumOSVersion currentOS;
    std::vector<ArtifactMinimumOSEvidence> evidence;  // always the four sources, in order
    ArtifactCompatibilityVerdict verdict;

    bool operator==(const ArtifactCompatibilityReport&) const = default;
    std::string summary() const;
    std::string evidenceSummary() const;
    std::string basisText() const;
};

// The minimum macOS of a staged bundle from four pieces of evidence: the source's metadata,
// LSMinimumSystemVersion, LSMinimumSystemVersionByArchitecture and the executable's load
// commands, which the load-command tool prints ("cmd"/"minos"/"version" lines) when run through
// the process runner for the required architecture.
class ArtifactCompatibilityInspector {
public:
    struct Cancelled {};
    using VerifyError = std::variant<UpdateFailure, Cancelled>;

    ArtifactCompatibilityInspector(std::shared_ptr<ProcessRunning> processRunner, std::filesystem::path loadCommandTool,
                                   BinarySliceTools sliceTools = {})
        : runner_(std::move(processRunner)), tool_(std::move(loadCommandTool)), sliceTools_(std::move(sliceTools)) {}

    // Only a cancellation while the load commands are read is an error.
    std::expected<ArtifactCompatibilityReport, Cancelled> inspect(const std::filesystem::path& bundle,
                                                                  const MinimumOSMetadata& candidateMinimum,
                                                                  CPUArchitecture requiredArchitecture,
                                                                  const ArtifactMinimumOSVersion& currentOS,
                                                                  const Uuid& operationID, std::stop_token stop = {}) const;

    // Inspects for the required architecture and the context's macOS, logs the summary, and
    // returns the report when compatible; otherwise the minimumOSIncompatible or
    // minimumOSMetadataMalformed failure with its sentence.
    std::expected<ArtifactCompatibilityReport, VerifyError> verify(const std::filesystem::path& bundle,
                                                                   const MinimumOSMetadata& candidateMinimum,
                                                                   const UpdateOperationSubject& operation, const Uuid& operationID,
                                                                   CPUArchitecture requiredArchitecture,
                                                                   std::optional<ArtifactType> artifactType,
                                                                   const std::function<void(const std::string&)>& log,
                                                                   std::stop_token stop = {}) const;

    // The greatest minimum collected from the tool's output, as the lines are read.
    static std::optional<ArtifactMinimumOSVersion> parseLoadCommandOutput(std::string_view output);

private:
    std::shared_ptr<ProcessRunning> runner_;
    std::filesystem::path tool_;
    BinarySliceTools sliceTools_;
};

}  // namespace tandrel

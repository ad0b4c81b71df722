#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/AppInstallation.h"
#include "model/InstalledAppFingerprint.h"
#include "model/PlanURLRules.h"
#include "model/TypedPlanHosts.h"
#include "model/TypedPlanError.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateArtifactCandidate.h"
#include "model/UpdateCandidate.h"
#include "model/UpdateInfo.h"
#include "sources/TypedPlanBuilding.h"

namespace tandrel {

class CodeDirectoryHashReading;

// What every typed-plan builder does the same way. The builders are stateless; they read the
// installed bundle (through the injected signature reader) and never write.
namespace TypedPlanBuilderRules {

// Lower-case hexadecimal SHA-256 of the text's UTF-8 bytes.
std::string sha256HexDigest(std::string_view text);

// True when any scalar of the text is a control or format character (Cc, Cf).
bool containsControlCharacter(std::string_view text);

// The bundle's fingerprint now; when it cannot be captured, one built from the library record
// (path, trimmed identifier, version and build; no date, no hash).
InstalledAppFingerprint currentInstalledFingerprint(const AppInstallation& installation,
                                                    const CodeDirectoryHashReading& reader);

// The candidate-time check: the current fingerprint when the bundle still matches the record
// (identifier exactly, version components, build with empty as none); none when it changed.
std::optional<InstalledAppFingerprint> verifyInstalledStateUnchanged(const AppInstallation& installation,
                                                                     const CodeDirectoryHashReading& reader);

// The plan-time check: the current fingerprint equals the candidate's, field for field.
bool installedStateMatches(const UpdateCandidate& candidate, const AppInstallation& installation,
                           const CodeDirectoryHashReading& reader);

// {arm64}, {x86_64}, both for universal2, none for unknown.
std::set<CPUArchitecture> architecturesOf(ArtifactArchHint hint);

// A payload value read as a decimal integer (optional sign, digits) kept only when at least 1.
std::optional<std::int64_t> positiveCount(const std::map<std::string, std::string>& payload, std::string_view key);

// A payload value parsed as a URL; none when missing or unparsable.
std::optional<Url> payloadURL(const std::map<std::string, std::string>& payload, std::string_view key);

// zip and app: replaceApp; dmg: mountDmgCopy; pkg: pkgInstall; tar and unknown: none.
std::optional<InstallStrategy> installStrategyFor(ArtifactType kind);

// The candidate with the fields every builder forms alike (id, app, source, fingerprint, trimmed
// version and build, minimum OS, migration envelope, dates) and the builder's own parts.
struct CandidateParts {
    SourceIdentifier source;
    InstalledAppFingerprint fingerprint;
    std::optional<std::string> metadataRevision;
    std::vector<ArtifactCandidate> artifacts;
    std::optional<std::string> releaseIdentifier;
    std::optional<std::string> evidenceRevision;
    std::optional<Url> evidenceOrigin;
    std::vector<SourceAuthenticationEvidence> authentication;
};
// A candidate that breaks a construction rule is its validation error, passed on.
std::expected<UpdateCandidate, TypedPlanError> assembleCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 CandidateParts parts);

// The payload value of the key, or none.
std::optional<std::string> payloadText(const std::map<std::string, std::string>& payload, std::string_view key);

// The decoded "artifactCandidates" list of the payload; empty when missing or undecodable.
std::vector<UpdateArtifactCandidate> listedArtifactCandidates(const std::map<std::string, std::string>& payload);
// The first listed entry whose URL has the URL's absolute text, or none.
std::optional<UpdateArtifactCandidate> listedArtifactFor(const std::vector<UpdateArtifactCandidate>& listed,
                                                         const Url& url);

// The payload URL "downloadURL" and the answer's download URL must agree when both are given; the
// artifact URL is the payload's, else the answer's (none without either). False on disagreement.
bool agreedArtifactURL(const UpdateInfo& info, std::optional<Url>& artifactURL);

// The file URL of the installed bundle, the destination of an "Open App" action.
UserActionDestination installedApplicationDestination(const AppInstallation& installation);

// A user-action plan with the candidate's identity, its texts made safe and validated.
std::expected<SourceExecutionPlan, TypedPlanError> userActionPlan(const UpdateCandidate& candidate,
                                                                  std::string_view code, UserActionPlanKind kind,
                                                                  std::string_view title, std::string_view message,
                                                                  const std::optional<std::string>& actionTitle,
                                                                  UserActionDestination destination,
                                                                  const TypedPlanHosts& hosts);

// The artifact plan of the candidate's first artifact, its strategy chosen by its kind; a tar or
// unknown artifact is the builder's unsupportedArtifact carrying the kind.
template <class BuilderError>
std::expected<SourceExecutionPlan, TypedPlanError> firstArtifactPlan(
    const UpdateCandidate& candidate, const std::optional<PackageVerificationAuthorization>& authorization = std::nullopt) {
    const ArtifactCandidate& artifact = candidate.artifacts.front();
    const auto strategy = installStrategyFor(artifact.kind);
    if (!strategy) return std::unexpected(TypedPlanError(BuilderError{BuilderError::Kind::unsupportedArtifact, artifact.kind}));
    auto plan = ArtifactExecutionPlan::make(candidate, artifact.identifier, *strategy, authorization);
    if (!plan) return std::unexpected(TypedPlanError(plan.error()));
    return SourceExecutionPlan(std::move(*plan));
}

}  // namespace TypedPlanBuilderRules

// What every builder holds: the hosts it compares addresses with and the signature reader its
// fingerprints use (null: the process-wide one).
class TypedPlanBuilderBase : public TypedPlanBuilding {
public:
    explicit TypedPlanBuilderBase(TypedPlanHosts hosts = {},
                                  std::shared_ptr<const CodeDirectoryHashReading> reader = nullptr);

protected:
    const CodeDirectoryHashReading& reader() const;
    const TypedPlanHosts& hosts() const { return hosts_; }

private:
    TypedPlanHosts hosts_;
    std::shared_ptr<const CodeDirectoryHashReading> reader_;
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/CachedUpdateInfoRecord.h"
#include "model/AppInstallation.h"
#include "model/AppWithUpdate.h"
#include "model/InstalledAppFingerprint.h"
#include "model/SourceExecutionPlan.h"

namespace tandrel {

// The proof that a cached candidate may be used without asking its source again.
struct AuthenticatedCandidateEvidence {
    std::string recordFingerprint;
    InstalledAppFingerprint installedFingerprint;  // as stored in the record
    SourceIdentifier sourceIdentifier;
    double expiresAt = 0;  // seconds since 1970

    bool operator==(const AuthenticatedCandidateEvidence&) const = default;
};

// Why a cached candidate no longer applies.
enum class CandidateInvalidationReason {
    installedApplicationChanged,  // the record was altered or is empty, names another installation, or the bundle changed
    malformedMinimumOSMetadata,
    unsafeVersionTransition,
    architectureMismatch,
    cacheRecordMismatch,  // not produced by validation; kept for the callers' messages
};

// What may be done with a cached candidate.
struct CachedCandidateValidationDecision {
    struct LocallyValid {
        AuthenticatedCandidateEvidence evidence;
        bool operator==(const LocallyValid&) const = default;
    };
    struct RequiresConditionalRefresh {
        std::optional<ConditionalRequestEvidence> evidence;  // always present from validation
        CandidateRefreshRequirement requirement = CandidateRefreshRequirement::metadataExpired;
        bool operator==(const RequiresConditionalRefresh&) const = default;
    };
    struct Invalidated {
        CandidateInvalidationReason reason = CandidateInvalidationReason::installedApplicationChanged;
        bool operator==(const Invalidated&) const = default;
    };
    using Value = std::variant<LocallyValid, RequiresConditionalRefresh, Invalidated>;

    Value value = Invalidated{};

    static CachedCandidateValidationDecision locallyValid(AuthenticatedCandidateEvidence evidence) {
        return {LocallyValid{std::move(evidence)}};
    }
    static CachedCandidateValidationDecision requiresConditionalRefresh(std::optional<ConditionalRequestEvidence> evidence,
                                                                        CandidateRefreshRequirement requirement) {
        return {RequiresConditionalRefresh{std::move(evidence), requirement}};
    }
    static CachedCandidateValidationDecision invalidated(CandidateInvalidationReason reason) {
        return {Invalidated{reason}};
    }

    bool isInvalidated() const { return std::holds_alternative<Invalidated>(value); }

    bool operator==(const CachedCandidateValidationDecision&) const = default;
};

// Decides whether a cached candidate still belongs to the application installed now: locally valid
// (with the proof), usable after a conditional refresh from its source, or invalidated. Checks, in
// order: the record fingerprint (an empty one never passes), the installation id, the bundle
// identifier, the bundle on disk (currentFingerprint, or captured from installLocation when none is
// given), the minimum macOS text, the architecture flag, the version transition, then expiry (now
// strictly after expiresAt), the source (App Store and Homebrew always need a refresh) and the
// candidate's own authenticated evidence. Never fails; reads the bundle's Info.plist.
//
// `integrity` checkedAtLoad skips the first step, the record's own fingerprint against its parts:
// only for a record that comes unchanged from a snapshot whose load checked every record's
// fingerprint against the very bytes the record was read from (recordFingerprintsChecked).
enum class RecordIntegrity { toCheck, checkedAtLoad };
CachedCandidateValidationDecision validateCachedCandidate(
    const CachedUpdateInfoProvenance& provenance, const AppInstallation& installation,
    const std::optional<InstalledAppFingerprint>& currentFingerprint, double now,
    RecordIntegrity integrity = RecordIntegrity::toCheck);

// What validation would otherwise read from the installed bundle, known without reading it (a
// read memo whose stamps the bundle still carries): its fingerprint (without code-directory hash
// or executable date) and the Sparkle public key its Info.plist declares.
struct KnownInstalledBundle {
    InstalledAppFingerprint fingerprint;
    std::optional<std::string> sparklePublicKey;
};

// The same decision with the bundle's reads answered by `known`. Only for a record whose stored
// fingerprint has neither an executable date nor a code-directory hash (the known fingerprint has
// neither); for any other record the bundle is read as above.
CachedCandidateValidationDecision validateCachedCandidate(const CachedUpdateInfoProvenance& provenance,
                                                          const AppInstallation& installation,
                                                          const KnownInstalledBundle& known, double now,
                                                          RecordIntegrity integrity = RecordIntegrity::toCheck);

// Whether the bundle on disk is still the one the record was made for: same path and bundle
// identifier, same numeric version components, same build (blank counts as absent), and the
// executable date and code-directory hash when the stored fingerprint has them.
bool fingerprintsMatch(const InstalledAppFingerprint& stored, const std::optional<InstalledAppFingerprint>& current);

// Whether the candidate authenticates its artifact without a new request to its source: a clean
// https download address plus, for Sparkle, signature metadata for that address that the installed
// application's public key accepts, or, for Google Update, a package SHA-256.
bool hasAuthenticatedCandidateEvidence(const CachedUpdateInfoRecord& record, const AppInstallation& installation,
                                       const SourceIdentifier& source);

// The source of a candidate's provider identifier (trimmed), "unknown" without one.
SourceIdentifier sourceIdentifierOfCandidate(const AppUpdateInfo& candidate);

}  // namespace tandrel

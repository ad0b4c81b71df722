/*
 * Sorts a cached update candidate into one of three answers: usable as it is, usable after a
 * conditional request to its source, or no longer applicable. Both public overloads end in one
 * internal routine that runs its checks in a fixed order and returns at the first that decides, so
 * invalidation outranks a refresh and a refresh outranks local validity. The helpers before it
 * gather request evidence, compare fingerprints and test whether the candidate authenticates its
 * own download. Nothing is kept between calls, and the caller supplies the current time.
 */
#include "library/CachedCandidateValidator.h"

#include <cctype>

#include "base/Text.h"
#include "model/AppUpdateInfo.h"
#include "model/SparkleSignature.h"
#include "model/UpdatePayloadKey.h"
#include "model/VersionComparator.h"

namespace tandrel {

namespace {

using Decision = CachedCandidateValidationDecision;

// An empty stored text is still returned as a value, so it stops the fallbacks that callers try
// when a key is absent.
std::optional<std::string> payloadValue(const AppUpdateInfo& candidate, std::string_view key) {
    if (auto found = candidate.actionPayload.find(std::string(key)); found != candidate.actionPayload.end())
        return found->second;
    return std::nullopt;
}

// Lets builds compare by content: " 42 " equals "42", and a build of blanks equals a missing one.
std::optional<std::string> blankAsAbsent(const std::optional<std::string>& build) {
    if (!build) return std::nullopt;
    std::string trimmed = trimWhitespace(*build);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Each field takes the first source that has a value, so an older key is read only when the
// current one is absent. The result may have empty fields.
ConditionalRequestEvidence conditionalRequestEvidence(const AppUpdateInfo& candidate) {
    ConditionalRequestEvidence evidence;
    evidence.entityTag = payloadValue(candidate, UpdatePayloadKey::etag);
    if (!evidence.entityTag) evidence.entityTag = payloadValue(candidate, UpdatePayloadKey::legacyETag);
    evidence.lastModified = payloadValue(candidate, UpdatePayloadKey::lastModified);
    if (!evidence.lastModified) evidence.lastModified = payloadValue(candidate, "Last-Modified");
    // Without a release tag the build number identifies the release, and without a build number
    // the version does.
    evidence.releaseIdentifier = payloadValue(candidate, UpdatePayloadKey::githubReleaseTag);
    if (!evidence.releaseIdentifier) evidence.releaseIdentifier = candidate.latestBuildNumber;
    if (!evidence.releaseIdentifier) evidence.releaseIdentifier = candidate.latestVersion;
    return evidence;
}

// The scheme is lower-cased first, so its letter case does not matter. User, password and fragment
// must be absent altogether, not merely unimportant to the download.
bool isQualifyingDownloadURL(const std::optional<Url>& url) {
    if (!url) return false;
    if (toLower(url->scheme()) != "https") return false;
    auto host = url->host();
    if (!host || host->empty()) return false;
    return !url->user() && !url->password() && !url->fragment();
}

// The Sparkle public key the installed bundle declares: read from its Info.plist, or as known.
// None when it cannot be read or there is none.

std::optional<std::string> installedKeyOf(const AppInstallation& installation, const KnownInstalledBundle* known) {
    // Known facts are final: when they hold no key, the answer is none and the bundle is not read
    // as a second try.
    if (known) return known->sparklePublicKey;
    auto key = installedSparklePublicKey(installation.installLocation);
    // Two layers must both hold a value: the outer result and the key inside it.
    if (!key || !*key) return std::nullopt;
    return *key;
}

// Needs a candidate whose download address is present, since it is dereferenced without a check;
// hasAuthenticatedEvidence makes sure of that first. The key is fetched after the metadata tests
// because fetching it may read the bundle.
bool hasSparkleEvidence(const AppUpdateInfo& candidate, const AppInstallation& installation,
                        const KnownInstalledBundle* known) {
    const SparkleSignatureMetadata metadata = SparkleSignatureMetadata::fromPayload(candidate.actionPayload);
    // The signature counts only for the very address that would be downloaded, compared as whole
    // text.
    if (!metadata.artifactURL || metadata.artifactURL->absoluteString() != candidate.downloadURL->absoluteString())
        return false;
    if (!metadata.fileLength || *metadata.fileLength < 1) return false;
    if (!metadata.edSignature || metadata.edSignature->empty()) return false;
    const std::optional<std::string> key = installedKeyOf(installation, known);
    if (!key) return false;
    return validateSparkleSignatureMetadata(*key, metadata, *candidate.downloadURL).has_value();
}

// Tests the form only: 64 hexadecimal digits, which is 32 bytes, the size of a SHA-256 digest.
// Digits of either case pass, and no package is hashed here.
bool hasOmahaPackageDigest(const AppUpdateInfo& candidate) {
    auto digest = payloadValue(candidate, UpdatePayloadKey::omahaPackageSHA256);
    if (!digest || digest->size() != 64) return false;
    // The unsigned type matters, because isxdigit is undefined for negative character values.
    for (unsigned char c : *digest)
        if (!std::isxdigit(c)) return false;
    return true;
}

}  // namespace

// Only a missing identifier becomes "unknown"; a blank one becomes empty text. Letter case is
// kept, and the comparisons with source names here are exact.
SourceIdentifier sourceIdentifierOfCandidate(const AppUpdateInfo& candidate) {
    return SourceIdentifier{trimWhitespace(candidate.providerIdentifier.value_or("unknown"))};
}

// The two sides are not interchangeable: the stored fingerprint decides whether date and hash are
// compared at all. Without a current fingerprint there is no match.
bool fingerprintsMatch(const InstalledAppFingerprint& stored, const std::optional<InstalledAppFingerprint>& current) {
    if (!current) return false;
    if (stored.canonicalPath != current->canonicalPath) return false;
    if (stored.bundleIdentifier != current->bundleIdentifier) return false;
    // Versions are compared by their parsed components, so a difference in text that leaves the
    // components alike does not invalidate the record.
    if (VersionComparator::parseComponents(trimWhitespace(stored.version)).components !=
        VersionComparator::parseComponents(trimWhitespace(current->version)).components)
        return false;
    if (blankAsAbsent(stored.build) != blankAsAbsent(current->build)) return false;
    // A stored date also fails to match when the current fingerprint has none, since a filled
    // optional never equals an empty one. The hash below follows the same rule.
    if (stored.executableModificationDate &&
        stored.executableModificationDate != current->executableModificationDate)
        return false;
    if (stored.codeDirectoryHash && stored.codeDirectoryHash != current->codeDirectoryHash) return false;
    return true;
}

namespace {

// The address test has to come first, as the Sparkle check dereferences the download address. A
// source other than these two has no evidence of its own here and gets false.
bool hasAuthenticatedEvidence(const CachedUpdateInfoRecord& record, const AppInstallation& installation,
                              const SourceIdentifier& source, const KnownInstalledBundle* known) {
    const AppUpdateInfo& candidate = record.updateInfo;
    if (!isQualifyingDownloadURL(candidate.downloadURL)) return false;
    if (source.rawValue == "sparkle") return hasSparkleEvidence(candidate, installation, known);
    if (source.rawValue == "googleUpdate") return hasOmahaPackageDigest(candidate);
    return false;
}

// The installed bundle is described by `known` when given, else by the caller's fingerprint, else
// by a fresh capture. `known` also supplies the Sparkle key later, so fingerprint and key come
// from the same description.
CachedCandidateValidationDecision validate(const CachedUpdateInfoProvenance& provenance,
                                           const AppInstallation& installation,
                                           const std::optional<InstalledAppFingerprint>& currentFingerprint,
                                           const KnownInstalledBundle* known, double now, RecordIntegrity integrity) {
    const CachedUpdateInfoRecord& record = provenance.record;
    const AppUpdateInfo& candidate = record.updateInfo;

    // 1. Record integrity. An empty fingerprint means the record could not be encoded, so its
    //    integrity was never established: it does not pass.
    if (record.recordFingerprint.empty() ||
        (integrity == RecordIntegrity::toCheck &&
         computeRecordFingerprint(candidate, record.installedFingerprint) != record.recordFingerprint))
        return Decision::invalidated(CandidateInvalidationReason::installedApplicationChanged);
    // 2-3. The installation and bundle the record was made for.
    if (candidate.appInstallationId != installation.id)
        return Decision::invalidated(CandidateInvalidationReason::installedApplicationChanged);
    // Compares the record with the installation as the caller holds it; the fingerprint match
    // further down compares it with the bundle itself. Either can differ alone.
    if (record.installedFingerprint.bundleIdentifier != installation.bundleIdentifier)
        return Decision::invalidated(CandidateInvalidationReason::installedApplicationChanged);
    // 4. The bundle on disk.
    const std::optional<InstalledAppFingerprint> current =
        known                ? std::optional<InstalledAppFingerprint>(known->fingerprint)
        : currentFingerprint ? currentFingerprint
                             : InstalledAppFingerprint::capture(installation.installLocation);
    // A capture that yields nothing ends here as a changed application, because a missing current
    // fingerprint never matches.
    if (!fingerprintsMatch(record.installedFingerprint, current))
        return Decision::invalidated(CandidateInvalidationReason::installedApplicationChanged);
    // 5-7. The candidate's own rules.
    if (MinimumOSMetadata::parse(candidate.minimumOSVersion).kind == MinimumOSMetadata::Kind::malformed)
        return Decision::invalidated(CandidateInvalidationReason::malformedMinimumOSMetadata);
    if (!candidate.isArchitectureCompatible())
        return Decision::invalidated(CandidateInvalidationReason::architectureMismatch);
    // A candidate that names the installed version itself (the last check found the application
    // up to date) is ambiguous only as an update; it offers none, and is shown as up to date.
    const UpdateVersionTransition transition = candidate.versionTransition(installation);
    // Both halves are needed: an ambiguous transition that availability still reports as an update
    // is refused below.
    const bool upToDate = transition == UpdateVersionTransition::ambiguous &&
                          !AppUpdateInfo::evaluateAvailability(installation, candidate, {}).isUpdateAvailable;
    if (transition == UpdateVersionTransition::downgrade ||
        (transition == UpdateVersionTransition::ambiguous && !upToDate))
        return Decision::invalidated(CandidateInvalidationReason::unsafeVersionTransition);

    // 8-11. Whether it may be used as it is.
    const ConditionalRequestEvidence evidence = conditionalRequestEvidence(candidate);
    // The boundary itself is still valid: with expiresAt 1000, a `now` of 1000 passes and 1001
    // asks for a refresh. Expiry is tested before the source, so an expired Homebrew candidate
    // reports expired metadata.
    if (now > provenance.expiresAt)
        return Decision::requiresConditionalRefresh(evidence, CandidateRefreshRequirement::metadataExpired);
    const SourceIdentifier source = sourceIdentifierOfCandidate(candidate);
    if (source.rawValue == "appStore" || source.rawValue == "homebrew")
        return Decision::requiresConditionalRefresh(evidence,
                                                    CandidateRefreshRequirement::currentSourceTransactionRequired);
    // The proof carries the record's stored fingerprints and expiry, not the values just read from
    // the bundle, so it can be compared with the record later.
    if (hasAuthenticatedEvidence(record, installation, source, known))
        return Decision::locallyValid(
            AuthenticatedCandidateEvidence{record.recordFingerprint, record.installedFingerprint, source,
                                           provenance.expiresAt});
    // Reached by a candidate that still applies but cannot vouch for its download, so its source
    // must be asked.
    return Decision::requiresConditionalRefresh(evidence, CandidateRefreshRequirement::authenticatedEvidenceIncomplete);
}

}  // namespace

// Passing no known bundle means that a Sparkle candidate's key is read from the installed bundle.
// Expiry, fingerprints and versions are not considered here.
bool hasAuthenticatedCandidateEvidence(const CachedUpdateInfoRecord& record, const AppInstallation& installation,
                                       const SourceIdentifier& source) {
    return hasAuthenticatedEvidence(record, installation, source, nullptr);
}

CachedCandidateValidationDecision validateCachedCandidate(const CachedUpdateInfoProvenance& provenance,
                                                          const AppInstallation& installation,
                                                          const std::optional<InstalledAppFingerprint>& currentFingerprint,
                                                          double now, RecordIntegrity integrity) {
    return validate(provenance, installation, currentFingerprint, nullptr, now, integrity);
}

CachedCandidateValidationDecision validateCachedCandidate(const CachedUpdateInfoProvenance& provenance,
                                                          const AppInstallation& installation,
                                                          const KnownInstalledBundle& known, double now,
                                                          RecordIntegrity integrity) {
    const InstalledAppFingerprint& stored = provenance.record.installedFingerprint;
    // A stored date or hash is compared with one read from the bundle, which `known` lacks.
    if (stored.executableModificationDate || stored.codeDirectoryHash)
        return validate(provenance, installation, std::nullopt, nullptr, now, integrity);
    // No current fingerprint is passed because the known one takes precedence over it.
    return validate(provenance, installation, std::nullopt, &known, now, integrity);
}

}  // namespace tandrel

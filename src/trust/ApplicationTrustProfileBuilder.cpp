/*
 * Checks that an update candidate belongs to a given installation and builds the trust profile
 * that ties the two together. The build method compares application, path, bundle identifier and
 * source, then hands the candidate to acceptedSourceEvidence, which turns its claims into accepted
 * ones. The code identity is inspected once those checks have passed, and the profile is filled
 * from both inputs. The first failed check returns its own error and no profile.
 */
#include "trust/ApplicationTrustProfileBuilder.h"

#include "base/Text.h"
#include "model/RecordCoding.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(ApplicationTrustProfileError) { return UpdateErrorCategory::installationFailed; }

namespace {

using Error = ApplicationTrustProfileError;
using Claim = SourceAuthenticationEvidence::Kind;
using Accepted = AcceptedSourceAuthentication::Kind;

// Standardizes the path and then resolves symbolic links, tolerating a tail that does not exist.
// If resolution fails, the standardized form is used, so there is still a text to compare with the
// recorded canonical path.
std::string canonicalPathText(const std::filesystem::path& path) {
    const std::filesystem::path standardized = standardizedFilePath(path);
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(standardized, error);
    return urlPathText(error ? standardized : resolved);
}

}  // namespace

bool isSHA256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::expected<AcceptedSourceEvidence, ApplicationTrustProfileError> ApplicationTrustProfileBuilder::acceptedSourceEvidence(
    const UpdateCandidate& candidate) {
    AcceptedSourceEvidence accepted;
    const SourceEvidence& evidence = candidate.sourceEvidence;
    for (const SourceAuthenticationEvidence& claim : evidence.authentication) {
        // An absent value and one of nothing but whitespace both become empty here, so the cases
        // below need a single emptiness test.
        const std::string value = trimWhitespace(claim.value.value_or(""));
        switch (claim.kind) {
            case Claim::signedManifest:
                if (value.empty()) return std::unexpected(Error::invalidManifestKeyIdentifier);
                accepted.authentication.insert(AcceptedSourceAuthentication::of(Accepted::signedManifest, value));
                break;
            case Claim::artifactSHA256: {
                // The digest is lower-cased before the lookup, so an artifact matches when its
                // expectedSHA256 holds the lower-case form. At least one artifact must match; a
                // candidate without artifacts ends in unboundArtifactSHA256.
                const std::string digest = toLower(value);
                if (!isSHA256Hex(digest)) return std::unexpected(Error::invalidArtifactSHA256);
                bool bound = false;
                for (const ArtifactCandidate& artifact : candidate.artifacts) bound = bound || artifact.expectedSHA256 == digest;
                if (!bound) return std::unexpected(Error::unboundArtifactSHA256);
                accepted.authentication.insert(AcceptedSourceAuthentication::of(Accepted::artifactSHA256, digest));
                break;
            }
            case Claim::sparkleEd25519:
                if (candidate.source.rawValue != "sparkle") return std::unexpected(Error::invalidSparkleEvidence);
                // An empty text is stored as nullopt, the one form for a claim without a text, so
                // two such claims collapse into one set entry.
                accepted.authentication.insert(AcceptedSourceAuthentication::of(
                    Accepted::sparkleEd25519, value.empty() ? std::nullopt : std::optional<std::string>(value)));
                break;
            case Claim::homebrewTransaction: {
                const std::string token = toLower(value);
                // The release identifier is compared without regard to case but is not trimmed: a
                // claim of " Foo " matches "FOO" and is stored as "foo", while a release
                // identifier of "foo " is refused.
                if (candidate.source.rawValue != "homebrew" || token.empty() || !evidence.releaseIdentifier ||
                    toLower(*evidence.releaseIdentifier) != token)
                    return std::unexpected(Error::invalidHomebrewEvidence);
                accepted.authentication.insert(AcceptedSourceAuthentication::of(Accepted::homebrewTransaction, token));
                break;
            }
            case Claim::appStoreTransaction: {
                // Two optionals are compared below, with letter case kept. An empty claim passes
                // when the release identifier is absent and fails when it is present, even as an
                // empty text.
                const std::optional<std::string> product = value.empty() ? std::nullopt : std::optional<std::string>(value);
                if (candidate.source.rawValue != "appStore" || evidence.releaseIdentifier != product)
                    return std::unexpected(Error::invalidAppStoreEvidence);
                accepted.authentication.insert(AcceptedSourceAuthentication::of(Accepted::appStoreTransaction, product));
                break;
            }
            case Claim::unauthenticated: accepted.declaresUnauthenticatedMetadata = true; break;
            case Claim::httpsTransport:
                accepted.usesHTTPSTransport = true;
                // When an origin is present its scheme must be https, in any letter case. On
                // failure the flag set above is lost with the discarded result.
                if (evidence.metadataOrigin && toLower(evidence.metadataOrigin->scheme()) != "https")
                    return std::unexpected(Error::insecureHTTPSTransportClaim);
                break;
        }
    }
    return accepted;
}

std::expected<ApplicationTrustProfile, ApplicationTrustProfileError> ApplicationTrustProfileBuilder::build(
    const AppInstallation& installation, const UpdateCandidate& candidate) const {
    if (candidate.appID != installation.id) return std::unexpected(Error::applicationMismatch);
    if (canonicalPathText(installation.installLocation) != candidate.installedFingerprint.canonicalPath)
        return std::unexpected(Error::installedPathMismatch);
    // The installation's side is trimmed and the candidate's is taken as recorded, so a recorded
    // identifier with surrounding whitespace does not match.
    const std::string bundleIdentifier = trimWhitespace(installation.bundleIdentifier);
    if (bundleIdentifier != candidate.installedFingerprint.bundleIdentifier)
        return std::unexpected(Error::installedBundleIdentifierMismatch);
    if (candidate.sourceEvidence.source != candidate.source) return std::unexpected(Error::sourceMismatch);
    auto evidence = acceptedSourceEvidence(candidate);
    if (!evidence) return std::unexpected(evidence.error());

    ApplicationTrustProfile profile;
    profile.schemaVersion = 1;
    profile.applicationID = installation.id;
    profile.candidateID = candidate.id;
    profile.candidateFingerprint = candidate.fingerprint();
    profile.source = candidate.source;
    profile.installedFingerprint = candidate.installedFingerprint;
    profile.expectedBundleIdentifier = bundleIdentifier;
    profile.installedCodeIdentity = codeIdentityInspector_->inspect(installation.installLocation);
    profile.sourceEvidence = std::move(*evidence);
    return profile;
}

}  // namespace tandrel

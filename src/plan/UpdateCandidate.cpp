/*
 * Condenses a candidate's identity, artifacts and source evidence into one SHA-256 text, so a
 * change in any of the hashed fields shows up as a different fingerprint.
 */
#include "plan/UpdateCandidate.h"

namespace tandrel {

UpdateCandidateFingerprint UpdateCandidate::fingerprint() const {
    // The artifact count marks where the artifact texts end. One artifact and one authentication
    // entry give 4 + 3 + 3 + 2 = 12 texts.
    std::vector<std::string> texts = {appID.text(), source.rawValue, installedFingerprint.canonicalDigest(),
                                      std::to_string(artifacts.size())};
    for (const ArtifactCandidate& artifact : artifacts) {
        // An absent value still adds a text, so later fields keep their positions.
        texts.push_back(artifact.url ? artifact.url->absoluteString() : "");
        texts.push_back(artifact.expectedSHA256.value_or(""));
        texts.push_back(artifact.metadataOrigin.absoluteString());
    }
    texts.push_back(sourceEvidence.source.rawValue);
    texts.push_back(sourceEvidence.releaseIdentifier.value_or(""));
    texts.push_back(sourceEvidence.metadataOrigin ? sourceEvidence.metadataOrigin->absoluteString() : "");
    for (const SourceAuthenticationEvidence& evidence : sourceEvidence.authentication) {
        // The kind is hashed by its number, so reordering that enum changes existing fingerprints.
        texts.push_back(std::to_string(static_cast<int>(evidence.kind)));
        texts.push_back(evidence.value.value_or(""));
    }
    return {lengthPrefixedSHA256Hex(texts)};
}

}  // namespace tandrel

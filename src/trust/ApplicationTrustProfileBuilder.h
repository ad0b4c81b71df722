#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "model/AppInstallation.h"
#include "model/UpdateErrorCategory.h"
#include "model/UpdateCandidate.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel {

// Why a candidate could not be bound into a trust profile (no sentence of its own).
enum class ApplicationTrustProfileError {
    applicationMismatch,
    installedPathMismatch,
    installedBundleIdentifierMismatch,
    sourceMismatch,
    insecureHTTPSTransportClaim,
    invalidManifestKeyIdentifier,
    invalidArtifactSHA256,
    unboundArtifactSHA256,
    invalidSparkleEvidence,
    invalidHomebrewEvidence,
    invalidAppStoreEvidence,
};

// installationFailed for every case; with no sentence of its own the generic message is shown.
UpdateErrorCategory updateErrorCategory(ApplicationTrustProfileError error);

// Exactly 64 hexadecimal digits (either case).
bool isSHA256Hex(std::string_view text);

class ApplicationTrustProfileBuilding {
public:
    virtual ~ApplicationTrustProfileBuilding() = default;
    virtual std::expected<ApplicationTrustProfile, ApplicationTrustProfileError> build(const AppInstallation& installation,
                                                                                       const UpdateCandidate& candidate) const = 0;
};

// Binds a candidate to the installation it was made for. Refuses a mismatched candidate or
// malformed evidence; never refuses a code identity (the replacement validation decides what
// an identity permits). The code identity is read last, so a refused candidate costs no
// signature validation.
class ApplicationTrustProfileBuilder final : public ApplicationTrustProfileBuilding {
public:
    explicit ApplicationTrustProfileBuilder(std::shared_ptr<const InstalledCodeIdentityInspecting> codeIdentityInspector)
        : codeIdentityInspector_(std::move(codeIdentityInspector)) {}

    std::expected<ApplicationTrustProfile, ApplicationTrustProfileError> build(const AppInstallation& installation,
                                                                               const UpdateCandidate& candidate) const override;
    static std::expected<AcceptedSourceEvidence, ApplicationTrustProfileError> acceptedSourceEvidence(const UpdateCandidate& candidate);

private:
    std::shared_ptr<const InstalledCodeIdentityInspecting> codeIdentityInspector_;
};

}  // namespace tandrel

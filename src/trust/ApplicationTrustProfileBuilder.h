#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string_view>

#include "base/JsonError.h"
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

// JSON: the case name.
template <>
struct JsonEnumCases<ApplicationTrustProfileError> {
    static constexpr std::string_view typeName = "ApplicationTrustProfileError";
    static constexpr std::array cases = {
        std::pair{ApplicationTrustProfileError::applicationMismatch, std::string_view("applicationMismatch")},
        std::pair{ApplicationTrustProfileError::installedPathMismatch, std::string_view("installedPathMismatch")},
        std::pair{ApplicationTrustProfileError::installedBundleIdentifierMismatch,
                  std::string_view("installedBundleIdentifierMismatch")},
        std::pair{ApplicationTrustProfileError::sourceMismatch, std::string_view("sourceMismatch")},
        std::pair{ApplicationTrustProfileError::insecureHTTPSTransportClaim, std::string_view("insecureHTTPSTransportClaim")},
        std::pair{ApplicationTrustProfileError::invalidManifestKeyIdentifier,
                  std::string_view("invalidManifestKeyIdentifier")},
        std::pair{ApplicationTrustProfileError::invalidArtifactSHA256, std::string_view("invalidArtifactSHA256")},
        std::pair{ApplicationTrustProfileError::unboundArtifactSHA256, std::string_view("unboundArtifactSHA256")},
        std::pair{ApplicationTrustProfileError::invalidSparkleEvidence, std::string_view("invalidSparkleEvidence")},
        std::pair{ApplicationTrustProfileError::invalidHomebrewEvidence, std::string_view("invalidHomebrewEvidence")},
        std::pair{ApplicationTrustProfileError::invalidAppStoreEvidence, std::string_view("invalidAppStoreEvidence")},
    };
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

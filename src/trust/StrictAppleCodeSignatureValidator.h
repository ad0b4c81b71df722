#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "trust/AppleCodeNotarization.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/AuthenticatedPublisherMigration.h"
#include "trust/StrictAppleCodeInspector.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {

// A refusal of a replacement's code signature: the case with its payload and sentence.
struct StrictAppleCodeSignatureValidationFailure {
    StrictAppleCodeSignatureValidationError code;
    std::string expectedTeamIdentifier;  // replacementUnsigned, replacementTeamIdentifierMissing, and the mismatch's expected
    std::string actualTeamIdentifier;    // replacementTeamIdentifierMismatch
    std::int32_t status = 0;             // the cases with a status (diagnostics only)

    static StrictAppleCodeSignatureValidationFailure of(StrictAppleCodeSignatureValidationError code, std::string expected = {},
                                                        std::string actual = {}, std::int32_t status = 0) {
        return {code, std::move(expected), std::move(actual), status};
    }
    bool operator==(const StrictAppleCodeSignatureValidationFailure&) const = default;
    std::string description() const;
};

// The category of its case.
UpdateErrorCategory updateErrorCategory(const StrictAppleCodeSignatureValidationFailure& failure);

// The user's download approvals, as far as the replacement validation raises them.
enum class UserDownloadTrustError { needsApproval, expiredOrRevoked, bytesChanged, storageUnavailable };
std::string userDownloadTrustErrorDescription(UserDownloadTrustError error);

// The content digest of a staged bundle could not be computed (its own message).
struct ArtifactContentDigestFailure {
    std::string message;
    bool operator==(const ArtifactContentDigestFailure&) const = default;
};

using ReplacementValidationError =
    std::variant<StrictAppleCodeSignatureValidationFailure, UserDownloadTrustError, ArtifactContentDigestFailure>;

class ReplacementCodeSignatureValidating {
public:
    virtual ~ReplacementCodeSignatureValidating() = default;
    virtual std::expected<void, ReplacementValidationError> validate(const std::filesystem::path& replacement,
                                                                     const ApplicationTrustProfile& profile) const = 0;
    virtual std::expected<void, ReplacementValidationError> validateMigration(
        const std::filesystem::path& replacement, const ApplicationTrustProfile& profile,
        const std::optional<AuthenticatedPublisherMigration>& migration) const = 0;
    // Whether a replacement that validateMigration accepts for the profile and migration has
    // passed the full strict check of its code signature (every architecture, nested code and the
    // strict resource seal), so that checking it that way again finds nothing new.
    virtual bool validatesSignatureStrictly(const ApplicationTrustProfile&,
                                            const std::optional<AuthenticatedPublisherMigration>&) const {
        return false;
    }
};

// Decides whether a staged replacement continues the installed application's code identity:
// team continuity, strict validation and notarization continuity for an Apple-signed
// installation; accepted source evidence (and the approved bytes) otherwise; the migration's
// own identity for an authenticated publisher change.
class StrictAppleCodeSignatureValidator final : public ReplacementCodeSignatureValidating {
public:
    // The one content digest of a bundle (lower-case hex), or the digest's own error.
    using ContentDigest = std::function<std::expected<std::string, std::string>(const std::filesystem::path&)>;
    // "SUPublicEDKey" of the bundle's Info.plist; none when unreadable or absent.
    using SparkleKeyReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;

    StrictAppleCodeSignatureValidator(std::shared_ptr<const StrictAppleCodeInspecting> inspector,
                                      std::shared_ptr<const AppleCodeNotarizationInspecting> notarizationInspector,
                                      CodeSigningAnchors anchors, ContentDigest contentDigest, SparkleKeyReader sparkleKey);

    std::expected<void, ReplacementValidationError> validate(const std::filesystem::path& replacement,
                                                             const ApplicationTrustProfile& profile) const override;
    std::expected<void, ReplacementValidationError> validateMigration(
        const std::filesystem::path& replacement, const ApplicationTrustProfile& profile,
        const std::optional<AuthenticatedPublisherMigration>& migration) const override;
    bool validatesSignatureStrictly(const ApplicationTrustProfile& profile,
                                    const std::optional<AuthenticatedPublisherMigration>& migration) const override;

private:
    std::expected<void, ReplacementValidationError> strict(const std::filesystem::path& replacement,
                                                           const std::string& expectedTeam) const;

    std::shared_ptr<const StrictAppleCodeInspecting> inspector_;
    std::shared_ptr<const AppleCodeNotarizationInspecting> notarization_;
    CodeSigningAnchors anchors_;
    ContentDigest contentDigest_;
    SparkleKeyReader sparkleKey_;
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>

#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

// The typed-plan builder of Google Update: the candidate is bound to the product identifier and
// update endpoint that the installed Info.plist declares ("KSProductID", "KSUpdateURL"); the
// offered package's name, size and SHA-256 are taken over where the answer states them. Without a
// download the user is sent to the installed application.
class GoogleUpdateTypedPlanBuilder final : public TypedPlanBuilderBase {
public:
    using TypedPlanBuilderBase::TypedPlanBuilderBase;

    struct InstalledMetadata {
        std::string productID;
        Url updateURL;
    };

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 const TypedPlanInputs& inputs) const override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         const TypedPlanInputs& inputs) const override;

    // "KSProductID" (non-empty text) and "KSUpdateURL" (a text that parses) of the installed
    // Info.plist; anything else is missingInstalledMetadata.
    static std::expected<InstalledMetadata, GoogleUpdateTypedPlanError> installedMetadata(
        const AppInstallation& installation);
    // None or empty: none. 64 hex digits: lower-cased. Otherwise base64, standard or URL-safe, with
    // or without padding, of exactly 32 bytes, as lower-case hex; anything else invalidPackageHash.
    static std::expected<std::optional<std::string>, GoogleUpdateTypedPlanError> normalizedPackageSHA256(
        const std::optional<std::string>& text);
    // None stays none; a name is kept unchanged when it is 1 to 255 characters, not "." or "..",
    // holds no "/" or "\", and is not changed by trimming; else invalidPackageName.
    static std::expected<std::optional<std::string>, GoogleUpdateTypedPlanError> validatedPackageName(
        const std::optional<std::string>& text);
    // "google-update-" + SHA-256 of the product identifier, NUL and the endpoint identifier.
    static std::string revision(const InstalledMetadata& installed);
};

}  // namespace tandrel

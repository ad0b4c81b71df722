#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// The proof of one verified installer-package installation: the package (digests, signer,
// package identifiers), the receipts the system recorded, the application before and after, and
// when the package was authenticated and the result verified. Made by the verified-package path;
// kept in installed-state evidence and in the update history. JSON: keys are the field names,
// sets as sorted arrays, absent optionals left out.
struct PackageInstallationReceipt {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    std::string artifactIdentifier;
    std::string profileIdentifier;
    std::string artifactSHA256;
    std::optional<std::string> sourceArtifactSHA256;
    std::string installerTeamIdentifier;
    std::set<std::string> packageIdentifiers;
    std::set<std::string> observedReceiptIdentifiers;
    std::optional<std::string> targetApplicationInstallationPath;
    InstalledAppFingerprint beforeFingerprint;
    InstalledAppFingerprint afterFingerprint;
    std::int32_t installerExitCode = 0;
    double authenticatedAt = 0;  // seconds since 1970
    double verifiedAt = 0;       // seconds since 1970

    bool operator==(const PackageInstallationReceipt&) const = default;

    void toJson(JsonWriter& writer) const;
    static std::expected<PackageInstallationReceipt, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel

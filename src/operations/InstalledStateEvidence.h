#pragma once

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Uuid.h"
#include "model/InstalledAppFingerprint.h"
#include "model/PackageInstallationReceipt.h"
#include "model/PublisherMigrationReceipt.h"
#include "model/UnknownPromotionReceipt.h"
#include "model/UpdateCandidate.h"
#include "model/VersionComparator.h"

namespace tandrel {

// What installed-state evidence rests on.
enum class InstalledStateVerificationMethod {
    onDiskBundle,            // the after-state was read from the bundle on disk
    bundleIdentifier,        // the result's bundle identifier was read and compared
    versionBuildTransition,  // the version or the build changed
    sameVersionRevision,     // same version and build, different contents
    codeIdentityContinuity,  // never put into evidence, never demanded
    publisherMigration,      // a signed publisher migration was applied
    unknownPromotion,        // an artifact of a discovered source was promoted
    verifiedPackage,         // installed from a verified installer package
    sourceReconciliation,    // the source's own transaction confirmed the result
};

template <>
struct JsonEnumCases<InstalledStateVerificationMethod> {
    static constexpr std::string_view typeName = "InstalledStateVerificationMethod";
    static constexpr std::array cases = {
        std::pair{InstalledStateVerificationMethod::onDiskBundle, std::string_view("onDiskBundle")},
        std::pair{InstalledStateVerificationMethod::bundleIdentifier, std::string_view("bundleIdentifier")},
        std::pair{InstalledStateVerificationMethod::versionBuildTransition, std::string_view("versionBuildTransition")},
        std::pair{InstalledStateVerificationMethod::sameVersionRevision, std::string_view("sameVersionRevision")},
        std::pair{InstalledStateVerificationMethod::codeIdentityContinuity, std::string_view("codeIdentityContinuity")},
        std::pair{InstalledStateVerificationMethod::publisherMigration, std::string_view("publisherMigration")},
        std::pair{InstalledStateVerificationMethod::unknownPromotion, std::string_view("unknownPromotion")},
        std::pair{InstalledStateVerificationMethod::verifiedPackage, std::string_view("verifiedPackage")},
        std::pair{InstalledStateVerificationMethod::sourceReconciliation, std::string_view("sourceReconciliation")},
    };
};

inline std::string_view rawValue(InstalledStateVerificationMethod method) { return enumRawValue(method); }
// Exactly the nine raw values, letter case counting; none for any other text.
inline std::optional<InstalledStateVerificationMethod> installedStateVerificationMethod(std::string_view raw) {
    return enumFromRawValue<InstalledStateVerificationMethod>(raw);
}

// What the operation manager observed on disk after a run, bound to the plan that ran, with the
// receipts a special installation produced. The ledger completes an operation only on such
// evidence. A plain value in memory only; equal when every field is (the methods as a set, the
// time stamp included).
struct InstalledStateEvidence {
    Uuid operationID;
    UpdateCandidateFingerprint candidateFingerprint;
    SourceIdentifier source;
    InstalledAppFingerprint beforeFingerprint;  // the plan's, taken when the plan was made
    InstalledAppFingerprint afterFingerprint;   // captured after the run
    NormalizedVersion observedVersion;          // the after-version trimmed, never empty
    std::optional<std::string> observedBuild;   // the after-build trimmed; none when empty
    bool sameVersionRevision = false;
    std::optional<UpdateVersionTransition> versionTransition;  // classified before the run
    std::optional<PublisherMigrationReceipt> publisherMigrationReceipt;
    std::optional<UnknownPromotionReceipt> unknownPromotionReceipt;
    std::optional<PackageInstallationReceipt> packageInstallationReceipt;
    std::set<InstalledStateVerificationMethod> verificationMethods;
    double verifiedAt = 0;  // seconds since 1970

    bool operator==(const InstalledStateEvidence&) const = default;

    bool has(InstalledStateVerificationMethod method) const { return verificationMethods.contains(method); }
};

}  // namespace tandrel

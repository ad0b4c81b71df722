/*
 * Turns what is on disk after a run into the evidence the ledger needs. It chooses the bundle to
 * read, captures its fingerprint, compares version and build with the plan's earlier fingerprint,
 * and copies in the receipts. All refusals come before the record is filled, so the caller gets
 * either a complete record or one error.
 */
#include "operations/InstalledStateEvidenceBuilder.h"

#include <system_error>

#include "base/Text.h"

namespace tandrel {

std::expected<InstalledStateEvidence, InstalledStateEvidenceBuilderError> InstalledStateEvidenceBuilder::build(
    const Inputs& inputs) {
    using Method = InstalledStateVerificationMethod;
    // A package receipt names the place its own after-state was read from, and that path takes
    // precedence over the install location.
    const std::filesystem::path location = inputs.packageInstallationReceipt
                                               ? std::filesystem::path(inputs.packageInstallationReceipt->afterFingerprint.canonicalPath)
                                               : inputs.installLocation;
    std::error_code error;
    // The error_code overload does not throw; a path that cannot be examined is reported as
    // missing, as is a failed capture below.
    if (!std::filesystem::exists(location, error)) return std::unexpected(InstalledStateEvidenceBuilderError::applicationMissing);
    auto after = InstalledAppFingerprint::capture(location);
    if (!after) return std::unexpected(InstalledStateEvidenceBuilderError::applicationMissing);
    if (trimWhitespace(after->bundleIdentifier).empty())
        return std::unexpected(InstalledStateEvidenceBuilderError::bundleIdentifierMissing);
    const std::string afterVersion = trimWhitespace(after->version);
    if (afterVersion.empty()) return std::unexpected(InstalledStateEvidenceBuilderError::versionMissing);

    const InstalledAppFingerprint& before = inputs.identity.installedFingerprint;
    const NormalizedVersion observed = NormalizedVersion::make(afterVersion);
    const std::optional<std::string> observedBuild = nonEmptyTrimmed(after->build);
    // Only numeric components and trimmed builds count. Version 2.1 build 345 before and after
    // gives true; build 346 after gives false. A missing build equals a blank one.
    const bool sameVersionRevision =
        VersionComparator::parseComponents(trimWhitespace(before.version)).components == observed.components &&
        nonEmptyTrimmed(before.build) == observedBuild;

    InstalledStateEvidence evidence;
    evidence.operationID = inputs.operationID;
    evidence.candidateFingerprint = inputs.identity.candidateFingerprint;
    evidence.source = inputs.identity.source;
    evidence.beforeFingerprint = before;
    // Moves the captured fingerprint out, so everything derived from it has to be computed above.
    evidence.afterFingerprint = std::move(*after);
    evidence.observedVersion = observed;
    evidence.observedBuild = observedBuild;
    evidence.sameVersionRevision = sameVersionRevision;
    evidence.versionTransition = inputs.versionTransition;
    evidence.publisherMigrationReceipt = inputs.publisherMigrationReceipt;
    evidence.unknownPromotionReceipt = inputs.unknownPromotionReceipt;
    evidence.packageInstallationReceipt = inputs.packageInstallationReceipt;
    // Exactly one of the last two methods is listed, matching the flag stored above.
    evidence.verificationMethods = {Method::onDiskBundle, Method::bundleIdentifier,
                                    sameVersionRevision ? Method::sameVersionRevision : Method::versionBuildTransition};
    if (inputs.resultCarriesSourceTransaction) evidence.verificationMethods.insert(Method::sourceReconciliation);
    // Each receipt adds its method only when present, which keeps the set in step with the stored
    // receipts.
    if (evidence.publisherMigrationReceipt) evidence.verificationMethods.insert(Method::publisherMigration);
    if (evidence.unknownPromotionReceipt) evidence.verificationMethods.insert(Method::unknownPromotion);
    if (evidence.packageInstallationReceipt) evidence.verificationMethods.insert(Method::verifiedPackage);
    // The time is the caller's; no clock is read here.
    evidence.verifiedAt = inputs.verifiedAt;
    return evidence;
}

}  // namespace tandrel

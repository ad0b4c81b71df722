#pragma once

#include <string_view>

namespace tandrel {

// The keys of a candidate's action payload: every provider that writes an entry and every reader
// (records, actions, plans, the engine, cache validation) names it from here.
namespace UpdatePayloadKey {
// Where the update comes from and how it is applied.
inline constexpr std::string_view downloadURL = "downloadURL";
inline constexpr std::string_view websiteURL = "websiteURL";
inline constexpr std::string_view downloadSize = "downloadSize";
inline constexpr std::string_view artifactCandidates = "artifactCandidates";
// App Store.
inline constexpr std::string_view appStoreID = "appStoreID";
inline constexpr std::string_view appStoreURL = "appStoreURL";
inline constexpr std::string_view appStoreUpdateAvailable = "appStoreUpdateAvailable";
// Homebrew.
inline constexpr std::string_view token = "token";
inline constexpr std::string_view homebrewInstallsPackage = "homebrewInstallsPackage";
// Sparkle feeds, and the signature of the artifact they name.
inline constexpr std::string_view feedURL = "feedURL";
inline constexpr std::string_view sparkleFeedURL = "sparkleFeedURL";
inline constexpr std::string_view sparkleEnclosures = "sparkleEnclosures";
inline constexpr std::string_view sparkleMinimumAutoupdateVersion = "sparkleMinimumAutoupdateVersion";
inline constexpr std::string_view sparkleSignatureArtifactURL = "sparkleSignatureArtifactURL";
inline constexpr std::string_view sparkleEdSignature = "sparkleEdSignature";
inline constexpr std::string_view sparkleFileLength = "sparkleFileLength";
inline constexpr std::string_view publisherUpgradeReviewRequired = "publisherUpgradeReviewRequired";
// The validators a feed answered with.
inline constexpr std::string_view etag = "etag";
inline constexpr std::string_view legacyETag = "ETag";  // read only, from older records
inline constexpr std::string_view lastModified = "lastModified";
// The GitHub release a candidate came from.
inline constexpr std::string_view githubOwner = "githubOwner";
inline constexpr std::string_view githubRepository = "githubRepository";
inline constexpr std::string_view githubReleaseTag = "githubReleaseTag";
// A custom rule's update address (also read under "updateURL" and "feedURL").
inline constexpr std::string_view customUpdateURL = "customUpdateURL";
inline constexpr std::string_view updateURL = "updateURL";
// Google Update (Omaha).
inline constexpr std::string_view googleUpdateProductID = "googleUpdateProductID";
inline constexpr std::string_view googleUpdateEndpointIdentifier = "googleUpdateEndpointIdentifier";
inline constexpr std::string_view omahaPackageName = "omahaPackageName";
inline constexpr std::string_view omahaPackageSize = "omahaPackageSize";
inline constexpr std::string_view omahaPackageSHA256 = "omahaPackageSHA256";
// A publisher migration proposal and its signature.
inline constexpr std::string_view publisherMigrationPayload = "publisherMigrationPayload";
inline constexpr std::string_view publisherMigrationSignature = "publisherMigrationSignature";
// Vendor maintenance rules.
inline constexpr std::string_view tableauMaintenance = "tableauMaintenance";
inline constexpr std::string_view tableauMaintenanceUnavailable = "tableauMaintenanceUnavailable";
// Where the fallback search for an application of unknown source found its candidate.
inline constexpr std::string_view unknownSourceDiscovery = "unknownSourceDiscovery";
inline constexpr std::string_view unknownDiscoveredProvider = "unknownDiscoveredProvider";
inline constexpr std::string_view unknownDiscoveryOrigin = "unknownDiscoveryOrigin";
inline constexpr std::string_view unknownMetadataOrigin = "unknownMetadataOrigin";
// Architecture choice and migration, set from the plan.
inline constexpr std::string_view archCompatible = "archCompatible";
inline constexpr std::string_view archSelectionReason = "archSelectionReason";
inline constexpr std::string_view archIncompatibleReason = "archIncompatibleReason";
inline constexpr std::string_view archMigrationRequiresConfirmation = "archMigrationRequiresConfirmation";
inline constexpr std::string_view archMigrationApproved = "archMigrationApproved";
inline constexpr std::string_view archMigrationReason = "archMigrationReason";
inline constexpr std::string_view archMigrationFromArch = "archMigrationFromArch";
inline constexpr std::string_view archMigrationToArch = "archMigrationToArch";
inline constexpr std::string_view archMigrationSelectedURL = "archMigrationSelectedURL";
inline constexpr std::string_view archMigrationFallbackURL = "archMigrationFallbackURL";
// Markers the engine and version rules set.
inline constexpr std::string_view sameVersionRevisionEvidence = "sameVersionRevisionEvidence";
inline constexpr std::string_view versionBranchUnavailable = "versionBranchUnavailable";
}  // namespace UpdatePayloadKey

}  // namespace tandrel

/*
 * Builds model objects for tests from a few arguments and fixed values for the rest, so equal
 * arguments give the factories equal input on each call.
 */
#include "support/ModelFixtures.h"

#include <stdexcept>

namespace tandrel::test {

AppInstallation makeInstallation(std::string currentVersion, std::optional<std::string> buildNumber,
                                 std::string bundleIdentifier, std::filesystem::path location,
                                 std::optional<std::string> providerIdentifier) {
    return AppInstallation::make(std::nullopt, "App", std::move(bundleIdentifier), std::move(currentVersion),
                                 std::move(buildNumber), std::move(location), std::nullopt, std::nullopt,
                                 std::move(providerIdentifier), HomebrewStatus::unknown(), 1.7e9, std::nullopt);
}

AppUpdateInfo makeCandidate(std::string latestVersion, std::optional<std::string> latestBuildNumber,
                            std::optional<std::string> providerIdentifier,
                            std::map<std::string, std::string> actionPayload) {
    AppUpdateInfo candidate;
    // Every candidate gets this same id, and the installation id below comes from a fixed bundle
    // identifier and path, whatever installation the test uses. A test that needs distinct or
    // matching ids must set them on the returned object.
    candidate.id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    candidate.appInstallationId = AppInstallation::stableIdentifier("com.example.app", "/Applications/App.app");
    candidate.latestVersion = std::move(latestVersion);
    candidate.latestBuildNumber = std::move(latestBuildNumber);
    candidate.providerIdentifier = std::move(providerIdentifier);
    candidate.actionPayload = std::move(actionPayload);
    return candidate;
}

PackageVerificationProfile makePackageProfile(std::string identifier, std::set<SourceIdentifier> sources,
                                              std::string targetBundleIdentifier, std::set<std::string> teams,
                                              std::set<std::string> packages, std::vector<std::string> receipts,
                                              std::set<std::string> prefixes) {
    // The target bundle identifier goes in twice, so the profile and its postcondition name the
    // same application. Receipts belong to the postcondition, while prefixes are passed right
    // after the packages, unlike the order of this function's own parameters.
    auto profile = PackageVerificationProfile::validate(1, identifier, sources, targetBundleIdentifier, teams, packages, prefixes,
                                                        PackageScriptPolicy::expectedInstallerSignature,
                                                        PackagePostconditionDefinition::make(targetBundleIdentifier, receipts));
    // Values that fail validation stop the test here with the reason, before the result is
    // dereferenced.
    if (!profile) throw std::runtime_error("test package profile: " + profile.error().description());
    return *profile;
}

}  // namespace tandrel::test

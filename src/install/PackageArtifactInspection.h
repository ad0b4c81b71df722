#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "model/PackageVerification.h"

namespace tandrel {

// What inspection learned of one installer package, without root: its digest and size (and those
// of the artifact it came from), its installer signer and the assessments, its component package
// identifiers and every path its payload writes, whether it carries scripts, the one application
// it installs and that application's identity, and how the package's origin was proven.
struct PackageArtifactInspection {
    std::string artifactSHA256;
    std::int64_t artifactByteCount = 0;
    std::optional<std::string> sourceArtifactSHA256;
    std::optional<std::int64_t> sourceArtifactByteCount;
    std::string installerTeamIdentifier;
    bool hasSecureTimestamp = false;
    bool gatekeeperAccepted = false;
    bool notarizationAccepted = false;
    bool compatibilityAccepted = false;
    std::set<std::string> packageIdentifiers;
    std::set<std::string> payloadPaths;
    bool containsInstallScripts = false;
    std::string targetApplicationBundleIdentifier;
    std::string targetApplicationTeamIdentifier;
    std::string targetApplicationVersion;
    std::optional<std::string> targetApplicationBuild;
    std::optional<std::string> targetApplicationInstallationPath;
    bool targetApplicationPassedStrictValidation = false;
    std::set<PackageSourceIntegrityMechanism> sourceIntegrity;

    bool operator==(const PackageArtifactInspection&) const = default;
};

}  // namespace tandrel

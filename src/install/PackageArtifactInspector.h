#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "download/ArtifactDownloading.h"
#include "install/PackageArtifactInspection.h"
#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/PackageVerification.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "process/ProcessRunner.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/InstalledCodeIdentity.h"
#include "trust/StrictAppleCodeInspector.h"

namespace tandrel {

// Where the inspection's tools are: the package tool and the assessment tool (the program's own
// in production, which read flat packages themselves), the Mach-O tool for slices and load
// commands, and the user's private temporary folder for the expansion.
struct PackageInspectionTools {
    std::filesystem::path pkgutil;
    std::filesystem::path spctl;
    std::filesystem::path loadCommandTool;
    BinarySliceTools sliceTools;
    std::filesystem::path temporaryFolder;
};

class PackageArtifactInspecting {
public:
    virtual ~PackageArtifactInspecting() = default;
    // The package's record, or the first failure: a PackageAuthenticationError for a package
    // that is plainly unusable, else the process runner's, the file system's or the
    // compatibility inspector's error.
    virtual std::expected<PackageArtifactInspection, UpdateErrorValue> inspect(
        const std::filesystem::path& packageURL, const DownloadedArtifact& packageArtifact, const DownloadedArtifact& sourceArtifact,
        const ArtifactExecutionPlan& plan, const std::optional<PackageVerificationProfile>& profile,
        const std::set<PackageSourceIntegrityMechanism>& sourceIntegrity, const ArchitectureContext& architectureContext,
        const Uuid& operationID, std::stop_token stop) = 0;
};

// Inspects an installer package without root: the signature check and the install assessment of
// the package tools, a full expansion into "Tandrel-PackageInspection-<operation>" (0700, in the
// user's temporary folder, removed after every inspection), its component descriptions, payload
// paths and scripts, the one application it installs for this Mac's architecture, and that
// application's identity, strict signature, notarization and compatibility. Keeps no state
// between calls; two inspections of different operations may run at once.
class PackageArtifactInspector final : public PackageArtifactInspecting {
public:
    struct PackageMetadata {
        std::string identifier;
        std::optional<std::string> installLocation;
        std::optional<std::filesystem::path> payloadURL;
    };
    struct PackagedApplication {
        std::filesystem::path stagedURL;
        std::filesystem::path installationURL;
        auto operator<=>(const PackagedApplication&) const = default;
    };

    PackageArtifactInspector(std::shared_ptr<ProcessRunning> processRunner,
                             std::shared_ptr<const InstalledCodeIdentityInspecting> identityInspector,
                             std::shared_ptr<const StrictAppleCodeInspecting> strictCodeInspector,
                             std::shared_ptr<const AppleCodeNotarizationInspecting> notarizationInspector, PackageInspectionTools tools);

    std::expected<PackageArtifactInspection, UpdateErrorValue> inspect(
        const std::filesystem::path& packageURL, const DownloadedArtifact& packageArtifact, const DownloadedArtifact& sourceArtifact,
        const ArtifactExecutionPlan& plan, const std::optional<PackageVerificationProfile>& profile,
        const std::set<PackageSourceIntegrityMechanism>& sourceIntegrity, const ArchitectureContext& architectureContext,
        const Uuid& operationID, std::stop_token stop) override;

    // The inspection's steps over an expansion folder, public for their tests.
    static std::optional<std::vector<PackageMetadata>> readPackageInfo(const std::filesystem::path& expansion);
    // None: a component's payload cannot be used (packageRelationshipMismatch).
    static std::optional<std::set<std::string>> collectPayloadPaths(const std::vector<PackageMetadata>& metadata,
                                                                    const std::optional<PackageVerificationProfile>& profile);
    static bool detectInstallScripts(const std::filesystem::path& expansion);
    static std::vector<PackagedApplication> locatePackagedApplication(const std::vector<PackageMetadata>& metadata,
                                                                      const std::string& bundleIdentifier);

private:
    std::shared_ptr<ProcessRunning> runner_;
    std::shared_ptr<const InstalledCodeIdentityInspecting> identity_;
    std::shared_ptr<const StrictAppleCodeInspecting> strict_;
    std::shared_ptr<const AppleCodeNotarizationInspecting> notarization_;
    PackageInspectionTools tools_;
};

}  // namespace tandrel

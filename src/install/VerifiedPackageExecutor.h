#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/Clock.h"
#include "base/Uuid.h"
#include "download/ArtifactDownloading.h"
#include "download/ArtifactStaging.h"
#include "download/UpdateResourceScheduler.h"
#include "execution/UpdateProgressReporter.h"
#include "install/PackageArtifactInspector.h"
#include "install/PackageAuthentication.h"
#include "install/VerifiedPackageInstaller.h"
#include "model/ArchitectureContext.h"
#include "model/PackageInstallationReceipt.h"
#include "model/PackageVerification.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "operations/UpdateTargetMutationTracker.h"
#include "process/ProcessRunner.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/InstalledCodeIdentity.h"

namespace tandrel {

// What the executor needs of the update operation: its identifier, the installed application, and
// the tracker it tells when the system installer is about to change the application (none: no one
// is told).
struct VerifiedPackageOperation {
    Uuid id;
    std::filesystem::path installLocation;
    UpdateTargetMutationTracker* mutationTracker = nullptr;
    // The operation's log (any thread); none: lines go to the progress reporter, when there is one.
    std::function<void(std::string_view, LogLevel)> log;
};

// Runs one package update from the download to a verified result: download under a download
// lease, a disk image opened read-only, inspection, authentication, then under the program's one
// system-mutation lease the application closed, the helper's installation, the application
// closed again (an installer may relaunch it), the installed version awaited and the receipts
// read; the result is the installation receipt. Blocks its calling thread (never the main
// thread); reports progress through the reporter, which applies it on the main thread.
class VerifiedPackageExecutor {
public:
    struct Dependencies {
        ArchitectureContext architectureContext;
        ArtifactDownloading* downloader = nullptr;
        ArtifactStaging* artifactStager = nullptr;
        PackageArtifactInspecting* inspector = nullptr;
        VerifiedPackageInstalling* installer = nullptr;
        std::shared_ptr<ProcessRunning> processRunner;
        UpdateResourceScheduler* scheduler = nullptr;
        PackageVerificationRegistry registry;
        VerifiedPackageApplicationControlling* applicationController = nullptr;
        const InstalledExecutablePublisherInspecting* installedExecutablePublisherInspector = nullptr;
        std::filesystem::path pkgutil;  // the receipt check's tool
        // The folder the installer's volume "/" stands for (the package tools' target root): where
        // a package's installation paths are looked up afterwards.
        std::filesystem::path installationVolume = "/";
        Clock* clock = nullptr;         // the installed-version polling's sleeps
        std::function<double()> now;    // the current date (seconds since 1970)
    };

    explicit VerifiedPackageExecutor(Dependencies dependencies);

    std::expected<PackageInstallationReceipt, UpdateErrorValue> execute(const ArtifactExecutionPlan& plan,
                                                                        const ApplicationTrustProfile& trustProfile,
                                                                        const VerifiedPackageOperation& operation,
                                                                        UpdateProgressReporter* reporter, std::stop_token stop = {});

    std::expected<PackageInstallationReceipt, UpdateErrorValue> installAuthenticatedPackage(
        const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile, const VerifiedPackageOperation& operation,
        const DownloadedArtifact& sourceArtifact, const DownloadedArtifact& packageArtifact,
        const std::set<PackageSourceIntegrityMechanism>& sourceIntegrity, const std::optional<PackageVerificationProfile>& profile,
        UpdateProgressReporter* reporter, std::stop_token stop = {});

    // True exactly while the installer call is outstanding (a cancellation then waits).
    bool systemMutationInProgress() const { return systemMutationInProgress_.load(); }
    // A cancellation from another thread: true when the installer has not started, which it then
    // never does (the run ends as cancelled at its next step, and the caller may remove what the
    // run staged); false while the installer runs, whose run then ends on its own.
    bool cancelUnlessInstalling();

    // The file's size and SHA-256, read in 1 MiB pieces; packageRelationshipMismatch unless it is
    // a non-empty regular file (not a link).
    static std::expected<DownloadedArtifact, UpdateErrorValue> computeFileSHA256(const std::filesystem::path& file);

private:
    std::optional<InstalledAppFingerprint> waitForInstalledApplication(const std::filesystem::path& bundle, const std::string& version,
                                                                       const std::optional<std::string>& build) const;
    std::set<std::string> observedReceiptIdentifiers(const std::set<std::string>& identifiers, const Uuid& operationID) const;
    std::expected<PackageInstallationReceipt, UpdateErrorValue> installUnderLease(
        const ArtifactExecutionPlan& plan, const VerifiedPackageOperation& operation, const DownloadedArtifact& packageArtifact,
        const AuthenticatedPackage& package, const std::optional<PackageVerificationProfile>& profile, UpdateProgressReporter* reporter,
        std::stop_token stop);
    // Starts the installer's window unless the run was cancelled: under one lock with
    // `cancelUnlessInstalling`, so a cancellation is either seen here or waits for the installer.
    bool beginSystemMutation(std::stop_token stop);
    void endSystemMutation();

    Dependencies dependencies_;
    std::mutex mutationMutex_;
    bool cancelled_ = false;  // guarded by mutationMutex_
    std::atomic<bool> systemMutationInProgress_{false};  // written under mutationMutex_
};

}  // namespace tandrel

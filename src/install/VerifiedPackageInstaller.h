#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "base/Clock.h"
#include "download/ArtifactDownloading.h"
#include "helper/WardkeepClientError.h"
#include "install/PackageAuthentication.h"
#include "model/UpdateFailure.h"
#include "platform/RunningApplications.h"
#include "shared/WardkeepProtocol.h"

namespace tandrel {

// Installs one authenticated package; the executor's only way to the installer.
class VerifiedPackageInstalling {
public:
    virtual ~VerifiedPackageInstalling() = default;
    virtual std::expected<void, UpdateErrorValue> install(const AuthenticatedPackage& package, const DownloadedArtifact& packageFile) = 0;
};

// Hands the package to the privileged helper, which checks path, size, digest, signature, team
// and assessment again on its own and runs the installer as root. The helper's refusal (77) is
// helperRevalidationFailed, another status installerFailed with it, any other failure of the
// client the repair error; other errors pass unchanged.
class SemanticPrivilegedPackageInstaller final : public VerifiedPackageInstalling {
public:
    // The helper ends the installation on its own time-out; this waits for that reply.
    static constexpr double kTimeoutSeconds = kWardkeepPackageInstallSeconds + kWardkeepReplyMarginSeconds;
    // The client's installVerifiedPackage (package path, digest, byte count, team, time-out).
    using InstallCall = std::function<std::expected<void, WardkeepClientError>(const std::filesystem::path&, const std::string&,
                                                                                std::int64_t, const std::string&, double)>;

    explicit SemanticPrivilegedPackageInstaller(InstallCall client) : client_(std::move(client)) {}
    std::expected<void, UpdateErrorValue> install(const AuthenticatedPackage& package, const DownloadedArtifact& packageFile) override;

private:
    InstallCall client_;
};

// Closes every running instance of an application; true when none is left.
class VerifiedPackageApplicationControlling {
public:
    virtual ~VerifiedPackageApplicationControlling() = default;
    virtual bool terminateApplication(const std::string& bundleIdentifier) = 0;
};

// The quit request to every instance (bundle identifier compared exactly), up to 19 waits of
// 0.25 s on the clock, then the forced quit to those still running and the same wait again.
class WorkspaceVerifiedPackageApplicationController final : public VerifiedPackageApplicationControlling {
public:
    WorkspaceVerifiedPackageApplicationController(RunningApplicationControlling& applications, Clock& clock)
        : applications_(applications), clock_(clock) {}
    bool terminateApplication(const std::string& bundleIdentifier) override;

private:
    std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) const;
    bool waitForTermination(const std::string& bundleIdentifier);

    RunningApplicationControlling& applications_;
    Clock& clock_;
};

}  // namespace tandrel

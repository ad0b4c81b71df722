#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/JsonError.h"
#include "base/Url.h"
#include "model/AppInstallation.h"
#include "model/AppUpdateInfo.h"
#include "model/ArchitectureContext.h"
#include "model/ArtifactType.h"
#include "model/BinarySlices.h"
#include "model/UpdateSourceAdapterDescriptor.h"

namespace tandrel {

// A check the downloaded application must pass. Stored as its raw value (the case name).
enum class ArtifactVerificationStep { verifyAppBundle, verifyArchitecture };

template <>
struct JsonEnumCases<ArtifactVerificationStep> {
    static constexpr std::string_view typeName = "ArtifactVerificationStep";
    static constexpr std::array cases = {
        std::pair{ArtifactVerificationStep::verifyAppBundle, std::string_view("verifyAppBundle")},
        std::pair{ArtifactVerificationStep::verifyArchitecture, std::string_view("verifyArchitecture")},
    };
};

inline std::string_view rawValue(ArtifactVerificationStep step) { return enumRawValue(step); }

// What an update of one installed application is expected to be, stated before anything is
// downloaded: source, container, bundle name, architecture, install strategy and checks.
struct DownloadPlan {
    std::optional<Url> url;
    ArtifactType expectedContainerType = ArtifactType::unknown;
    std::optional<std::string> expectedAppBundleName;
    std::optional<CPUArchitecture> expectedArch;
    InstallStrategy installStrategy = InstallStrategy::openApp;
    std::vector<ArtifactVerificationStep> verificationSteps;

    bool operator==(const DownloadPlan&) const = default;

    // Never fails. May start the slice tools (when the installation carries no identity) and then
    // blocks until they finish: not for the UI thread.
    static DownloadPlan make(const AppUpdateInfo& update, const AppInstallation& installation,
                             const ArchitectureContext& context, const ArchitectureOverrideReading& defaults,
                             const BinarySliceTools& tools = {});

    // Keys are the field names; "url", "expectedAppBundleName" and "expectedArch" are left out when
    // absent; the other three are required.
    void toJson(JsonWriter& writer) const;
    static std::expected<DownloadPlan, JsonError> fromJson(const JsonReader& reader);
};

// The architecture an update of an installation must carry: the user's override for its bundle
// identifier; else x86_64 for an Intel-only executable on an Apple-silicon host (it keeps running
// translated); else the context's preferred architecture. Unknown slices (none, or both flags
// false) and universal ones fall through to the preferred architecture.
CPUArchitecture requiredArchitecture(const AppInstallation& installation,
                                     const std::optional<BinarySlices>& installedSlices,
                                     const ArchitectureContext& context, const ArchitectureOverrideReading& defaults);

}  // namespace tandrel

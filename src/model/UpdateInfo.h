#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/Url.h"
#include "base/Uuid.h"
#include "model/ReleaseNotesResult.h"

namespace tandrel {

// A provider's answer for one installation; the engine turns it into an AppUpdateInfo.
struct UpdateInfo {
    Uuid id;
    Uuid appId;  // the installation's identifier
    std::string providerIdentifier;
    std::string latestVersion;
    std::optional<std::string> latestBuildNumber;
    std::optional<std::string> releaseNotes;
    std::optional<Url> releaseNotesURL;
    std::optional<ReleaseNotesResult> releaseNotesResult;
    std::optional<Url> downloadURL;
    std::optional<Url> homepageURL;
    std::optional<std::string> minimumOSVersion;
    std::optional<double> publishedDate;  // seconds since 1970
    bool isPreRelease = false;
    std::map<std::string, std::string> actionPayload;

    bool operator==(const UpdateInfo&) const = default;
};

}  // namespace tandrel

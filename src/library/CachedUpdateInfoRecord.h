#pragma once

#include <string>

#include "model/AppUpdateInfo.h"
#include "plan/InstalledAppFingerprint.h"

namespace tandrel {

// One cached update candidate with the fingerprint of the installation it was found for and its
// own record fingerprint. (The cache's coding and fingerprinting live with the cache.)
struct CachedUpdateInfoRecord {
    AppUpdateInfo updateInfo;
    InstalledAppFingerprint installedFingerprint;
    std::string recordFingerprint;

    bool operator==(const CachedUpdateInfoRecord&) const = default;
};

// A cached candidate as the update-information cache hands it out.
struct CachedUpdateInfoProvenance {
    CachedUpdateInfoRecord record;
    double createdAt = 0;  // seconds since 1970
    double expiresAt = 0;

    bool operator==(const CachedUpdateInfoProvenance&) const = default;
};

}  // namespace tandrel

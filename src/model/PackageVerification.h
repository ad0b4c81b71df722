#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "model/SourceExecutionPlan.h"

namespace tandrel {

// A qualified package profile: which sources may deliver the package and which installed
// application it must update.
struct PackageVerificationProfile {
    std::set<SourceIdentifier> allowedSources;
    std::string targetBundleIdentifier;

    bool operator==(const PackageVerificationProfile&) const = default;
};

// The qualified package profiles by identifier. The program's built-in registry belongs to the
// verified package installation; it is passed to whoever needs it.
struct PackageVerificationRegistry {
    std::map<std::string, PackageVerificationProfile, std::less<>> profilesByIdentifier;

    // The profile stored under the identifier with white space and line breaks trimmed, or nullptr.
    const PackageVerificationProfile* profile(std::string_view identifier) const;
};

}  // namespace tandrel

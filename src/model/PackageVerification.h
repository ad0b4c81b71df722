#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "model/SourceExecutionPlan.h"

namespace tandrel {

// What a package installation must leave behind: the package receipts the system must record.
struct PackagePostconditionDefinition {
    std::set<std::string> requiredReceiptIdentifiers;

    bool operator==(const PackagePostconditionDefinition&) const = default;
};

// A qualified package profile: which sources may deliver the package, which installed application
// it must update, who may sign it, which package identifiers it may carry and what it must leave.
struct PackageVerificationProfile {
    std::set<SourceIdentifier> allowedSources;
    std::string targetBundleIdentifier;
    std::set<std::string> expectedInstallerTeamIdentifiers{};
    std::set<std::string> allowedPackageIdentifiers{};
    PackagePostconditionDefinition postcondition{};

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

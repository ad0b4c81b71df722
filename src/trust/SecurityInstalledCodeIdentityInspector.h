#pragma once

#include <memory>

#include "platform/CodeSigningAnchors.h"
#include "trust/InstalledCodeIdentity.h"

namespace tandrel {

// The code identity read by our own code-signing layer (platform/StaticCode): the signature is
// validated on every architecture with its resources, then against "anchor apple generic",
// where Apple's anchor is the configured anchor set.
class SecurityInstalledCodeIdentityInspector final : public InstalledCodeIdentityInspecting {
public:
    explicit SecurityInstalledCodeIdentityInspector(CodeSigningAnchors anchors) : anchors_(std::move(anchors)) {}
    InstalledCodeIdentity inspect(const std::filesystem::path& application) const override;

private:
    CodeSigningAnchors anchors_;
};

// The team whose Apple-anchored certificate signed the executable on every architecture,
// without validating the bundle's sealed resources.
class SecurityInstalledExecutablePublisherInspector final : public InstalledExecutablePublisherInspecting {
public:
    explicit SecurityInstalledExecutablePublisherInspector(CodeSigningAnchors anchors) : anchors_(std::move(anchors)) {}
    std::optional<std::string> inspect(const std::filesystem::path& application) const override;

private:
    CodeSigningAnchors anchors_;
};

// A path standardised as a file URL would be, with the symbolic links of its existing part
// resolved (what every inspector opens).
std::filesystem::path resolvedCodePath(const std::filesystem::path& path);

// Trimmed, upper-case, and exactly ten letters or digits; none otherwise.
std::optional<std::string> normalizedTeamIdentifier(std::string_view text);

// "anchor apple generic and certificate leaf[subject.OU] = \"<team>\"".
std::string teamRequirementText(const std::string& normalizedTeam);

}  // namespace tandrel

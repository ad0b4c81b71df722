#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/PackageArtifactInspection.h"
#include "model/PackageVerification.h"
#include "model/SourceExecutionPlan.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel {

// The program's package verification profiles: a fixed built-in set of five vendor installer
// packages that Homebrew casks deliver, none read from a file or the network.
namespace VerifiedPackageProfiles {

// The version and build an installed application must show for a cask version.
struct ExpectedApplicationVersion {
    std::string version;
    std::optional<std::string> build;

    bool operator==(const ExpectedApplicationVersion&) const = default;
};

// Excel, Teams, Zoom, NordVPN, Google Drive, each through the validating constructor (one that
// failed would be left out). Built once per process, on first use; immutable.
const std::vector<PackageVerificationProfile>& all();

// The profile of a cask token (lower-cased, not trimmed), or none for any other token.
std::optional<PackageVerificationProfile> profile(std::string_view caskToken);

// The application version and build a cask version stands for, or none when the token has no
// rule or the version (up to its first comma, trimmed) does not fit it.
std::optional<ExpectedApplicationVersion> expectedApplicationVersion(std::string_view caskToken, std::string_view caskVersion);

}  // namespace VerifiedPackageProfiles

// The registry built from VerifiedPackageProfiles::all(), once per process: the only registry the
// program uses. The composition root hands copies to the services that resolve profile names.
const PackageVerificationRegistry& builtInPackageVerificationRegistry();

// Whether the integrity inspection proved for a package is bound to the plan's source evidence
// and to the evidence the operation's trust profile accepted (Sparkle: Ed25519 on all three sides;
// Homebrew: the cask's catalogue document, HTTPS, the cask token and, when the plan names a digest,
// that digest and the cask checksum). Any other source is never bound.
bool sourceIntegrityIsBound(const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& trustProfile,
                            const PackageArtifactInspection& inspection);

// Where a packaged application may be installed: an absolute path without "/../" that is, once
// standardised, /Applications, /Library, /usr/local or /opt or lies below one of them.
bool isAllowedPackageInstallationLocation(std::string_view path);
// The same paths after standardisation, or an allowed location.
bool packageInstallationLocationMatches(std::string_view observed, std::string_view expected);

}  // namespace tandrel

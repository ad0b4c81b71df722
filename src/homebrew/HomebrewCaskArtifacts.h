#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Url.h"
#include "model/ArchitectureContext.h"
#include "model/UpdateArtifactCandidate.h"
#include "homebrew/HomebrewCaskInfo.h"

namespace tandrel {

// The download URL of a cask for one architecture: the per-architecture URL when it parses, else
// the URL template with its "#{arch}", "#{arch_suffix}" and "#{archSuffix}" placeholders filled
// from the architecture values (or, without placeholders, the other architecture's value swapped
// for this one's), else the URL as it stands.
std::optional<Url> resolvedCaskDownloadURL(const HomebrewCaskInfo& cask, CPUArchitecture architecture);

// The expected SHA-256 of the architecture's download: the per-architecture digest, else the
// cask's; lower-cased, and only when it is 64 hexadecimal digits.
std::optional<std::string> caskArtifactSHA256(const HomebrewCaskInfo& cask, CPUArchitecture architecture);

// resolvedCaskDownloadURL, else the cask's URL as it stands.
std::optional<Url> caskDownloadURL(const HomebrewCaskInfo& cask, CPUArchitecture architecture);

// The cask's artifact candidates for the architectures it supports: one universal2 candidate
// when both resolve to the same URL and digest, else an arm64 and an x86_64 candidate, else one
// candidate of unknown architecture for the plain URL.
std::vector<UpdateArtifactCandidate> caskArchitectureArtifacts(const HomebrewCaskInfo& cask);

}  // namespace tandrel

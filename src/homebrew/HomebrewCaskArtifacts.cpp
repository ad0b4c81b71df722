/*
 * Turns what is known about one cask into download URLs, expected digests and artifact candidates
 * for a CPU architecture. The URL and digest functions each look at the per-architecture entry
 * first and then at the cask-wide value; caskArchitectureArtifacts runs both for arm64 and x86_64
 * and merges or splits the results. Calls share no cask state, so their order does not matter.
 * Input that is absent or unusable ends as an empty optional or a missing candidate.
 */
#include "homebrew/HomebrewCaskArtifacts.h"

#include "base/Regex.h"
#include "base/Text.h"
#include "model/AppInstallation.h"

namespace tandrel {

namespace {

const std::optional<std::string>& entryFor(const HomebrewCaskArchValues& values, CPUArchitecture architecture) {
    return architecture == CPUArchitecture::arm64 ? values.arm : values.intel;
}

CPUArchitecture otherArchitecture(CPUArchitecture architecture) {
    return architecture == CPUArchitecture::arm64 ? CPUArchitecture::x86_64 : CPUArchitecture::arm64;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again: "a" to "aa" turns "aba" into "aabaa" and stops. `from` must not be empty, as an
// empty text is found at every position.
bool replaceAll(std::string& text, std::string_view from, std::string_view to) {
    bool replaced = false;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        replaced = true;
    }
    return replaced;
}

std::optional<std::string> trimmedValue(const std::optional<HomebrewCaskArchValues>& values,
                                        CPUArchitecture architecture) {
    if (!values) return std::nullopt;
    const auto& entry = entryFor(*values, architecture);
    if (!entry) return std::nullopt;
    return trimWhitespace(*entry);
}

// The suffix keeps two identifiers apart when both architectures share a URL but differ in digest.
UpdateArtifactCandidate candidateFor(const Url& url, ArtifactArchHint hint, std::optional<std::string> digest) {
    UpdateArtifactCandidate candidate;
    candidate.identifier = url.absoluteString();
    if (hint == ArtifactArchHint::arm64) candidate.identifier += "#arm64";
    if (hint == ArtifactArchHint::x86_64) candidate.identifier += "#x86_64";
    candidate.url = url;
    candidate.archHint = hint;
    candidate.variantHint = detectReleaseChannelToken(toLower(url.lastPathComponent()));
    candidate.containerType = artifactTypeFromExtension(url.pathExtension());
    candidate.expectedSHA256 = std::move(digest);
    return candidate;
}

}  // namespace

std::optional<Url> resolvedCaskDownloadURL(const HomebrewCaskInfo& cask, CPUArchitecture architecture) {
    if (cask.archURLs) {
        if (const auto& entry = entryFor(*cask.archURLs, architecture)) {
            if (auto url = Url::parse(*entry)) return url;
        }
    }
    if (!cask.url) return std::nullopt;
    const auto value = trimmedValue(cask.archValues, architecture);
    if (!value || value->empty()) return Url::parse(*cask.url);

    // A value that brings its own separator is kept: both "arm64" and "-arm64" turn
    // "app#{arch_suffix}.dmg" into "app-arm64.dmg".
    const std::string suffix = (value->starts_with("-") || value->starts_with("_")) ? *value : "-" + *value;
    std::string text = *cask.url;
    const bool replacedArch = replaceAll(text, "#{arch}", *value);
    if (replaceAll(text, "#{arch_suffix}", suffix)) {
        replaceAll(text, "#{archSuffix}", suffix);
        return Url::parse(text);
    }
    if (replaceAll(text, "#{archSuffix}", suffix)) return Url::parse(text);
    if (replacedArch) return Url::parse(text);

    // With arm "arm64" and Intel "x64", "app-x64.dmg" becomes "app-arm64.dmg" for arm64. A URL
    // that already holds this architecture's value is left alone.
    const auto other = trimmedValue(cask.archValues, otherArchitecture(architecture));
    if (other && !other->empty() && *other != *value && text.find(*other) != std::string::npos &&
        text.find(*value) == std::string::npos) {
        replaceAll(text, *other, *value);
        return Url::parse(text);
    }
    return Url::parse(*cask.url);
}

std::optional<std::string> caskArtifactSHA256(const HomebrewCaskInfo& cask, CPUArchitecture architecture) {
    static const Regex kDigest = Regex::fromLiteral("^[0-9a-f]{64}$");
    // A per-architecture entry displaces the cask-wide digest even when it is malformed; the
    // result is then nullopt, not the cask-wide digest.
    std::optional<std::string> taken = cask.sha256;
    if (cask.archSHA256) {
        if (const auto& entry = entryFor(*cask.archSHA256, architecture)) taken = entry;
    }
    if (!taken) return std::nullopt;
    std::string digest = toLower(trimWhitespace(*taken));
    if (!kDigest.matchesWhole(digest)) return std::nullopt;
    return digest;
}

std::optional<Url> caskDownloadURL(const HomebrewCaskInfo& cask, CPUArchitecture architecture) {
    if (auto url = resolvedCaskDownloadURL(cask, architecture)) return url;
    if (cask.url) return Url::parse(*cask.url);
    return std::nullopt;
}

std::vector<UpdateArtifactCandidate> caskArchitectureArtifacts(const HomebrewCaskInfo& cask) {
    // A cask that does not say whether it supports an architecture counts as supporting it.
    const std::optional<Url> armURL =
        cask.supportsArm.value_or(true) ? resolvedCaskDownloadURL(cask, CPUArchitecture::arm64) : std::nullopt;
    const std::optional<Url> intelURL =
        cask.supportsIntel.value_or(true) ? resolvedCaskDownloadURL(cask, CPUArchitecture::x86_64) : std::nullopt;
    const auto armDigest = caskArtifactSHA256(cask, CPUArchitecture::arm64);
    const auto intelDigest = caskArtifactSHA256(cask, CPUArchitecture::x86_64);

    // Two missing digests also compare equal, so a shared URL without any digest still gives one
    // universal2 candidate.
    if (armURL && intelURL && *armURL == *intelURL && armDigest == intelDigest)
        return {candidateFor(*armURL, ArtifactArchHint::universal2, armDigest)};

    std::vector<UpdateArtifactCandidate> candidates;
    if (armURL) candidates.push_back(candidateFor(*armURL, ArtifactArchHint::arm64, armDigest));
    if (intelURL) candidates.push_back(candidateFor(*intelURL, ArtifactArchHint::x86_64, intelDigest));
    if (!candidates.empty()) return candidates;

    if (!cask.url) return {};
    const auto url = Url::parse(*cask.url);
    if (!url) return {};
    return {candidateFor(*url, ArtifactArchHint::unknown, armDigest)};
}

}  // namespace tandrel

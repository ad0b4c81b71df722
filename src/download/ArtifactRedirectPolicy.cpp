/*
 * Decides which URLs an artifact download may reach. `forPlan` picks one of three policy cases
 * from a plan's expected digest and source, and `permits` tests a URL against the chosen case.
 * Scheme and host are tested before the case is looked at, so no case can loosen the https rule.
 * Hosts are compared as ASCII lower-case text; suffixes also lose their outer dots before
 * matching.
 */
#include "download/ArtifactRedirectPolicy.h"

#include "model/SourceExecutionPlan.h"

namespace tandrel {

namespace {

std::string asciiLowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string withoutEdgeDots(std::string text) {
    const auto first = text.find_first_not_of('.');
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of('.');
    return text.substr(first, last - first + 1);
}

// The character before the suffix must be a dot, so that a longer name ending in the same letters
// fails: for "github.com" (10 characters), "api.github.com" (14) is tested at index 3, a dot,
// while "notgithub.com" (13) has a "t" at index 2.
bool hostMatchesSuffix(const std::string& host, const std::string& rawSuffix) {
    const std::string suffix = withoutEdgeDots(asciiLowered(rawSuffix));
    if (suffix.empty()) return false;
    if (host == suffix) return true;
    return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

}  // namespace

ArtifactRedirectPolicy ArtifactRedirectPolicy::allowedHTTPSHostSuffixes(std::set<std::string> suffixes) {
    return ArtifactRedirectPolicy(AllowedHTTPSHostSuffixes{std::move(suffixes)});
}

ArtifactRedirectPolicy ArtifactRedirectPolicy::sameHost() { return ArtifactRedirectPolicy(SameHost{}); }

ArtifactRedirectPolicy ArtifactRedirectPolicy::anyHTTPSHost() { return ArtifactRedirectPolicy(AnyHTTPSHost{}); }

const std::set<std::string>& ArtifactRedirectPolicy::gitHubHostSuffixes() {
    static const std::set<std::string> suffixes{"github.com", "githubusercontent.com"};
    return suffixes;
}

const std::set<std::string>& ArtifactRedirectPolicy::googleHostSuffixes() {
    static const std::set<std::string> suffixes{"google.com", "googleusercontent.com", "gvt1.com"};
    return suffixes;
}

ArtifactRedirectPolicy ArtifactRedirectPolicy::forPlan(const ArtifactExecutionPlan& plan) {
    // Tested before the source, so a plan with a digest gets the widest policy whatever its source
    // is.
    if (plan.artifact.expectedSHA256) return anyHTTPSHost();
    const std::string& source = plan.identity.source.rawValue;
    if (source == SourceIdentifier::github().rawValue) return allowedHTTPSHostSuffixes(gitHubHostSuffixes());
    if (source == SourceIdentifier::googleUpdate().rawValue) return allowedHTTPSHostSuffixes(googleHostSuffixes());
    // This source alone is not enough: without that release identifier the plan falls to the
    // same-host rule.
    if (source == SourceIdentifier::unknownFallback().rawValue &&
        plan.sourceEvidence.releaseIdentifier == std::optional<std::string>("boundedGitHubResolver")) {
        return allowedHTTPSHostSuffixes(gitHubHostSuffixes());
    }
    return sameHost();  // sparkle, custom and every other source
}

bool ArtifactRedirectPolicy::permits(const Url& firstURL, const Url& url) const {
    if (asciiLowered(url.scheme()) != "https") return false;
    const std::string host = asciiLowered(url.host().value_or(""));
    if (host.empty()) return false;
    if (std::holds_alternative<AnyHTTPSHost>(case_)) return true;
    if (std::holds_alternative<SameHost>(case_)) {
        const std::string firstHost = asciiLowered(firstURL.host().value_or(""));
        return !firstHost.empty() && firstHost == host;
    }
    // An empty set lets no host through.
    for (const auto& suffix : std::get<AllowedHTTPSHostSuffixes>(case_).suffixes) {
        if (hostMatchesSuffix(host, suffix)) return true;
    }
    return false;
}

}  // namespace tandrel

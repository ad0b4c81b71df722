#pragma once

#include <set>
#include <string>
#include <variant>

#include "base/Url.h"

namespace tandrel {

struct ArtifactExecutionPlan;

// Which hosts the download of an artifact may reach: every redirect hop and the final response
// are tested against it, always together with the download's first URL (never the previous hop).
// Plain https only, under every policy.
class ArtifactRedirectPolicy {
public:
    // An https URL whose host equals one of the suffixes or ends with a dot and one of them.
    struct AllowedHTTPSHostSuffixes {
        std::set<std::string> suffixes;
        bool operator==(const AllowedHTTPSHostSuffixes&) const = default;
    };
    // An https URL on the host of the download's first URL (ports and paths are not compared).
    struct SameHost {
        bool operator==(const SameHost&) const = default;
    };
    // Any https URL with a host.
    struct AnyHTTPSHost {
        bool operator==(const AnyHTTPSHost&) const = default;
    };
    using Case = std::variant<AllowedHTTPSHostSuffixes, SameHost, AnyHTTPSHost>;

    static ArtifactRedirectPolicy allowedHTTPSHostSuffixes(std::set<std::string> suffixes);
    static ArtifactRedirectPolicy sameHost();
    static ArtifactRedirectPolicy anyHTTPSHost();

    // GitHub's web domain and its release-asset domain; Google's main, user-content and
    // software-download domains.
    static const std::set<std::string>& gitHubHostSuffixes();
    static const std::set<std::string>& googleHostSuffixes();

    // The policy for downloading a plan's artifact: any https host when the artifact carries an
    // expected SHA-256 (the digest proves the bytes), else by the plan's source.
    static ArtifactRedirectPolicy forPlan(const ArtifactExecutionPlan& plan);

    // Whether `url` may be fetched in a download that began at `firstURL`.
    bool permits(const Url& firstURL, const Url& url) const;

    const Case& value() const { return case_; }
    bool operator==(const ArtifactRedirectPolicy&) const = default;

private:
    explicit ArtifactRedirectPolicy(Case value) : case_(std::move(value)) {}
    Case case_;
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

// The typed-plan builder of GitHub releases: the candidate is bound to one release (owner,
// repository, tag); a download is accepted only from that release's download path on the GitHub
// web host; without a download the user is sent to the release page.
class GitHubTypedPlanBuilder final : public TypedPlanBuilderBase {
public:
    using TypedPlanBuilderBase::TypedPlanBuilderBase;

    struct ReleaseIdentity {
        std::string owner;
        std::string repository;
        std::string tag;
    };

    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(const UpdateInfo& info,
                                                                 const AppInstallation& installation, double checkedAt,
                                                                 const TypedPlanInputs& inputs) const override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         const TypedPlanInputs& inputs) const override;

    // The three payload texts, unchanged, when present, non-empty and valid.
    static std::expected<ReleaseIdentity, GitHubTypedPlanError> releaseIdentity(const UpdateInfo& info);
    // At most maxLength characters, not "." or "..", and ^[A-Za-z0-9][A-Za-z0-9._-]*$.
    static bool isValidRepositoryComponent(std::string_view text, std::size_t maxLength);
    // The release-tag rule: at most 200 characters, untrimmable, no "/" at either end, no final
    // ".", none of "//", "..", "@{", no blank, "~", "^", ":", "?", "*", "[", "\", no control
    // character, and no "/" piece that starts with "." or ends with ".lock" (any case).
    static bool isValidReleaseTag(std::string_view tag);

private:
    std::expected<Url, GitHubTypedPlanError> releasePageURL(const std::optional<Url>& releaseNotesURL,
                                                            const ReleaseIdentity& identity) const;
    bool isGitHubHTTPSURL(const Url& url) const;
    bool isReleaseDownloadURL(const Url& url, const ReleaseIdentity& identity) const;
};

}  // namespace tandrel

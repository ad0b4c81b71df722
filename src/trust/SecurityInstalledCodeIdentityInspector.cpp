/*
 * Classifies how an installed application is signed, and separately finds the team behind its
 * executable. Both inspections resolve the path, open the code and read its signing information,
 * then test it against requirements under the configured anchors. The first reports each outcome
 * as its own kind of identity; the second gives a team or nothing. The path and team helpers are
 * shared with the strict inspector, so a change to them affects it too.
 */
#include "trust/SecurityInstalledCodeIdentityInspector.h"

#include "base/Text.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"

namespace tandrel {

namespace status = codeSigningStatus;

std::filesystem::path resolvedCodePath(const std::filesystem::path& path) {
    std::error_code error;
    // ".." is removed from the text before links are followed: "/a/link/../b" becomes "/a/b"
    // wherever the link points.
    const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute : resolved;
}

std::optional<std::string> normalizedTeamIdentifier(std::string_view text) {
    const std::string team = toUpper(trimWhitespace(text));
    if (team.size() != 10) return std::nullopt;
    // Explicit ASCII ranges also keep quotes and backslashes out of the requirement text built
    // from the team.
    for (char c : team)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return team;
}

// The team is inserted without escaping, so it must already be normalised.
std::string teamRequirementText(const std::string& normalizedTeam) {
    return "anchor apple generic and certificate leaf[subject.OU] = \"" + normalizedTeam + "\"";
}

InstalledCodeIdentity SecurityInstalledCodeIdentityInspector::inspect(const std::filesystem::path& application) const {
    using Failure = InstalledCodeIdentityInspectionFailure;
    const std::filesystem::path path = resolvedCodePath(application);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return InstalledCodeIdentity::unavailable(Failure::pathUnavailable);
    auto code = StaticCode::createWithPath(path);
    if (!code) return InstalledCodeIdentity::unavailable(Failure::staticCodeUnavailable);
    auto information = code->signingInformation();
    if (!information) {
        // Having no signature is a finding about the application, not a failure to inspect it.
        if (information.error() == status::kUnsigned) return InstalledCodeIdentity::unsignedCode();
        return InstalledCodeIdentity::unavailable(Failure::signingInformationUnavailable);
    }
    const auto signingIdentifier = trimmedNonEmpty(information->identifier);
    const auto teamIdentifier = trimmedNonEmpty(information->teamIdentifier);
    std::optional<std::string> designatedRequirement;
    // A requirement that cannot be read is left empty and does not stop the inspection.
    if (auto requirement = code->designatedRequirement(anchors_)) designatedRequirement = trimmedNonEmpty(std::string_view(requirement->text()));
    // Flag 0x2 marks an ad hoc signature, which has no certificate and would otherwise end as
    // nonAppleSigned when valid.
    if ((information->flags & 0x2) != 0) return InstalledCodeIdentity::adHoc(signingIdentifier, designatedRequirement);
    // Validated first without a requirement, so a broken signature is reported as invalid and not
    // as a failed anchor test.
    if (const std::int32_t result = code->checkValidity(codeSigningFlag::kCheckAllArchitectures); result != status::kOk)
        return InstalledCodeIdentity::invalid(result, teamIdentifier, signingIdentifier, designatedRequirement);
    auto anchor = CodeRequirement::compile("anchor apple generic");
    if (!anchor) return InstalledCodeIdentity::unavailable(Failure::signingInformationUnavailable);
    // Code that meets the anchor but names no team ends as nonAppleSigned.
    if (code->checkValidity(codeSigningFlag::kCheckAllArchitectures, &*anchor, anchors_) == status::kOk && teamIdentifier)
        return InstalledCodeIdentity::appleSigned(*teamIdentifier, signingIdentifier, designatedRequirement);
    return InstalledCodeIdentity::nonAppleSigned(signingIdentifier, designatedRequirement);
}

std::optional<std::string> SecurityInstalledExecutablePublisherInspector::inspect(const std::filesystem::path& application) const {
    const std::filesystem::path path = resolvedCodePath(application);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return std::nullopt;
    auto code = StaticCode::createWithPath(path);
    if (!code) return std::nullopt;
    auto information = code->signingInformation();
    if (!information || !information->teamIdentifier || (information->flags & 0x2) != 0) return std::nullopt;
    const auto team = normalizedTeamIdentifier(*information->teamIdentifier);
    if (!team) return std::nullopt;
    auto requirement = CodeRequirement::compile(teamRequirementText(*team));
    if (!requirement) return std::nullopt;
    const std::uint32_t flags = codeSigningFlag::kCheckAllArchitectures | codeSigningFlag::kDoNotValidateResources;
    // The team read above is only what the signature states; this check ties it to the leaf
    // certificate.
    if (code->checkValidity(flags, &*requirement, anchors_) != status::kOk) return std::nullopt;
    return team;
}

}  // namespace tandrel

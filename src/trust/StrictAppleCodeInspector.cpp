/*
 * Decides whether code is validly signed by one expected team, and reports the first obstacle as
 * its own case. Cheap comparisons come first and the full validation last, so a wrong team is
 * reported without validating the code. Path resolution, team normalisation and the requirement
 * text come from the installed-identity inspector.
 */
#include "trust/StrictAppleCodeInspector.h"

#include "base/Text.h"
#include "platform/CodeSigningStatus.h"
#include "platform/StaticCode.h"
#include "trust/InstalledCodeIdentity.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"

namespace tandrel {

StrictAppleCodeInspectionResult SecurityStrictAppleCodeInspector::inspect(const std::filesystem::path& path,
                                                                          std::string_view expectedTeam) const {
    using Case = StrictAppleCodeInspectionResult::Case;
    const auto expected = normalizedTeamIdentifier(expectedTeam);
    if (!expected) return StrictAppleCodeInspectionResult::of(Case::invalidExpectedTeamIdentifier);
    auto code = StaticCode::createWithPath(resolvedCodePath(path));
    if (!code) return StrictAppleCodeInspectionResult::of(Case::codeUnavailable);
    auto information = code->signingInformation();
    if (!information)
        return StrictAppleCodeInspectionResult::of(information.error() == codeSigningStatus::kUnsigned ? Case::unsignedCode : Case::signingInformationUnavailable);
    const auto team = trimmedNonEmpty(information->teamIdentifier);
    if (!team) return StrictAppleCodeInspectionResult::of(Case::teamIdentifierMissing);
    const std::string actual = toUpper(*team);
    // Equality with the normalised team also proves the form of `actual`, which is only
    // upper-cased, before it goes into the requirement text.
    if (actual != *expected) return StrictAppleCodeInspectionResult::of(Case::teamIdentifierMismatch, actual, *expected);
    auto requirement = CodeRequirement::compile(teamRequirementText(actual));
    if (!requirement) return StrictAppleCodeInspectionResult::of(Case::invalidExpectedTeamIdentifier);
    // Signature and requirement are checked in one call, so failing either gives
    // strictValidationFailed, told apart only by the status.
    const std::int32_t status = code->checkValidity(kStrictFlags, &*requirement, anchors_);
    if (status != codeSigningStatus::kOk) return StrictAppleCodeInspectionResult::of(Case::strictValidationFailed, "", "", status);
    return StrictAppleCodeInspectionResult::of(Case::valid, actual);
}

}  // namespace tandrel

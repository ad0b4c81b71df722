#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/CodeSigningAnchors.h"

namespace tandrel {

// The outcome of one strict inspection of code against an expected publisher team.
struct StrictAppleCodeInspectionResult {
    enum class Case {
        valid,                          // teamIdentifier: the code's, normalised
        teamIdentifierMismatch,         // expected, actual (both normalised)
        strictValidationFailed,         // status
        codeUnavailable,
        unsignedCode,                   // "unsigned"
        signingInformationUnavailable,
        teamIdentifierMissing,
        invalidExpectedTeamIdentifier,
    };
    Case kind = Case::codeUnavailable;
    std::string teamIdentifier;  // valid; actual of a mismatch
    std::string expected;        // teamIdentifierMismatch
    std::int32_t status = 0;     // strictValidationFailed

    static StrictAppleCodeInspectionResult of(Case kind, std::string teamIdentifier = {}, std::string expected = {},
                                              std::int32_t status = 0) {
        StrictAppleCodeInspectionResult result;
        result.kind = kind;
        result.teamIdentifier = std::move(teamIdentifier);
        result.expected = std::move(expected);
        result.status = status;
        return result;
    }

    bool operator==(const StrictAppleCodeInspectionResult&) const = default;
};

class StrictAppleCodeInspecting {
public:
    virtual ~StrictAppleCodeInspecting() = default;
    virtual StrictAppleCodeInspectionResult inspect(const std::filesystem::path& code, std::string_view expectedTeam) const = 0;
};

// Strict inspection with our own code-signing layer: the expected team is checked for form
// before the code is opened; the signature is then validated on every architecture with nested
// code and strict resource checks, against "anchor apple generic and certificate
// leaf[subject.OU] = <team>" under the configured anchors.
class SecurityStrictAppleCodeInspector final : public StrictAppleCodeInspecting {
public:
    explicit SecurityStrictAppleCodeInspector(CodeSigningAnchors anchors) : anchors_(std::move(anchors)) {}
    StrictAppleCodeInspectionResult inspect(const std::filesystem::path& code, std::string_view expectedTeam) const override;

    // The flags of every strict check: all architectures, nested code, strict validation.
    static constexpr std::uint32_t kStrictFlags = 25;

private:
    CodeSigningAnchors anchors_;
};

}  // namespace tandrel

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/JsonError.h"
#include "base/Text.h"

namespace tandrel {

// Why an installed application's signature could not be read.
enum class InstalledCodeIdentityInspectionFailure { pathUnavailable, staticCodeUnavailable, signingInformationUnavailable };

template <>
struct JsonEnumCases<InstalledCodeIdentityInspectionFailure> {
    static constexpr std::string_view typeName = "InstalledCodeIdentityInspectionFailure";
    static constexpr std::array cases = {
        std::pair{InstalledCodeIdentityInspectionFailure::pathUnavailable, std::string_view("pathUnavailable")},
        std::pair{InstalledCodeIdentityInspectionFailure::staticCodeUnavailable, std::string_view("staticCodeUnavailable")},
        std::pair{InstalledCodeIdentityInspectionFailure::signingInformationUnavailable,
                  std::string_view("signingInformationUnavailable")},
    };
};

// What an application's code signature says about it, reduced to one value. The payload
// fields a case does not carry stay empty.
struct InstalledCodeIdentity {
    enum class Case {
        appleSigned,     // validates under the Apple anchor and names a team
        adHoc,           // the ad-hoc flag is set (whether or not it validates)
        nonAppleSigned,  // validates, but not under the Apple anchor, or without a team
        unsignedCode,    // no signature ("unsigned" in JSON)
        invalid,         // the signature does not validate: status and the claimed texts
        unavailable,     // the signature cannot be read: failure
    };
    Case kind = Case::unsignedCode;
    std::optional<std::string> teamIdentifier;         // appleSigned (always present), invalid
    std::optional<std::string> signingIdentifier;      // all signed cases
    std::optional<std::string> designatedRequirement;  // all signed cases
    std::int32_t status = 0;                           // invalid
    InstalledCodeIdentityInspectionFailure failure = InstalledCodeIdentityInspectionFailure::pathUnavailable;  // unavailable

    static InstalledCodeIdentity appleSigned(std::string teamIdentifier, std::optional<std::string> signingIdentifier,
                                             std::optional<std::string> designatedRequirement);
    static InstalledCodeIdentity adHoc(std::optional<std::string> signingIdentifier,
                                       std::optional<std::string> designatedRequirement);
    static InstalledCodeIdentity nonAppleSigned(std::optional<std::string> signingIdentifier,
                                                std::optional<std::string> designatedRequirement);
    static InstalledCodeIdentity unsignedCode();
    static InstalledCodeIdentity invalid(std::int32_t status, std::optional<std::string> teamIdentifier,
                                         std::optional<std::string> signingIdentifier,
                                         std::optional<std::string> designatedRequirement);
    static InstalledCodeIdentity unavailable(InstalledCodeIdentityInspectionFailure failure);

    bool operator==(const InstalledCodeIdentity& other) const;

    // {"<case>": {payload labels}}; "_0" holds the failure of unavailable; absent texts left out.
    void toJson(JsonWriter& writer) const;
    static std::expected<InstalledCodeIdentity, JsonError> fromJson(const JsonReader& reader);
};

// Reads the code identity of the application (or any bundle) at a path. Never fails.
class InstalledCodeIdentityInspecting {
public:
    virtual ~InstalledCodeIdentityInspecting() = default;
    virtual InstalledCodeIdentity inspect(const std::filesystem::path& application) const = 0;
};

// The publisher team that verifiably signed the application's executable (upper case), judged
// on the executable alone; none otherwise. Never fails.
class InstalledExecutablePublisherInspecting {
public:
    virtual ~InstalledExecutablePublisherInspecting() = default;
    virtual std::optional<std::string> inspect(const std::filesystem::path& application) const = 0;
};

}  // namespace tandrel

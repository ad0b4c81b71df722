#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonError.h"

namespace tandrel {

// A version text split into numeric components and an optional label (the text after the
// first hyphen: a pre-release label, a revision number or a commit hash).
struct ParsedVersion {
    std::vector<std::int64_t> components;
    std::optional<std::string> label;

    bool operator==(const ParsedVersion&) const = default;
};

// Pure operations on version texts. Results are -1 (left older), 0 (equal) and 1 (left newer).
namespace VersionComparator {

// The version inside a decorated text ("Version 2.1 (Build 345)" gives "2.1").
std::string extractVersionToken(std::string_view text);

ParsedVersion parseComponents(std::string_view text);

// Missing components count as zero.
int compareComponents(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);

// True when a label marks a build or revision (all numeric, or a commit hash), not a pre-release.
bool isNonPrereleaseLabel(std::string_view label);

int compareLabels(std::string_view a, std::string_view b);

// The general version comparison.
//
// Not a strict weak ordering: across labels it is not transitive ("1.2.0-1" equals "1.2.0",
// "1.2.0-beta" is below "1.2.0", yet "1.2.0-1" is below "1.2.0-beta"). Never hand it to
// std::sort, std::stable_sort, std::max_element with a sorted assumption or an ordered
// container: that is undefined behaviour. Pick a newest version by a linear scan instead.
int compare(std::string_view a, std::string_view b);

// The comparison of two texts in the common form (dotted ASCII digits, optionally a hyphen and
// an ASCII label), without ICU or allocation; absent when either text has another form.
// Wherever it answers, it answers as `compareGeneral`.
std::optional<int> compareCommonForms(std::string_view a, std::string_view b);

// The comparison of two ASCII texts in any form (decorations such as "v", "Version ", build
// numbers in brackets, words after the number), read as the general path reads them but without
// ICU or allocation; absent when either text holds a byte outside ASCII. Wherever it answers, it
// answers as `compareGeneral`.
std::optional<int> compareAsciiForms(std::string_view a, std::string_view b);

// The comparison through the full reading of both texts (token extraction, Unicode digits,
// canonical label order); `compare` falls back to it for texts outside ASCII.
int compareGeneral(std::string_view a, std::string_view b);

// Compares two build numbers made only of dotted digits; absent when either is missing,
// empty or not such a number.
std::optional<int> compareNumericBuilds(const std::optional<std::string>& a, const std::optional<std::string>& b);

// True when one side uses a date-like or year-like scale and the other a small semantic number.
bool hasScaleMismatch(std::string_view a, std::string_view b);

bool isPrerelease(std::string_view text);

// Compares versions of which one may carry an extra small leading component (a product
// generation in front of the application's own version).
int compareIgnoringLeadingComponent(std::string_view a, std::string_view b);

}  // namespace VersionComparator

// Rewrites a cask's candidate version so that a trailing revision or build component does not
// make it look newer than the installed application.
std::string alignHomebrewCandidateVersion(std::string_view candidate, std::string_view installed,
                                          const std::optional<std::string>& installedBuild, bool learned);

// The parsed version of one installed application.
struct VersionInfo {
    std::string marketingVersion;
    std::optional<std::string> buildVersion;
    std::string displayVersion;
    std::vector<std::int64_t> normalizedComponents;
    std::string comparisonBase;

    VersionInfo() = default;
    // Builds the record from a bundle's marketing version and build number.
    VersionInfo(std::string_view marketing, const std::optional<std::string>& build);

    bool operator==(const VersionInfo&) const = default;

    void toJson(JsonWriter& writer) const;
    // Values are taken as stored; nothing is recomputed.
    static std::expected<VersionInfo, JsonError> fromJson(const JsonReader& reader);
};

// The class of an update's version move.
enum class UpdateVersionTransition {
    upgrade,
    buildOnlyUpgrade,
    sameVersionRevision,
    channelTransition,
    downgrade,
    ambiguous,
};

// Stored as its raw value, which equals the case name.
template <>
struct JsonEnumCases<UpdateVersionTransition> {
    static constexpr std::string_view typeName = "UpdateVersionTransition";
    static constexpr std::array cases = {
        std::pair{UpdateVersionTransition::upgrade, std::string_view("upgrade")},
        std::pair{UpdateVersionTransition::buildOnlyUpgrade, std::string_view("buildOnlyUpgrade")},
        std::pair{UpdateVersionTransition::sameVersionRevision, std::string_view("sameVersionRevision")},
        std::pair{UpdateVersionTransition::channelTransition, std::string_view("channelTransition")},
        std::pair{UpdateVersionTransition::downgrade, std::string_view("downgrade")},
        std::pair{UpdateVersionTransition::ambiguous, std::string_view("ambiguous")},
    };
};

inline std::string_view rawValue(UpdateVersionTransition transition) { return enumRawValue(transition); }
// Exact, case-sensitive match on the six raw values.
inline std::optional<UpdateVersionTransition> updateVersionTransitionFromRaw(std::string_view raw) {
    return enumFromRawValue<UpdateVersionTransition>(raw);
}

}  // namespace tandrel

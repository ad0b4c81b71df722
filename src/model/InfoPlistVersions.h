#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/PropertyList.h"

namespace tandrel {

// An installed bundle's marketing version and optional build, as its Info.plist gives them.
struct InfoPlistVersions {
    std::string version;
    std::optional<std::string> build;

    bool operator==(const InfoPlistVersions&) const = default;
};

// The one reader of an Info.plist dictionary's versions. Never fails and trims nothing:
// - version: "CFBundleShortVersionString" when it is text, else "0.0.0";
// - build: "CFBundleVersion" when it is text, else absent;
// - a non-empty text "CFBundleGetInfoString" replaces the version when the version looks like a
//   build number and the get-info text is a dotted numeric version.
InfoPlistVersions readInfoPlistVersions(const PropertyList::Dictionary& info);

// Split at "." dropping empty pieces and pieces that are not integers: two or three integers
// remain and the last is at least 100001 ("1.100234" yes; "2.3.4" and "1.100000" no).
bool shortVersionLooksLikeBuildNumber(std::string_view text);
// Split at "." dropping empty pieces: at least three pieces, each made only of numeric characters.
bool isDottedNumericVersion(std::string_view text);

}  // namespace tandrel

#pragma once

#include <string>
#include <string_view>

namespace tandrel {

// The helper's two property lists, built into the executable from the files beside its sources
// (Info.plist and com.tandrel.pro.Wardkeep.plist), so the daemon reports what it ships.
std::string_view wardkeepInfoPropertyList();
std::string_view wardkeepLaunchdPropertyList();

// The one requirement every client must satisfy: the application or the relauncher, signed by
// the publisher's team under an Apple anchor (here: the configured anchors).
inline constexpr std::string_view kWardkeepClientRequirement =
    "anchor apple generic and (identifier \"com.tandrel.pro\" or identifier \"com.tandrel.pro.Hopover\") and "
    "certificate leaf[subject.OU] = \"K9TQMV3XRB\"";

}  // namespace tandrel

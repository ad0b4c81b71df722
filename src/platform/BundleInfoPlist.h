#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/PropertyList.h"

namespace tandrel {

// The top-level dictionary of <bundle>/Contents/Info.plist; none when the file cannot be read or
// parsed, or holds no dictionary.
std::optional<PropertyList> readBundleInfoPlist(const std::filesystem::path& bundle);

// Its CFBundleIdentifier, when that is a string.
std::optional<std::string> bundleIdentifierFromInfoPlist(const std::filesystem::path& bundle);

}  // namespace tandrel

/*
 * Reads a bundle's Info.plist and accepts it only with a dictionary at the top level, so callers
 * can look up keys without testing for that; an unreadable file and a wrong shape both come back
 * as none.
 */
#include "platform/BundleInfoPlist.h"

namespace tandrel {

std::optional<PropertyList> readBundleInfoPlist(const std::filesystem::path& bundle) {
    auto info = readPropertyListFile(bundle / "Contents" / "Info.plist");
    if (!info || info->asDictionary() == nullptr) return std::nullopt;
    return std::move(*info);
}

std::optional<std::string> bundleIdentifierFromInfoPlist(const std::filesystem::path& bundle) {
    const auto info = readBundleInfoPlist(bundle);
    if (!info) return std::nullopt;
    const std::string* identifier = info->stringAt("CFBundleIdentifier");
    if (identifier == nullptr) return std::nullopt;
    return *identifier;
}

}  // namespace tandrel

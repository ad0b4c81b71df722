#include "platform/BundleExecutable.h"

#include "base/PropertyList.h"
#include "platform/BundleInfoPlist.h"

namespace tandrel {

bool isPlainBundleExecutableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path> bundleMainExecutable(const std::filesystem::path& bundle,
                                                          const PropertyList& info) {
    const std::string* name = info.stringAt("CFBundleExecutable");
    if (name == nullptr || !isPlainBundleExecutableName(*name)) return std::nullopt;
    std::filesystem::path executable = bundle / "Contents" / "MacOS" / *name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(executable, error)) return std::nullopt;
    return executable;
}

std::optional<std::filesystem::path> bundleMainExecutable(const std::filesystem::path& bundle) {
    const auto info = readBundleInfoPlist(bundle);
    if (!info) return std::nullopt;
    return bundleMainExecutable(bundle, *info);
}

}  // namespace tandrel

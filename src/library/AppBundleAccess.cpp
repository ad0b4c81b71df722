/*
 * Answers what bundle reading asks of the disk and the clock, mostly by handing each question to a
 * base or platform helper. An Info.plist read here is passed back in to find the executable, so it
 * has to be read first.
 */
#include "library/AppBundleAccess.h"

#include <sys/stat.h>

#include "base/Dates.h"
#include "platform/BundleExecutable.h"

namespace tandrel {

std::expected<PropertyList, PlistError> AppBundleAccess::readInfoPlist(const std::filesystem::path& file) const {
    return readPropertyListFile(file);
}

double AppBundleAccess::now() const { return nowSince1970(); }

std::optional<AppBundleAccess::BundleStatus> AppBundleAccess::bundleStatus(const std::filesystem::path& bundle) const {
    struct stat info {};
    // lstat describes a link rather than its target, so a linked bundle gives the link's own date.
    if (::lstat(bundle.c_str(), &info) != 0) return std::nullopt;
    return BundleStatus{instantFromTimespec(info.st_mtim.tv_sec, info.st_mtim.tv_nsec), S_ISLNK(info.st_mode)};
}

std::optional<double> AppBundleAccess::modificationDate(const std::filesystem::path& bundle) const {
    const auto status = bundleStatus(bundle);
    if (!status) return std::nullopt;
    return status->modified;
}

BinarySlices AppBundleAccess::executableArchitectures(const std::filesystem::path& bundle, const PropertyList& info,
                                                      std::stop_token stop) const {
    // detect() opens the file itself and answers nothing for what is missing or no regular file.
    const auto executable = bundleMainExecutableCandidateText(bundle, info);
    // Checked before detection, so a stop already requested starts no tool.
    if (!executable || stop.stop_requested()) return {};
    return BinarySlices::detectAtPath(*executable, tools_, std::move(stop));
}

const AppBundleAccess& AppBundleAccess::standard() {
    // Built on first use; the language makes that initialisation thread-safe.
    static const AppBundleAccess access;
    return access;
}

}  // namespace tandrel

/*
 * Derives the path of a bundle's main executable from its Info.plist and, depending on the caller,
 * checks what is there. The public functions narrow down to one text builder, which applies the
 * plain-name rule, so no path is made from a name that fails it. executableIn adds the look at the
 * disk for the variants that need it. Overloads without a property list read Info.plist on each
 * call.
 */
#include "platform/BundleExecutable.h"

#include <sys/stat.h>

#include <string>

#include "base/PropertyList.h"
#include "platform/BundleInfoPlist.h"

namespace tandrel {

// A NUL is refused because C calls such as stat would end the path there and look at a different
// name from the one checked.
bool isPlainBundleExecutableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {

std::optional<std::filesystem::path> executableIn(const std::filesystem::path& bundle, const PropertyList& info,
                                                  bool regularFileOnly) {
    auto executable = bundleMainExecutableCandidate(bundle, info);
    if (!executable) return std::nullopt;
    std::error_code error;
    const auto status = std::filesystem::status(*executable, error);
    // The error code needs no test of its own: a failed lookup gives a status that is neither a
    // regular file nor existing, so both branches answer none.
    if (regularFileOnly ? !std::filesystem::is_regular_file(status) : !std::filesystem::exists(status)) return std::nullopt;
    return executable;
}

}  // namespace

std::optional<std::string> bundleMainExecutableCandidateText(const std::filesystem::path& bundle,
                                                             const PropertyList& info) {
    const std::string* name = info.stringAt("CFBundleExecutable");
    if (name == nullptr || !isPlainBundleExecutableName(*name)) return std::nullopt;
    // One append of text: the name is a plain file name, so nothing in it needs the path's parsing.
    std::string path = bundle.native();
    // The slash is added only when missing, so "/Applications/A.app" and "/Applications/A.app/"
    // give the same text.
    if (!path.empty() && path.back() != '/') path += '/';
    path += "Contents/MacOS/";
    path += *name;
    return path;
}

std::optional<std::filesystem::path> bundleMainExecutableCandidate(const std::filesystem::path& bundle,
                                                                   const PropertyList& info) {
    auto text = bundleMainExecutableCandidateText(bundle, info);
    if (!text) return std::nullopt;
    return std::filesystem::path(std::move(*text));
}

std::optional<std::filesystem::path> bundleMainExecutable(const std::filesystem::path& bundle,
                                                          const PropertyList& info) {
    return executableIn(bundle, info, true);
}

std::optional<std::filesystem::path> bundleMainExecutable(const std::filesystem::path& bundle) {
    const auto info = readBundleInfoPlist(bundle);
    if (!info) return std::nullopt;
    return bundleMainExecutable(bundle, *info);
}

std::optional<std::filesystem::path> bundleMainExecutableLocation(const std::filesystem::path& bundle) {
    const auto info = readBundleInfoPlist(bundle);
    if (!info) return std::nullopt;
    return executableIn(bundle, *info, false);
}

bool bundleEntryExists(const std::filesystem::path& bundle, std::string_view relative) {
    // One buffer per thread: a scan asks this several times of every bundle.
    thread_local std::string text;
    // assign keeps the buffer's capacity from earlier calls, so repeated questions on one thread
    // seldom allocate.
    text.assign(bundle.native());
    if (!text.empty() && !text.ends_with('/')) text += '/';
    text += relative;
    struct stat info {};
    return ::stat(text.c_str(), &info) == 0;
}

}  // namespace tandrel

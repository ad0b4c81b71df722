#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/FileStamp.h"

namespace tandrel {

// Whether an application lives in Homebrew's Cellar: the install location, with its symbolic
// links resolved as far as they exist, contains "/Cellar/" (case-sensitive).
bool isCellarApp(const std::filesystem::path& installLocation);

// A bundle of a resolved folder as one status call of its own name found it: an existing entry
// that is no symbolic link, so its stamp is the one stat gives, and its path with every link
// resolved is its resolved folder and its own name.
struct ResolvedBundle {
    FileStamp stamp;
    std::string canonicalPath;  // as canonicalBundlePath gives it
    bool isCellarApp = false;
};

// isCellarApp for the bundles of a long list, each folder that holds some of them resolved once:
// a bundle that exists and is no symbolic link resolves to its resolved folder and its own name,
// so it costs one status call instead of a resolution of every part of its path. Any other bundle
// (a link, a missing one, a path that is not plain and absolute) is asked of isCellarApp itself.
class CellarFolders {
public:
    // Resolves the folder of `installLocation`, unless one before it was in the same folder.
    void add(const std::filesystem::path& installLocation);
    // The answer of isCellarApp. Only reads once the adding is over, so several threads may ask.
    bool isCellarApp(const std::filesystem::path& installLocation) const;
    // The bundle at `installLocation` as one status call finds it; none when it is not plain and
    // absolute, its folder was not added or could not be resolved, or it is missing or a link
    // (isCellarApp then answers by the rule itself).
    std::optional<ResolvedBundle> resolve(const std::filesystem::path& installLocation) const;

private:
    // By the folder's text (a plain absolute path has one spelling), each with its resolved path.
    std::map<std::string, std::optional<std::string>, std::less<>> resolvedFolders_;
    // The folder added last: a list of bundles mostly holds runs of the same folder.
    std::string lastFolder_;
};

}  // namespace tandrel

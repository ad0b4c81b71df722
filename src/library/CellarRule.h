#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tandrel {

// Whether an application lives in Homebrew's Cellar: the install location, with its symbolic
// links resolved as far as they exist, contains "/Cellar/" (case-sensitive).
bool isCellarApp(const std::filesystem::path& installLocation);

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

private:
    std::map<std::filesystem::path, std::optional<std::filesystem::path>> resolvedFolders_;
};

}  // namespace tandrel

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tandrel {

class PropertyList;

// The one reading of a bundle's main executable. CFBundleExecutable comes from the bundle (an
// installed application or a downloaded artifact), so it is taken only as a plain file name: not
// empty, no '/', no NUL, not "." or "..". Anything else could name a file outside Contents/MacOS.
bool isPlainBundleExecutableName(std::string_view name);

// <bundle>/Contents/MacOS/<CFBundleExecutable of info> when the name is plain and names a regular
// file (links followed); none otherwise.
std::optional<std::filesystem::path> bundleMainExecutable(const std::filesystem::path& bundle,
                                                          const PropertyList& info);

// The same, reading <bundle>/Contents/Info.plist first; none when it is unreadable.
std::optional<std::filesystem::path> bundleMainExecutable(const std::filesystem::path& bundle);

// Where the bundle's main executable is: <bundle>/Contents/MacOS/<CFBundleExecutable> when the
// name is plain and something exists there (links followed), whatever kind of file it is. For
// reading what the executable holds (its architectures), which copes with any file; staging and
// starting a bundle need the regular file of bundleMainExecutable.
std::optional<std::filesystem::path> bundleMainExecutableLocation(const std::filesystem::path& bundle);
// <bundle>/Contents/MacOS/<CFBundleExecutable of info> when the name is plain, without looking
// whether anything is there: for a reader that opens the file next and copes with its absence.
std::optional<std::filesystem::path> bundleMainExecutableCandidate(const std::filesystem::path& bundle,
                                                                   const PropertyList& info);
// The same path as text, for a reader that opens it at once: no path object is parsed.
std::optional<std::string> bundleMainExecutableCandidateText(const std::filesystem::path& bundle,
                                                             const PropertyList& info);

// Whether something is at <bundle>/<relative> (links followed); false when it cannot be looked
// at. One stat, with the path joined as text: a scan asks this several times for every bundle.
bool bundleEntryExists(const std::filesystem::path& bundle, std::string_view relative);

}  // namespace tandrel

#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel {

// A disk image attached by the hdiutil stand-in is a folder tree the stand-in filled from the
// image, with every write bit removed and this file at its top. The stand-in detaches (deletes)
// only a tree that carries it.
inline constexpr std::string_view kDiskImageVolumeMarker = ".tandrel-disk-image";

// Whether the volume at `mountPoint` is read-only: mounted read-only (statvfs), or an attached
// image's tree (the marker present) in which nothing is writable. The system's sentence when the
// mount point cannot be examined.
std::expected<bool, std::string> volumeIsReadOnly(const std::filesystem::path& mountPoint);

}  // namespace tandrel

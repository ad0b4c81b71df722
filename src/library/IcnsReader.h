#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// One PNG image taken from an icon file, still encoded.
struct IcnsImage {
    std::string png;  // the PNG bytes as stored in the chunk
    int pixelWidth = 0;
    int pixelHeight = 0;

    bool operator==(const IcnsImage&) const = default;
};

// Reads an Apple icon file ("icns": a big-endian header and typed chunks) and returns the PNG
// image that best fits `targetPixels`: the smallest PNG at least that wide, else the widest one.
// Chunks in other encodings (JPEG 2000, raw ARGB, masks) are passed over. None when the bytes are
// not an icon file, a chunk runs past the end, or no chunk holds a PNG with a readable header.
std::optional<IcnsImage> bestPngFromIcns(std::string_view bytes, int targetPixels = 256);

// Icon files larger than this are not read.
inline constexpr std::size_t kMaxIcnsBytes = 32 * 1024 * 1024;

// The bundle's icon file: the Info.plist's CFBundleIconFile (".icns" added when it has no
// extension), else CFBundleIconName with ".icns", inside Contents/Resources. A name that is not a
// plain file name (holds "/", is "." or "..") is not used. None when neither names an existing file.
std::optional<std::filesystem::path> bundleIconFile(const std::filesystem::path& bundle);

// The bundle's icon image (best PNG for 256 pixels), or none when the bundle has no readable icon.
std::optional<IcnsImage> readBundleIcon(const std::filesystem::path& bundle);

}  // namespace tandrel

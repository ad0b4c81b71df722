/*
 * Finds an application bundle's icon file through its Info.plist, reads it under a size limit and
 * picks one embedded PNG without decoding it. readBundleIcon() joins the steps: bundleIconFile()
 * gives the path, and bestPngFromIcns() walks the chunks of the loaded bytes. A failure at any
 * step comes back as an empty optional, without a reason.
 */
#include "library/IcnsReader.h"

#include <cstdint>
#include <system_error>

#include "base/Files.h"
#include "base/PropertyList.h"

namespace tandrel {

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::size_t kChunkHeaderSize = 8;

// The caller must make sure that four bytes exist at `offset`. The casts to uint8_t keep bytes
// from 0x80 up from being sign-extended; 00 00 04 00 gives 1024.
std::uint32_t big32(std::string_view bytes, std::size_t offset) {
    return (std::uint32_t(std::uint8_t(bytes[offset])) << 24) | (std::uint32_t(std::uint8_t(bytes[offset + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[offset + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[offset + 3]));
}

// The largest image an icon file holds ("ic10", 512 points at twice the density). The decoder
// makes room for what the header declares, so a few bytes declaring more would cost it that much.
constexpr std::uint32_t kMaximumIconPixels = 1024;

// Width and height from the PNG's IHDR chunk, which must come first; none for an image larger
// than an icon can be.
std::optional<std::pair<int, int>> pngDimensions(std::string_view png) {
    // 24 bytes cover the 8-byte signature, the chunk's length and type (4 each), then width at 16
    // and height at 20. The size test comes first so that the reads below stay in range.
    if (png.size() < 24 || !png.starts_with(kPngSignature) || png.substr(12, 4) != "IHDR") return std::nullopt;
    const std::uint32_t width = big32(png, 16);
    const std::uint32_t height = big32(png, 20);
    if (width == 0 || height == 0 || width > kMaximumIconPixels || height > kMaximumIconPixels) return std::nullopt;
    return std::pair{int(width), int(height)};
}

bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<IcnsImage> bestPngFromIcns(std::string_view bytes, int targetPixels) {
    if (bytes.size() < kChunkHeaderSize || bytes.substr(0, 4) != "icns") return std::nullopt;
    // The declared length may be shorter than the file; never read past either.
    const std::size_t end = std::min<std::size_t>(bytes.size(), big32(bytes, 4));

    std::optional<IcnsImage> best;
    std::size_t offset = kChunkHeaderSize;
    while (offset + kChunkHeaderSize <= end) {
        const std::uint32_t length = big32(bytes, offset + 4);
        // The length includes the chunk's own header, so less than 8 is malformed, and 0 would
        // never advance the loop. The loop condition keeps `end - offset` from wrapping. Stopping
        // here keeps the best image found so far.
        if (length < kChunkHeaderSize || length > end - offset) break;
        const std::string_view data = bytes.substr(offset + kChunkHeaderSize, length - kChunkHeaderSize);
        if (const auto size = pngDimensions(data)) {
            const int width = size->first;
            // With a target of 256 and widths 128, 512, 256, 1024 in file order, 128 is taken
            // first, 512 replaces it, 256 replaces that, and 1024 is passed over. Equal widths
            // keep the earlier chunk.
            const bool better = !best ||
                                (best->pixelWidth < targetPixels ? width > best->pixelWidth
                                                                 : width >= targetPixels && width < best->pixelWidth);
            if (better) best = IcnsImage{std::string(data), width, size->second};
        }
        offset += length;
    }
    return best;
}

std::optional<std::filesystem::path> bundleIconFile(const std::filesystem::path& bundle) {
    auto info = readPropertyListFile(bundle / "Contents/Info.plist");
    if (!info || !info->asDictionary()) return std::nullopt;
    const auto resources = bundle / "Contents/Resources";

    std::vector<std::string> names;
    // "AppIcon" becomes "AppIcon.icns", while "Icon.v2" already has an extension and is tried as
    // it stands.
    if (const std::string* file = info->stringAt("CFBundleIconFile"); file && isPlainFileName(*file))
        names.push_back(std::filesystem::path(*file).has_extension() ? *file : *file + ".icns");
    if (const std::string* name = info->stringAt("CFBundleIconName"); name && isPlainFileName(*name))
        names.push_back(*name + ".icns");

    for (const auto& name : names) {
        std::error_code error;
        // The error_code overload makes a failed file query count as "not there" instead of
        // throwing.
        if (std::filesystem::is_regular_file(resources / name, error)) return resources / name;
    }
    return std::nullopt;
}

std::optional<IcnsImage> readBundleIcon(const std::filesystem::path& bundle) {
    const auto file = bundleIconFile(bundle);
    if (!file) return std::nullopt;
    GuardedReadOptions options;
    // A bundle may belong to another account and be readable by everyone, so these checks are off;
    // the size limit still applies.
    options.requireOwnedByUser = false;
    options.refuseReadableByOthers = false;
    options.refuseWritableByOthers = false;
    options.maxBytes = kMaxIcnsBytes;
    const auto bytes = guardedRead(*file, options);
    if (!bytes) return std::nullopt;
    return bestPngFromIcns(*bytes);
}

}  // namespace tandrel

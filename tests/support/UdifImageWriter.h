#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace tandrel::test {

// How the UDIF writer stores the file-system image: as raw chunks or zlib-compressed ones.
enum class UdifChunks { raw, zlib };

// One partition of an image: its name in the partition map ("disk image (Apple_HFS : 1)") and its
// bytes, or, with `zeroFilledSectors`, no bytes at all but that many sectors declared zero-filled
// (as the platform's tool stores empty space: one chunk that costs nothing in the file).
struct UdifPartition {
    std::string name;
    std::string bytes;
    std::uint64_t zeroFilledSectors = 0;
};

// The bytes of a UDIF disk image (".dmg"): the data fork in chunks of at most 1 MiB, one blkx table
// ("mish") per partition describing them in the XML resource fork, and the 512-byte "koly" trailer.
std::string writeUdifImage(const std::vector<UdifPartition>& partitions, UdifChunks chunks);
// An image of one partition holding `fileSystem`, named as an ISO 9660 one, so that 7-Zip reads
// it as such.
std::string writeUdifImage(std::string_view fileSystem, UdifChunks chunks);

// An ISO 9660 image with Rock Ridge (modes and symbolic links kept) of a folder's contents, made
// with xorriso. Throws std::runtime_error when xorriso fails.
std::string makeIsoImage(const std::filesystem::path& folder);

}  // namespace tandrel::test

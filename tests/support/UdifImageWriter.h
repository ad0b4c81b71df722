#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tandrel::test {

// How the UDIF writer stores the file-system image: as raw chunks or zlib-compressed ones.
enum class UdifChunks { raw, zlib };

// The bytes of a UDIF disk image (".dmg") around `fileSystem`: the data fork in chunks of at most
// 1 MiB, one blkx table ("mish") describing them in the XML resource fork, and the 512-byte
// "koly" trailer. The partition is named as an ISO 9660 one, so that 7-Zip reads it as such.
std::string writeUdifImage(std::string_view fileSystem, UdifChunks chunks);

// An ISO 9660 image with Rock Ridge (modes and symbolic links kept) of a folder's contents, made
// with xorriso. Throws std::runtime_error when xorriso fails.
std::string makeIsoImage(const std::filesystem::path& folder);

}  // namespace tandrel::test

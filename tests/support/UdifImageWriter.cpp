/*
 * Builds UDIF disk images in memory and makes ISO file systems to put in them. For each partition
 * the writer pads the bytes to whole sectors, appends them chunk by chunk to one shared data fork,
 * and notes each chunk in that partition's table with its offset in the fork. The tables then go
 * into an XML property list, and the trailer, made last, gives the offset and length of that list.
 * ISO images come from running xorriso into a scratch folder and reading the result back.
 */
#include "support/UdifImageWriter.h"

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/PropertyList.h"
#include "base/Subprocess.h"
#include "support/TempDir.h"

namespace tandrel::test {

namespace {

constexpr std::uint64_t kSectorSize = 512;
constexpr std::uint64_t kSectorsPerChunk = 2048;  // 1 MiB
constexpr std::uint32_t kRawChunk = 0x00000001;
constexpr std::uint32_t kZlibChunk = 0x80000005;
constexpr std::uint32_t kLastChunk = 0xFFFFFFFF;
constexpr std::uint32_t kZeroFillChunk = 0x00000000;

// Appends the low `width` bytes of the value, highest byte first, as UDIF stores its integers:
// putBig(out, 0x0200, 4) adds 00 00 02 00. Higher bytes that do not fit are dropped silently, and
// `width` must not exceed 8.
void putBig(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
void zeros(std::string& out, std::size_t count) { out.append(count, '\0'); }

// A checksum field: type, bit count, 128 bytes of value (all zero: 7-Zip does not insist).
void emptyChecksum(std::string& out) {
    putBig(out, 0, 4);
    putBig(out, 0, 4);
    zeros(out, 128);
}

std::string compressed(std::string_view bytes) {
    // The worst-case size for this input, so the buffer suffices even for bytes that do not
    // compress. compress2 then sets `size` to the length really used, and the resize cuts off the
    // rest.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_BEST_SPEED) != Z_OK) {
        throw std::runtime_error("zlib could not compress a disk image chunk");
    }
    out.resize(size);
    return out;
}

}  // namespace

std::string writeUdifImage(const std::vector<UdifPartition>& partitions, UdifChunks chunks) {
    std::string dataFork;
    PropertyList::Array blkx;
    std::uint64_t firstSector = 0;
    for (std::size_t index = 0; index < partitions.size(); ++index) {
        const UdifPartition& partition = partitions[index];
        // Rounds up to whole sectors: 513 bytes give (513 + 511) / 512 = 2. A zero-filled count
        // takes precedence, and the partition's bytes are then ignored.
        const std::uint64_t sectors = partition.zeroFilledSectors > 0
                                          ? partition.zeroFilledSectors
                                          : (partition.bytes.size() + kSectorSize - 1) / kSectorSize;
        std::string padded(partition.bytes);
        // The padding lets the last chunk hold as many bytes as its sector count declares. For a
        // zero-filled partition this leaves nothing, which also keeps the chunk loop below from
        // running.
        padded.resize(partition.zeroFilledSectors > 0 ? 0 : sectors * kSectorSize, '\0');

        std::string table;
        std::uint32_t chunkCount = 0;
        if (partition.zeroFilledSectors > 0) {
            // Each table entry takes 40 bytes: type, comment, first sector, sector count, offset
            // in the data fork and stored length. Here the stored length is 0, as the chunk adds
            // nothing to the fork.
            putBig(table, kZeroFillChunk, 4);
            putBig(table, 0, 4);
            putBig(table, 0, 8);
            putBig(table, sectors, 8);
            putBig(table, dataFork.size(), 8);
            putBig(table, 0, 8);
            ++chunkCount;
        }
        // Sectors count from the start of the partition, not of the image. 2500 sectors give two
        // entries: 2048 sectors from sector 0, then 452 from sector 2048.
        for (std::uint64_t sector = 0; !padded.empty() && sector < sectors; sector += kSectorsPerChunk) {
            const std::uint64_t count = std::min(kSectorsPerChunk, sectors - sector);
            const std::string_view raw = std::string_view(padded).substr(sector * kSectorSize, count * kSectorSize);
            const std::string stored = chunks == UdifChunks::zlib ? compressed(raw) : std::string(raw);
            putBig(table, chunks == UdifChunks::zlib ? kZlibChunk : kRawChunk, 4);
            putBig(table, 0, 4);  // comment
            putBig(table, sector, 8);
            putBig(table, count, 8);
            // Read before the chunk is appended, so this is where the chunk begins.
            putBig(table, dataFork.size(), 8);
            putBig(table, stored.size(), 8);
            dataFork += stored;
            ++chunkCount;
        }
        // The closing entry stands at the partition's end with no sectors of its own, and it is
        // included in the chunk count.
        putBig(table, kLastChunk, 4);
        putBig(table, 0, 4);
        putBig(table, sectors, 8);
        putBig(table, 0, 8);
        putBig(table, dataFork.size(), 8);
        putBig(table, 0, 8);
        ++chunkCount;

        // The header precedes the entries but holds their count, which is why the table was built
        // in a string of its own first.
        std::string mish = "mish";
        putBig(mish, 1, 4);            // version
        putBig(mish, firstSector, 8);  // first sector
        putBig(mish, sectors, 8);      // sector count
        putBig(mish, 0, 8);            // data offset
        putBig(mish, 0, 4);            // buffers needed
        putBig(mish, 0, 4);            // block descriptors
        zeros(mish, 24);
        emptyChecksum(mish);
        putBig(mish, chunkCount, 4);
        mish += table;
        // Partitions follow each other without gaps, so the next one starts here. After the loop
        // this is the whole image's sector count, which the trailer declares.
        firstSector += sectors;

        blkx.push_back(PropertyList::dictionary({{"Attributes", PropertyList::string("0x0050")},
                                                 {"CFName", PropertyList::string(partition.name)},
                                                 {"Data", PropertyList::data(mish)},
                                                 {"ID", PropertyList::string(std::to_string(index))},
                                                 {"Name", PropertyList::string(partition.name)}}));
    }
    const PropertyList resources =
        PropertyList::dictionary({{"resource-fork", PropertyList::dictionary({{"blkx", PropertyList::array(blkx)}})}});
    const auto xml = writePropertyList(resources, PlistFormat::xml);
    if (!xml) throw std::runtime_error("the disk image's resource fork could not be written");

    std::string koly = "koly";
    putBig(koly, 4, 4);    // version
    putBig(koly, 512, 4);  // header size
    putBig(koly, 1, 4);    // flags
    putBig(koly, 0, 8);    // running data fork offset
    putBig(koly, 0, 8);    // data fork offset
    putBig(koly, dataFork.size(), 8);
    putBig(koly, 0, 8);  // resource fork offset
    putBig(koly, 0, 8);  // resource fork length
    putBig(koly, 1, 4);  // segment number
    putBig(koly, 1, 4);  // segment count
    zeros(koly, 16);     // segment identifier
    emptyChecksum(koly);
    // The XML directly follows the data fork in the result, so its offset is the fork's length.
    putBig(koly, dataFork.size(), 8);  // XML offset
    putBig(koly, xml->size(), 8);
    zeros(koly, 120);
    emptyChecksum(koly);
    putBig(koly, 1, 4);  // image variant
    putBig(koly, firstSector, 8);
    zeros(koly, 12);
    // The fixed widths add up to 216 bytes through the first checksum, 136 more for the XML fields
    // and the gap, 136 for the second checksum and 24 for the rest. A field added or widened by
    // mistake is caught here.
    if (koly.size() != 512) throw std::logic_error("koly trailer of the wrong size");
    // The trailer has to come last, because readers look for it in the final 512 bytes.
    return dataFork + *xml + koly;
}

std::string writeUdifImage(std::string_view fileSystem, UdifChunks chunks) {
    return writeUdifImage({UdifPartition{"ISO9660 (Apple_ISO : 1)", std::string(fileSystem)}}, chunks);
}

std::string makeIsoImage(const std::filesystem::path& folder) {
    TempDir scratch("tandrel-iso");
    const auto image = scratch / "image.iso";
    SubprocessRequest request;
    request.executable = "/usr/bin/xorriso";
    request.arguments = {"-as", "mkisofs", "-quiet", "-R", "-o", image.string(), folder.string()};
    const auto result = runSubprocess(request, {});
    // Either the run itself failed, and the message carries its error, or xorriso exited with a
    // non-zero code, and the message carries what it wrote to standard error.
    if (!result || result->exitCode != 0) {
        throw std::runtime_error("xorriso could not make an ISO image: " +
                                 (result ? result->standardError : result.error().description()));
    }
    return readFile(image);
}

}  // namespace tandrel::test

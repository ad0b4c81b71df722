#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::test {

// One member of a crafted ZIP archive. The data is written as it stands after the local header
// (never compressed); the declared sizes, method, flags and attributes can say anything, so a test
// can describe archives a real archiver would never write.
struct ZipMember {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> compressedSize;    // the data's size unless given
    std::optional<std::uint32_t> uncompressedSize;  // the data's size unless given
    std::uint16_t versionMadeBy = 0x0314;           // Unix (high byte 3), version 2.0
    std::uint32_t unixMode = 0100644;               // the upper half of the external attributes
    std::optional<std::string> localName;           // the local header's name, when it differs
    std::optional<std::uint16_t> localFlags;        // the local header's flags, when they differ
    std::string extra;                              // the extra field, in both headers
    std::optional<std::uint32_t> crc;               // the data's CRC-32 unless given
    // Written as a streaming archiver writes: flag bit 3 in both headers, zeros for the CRC and
    // the sizes in the local header, and a data descriptor (with its signature) after the data.
    bool dataDescriptor = false;

    // The member with an Info-ZIP Unicode Path extra field (0x7075) that names it `unicodeName`,
    // bound to its header name by that name's CRC, as an expander that reads the field checks.
    ZipMember withUnicodePath(const std::string& unicodeName) const;

    static ZipMember file(std::string name, std::string data = "x");
    static ZipMember directory(std::string name);
    static ZipMember symbolicLink(std::string name, std::string target);
};

// The bytes of an archive: local headers and data, the central directory, the end record and the
// comment. Byte edits on the result make the malformed ones.
std::string writeZipArchive(const std::vector<ZipMember>& members, const std::string& comment = {});

}  // namespace tandrel::test

/*
 * Writes ZIP archives field by field, so that tests can make headers disagree with the data or
 * with each other. The factory functions fill in a member, and the writer passes over the members
 * once, growing two buffers side by side: local headers with their data, and the central directory
 * entries pointing back at them. It then joins the two and appends the end record. Values a member
 * declares are written unchecked.
 */
#include "support/ZipArchiveWriter.h"

#include <zlib.h>

namespace tandrel::test {

namespace {

// Little-endian, as ZIP stores its integers. Only the low 16 bits are kept, so a length of 65537
// would be written as 1.
void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

}  // namespace

ZipMember ZipMember::file(std::string name, std::string data) {
    ZipMember member;
    member.name = std::move(name);
    member.data = std::move(data);
    return member;
}

ZipMember ZipMember::directory(std::string name) {
    ZipMember member;
    member.name = std::move(name);
    // Type bits 040000 mark a directory. The name is used as given, with no slash added.
    member.unixMode = 040755;
    return member;
}

ZipMember ZipMember::symbolicLink(std::string name, std::string target) {
    ZipMember member;
    member.name = std::move(name);
    member.data = std::move(target);
    // Type bits 0120000 mark a symbolic link, whose target is stored as the member's data.
    member.unixMode = 0120777;
    return member;
}

ZipMember ZipMember::withUnicodePath(const std::string& unicodeName) const {
    ZipMember member = *this;
    // Taken over the name as it is now, so changing `name` on the result afterwards breaks the
    // match.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
    put16(member.extra, 0x7075);
    // The payload is 1 version byte, 4 CRC bytes and the name: 15 for a name of 10 bytes.
    put16(member.extra, static_cast<std::uint32_t>(5 + unicodeName.size()));
    member.extra += '\x01';  // version
    put32(member.extra, crc);
    member.extra += unicodeName;
    return member;
}

std::string writeZipArchive(const std::vector<ZipMember>& members, const std::string& comment) {
    std::string local;
    std::string central;
    for (const auto& member : members) {
        const auto size = static_cast<std::uint32_t>(member.data.size());
        const auto crc = member.crc.value_or(static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size()))));
        const std::uint16_t descriptorFlag = member.dataDescriptor ? 0x0008 : 0;
        const std::uint32_t compressed = member.compressedSize.value_or(size);
        const std::uint32_t uncompressed = member.uncompressedSize.value_or(size);
        // Read before this member's header is appended, so it is where the header starts in the
        // archive, as the local part comes first there.
        const auto offset = static_cast<std::uint32_t>(local.size());
        const std::string& localName = member.localName.value_or(member.name);

        put32(local, 0x04034B50);
        put16(local, 20);
        // A given localFlags replaces the whole value, including the descriptor bit, while the
        // central entry keeps its own flags.
        put16(local, member.localFlags.value_or(member.flags | descriptorFlag));
        put16(local, member.method);
        put32(local, 0);  // time and date
        put32(local, member.dataDescriptor ? 0 : crc);
        put32(local, member.dataDescriptor ? 0 : compressed);
        put32(local, member.dataDescriptor ? 0 : uncompressed);
        put16(local, static_cast<std::uint32_t>(localName.size()));
        put16(local, static_cast<std::uint32_t>(member.extra.size()));
        local += localName;
        local += member.extra;
        local += member.data;
        if (member.dataDescriptor) {
            // Carries the declared values that the local header left as zeros, overrides included.
            put32(local, 0x08074B50);
            put32(local, crc);
            put32(local, compressed);
            put32(local, uncompressed);
        }

        put32(central, 0x02014B50);
        put16(central, member.versionMadeBy);
        put16(central, 20);
        put16(central, member.flags | descriptorFlag);
        put16(central, member.method);
        put32(central, 0);
        put32(central, crc);
        put32(central, compressed);
        put32(central, uncompressed);
        put16(central, static_cast<std::uint32_t>(member.name.size()));
        put16(central, static_cast<std::uint32_t>(member.extra.size()));
        put16(central, 0);  // comment
        put16(central, 0);  // start disk
        put16(central, 0);  // internal attributes
        // The default mode 0100644 is 0x81A4, which gives 0x81A40000 here.
        put32(central, member.unixMode << 16);
        put32(central, offset);
        central += member.name;
        central += member.extra;
    }
    std::string archive = local + central;
    put32(archive, 0x06054B50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, static_cast<std::uint32_t>(members.size()));
    put16(archive, static_cast<std::uint32_t>(members.size()));
    put32(archive, static_cast<std::uint32_t>(central.size()));
    // The central directory starts right after the local part, so its offset is that part's size.
    put32(archive, static_cast<std::uint32_t>(local.size()));
    put16(archive, static_cast<std::uint32_t>(comment.size()));
    archive += comment;
    return archive;
}

}  // namespace tandrel::test

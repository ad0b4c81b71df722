/*
 * Generates small macOS application bundles for tests, along with the Mach-O, PNG and icns bytes
 * that go into them. The builder's setters only record choices; nothing touches the disk until
 * write(), which resolves the defaults and then lays down the property list, the executable, the
 * extra files, the folders and the links in that order. Binary formats are assembled in strings by
 * the put helpers, which shift out one byte at a time, so the output does not depend on the host's
 * byte order. Info.plist is serialised by libplist, and failures surface as exceptions.
 */
#include "support/BundleBuilder.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <plist/plist.h>

namespace tandrel::test {

namespace {

constexpr std::uint32_t kSliceSize = 4096;  // every slice is one page, which is also the fat alignment
// Must stay the base-two logarithm of kSliceSize (2^12 = 4096): the fat entries state the
// alignment as this exponent, while the offsets are computed from kSliceSize.
constexpr std::uint32_t kSliceAlignmentLog2 = 12;

struct Architecture {
    std::int32_t cpuType;
    std::int32_t cpuSubtype;
    bool is64Bit;
};

// The 64-bit variants are the base CPU type with the ABI bit set, so arm64 becomes 0x0100000C and
// x86_64 becomes 0x01000007. The subtype is what separates arm64 from arm64e and x86_64 from
// x86_64h.
Architecture architectureNamed(const std::string& name) {
    constexpr std::int32_t cpuArchAbi64 = 0x01000000;
    constexpr std::int32_t cpuTypeX86 = 7;
    constexpr std::int32_t cpuTypeArm = 12;
    if (name == "arm64") return {cpuTypeArm | cpuArchAbi64, 0, true};
    if (name == "arm64e") return {cpuTypeArm | cpuArchAbi64, 2, true};
    if (name == "x86_64") return {cpuTypeX86 | cpuArchAbi64, 3, true};
    if (name == "x86_64h") return {cpuTypeX86 | cpuArchAbi64, 8, true};
    if (name == "i386") return {cpuTypeX86, 3, false};
    throw std::invalid_argument("unknown Mach-O architecture: " + name);
}

// Lowest byte first, the order used throughout a thin slice: 0x80000028 is appended as 28 00 00
// 80.
void putLittle32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void putLittle64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Highest byte first, as the fat header, PNG and icns need: 0xCAFEBABE is appended as CA FE BA BE.
void putBig32(std::string& out, std::uint32_t value) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// Segment names occupy a fixed 16-byte field, so "__TEXT" is followed by ten zero bytes. A longer
// name would be cut to 16.
void putName16(std::string& out, const char* name) {
    std::string field(name);
    field.resize(16, '\0');
    out += field;
}

// One executable slice: the Mach-O header, a __PAGEZERO segment, a __TEXT segment mapping the
// page, and LC_MAIN; padded to one page.
std::string thinSlice(const Architecture& arch) {
    constexpr std::uint32_t mhExecute = 2;
    constexpr std::uint32_t flags = 0x1 | 0x4 | 0x80 | 0x200000;  // NOUNDEFS | DYLDLINK | TWOLEVEL | PIE
    constexpr std::uint32_t lcMain = 0x80000028;
    constexpr std::uint32_t protReadExecute = 5;

    // The commands are built before the header because the header states their total size.
    std::string commands;
    if (arch.is64Bit) {
        constexpr std::uint32_t lcSegment64 = 0x19;
        putLittle32(commands, lcSegment64);
        // Command size: 8 bytes of command and size, 16 of name, four 64-bit fields and four
        // 32-bit fields make 72. No section records follow, so nsects is 0.
        putLittle32(commands, 72);
        putName16(commands, "__PAGEZERO");
        putLittle64(commands, 0);            // vmaddr
        putLittle64(commands, 0x100000000);  // vmsize
        putLittle64(commands, 0);            // fileoff
        putLittle64(commands, 0);            // filesize
        for (int i = 0; i < 4; ++i) putLittle32(commands, 0);  // maxprot, initprot, nsects, flags

        putLittle32(commands, lcSegment64);
        putLittle32(commands, 72);
        putName16(commands, "__TEXT");
        // __TEXT starts exactly where the 4 GiB __PAGEZERO ends. Its file offset is 0 and its file
        // size is the whole slice, so the mapping includes the Mach-O header itself.
        putLittle64(commands, 0x100000000);
        putLittle64(commands, kSliceSize);
        putLittle64(commands, 0);
        putLittle64(commands, kSliceSize);
        putLittle32(commands, protReadExecute);
        putLittle32(commands, protReadExecute);
        putLittle32(commands, 0);
        putLittle32(commands, 0);
    } else {
        constexpr std::uint32_t lcSegment = 0x1;
        putLittle32(commands, lcSegment);
        // The 32-bit command has four-byte address and size fields, hence 8 + 16 + 4 * 4 + 4 * 4 =
        // 56 bytes.
        putLittle32(commands, 56);
        putName16(commands, "__PAGEZERO");
        putLittle32(commands, 0);       // vmaddr
        putLittle32(commands, 0x1000);  // vmsize
        // Covers fileoff, filesize, maxprot, initprot, nsects and flags.
        for (int i = 0; i < 6; ++i) putLittle32(commands, 0);

        putLittle32(commands, lcSegment);
        putLittle32(commands, 56);
        putName16(commands, "__TEXT");
        putLittle32(commands, 0x1000);
        putLittle32(commands, kSliceSize);
        putLittle32(commands, 0);
        putLittle32(commands, kSliceSize);
        putLittle32(commands, protReadExecute);
        putLittle32(commands, protReadExecute);
        putLittle32(commands, 0);
        putLittle32(commands, 0);
    }
    putLittle32(commands, lcMain);
    putLittle32(commands, 24);
    // 4096 - 16 = 4080, which lies in the zero padding after the load commands; the slice holds no
    // real code.
    putLittle64(commands, kSliceSize - 16);  // entry offset: somewhere inside __TEXT
    putLittle64(commands, 0);                // stack size: default

    std::string slice;
    putLittle32(slice, arch.is64Bit ? 0xFEEDFACF : 0xFEEDFACE);
    putLittle32(slice, static_cast<std::uint32_t>(arch.cpuType));
    putLittle32(slice, static_cast<std::uint32_t>(arch.cpuSubtype));
    putLittle32(slice, mhExecute);
    putLittle32(slice, 3);  // ncmds
    // 72 + 72 + 24 = 168 bytes for a 64-bit slice, 56 + 56 + 24 = 136 for a 32-bit one. A command
    // added above must also raise the count of 3.
    putLittle32(slice, static_cast<std::uint32_t>(commands.size()));
    putLittle32(slice, flags);
    // Only the 64-bit header has this field, making it 32 bytes instead of 28.
    if (arch.is64Bit) putLittle32(slice, 0);  // reserved
    slice += commands;
    // Header and commands take at most 200 bytes, so this only pads. Content beyond a page would
    // be cut off without an error.
    slice.resize(kSliceSize, '\0');
    return slice;
}

// plist_free releases a node together with its children, so holding the root dictionary is enough
// to clean up the whole tree, also when an exception is thrown.
struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The caller owns the returned node until it is put into a container, which then takes it over.
// The array case is the fall-through: a new alternative in Value needs its own branch above, or
// std::get throws std::bad_variant_access.
plist_t plistValue(const BundleBuilder::Value& value) {
    if (auto text = std::get_if<std::string>(&value)) return plist_new_string(text->c_str());
    if (auto number = std::get_if<std::int64_t>(&value)) return plist_new_uint(static_cast<std::uint64_t>(*number));
    if (auto flag = std::get_if<bool>(&value)) return plist_new_bool(*flag ? 1 : 0);
    if (auto real = std::get_if<double>(&value)) return plist_new_real(*real);
    plist_t array = plist_new_array();
    for (const auto& item : std::get<std::vector<std::string>>(value)) {
        plist_array_append_item(array, plist_new_string(item.c_str()));
    }
    return array;
}

// Creates missing parent folders and replaces an existing file. The stream is closed before it is
// tested, so that an error while flushing the last buffered bytes is reported too; a failed open
// also ends in the throw.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string makeMachO(const std::vector<std::string>& architectures, bool forceFat) {
    if (architectures.empty()) throw std::invalid_argument("a Mach-O file needs at least one architecture");
    if (architectures.size() == 1 && !forceFat) return thinSlice(architectureNamed(architectures.front()));

    constexpr std::uint32_t fatMagic = 0xCAFEBABE;
    std::string file;
    putBig32(file, fatMagic);
    putBig32(file, static_cast<std::uint32_t>(architectures.size()));
    // The fat header is 8 bytes and each architecture entry is five 32-bit fields, 20 bytes.
    std::uint32_t headerBytes = 8 + 20 * static_cast<std::uint32_t>(architectures.size());
    // Rounds up to the next slice boundary. Two architectures need 8 + 40 = 48 bytes, so the
    // slices start at 4096 and 8192 and the file is 12288 bytes long.
    std::uint32_t firstOffset = (headerBytes + kSliceSize - 1) / kSliceSize * kSliceSize;
    std::string slices;
    for (std::size_t i = 0; i < architectures.size(); ++i) {
        Architecture arch = architectureNamed(architectures[i]);
        putBig32(file, static_cast<std::uint32_t>(arch.cpuType));
        putBig32(file, static_cast<std::uint32_t>(arch.cpuSubtype));
        putBig32(file, firstOffset + static_cast<std::uint32_t>(i) * kSliceSize);  // offset
        putBig32(file, kSliceSize);                                                // size
        putBig32(file, kSliceAlignmentLog2);                                       // align (power of two)
        slices += thinSlice(arch);
    }
    // Pads the header area so that the first slice really lands at the offset already written into
    // its entry.
    file.resize(firstOffset, '\0');
    return file + slices;
}

namespace {

// Bitwise CRC-32 in the reflected form that PNG uses. The term 0u - (crc & 1u) is all ones when
// the low bit is set and zero otherwise, so the polynomial is applied without a branch. Empty
// input gives 0.
std::uint32_t crc32Of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// The length counts the data alone, whereas the checksum covers type and data. An empty IEND chunk
// is therefore 12 bytes: a zero length, the type and the CRC. `type` must point to at least four
// characters.
void putPngChunk(std::string& out, const char* type, const std::string& data) {
    putBig32(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    putBig32(out, crc32Of(typed));
}

}  // namespace

std::string makePng(int width, int height) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("a PNG needs a positive size");
    std::string header;
    putBig32(header, static_cast<std::uint32_t>(width));
    putBig32(header, static_cast<std::uint32_t>(height));
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace

    std::string raw;
    // Each row is one filter byte plus four bytes per pixel: a 2 by 2 image has rows of 9 bytes
    // and 18 raw bytes.
    const std::size_t rowBytes = 1 + static_cast<std::size_t>(width) * 4;
    raw.assign(rowBytes * static_cast<std::size_t>(height), '\0');  // filter byte 0 and transparent pixels

    std::string zlib("\x78\x01", 2);
    // A stored deflate block holds at most 65535 bytes, so larger images are split. For 200 by 100
    // pixels the raw data is 801 * 100 = 80100 bytes, giving blocks of 65535 and 14565.
    for (std::size_t offset = 0; offset < raw.size() || offset == 0; offset += 65535) {
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + length >= raw.size();
        // Bit 0 marks the final block and the next two bits, both zero, mean "stored". The length
        // follows, low byte first, and then its complement: 18 is written as 12 00 ED FF.
        zlib += static_cast<char>(last ? 1 : 0);
        zlib += static_cast<char>(length & 0xFF);
        zlib += static_cast<char>(length >> 8);
        zlib += static_cast<char>(~length & 0xFF);
        zlib += static_cast<char>((~length >> 8) & 0xFF);
        zlib.append(raw, offset, length);
        if (last) break;
    }
    // Adler-32 of the uncompressed bytes, which closes the zlib stream in big-endian order. With
    // all-zero data a stays 1 and b grows by one per byte, so 18 raw bytes give 0x00120001.
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    putBig32(zlib, (b << 16) | a);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    putPngChunk(png, "IHDR", header);
    putPngChunk(png, "IDAT", zlib);
    putPngChunk(png, "IEND", "");
    return png;
}

// Both the chunk lengths and the file length include their own 8-byte header: one chunk with 100
// bytes of data records 108, and the file records 116. An empty list yields just the 8-byte file
// header.
std::string makeIcns(const std::vector<std::pair<std::string, std::string>>& chunks) {
    std::string body;
    for (const auto& [type, data] : chunks) {
        if (type.size() != 4) throw std::invalid_argument("an icns chunk type has four characters");
        body += type;
        putBig32(body, static_cast<std::uint32_t>(data.size() + 8));
        body += data;
    }
    std::string file = "icns";
    putBig32(file, static_cast<std::uint32_t>(body.size() + 8));
    return file + body;
}

BundleBuilder::BundleBuilder(std::filesystem::path root) : root_(std::move(root)) {}

// Also feeds the default folder and executable names, which are worked out in write(), so it may
// be called after the other setters.
BundleBuilder& BundleBuilder::name(std::string value) {
    name_ = std::move(value);
    return *this;
}
// Used exactly as given: ".app" is appended only to the default name.
BundleBuilder& BundleBuilder::folderName(std::string value) {
    folderName_ = std::move(value);
    return *this;
}
BundleBuilder& BundleBuilder::bundleIdentifier(std::string value) {
    bundleIdentifier_ = std::move(value);
    return *this;
}
BundleBuilder& BundleBuilder::version(std::string value) {
    version_ = std::move(value);
    return *this;
}
BundleBuilder& BundleBuilder::build(std::string value) {
    build_ = std::move(value);
    return *this;
}
// Turns the executable back on if noExecutable() was called earlier; of the two, the last call
// wins.
BundleBuilder& BundleBuilder::executable(std::string fileName, std::vector<std::string> architectures) {
    executableName_ = std::move(fileName);
    architectures_ = std::move(architectures);
    hasExecutable_ = true;
    return *this;
}
BundleBuilder& BundleBuilder::forceFat(bool value) {
    forceFat_ = value;
    return *this;
}
BundleBuilder& BundleBuilder::noExecutable() {
    hasExecutable_ = false;
    return *this;
}
BundleBuilder& BundleBuilder::infoPlistFormat(InfoPlistFormat format) {
    format_ = format;
    return *this;
}
// Entries are kept in call order and applied in that order, so for a repeated key the last value
// stays.
BundleBuilder& BundleBuilder::extra(const std::string& key, Value value) {
    extras_.emplace_back(key, std::move(value));
    return *this;
}
BundleBuilder& BundleBuilder::without(const std::string& key) {
    omitted_.insert(key);
    return *this;
}
// Takes precedence over the generated list, which makes the format, extra() and without()
// irrelevant; noInfoPlist() in turn overrides it.
BundleBuilder& BundleBuilder::rawInfoPlist(std::string bytes) {
    rawInfoPlist_ = std::move(bytes);
    return *this;
}
BundleBuilder& BundleBuilder::file(const std::filesystem::path& relative, std::string contents) {
    files_.emplace_back(relative, std::move(contents));
    return *this;
}
BundleBuilder& BundleBuilder::folder(const std::filesystem::path& relative) {
    folders_.push_back(relative);
    return *this;
}
BundleBuilder& BundleBuilder::symlink(const std::filesystem::path& relative, std::filesystem::path target) {
    symlinks_.emplace_back(relative, std::move(target));
    return *this;
}
BundleBuilder& BundleBuilder::noInfoPlist() {
    hasInfoPlist_ = false;
    return *this;
}

// Can be called again to overwrite the files, but not when links were requested, because
// create_symlink throws if the path already exists.
std::filesystem::path BundleBuilder::write() const {
    const std::filesystem::path bundle = root_ / folderName_.value_or(name_ + ".app");
    const std::filesystem::path contents = bundle / "Contents";
    const std::string executableName = executableName_.value_or(name_);
    std::filesystem::create_directories(contents);

    if (!hasInfoPlist_) {
        // nothing: a bundle without an information property list
    } else if (rawInfoPlist_) {
        writeFile(contents / "Info.plist", *rawInfoPlist_);
    } else {
        PlistPtr dict(plist_new_dict());
        // The node is created only when the key is kept, since the dictionary is what takes
        // ownership of it.
        auto set = [&](const std::string& key, const Value& value) {
            if (omitted_.count(key) == 0) plist_dict_set_item(dict.get(), key.c_str(), plistValue(value));
        };
        set("CFBundleIdentifier", bundleIdentifier_);
        set("CFBundleName", name_);
        set("CFBundleShortVersionString", version_);
        set("CFBundleVersion", build_);
        set("CFBundlePackageType", std::string("APPL"));
        if (hasExecutable_) set("CFBundleExecutable", executableName);
        // Added after the standard keys and without consulting omitted_, so an extra replaces a
        // standard value and is written even if without() names the same key.
        for (const auto& [key, value] : extras_) plist_dict_set_item(dict.get(), key.c_str(), plistValue(value));

        char* bytes = nullptr;
        std::uint32_t length = 0;
        if (format_ == InfoPlistFormat::xml) {
            plist_to_xml(dict.get(), &bytes, &length);
        } else {
            plist_to_bin(dict.get(), &bytes, &length);
        }
        if (bytes == nullptr) throw std::runtime_error("libplist could not serialise Info.plist");
        // Copied by length because a binary property list contains zero bytes. The copy also lets
        // the library's buffer be released before writeFile, which may throw.
        std::string serialised(bytes, length);
        if (format_ == InfoPlistFormat::xml) {
            plist_to_xml_free(bytes);
        } else {
            plist_to_bin_free(bytes);
        }
        writeFile(contents / "Info.plist", serialised);
    }

    if (hasExecutable_) {
        auto path = contents / "MacOS" / executableName;
        writeFile(path, makeMachO(architectures_, forceFat_));
        // New files are created without execute permission, so the mode is set explicitly.
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    // Running after the steps above, an entry here can replace the generated Info.plist or
    // executable.
    for (const auto& [relative, data] : files_) writeFile(bundle / relative, data);
    for (const auto& relative : folders_) std::filesystem::create_directories(bundle / relative);
    // The target is stored as text and need not exist. A link path that an earlier step has
    // already created as a file or folder makes create_symlink throw.
    for (const auto& [relative, target] : symlinks_) {
        std::filesystem::create_directories((bundle / relative).parent_path());
        std::filesystem::create_symlink(target, bundle / relative);
    }
    return bundle;
}

}  // namespace tandrel::test

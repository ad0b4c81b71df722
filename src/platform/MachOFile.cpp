/*
 * Parses Mach-O files, thin or fat, into slices with their segments, versions and code signature
 * location, and checks sizes and offsets before using them. read() loads a file up to a size cap
 * and passes its bytes to parse(), which sends each slice through parseThin and readLoadCommands;
 * the first problem ends the parse with an error, and no partly filled file is returned. Fat
 * headers are read as big-endian, slices as little-endian. Offsets inside a slice count from the
 * slice's start, while MachOSlice::fileOffset counts from the start of the file. The file object
 * owns the bytes and the slices, so pointers and views taken from it depend on its lifetime.
 */
#include "platform/MachOFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ByteRange.h"

namespace tandrel {

namespace {

constexpr std::uint32_t kMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
// The thin magics as they read when the file has the opposite byte order.
constexpr std::uint32_t kCigam32 = 0xCEFAEDFE;
constexpr std::uint32_t kCigam64 = 0xCFFAEDFE;
constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kFatMagic64 = 0xCAFEBABF;
// More entries than any real fat file holds; also keeps Java class files (same magic, a
// version number where the count would be) from reading as fat files.
constexpr std::uint32_t kMaxFatArchitectures = 32;
// Drops the top byte, which holds capability flags and not the subtype: 0x80000002 becomes 2.
constexpr std::uint32_t kCpuSubtypeMask = 0x00FFFFFF;

std::unexpected<MachOError> malformed(std::string message) {
    return std::unexpected(MachOError{MachOError::Kind::malformed, std::move(message)});
}

std::string hexText(std::uint64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Walks the command area, which starts right after the header, and fills `out` as it goes. On an
// error `out` stays partly filled, and parseThin drops it. Commands of other kinds are only listed
// in loadCommands.
std::expected<void, MachOError> readLoadCommands(ByteRange slice, MachOSlice& out, std::uint32_t commandCount) {
    const std::uint64_t areaStart = out.headerSize;
    const std::uint64_t areaEnd = areaStart + out.sizeOfCommands;
    if (!slice.contains(areaStart, out.sizeOfCommands)) return malformed("The load commands extend past the end of the slice.");
    // A command takes at least 8 bytes, so an area of 80 bytes holds at most 10. An absurd count
    // is refused before the loop starts.
    if (commandCount > out.sizeOfCommands / 8) return malformed("The load command count exceeds what the command area can hold.");
    std::uint64_t offset = areaStart;
    for (std::uint32_t index = 0; index < commandCount; ++index) {
        const auto command = slice.u32le(offset);
        const auto size = slice.u32le(offset + 4);
        // The bytes may exist in the slice and still lie past the command area, so the area's end
        // is checked as well.
        if (!command || !size || offset + 8 > areaEnd) return malformed("Load command " + std::to_string(index) + " is truncated.");
        // A size of 8 or more keeps the walk moving forward. The subtraction cannot wrap, since
        // the line above made sure that offset + 8 is within the area. Once this holds, the
        // command lies inside the slice and sub() can be dereferenced.
        if (*size < 8 || *size % 4 != 0 || *size > areaEnd - offset)
            return malformed("Load command " + std::to_string(index) + " has an invalid size " + std::to_string(*size) + ".");
        const ByteRange body = *slice.sub(offset, *size);
        // The top bit only marks commands the dynamic linker must understand. It is cleared for
        // the comparison, while loadCommands keeps the number as stored.
        const std::uint32_t number = *command & ~0x80000000U;
        if (number == machO::kSegment64 || number == machO::kSegment) {
            const bool wide = number == machO::kSegment64;
            const std::uint64_t headerLength = wide ? 72 : 56;
            const std::uint64_t sectionLength = wide ? 80 : 68;
            // The fixed part is checked first; the unchecked reads below all stay inside its 72 or
            // 56 bytes.
            if (body.size() < headerLength) return malformed("A segment command is truncated.");
            MachOSegment segment;
            const std::string_view name = body.bytes().substr(8, 16);
            // The name field is 16 bytes, padded with NULs. A name that fills it has no NUL, so
            // find gives npos and min falls back to 16.
            segment.name = std::string(name.substr(0, std::min(name.find('\0'), name.size())));
            if (wide) {
                segment.vmAddress = *body.u64le(24);
                segment.vmSize = *body.u64le(32);
                segment.fileOffset = *body.u64le(40);
                segment.fileSize = *body.u64le(48);
            } else {
                segment.vmAddress = *body.u32le(24);
                segment.vmSize = *body.u32le(28);
                segment.fileOffset = *body.u32le(32);
                segment.fileSize = *body.u32le(36);
            }
            const std::uint32_t sections = *body.u32le(wide ? 64 : 48);
            // Dividing the room that is left avoids multiplying an untested count. A 64-bit
            // command of 232 bytes leaves 160 after its header, which is room for two sections of
            // 80.
            if (sections > (body.size() - headerLength) / sectionLength)
                return malformed("Segment " + segment.name + " declares more sections than its command holds.");
            // Only the range in the file is checked; the virtual address and size are taken as
            // they stand.
            if (!slice.contains(segment.fileOffset, segment.fileSize))
                return malformed("Segment " + segment.name + " lies outside the slice.");
            segment.commandOffset = offset;
            out.segments.push_back(std::move(segment));
        } else if (number == machO::kCodeSignature) {
            if (body.size() < 16) return malformed("The code signature command is truncated.");
            // A second signature command is refused, so the recorded location is never a choice
            // between two.
            if (out.codeSignature) return malformed("The slice has more than one code signature command.");
            MachOCodeSignatureLocation location{*body.u32le(8), *body.u32le(12), offset};
            if (!slice.contains(location.dataOffset, location.dataSize))
                return malformed("The code signature lies outside the slice.");
            out.codeSignature = location;
        } else if (number == machO::kBuildVersion) {
            if (body.size() < 24) return malformed("A build version command is truncated.");
            const std::uint32_t tools = *body.u32le(20);
            // The fixed part is 24 bytes and each tool entry takes 8, so a command of 32 bytes may
            // declare one tool. The tools themselves are not kept.
            if (tools > (body.size() - 24) / 8) return malformed("A build version command declares more tools than it holds.");
            out.buildVersions.push_back(
                {*body.u32le(8), MachOVersion::fromPacked(*body.u32le(12)), MachOVersion::fromPacked(*body.u32le(16))});
        } else if (number == machO::kVersionMinMacOSX) {
            if (body.size() < 16) return malformed("A minimum version command is truncated.");
            out.versionMinMacOS.push_back(
                {MachOVersion::fromPacked(*body.u32le(8)), MachOVersion::fromPacked(*body.u32le(12))});
        }
        out.loadCommands.push_back({*command, offset, *size});
        offset += *size;
    }
    return {};
}

// Parses one slice, whose offsets are relative to its own first byte; `fileOffset` is only
// recorded, for sliceBytes to use later.
std::expected<MachOSlice, MachOError> parseThin(ByteRange slice, std::uint64_t fileOffset) {
    const auto magic = slice.u32le(0);
    if (!magic) return malformed("The Mach-O header is truncated.");
    if (*magic == kCigam32 || *magic == kCigam64)
        return std::unexpected(MachOError{MachOError::Kind::unsupported, "Big-endian Mach-O slices are not supported."});
    // Read as little-endian, a big-endian fat magic appears with its bytes reversed, so both
    // orders are tested.
    if (*magic == kFatMagic || *magic == kFatMagic64 || *magic == 0xBEBAFECA || *magic == 0xBFBAFECA)
        return std::unexpected(MachOError{MachOError::Kind::unsupported, "A fat file nested inside a fat file is not supported."});
    if (*magic != kMagic32 && *magic != kMagic64)
        return std::unexpected(MachOError{MachOError::Kind::notMachO, "The slice has no Mach-O magic."});
    MachOSlice out;
    out.is64Bit = *magic == kMagic64;
    // The 64-bit header has one more 4-byte field at its end, which is not read here.
    out.headerSize = out.is64Bit ? 32 : 28;
    // The reads below end at byte 28, the size of the smaller header, so they need no check of
    // their own.
    if (slice.size() < out.headerSize) return malformed("The Mach-O header is truncated.");
    out.cpuType = *slice.u32le(4);
    out.cpuSubtype = *slice.u32le(8) & kCpuSubtypeMask;
    out.architecture = machOArchitectureName(out.cpuType, out.cpuSubtype);
    out.fileType = *slice.u32le(12);
    const std::uint32_t commandCount = *slice.u32le(16);
    out.sizeOfCommands = *slice.u32le(20);
    out.flags = *slice.u32le(24);
    out.fileOffset = fileOffset;
    out.size = slice.size();
    if (auto commands = readLoadCommands(slice, out, commandCount); !commands) return std::unexpected(commands.error());
    return out;
}

}  // namespace

std::string MachOVersion::text() const {
    std::string result = std::to_string(major) + "." + std::to_string(minor);
    // A zero patch is left out: 13.0.0 gives "13.0", 13.2.1 gives "13.2.1".
    if (patch != 0) result += "." + std::to_string(patch);
    return result;
}

std::optional<MachOVersion> MachOSlice::macOSDeploymentTarget() const {
    std::optional<MachOVersion> greatest;
    auto consider = [&](const MachOVersion& version) {
        if (!greatest || version > *greatest) greatest = version;
    };
    for (const auto& build : buildVersions)
        if (build.platform == machO::kPlatformMacOS) consider(build.minimumOS);
    for (const auto& minimum : versionMinMacOS) consider(minimum.version);
    return greatest;
}

// Gives the first segment of that name in command order. The pointer leads into `segments` and
// lasts only as long as that vector is unchanged.
const MachOSegment* MachOSlice::segment(std::string_view name) const {
    for (const auto& candidate : segments)
        if (candidate.name == name) return &candidate;
    return nullptr;
}

std::string machOArchitectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype) {
    // Masked here too, so a raw subtype with its flags gives the same name as a masked one.
    cpuSubtype &= kCpuSubtypeMask;
    switch (cpuType) {
        case machO::kCpuTypeArm64: return cpuSubtype == 2 ? "arm64e" : "arm64";
        case machO::kCpuTypeX86_64: return cpuSubtype == 8 ? "x86_64h" : "x86_64";
        case machO::kCpuTypeX86: return "i386";
        case machO::kCpuTypeArm: return "arm";
        // An unlisted type still gets a distinct name, such as "cpu99/3" for type 99 and subtype
        // 3.
        default: return "cpu" + std::to_string(cpuType) + "/" + std::to_string(cpuSubtype);
    }
}

// Looks at the first four bytes only, so a true answer does not mean that parse() will succeed.
// Thin files of the opposite byte order give false here, while parse() reports them as
// unsupported.
bool MachOFile::hasMachOMagic(std::string_view leadingBytes) {
    const auto magic = ByteRange(leadingBytes).u32le(0);
    if (!magic) return false;
    const std::uint32_t bigEndian = __builtin_bswap32(*magic);
    return *magic == kMagic32 || *magic == kMagic64 || bigEndian == kFatMagic || bigEndian == kFatMagic64;
}

std::expected<MachOFile, MachOError> MachOFile::parse(std::string bytes) {
    MachOFile file;
    // Shared and constant, so copies of the file object can use the same bytes without duplicating
    // them.
    file.bytes_ = std::make_shared<const std::string>(std::move(bytes));
    const ByteRange whole(*file.bytes_);
    const auto magic = whole.u32be(0);
    if (!magic) return std::unexpected(MachOError{MachOError::Kind::notMachO, "The file is too short to be Mach-O."});

    if (*magic != kFatMagic && *magic != kFatMagic64) {
        auto slice = parseThin(whole, 0);
        if (!slice) return std::unexpected(slice.error());
        file.slices_.push_back(std::move(*slice));
        return file;
    }

    file.fat_ = true;
    const bool wide = *magic == kFatMagic64;
    const auto countValue = whole.u32be(4);
    if (!countValue) return malformed("The fat header is truncated.");
    const std::uint32_t count = *countValue;
    if (count == 0 || count > kMaxFatArchitectures)
        return malformed("The fat header declares " + std::to_string(count) + " architectures.");
    const std::uint64_t entrySize = wide ? 32 : 20;
    // Two entries end the table at 8 + 2 * 20 = 48, or at 8 + 2 * 32 = 72 with 64-bit entries.
    // Once this range is known to be in the file, the entry reads in the loop can be dereferenced.
    const std::uint64_t tableEnd = 8 + count * entrySize;
    if (!whole.contains(0, tableEnd)) return malformed("The fat architecture table is truncated.");

    struct Extent { std::uint64_t offset, size; };
    std::vector<Extent> extents;
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::uint64_t entry = 8 + index * entrySize;
        const std::uint32_t cpuType = *whole.u32be(entry);
        const std::uint32_t cpuSubtype = *whole.u32be(entry + 4);
        const std::uint64_t offset = wide ? *whole.u64be(entry + 8) : *whole.u32be(entry + 8);
        const std::uint64_t size = wide ? *whole.u64be(entry + 16) : *whole.u32be(entry + 12);
        // A slice may not begin inside the header or the table.
        if (offset < tableEnd || !whole.contains(offset, size))
            return malformed("Fat slice " + std::to_string(index) + " (offset " + hexText(offset) + ", size " +
                             hexText(size) + ") lies outside the file.");
        auto slice = parseThin(*whole.sub(offset, size), offset);
        if (!slice) {
            MachOError error = slice.error();
            // The outer file has already been recognised as fat, so a slice without a Mach-O magic
            // makes it a damaged file and not a foreign one.
            if (error.kind == MachOError::Kind::notMachO) error.kind = MachOError::Kind::malformed;
            error.message = "Fat slice " + std::to_string(index) + ": " + error.message;
            return std::unexpected(error);
        }
        // The slice's own subtype was masked in parseThin, so only the table's needs the mask
        // here.
        if (slice->cpuType != cpuType || slice->cpuSubtype != (cpuSubtype & kCpuSubtypeMask))
            return malformed("Fat slice " + std::to_string(index) + " does not match its table entry's architecture.");
        extents.push_back({offset, size});
        file.slices_.push_back(std::move(*slice));
    }
    // Once sorted by offset, comparing neighbours is enough to find any overlap. A slice at 16384
    // of 1000 bytes ends at 17384: the next may start there, but not at 17000. The sums cannot
    // overflow, as each extent was found to lie inside the file. slices_ keeps the table's order.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < extents.size(); ++i)
        if (extents[i].offset < extents[i - 1].offset + extents[i - 1].size) return malformed("Fat slices overlap.");
    return file;
}

std::expected<MachOFile, MachOError> MachOFile::read(const std::filesystem::path& path, std::uint64_t readCap) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return std::unexpected(MachOError{MachOError::Kind::unreadable, path.string() + ": " + std::strerror(errno)});
    struct stat status {};
    // The open descriptor is examined and not the path, so the answer is about the very file that
    // is read below.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return std::unexpected(MachOError{MachOError::Kind::unreadable, path.string() + " is not a regular file."});
    }
    // Tested before the buffer is allocated; a file of exactly the cap's size is accepted.
    if (static_cast<std::uint64_t>(status.st_size) > readCap) {
        ::close(descriptor);
        return std::unexpected(MachOError{MachOError::Kind::unreadable, path.string() + " is larger than the read cap."});
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One read may return less than asked for, so the loop goes on from `done`. Bytes added to
        // the file after fstat are not read.
        const ssize_t got = ::read(descriptor, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    bytes.resize(done);  // a file that shrank while we read is parsed as what we got
    return parse(std::move(bytes));
}

// Matches the exact name, so "arm64" does not find an "arm64e" slice. The first match in table
// order wins, and the pointer leads into this object's slices_.
const MachOSlice* MachOFile::slice(std::string_view architecture) const {
    for (const auto& candidate : slices_)
        if (candidate.architecture == architecture) return &candidate;
    return nullptr;
}

// The slice must come from this file, because its offsets are applied to these bytes. The view
// copies nothing and is valid only while the bytes are still owned.
std::string_view MachOFile::sliceBytes(const MachOSlice& slice) const {
    return std::string_view(*bytes_).substr(static_cast<std::size_t>(slice.fileOffset), static_cast<std::size_t>(slice.size));
}

}  // namespace tandrel

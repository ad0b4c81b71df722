#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Why a file could not be read as Mach-O. Every offset, size and count in the file is checked
// against the bytes actually present; a malformed file gives one of these, never a crash.
struct MachOError {
    enum class Kind {
        unreadable,   // the file could not be opened or read, or is larger than the read cap
        notMachO,     // no thin or fat Mach-O magic
        unsupported,  // a Mach-O form we do not read (big-endian slices, nested fat files)
        malformed,    // a header, table or load command that is truncated, overlapping or out of range
    };
    Kind kind;
    std::string message;

    bool operator==(const MachOError&) const = default;

    std::string description() const { return message; }
};

// A version packed as the load commands store it (xxxx.yy.zz in 16.8.8 bits).
struct MachOVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    static MachOVersion fromPacked(std::uint32_t packed) {
        return {packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF};
    }
    // "13.0" when patch is 0, "12.6.1" otherwise (the form otool prints).
    std::string text() const;

    auto operator<=>(const MachOVersion&) const = default;
};

// Load command numbers the reader interprets.
namespace machO {
inline constexpr std::uint32_t kSegment = 0x1;
inline constexpr std::uint32_t kSegment64 = 0x19;
inline constexpr std::uint32_t kCodeSignature = 0x1D;
inline constexpr std::uint32_t kVersionMinMacOSX = 0x24;
inline constexpr std::uint32_t kBuildVersion = 0x32;
inline constexpr std::uint32_t kPlatformMacOS = 1;
inline constexpr std::uint32_t kCpuTypeX86 = 7;
inline constexpr std::uint32_t kCpuTypeArm = 12;
inline constexpr std::uint32_t kCpuArch64 = 0x01000000;
inline constexpr std::uint32_t kCpuTypeX86_64 = kCpuTypeX86 | kCpuArch64;
inline constexpr std::uint32_t kCpuTypeArm64 = kCpuTypeArm | kCpuArch64;
}  // namespace machO

// One load command as it lies in its slice: the command number, its offset from the start of
// the slice and its declared size (already checked to lie inside the command area).
struct MachOLoadCommand {
    std::uint32_t command = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

// An LC_SEGMENT or LC_SEGMENT_64 command. File offsets are relative to the slice and checked
// to lie inside it.
struct MachOSegment {
    std::string name;
    std::uint64_t vmAddress = 0;
    std::uint64_t vmSize = 0;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t commandOffset = 0;  // where the command itself lies in the slice
};

// An LC_BUILD_VERSION command.
struct MachOBuildVersion {
    std::uint32_t platform = 0;  // 1 = macOS
    MachOVersion minimumOS;      // "minos"
    MachOVersion sdk;
};

// An LC_VERSION_MIN_MACOSX command.
struct MachOVersionMin {
    MachOVersion version;
    MachOVersion sdk;
};

// The LC_CODE_SIGNATURE command: where the signature's SuperBlob lies in the slice.
struct MachOCodeSignatureLocation {
    std::uint32_t dataOffset = 0;
    std::uint32_t dataSize = 0;
    std::uint64_t commandOffset = 0;
};

// One architecture's executable: the whole file for a thin file, one fat entry otherwise.
struct MachOSlice {
    std::uint32_t cpuType = 0;
    std::uint32_t cpuSubtype = 0;  // without the capability bits
    // "arm64", "arm64e", "x86_64", "x86_64h", "i386", "arm", or "cpu<type>/<subtype>".
    std::string architecture;
    bool is64Bit = false;
    std::uint64_t fileOffset = 0;  // where the slice starts in the file
    std::uint64_t size = 0;        // its length
    std::uint32_t fileType = 0;    // MH_EXECUTE = 2, MH_DYLIB = 6, MH_BUNDLE = 8, ...
    std::uint32_t flags = 0;
    std::uint32_t headerSize = 0;  // 28 or 32
    std::uint32_t sizeOfCommands = 0;

    std::vector<MachOLoadCommand> loadCommands;
    std::vector<MachOSegment> segments;
    std::vector<MachOBuildVersion> buildVersions;
    std::vector<MachOVersionMin> versionMinMacOS;
    std::optional<MachOCodeSignatureLocation> codeSignature;

    // The greatest macOS minimum named by LC_BUILD_VERSION (platform macOS) or
    // LC_VERSION_MIN_MACOSX; none when neither is present.
    std::optional<MachOVersion> macOSDeploymentTarget() const;
    const MachOSegment* segment(std::string_view name) const;
};

// A Mach-O file read into memory and parsed: a thin file (one slice) or a fat file (its slices
// in table order). The file's bytes stay with the value, so the slices' bytes can be hashed
// without reading the file again. Copies share the bytes.
//
//   auto file = MachOFile::read(path);           // or MachOFile::parse(bytes)
//   if (!file) return file.error();              // MachOError
//   for (const MachOSlice& slice : file->slices()) { slice.architecture; slice.codeSignature; }
//   std::string_view bytes = file->sliceBytes(file->slices()[0]);
class MachOFile {
public:
    // Files larger than this are refused as unreadable.
    static constexpr std::uint64_t kDefaultReadCap = 2ULL * 1024 * 1024 * 1024;

    static std::expected<MachOFile, MachOError> parse(std::string bytes);
    static std::expected<MachOFile, MachOError> read(const std::filesystem::path& path,
                                                     std::uint64_t readCap = kDefaultReadCap);
    // Whether bytes begin with a thin (32/64-bit, little-endian) or fat magic. A cheap test;
    // parse() decides.
    static bool hasMachOMagic(std::string_view leadingBytes);

    bool isFat() const { return fat_; }
    const std::vector<MachOSlice>& slices() const { return slices_; }
    // The first slice whose architecture name is exactly `architecture`; null when none.
    const MachOSlice* slice(std::string_view architecture) const;
    std::string_view bytes() const { return *bytes_; }
    std::string_view sliceBytes(const MachOSlice& slice) const;

private:
    std::shared_ptr<const std::string> bytes_;
    bool fat_ = false;
    std::vector<MachOSlice> slices_;
};

// The architecture name of a CPU type and subtype, as the tools print it.
std::string machOArchitectureName(std::uint32_t cpuType, std::uint32_t cpuSubtype);

}  // namespace tandrel

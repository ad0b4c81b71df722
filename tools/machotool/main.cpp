// machotool: the architecture and load-command questions the scan and the compatibility check
// ask of an executable, answered from our own Mach-O reader in one short process. It answers in
// the lines the system tools print for the same questions:
//
//   machotool -info <path>             as lipo:  "Non-fat file: <path> is architecture: arm64"
//                                                "Architectures in the fat file: <path> are: x86_64 arm64"
//   machotool -b <path>                as file:  "Mach-O 64-bit arm64 executable", "Mach-O universal binary ..."
//   machotool [-arch <arch>] -l <path> as otool: "Load command N", "cmd <name>", "cmdsize", and the
//                                                "minos"/"sdk" and "version"/"sdk" lines of the version commands
//
// Exit status 0 with the answer on standard output; 1 with a message on standard error when the
// file cannot be read as Mach-O (file's role answers "data" instead, as file does); 2 on a usage
// error.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/MachOFile.h"

namespace {

using namespace tandrel;

int usage() {
    std::fputs("usage: machotool -info <file> | -b <file> | [-arch <architecture>] -l <file>\n", stderr);
    return 2;
}

int unreadable(const std::string& path, const MachOError& error) {
    std::fprintf(stderr, "machotool: %s: %s\n", path.c_str(), error.message.c_str());
    return 1;
}

int lipoInfo(const std::string& path) {
    auto file = MachOFile::read(path);
    if (!file) return unreadable(path, file.error());
    std::string line;
    if (file->isFat()) {
        line = "Architectures in the fat file: " + path + " are:";
        for (const auto& slice : file->slices()) line += " " + slice.architecture;
    } else {
        line = "Non-fat file: " + path + " is architecture: " + file->slices().front().architecture;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

std::string fileTypeName(std::uint32_t type) {
    switch (type) {
        case 1: return "object";
        case 2: return "executable";
        case 6: return "dynamically linked shared library";
        case 8: return "bundle";
        default: return "filetype=" + std::to_string(type);
    }
}

std::string describeSlice(const MachOSlice& slice) {
    return std::string("Mach-O ") + (slice.is64Bit ? "64-bit " : "") + slice.architecture + " " +
           fileTypeName(slice.fileType);
}

int fileBrief(const std::string& path) {
    std::string line;
    if (auto file = MachOFile::read(path)) {
        if (file->isFat()) {
            line = "Mach-O universal binary with " + std::to_string(file->slices().size()) + " architectures:";
            for (const auto& slice : file->slices())
                line += " [" + slice.architecture + ":" + describeSlice(slice) + "]";
        } else {
            line = describeSlice(file->slices().front());
        }
    } else if (file.error().kind == MachOError::Kind::unreadable) {
        return unreadable(path, file.error());
    } else {
        line = "data";
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
}

std::string commandName(std::uint32_t command) {
    switch (command & 0x7FFFFFFFu) {
        case machO::kSegment: return "LC_SEGMENT";
        case 0x2: return "LC_SYMTAB";
        case 0xB: return "LC_DYSYMTAB";
        case 0xC: return "LC_LOAD_DYLIB";
        case 0xD: return "LC_ID_DYLIB";
        case 0xE: return "LC_LOAD_DYLINKER";
        case machO::kSegment64: return "LC_SEGMENT_64";
        case 0x1B: return "LC_UUID";
        case machO::kCodeSignature: return "LC_CODE_SIGNATURE";
        case 0x1E: return "LC_SEGMENT_SPLIT_INFO";
        case 0x22: return "LC_DYLD_INFO";
        case machO::kVersionMinMacOSX: return "LC_VERSION_MIN_MACOSX";
        case 0x26: return "LC_FUNCTION_STARTS";
        case 0x28: return "LC_MAIN";
        case 0x29: return "LC_DATA_IN_CODE";
        case 0x2A: return "LC_SOURCE_VERSION";
        case machO::kBuildVersion: return "LC_BUILD_VERSION";
        case 0x33: return "LC_DYLD_EXPORTS_TRIE";
        case 0x34: return "LC_DYLD_CHAINED_FIXUPS";
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "?(0x%08x)", command);
            return text;
        }
    }
}

void appendLoadCommands(std::string& out, const MachOSlice& slice) {
    std::size_t buildIndex = 0;
    std::size_t versionMinIndex = 0;
    for (std::size_t i = 0; i < slice.loadCommands.size(); ++i) {
        const auto& command = slice.loadCommands[i];
        out += "Load command " + std::to_string(i) + "\n";
        out += "      cmd " + commandName(command.command) + "\n";
        out += "  cmdsize " + std::to_string(command.size) + "\n";
        if (command.command == machO::kBuildVersion && buildIndex < slice.buildVersions.size()) {
            const auto& build = slice.buildVersions[buildIndex++];
            out += " platform " + std::to_string(build.platform) + "\n";
            out += "    minos " + build.minimumOS.text() + "\n";
            out += "      sdk " + build.sdk.text() + "\n";
        } else if (command.command == machO::kVersionMinMacOSX && versionMinIndex < slice.versionMinMacOS.size()) {
            const auto& versionMin = slice.versionMinMacOS[versionMinIndex++];
            out += "  version " + versionMin.version.text() + "\n";
            out += "      sdk " + versionMin.sdk.text() + "\n";
        }
    }
}

int otoolLoadCommands(const std::string& path, const std::string& architecture) {
    auto file = MachOFile::read(path);
    if (!file) return unreadable(path, file.error());
    std::string out;
    for (const auto& slice : file->slices()) {
        if (!architecture.empty() && slice.architecture != architecture) continue;
        out += file->isFat() ? path + " (architecture " + slice.architecture + "):\n" : path + ":\n";
        appendLoadCommands(out, slice);
    }
    if (out.empty()) {
        std::fprintf(stderr, "machotool: %s does not contain architecture: %s\n", path.c_str(), architecture.c_str());
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 2 && arguments[0] == "-info") return lipoInfo(arguments[1]);
    if (arguments.size() == 2 && arguments[0] == "-b") return fileBrief(arguments[1]);
    if (arguments.size() == 2 && arguments[0] == "-l") return otoolLoadCommands(arguments[1], {});
    if (arguments.size() == 4 && arguments[0] == "-arch" && arguments[2] == "-l")
        return otoolLoadCommands(arguments[3], arguments[1]);
    return usage();
}

#include "model/BinarySlices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "base/CheckMemo.h"
#include "base/Json.h"
#include "base/Log.h"
#include "base/PropertyList.h"
#include "base/Subprocess.h"
#include "base/Text.h"
#include "platform/BundleExecutable.h"
#include "platform/ProgramLocation.h"

namespace tandrel {

std::string defaultMachOToolPath() { return ProgramLocation::current().tool("machotool").string(); }

namespace {

// Without its tool every executable reads as of no known architecture; that is said once, not
// once per executable of a scan.
void reportMissingTool(const std::string& toolPath) {
    static std::atomic<bool> reported{false};
    if (reported.exchange(true)) return;
    writeLog("The architecture tool " + toolPath + " is missing or not executable; executables' architectures are not read",
             UpdateLogLevel::warning, "BinarySlices");
}

enum class ExecutableKind { notRegular, notMachO, mayBeMachO };

// What the file at `path` (links followed) is: anything but a regular file holds no slice, nor
// does a regular file whose first four bytes were read and are no Mach-O or universal header in
// either byte order (a script, an ELF file, anything shorter than a header); the tools are
// started for neither. A regular file that cannot be read is left to the tools. One open, one
// fstat and one read; a path that cannot be opened is looked at with stat.
ExecutableKind classifyExecutable(const std::string& path) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? ExecutableKind::mayBeMachO
                                                                         : ExecutableKind::notRegular;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return ExecutableKind::mayBeMachO;
    if (!S_ISREG(info.st_mode)) return ExecutableKind::notRegular;

    std::array<unsigned char, 4> head{};
    std::size_t filled = 0;
    while (filled < head.size()) {
        const ssize_t got = ::read(fd, head.data() + filled, head.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ExecutableKind::mayBeMachO;
        if (got == 0) return ExecutableKind::notMachO;
        filled += static_cast<std::size_t>(got);
    }
    static constexpr std::array<std::array<unsigned char, 4>, 8> kMagics = {{
        {0xfe, 0xed, 0xfa, 0xce}, {0xce, 0xfa, 0xed, 0xfe},  // 32-bit
        {0xfe, 0xed, 0xfa, 0xcf}, {0xcf, 0xfa, 0xed, 0xfe},  // 64-bit
        {0xca, 0xfe, 0xba, 0xbe}, {0xbe, 0xba, 0xfe, 0xca},  // universal
        {0xca, 0xfe, 0xba, 0xbf}, {0xbf, 0xba, 0xfe, 0xca},  // universal with 64-bit offsets
    }};
    for (const auto& magic : kMagics)
        if (head == magic) return ExecutableKind::mayBeMachO;
    return ExecutableKind::notMachO;
}

}  // namespace

std::string BinarySlices::description() const {
    if (arm64 && x86_64) return "arm64,x86_64";
    if (arm64) return "arm64";
    if (x86_64) return "x86_64";
    return "none";
}

void BinarySlices::toJson(JsonWriter& writer) const { writer.set("arm64", arm64).set("x86_64", x86_64); }

std::expected<BinarySlices, JsonError> BinarySlices::fromJson(const JsonReader& reader) {
    auto arm = reader.required<bool>("arm64");
    if (!arm) return std::unexpected(arm.error());
    auto intel = reader.required<bool>("x86_64");
    if (!intel) return std::unexpected(intel.error());
    return BinarySlices{*arm, *intel};
}

std::optional<std::filesystem::path> BinarySlices::executableURL(const std::filesystem::path& bundle) {
    return bundleMainExecutableLocation(bundle);
}

std::optional<std::string> BinarySlices::runTool(const std::string& toolPath, std::vector<std::string> arguments,
                                                 const BinarySliceTools& tools, std::stop_token stop) {
    SubprocessRequest request;
    request.executable = toolPath;
    request.arguments = std::move(arguments);
    // As a tool of the system is started: its standard input is ours, and a tool that is not there
    // is found by the start itself rather than looked up before every run of a scan.
    request.inheritStandardInput = true;
    request.checkExecutableFirst = false;
    request.standardOutputCap = tools.outputCap;
    request.standardErrorCap = tools.outputCap;
    request.timeout = tools.timeout;
    request.gracePeriod = tools.gracePeriod;
    request.clock = tools.clock;
    request.endGroupAfterExit = true;

    auto result = runSubprocess(std::move(request), stop);
    if (!result) {
        const SubprocessError& failure = result.error();
        if (failure.kind == SubprocessError::Kind::executableUnavailable ||
            (failure.kind == SubprocessError::Kind::spawnFailed &&
             (failure.errorNumber == ENOENT || failure.errorNumber == EACCES || failure.errorNumber == ENOEXEC ||
              failure.errorNumber == ENOTDIR)))
            reportMissingTool(toolPath);
        return std::nullopt;
    }
    if (result->stopReason() || result->outputAbandoned) return std::nullopt;
    if (result->exitCode != 0) return std::nullopt;
    if (!isValidUTF8(result->standardOutput)) return std::nullopt;
    return std::move(result->standardOutput);
}

BinarySlices BinarySlices::parseLipoOutput(std::string_view output) {
    // "Non-fat file: <path> is architecture: x86_64" and
    // "Architectures in the fat file: <path> are: x86_64 arm64": the list follows the last ": ".
    if (auto colon = output.rfind(": "); colon != std::string_view::npos) output.remove_prefix(colon + 2);

    BinarySlices slices;
    auto read = [&slices](std::string_view word) {
        if (equalIgnoringASCIICase(word, "arm64") || equalIgnoringASCIICase(word, "arm64e")) slices.arm64 = true;
        if (equalIgnoringASCIICase(word, "x86_64")) slices.x86_64 = true;
    };
    if (isAscii(output)) {
        // Plain ASCII is read in place; other text is lower-cased and split as Unicode below.
        std::size_t start = 0;
        for (std::size_t i = 0; i <= output.size(); ++i) {
            if (i < output.size() && output[i] != ',' && !isUnicodeWhiteSpace(static_cast<unsigned char>(output[i])))
                continue;
            if (i > start) read(output.substr(start, i - start));
            start = i + 1;
        }
        return slices;
    }
    std::string text(output);
    for (char& c : text) {
        if (c == ',') c = ' ';
    }
    for (const auto& piece : splitOnWhitespace(text)) read(toLower(piece));
    return slices;
}

BinarySlices BinarySlices::parseFileOutput(std::string_view output) {
    const std::string lower = toLower(output);
    BinarySlices slices;
    slices.arm64 = lower.find("arm64") != std::string::npos;
    slices.x86_64 = lower.find("x86_64") != std::string::npos;
    return slices;
}

BinarySlices BinarySlices::detect(const std::filesystem::path& executable, const BinarySliceTools& tools,
                                  std::stop_token stop) {
    return detectAtPath(executable.native(), tools, std::move(stop));
}

BinarySlices BinarySlices::detectAtPath(const std::string& executable, const BinarySliceTools& tools,
                                        std::stop_token stop) {
    if (classifyExecutable(executable) != ExecutableKind::mayBeMachO) return {};

    // Within an update run the answer for the same file and tools is read once.
    CheckMemo* memo = CheckMemo::current();
    std::optional<std::string> key;
    if (memo != nullptr)
        if (auto file = memo->fileKey(executable)) key = "slices\n" + tools.lipoPath + "\n" + tools.filePath + "\n" + *file;
    if (key)
        if (auto known = memo->find(*key)) return BinarySlices{known->find('a') != std::string::npos,
                                                               known->find('x') != std::string::npos};
    auto remember = [&](BinarySlices slices) {
        if (key && !stop.stop_requested()) memo->remember(*key, std::string(slices.arm64 ? "a" : "") + (slices.x86_64 ? "x" : ""));
        return slices;
    };

    if (auto lipo = runTool(tools.lipoPath, {"-info", executable}, tools, stop)) {
        BinarySlices slices = parseLipoOutput(*lipo);
        if (slices.arm64 || slices.x86_64) return remember(slices);
    }
    if (stop.stop_requested()) return {};
    if (auto file = runTool(tools.filePath, {"-b", executable}, tools, stop)) return remember(parseFileOutput(*file));
    return {};
}

std::optional<CPUArchitecture> architectureOverride(std::string_view bundleIdentifier,
                                                    const ArchitectureOverrideReading& defaults) {
    const auto dictionary = defaults.architectureOverrideDictionary();
    if (!dictionary) return std::nullopt;
    for (const auto& [key, value] : *dictionary) {
        if (!value) return std::nullopt;
    }
    auto entry = dictionary->find(toLower(trimWhitespace(bundleIdentifier)));
    if (entry == dictionary->end()) return std::nullopt;
    return cpuArchitectureFromRaw(toLower(*entry->second));
}

}  // namespace tandrel

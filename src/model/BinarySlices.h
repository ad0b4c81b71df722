#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonError.h"
#include "model/ArchitectureContext.h"

namespace tandrel {

class Clock;

// Our Mach-O tool, which answers in the lines of lipo ("-info"), file ("-b") and otool
// ("-arch <arch> -l") and serves all three roles by default.
std::string defaultMachOToolPath();

// The command-line tools that read an executable's architectures, and the bounds they run in.
// Debian's llvm-lipo-14 and file work here as well.
struct BinarySliceTools {
    std::string lipoPath = defaultMachOToolPath();
    std::string filePath = defaultMachOToolPath();
    // A tool that runs longer has its process group ended and counts as no answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::chrono::milliseconds gracePeriod = std::chrono::seconds(1);
    // The clock the time-out is measured on; null: the real monotonic clock.
    Clock* clock = nullptr;
    // Per stream; a tool that writes more counts as no answer.
    std::size_t outputCap = 1024 * 1024;
};

// Which of the two supported architectures an executable contains. Both false when none was
// found or detection could not tell.
struct BinarySlices {
    bool arm64 = false;  // an arm64e slice counts as arm64
    bool x86_64 = false;

    bool operator==(const BinarySlices&) const = default;

    // "arm64", "x86_64", "arm64,x86_64" or "none".
    std::string description() const;

    void toJson(JsonWriter& writer) const;
    static std::expected<BinarySlices, JsonError> fromJson(const JsonReader& reader);

    // The bundle's main executable: "Contents/MacOS/" and the Info.plist's CFBundleExecutable,
    // when that names a file inside the folder and something exists there. None when the
    // Info.plist cannot be read, the name is missing, empty, not a text, or names a path.
    static std::optional<std::filesystem::path> executableURL(const std::filesystem::path& bundle);

    // Runs a tool with its arguments (no shell, inherited environment) and returns its standard
    // output, or none when it could not start, exited other than with status 0, was ended at the
    // time-out or a cap, or wrote output that is not UTF-8. Both streams are drained.
    static std::optional<std::string> runTool(const std::string& toolPath, std::vector<std::string> arguments,
                                              const BinarySliceTools& tools = {}, std::stop_token stop = {});

    // Reads `lipo -info` output. Only the architecture list after the last ": " is read, so a
    // path the tool echoes cannot add an architecture; whole words count.
    static BinarySlices parseLipoOutput(std::string_view output);
    // Reads `file -b` output; substrings count ("arm64" also covers "arm64e").
    static BinarySlices parseFileOutput(std::string_view output);

    // Asks lipo, then file when lipo names no supported architecture. Only regular files are
    // examined; anything else gives both flags false. Never fails.
    static BinarySlices detect(const std::filesystem::path& executable, const BinarySliceTools& tools = {},
                               std::stop_token stop = {});
    // The same for a path given as text, as a scan builds it.
    static BinarySlices detectAtPath(const std::string& executable, const BinarySliceTools& tools = {},
                                     std::stop_token stop = {});
};

// The per-application architecture override: the user-defaults dictionary under this key maps
// lower-case bundle identifiers to "arm64" or "x86_64". Nothing in the program writes it.
inline constexpr std::string_view kArchitectureOverrideKey = "tandrel.arch.override";

// The dictionary as stored: each value is its text, or none when the stored value is not a text.
using ArchitectureOverrideDictionary = std::map<std::string, std::optional<std::string>>;

// Reads the override dictionary afresh on every call (the settings store implements it).
class ArchitectureOverrideReading {
public:
    virtual ~ArchitectureOverrideReading() = default;
    // None when there is no entry under kArchitectureOverrideKey or it is not a dictionary.
    virtual std::optional<ArchitectureOverrideDictionary> architectureOverrideDictionary() const = 0;
};

// The forced architecture for a bundle identifier (trimmed and lower-cased before the lookup;
// dictionary keys are compared exactly). A dictionary with any non-text value disables every
// override.
std::optional<CPUArchitecture> architectureOverride(std::string_view bundleIdentifier,
                                                    const ArchitectureOverrideReading& defaults);

}  // namespace tandrel

#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"

namespace tandrel {

// The two processor architectures the system knows. Other names ("arm64e", "i386") are not
// representable: readers that meet them map or reject them themselves.
enum class CPUArchitecture { arm64, x86_64 };

template <>
struct JsonEnumCases<CPUArchitecture> {
    static constexpr std::string_view typeName = "CPUArchitecture";
    static constexpr std::array cases = {
        std::pair{CPUArchitecture::arm64, std::string_view("arm64")},
        std::pair{CPUArchitecture::x86_64, std::string_view("x86_64")},
    };
};

inline std::string_view rawValue(CPUArchitecture architecture) { return enumRawValue(architecture); }
// Exact, case-sensitive match on "arm64" and "x86_64".
inline std::optional<CPUArchitecture> cpuArchitectureFromRaw(std::string_view raw) {
    return enumFromRawValue<CPUArchitecture>(raw);
}

// The macOS version triple.
struct OSVersionInfo {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    bool operator==(const OSVersionInfo&) const = default;

    // "major.minor.patch", all three always printed ("14.0.0").
    std::string description() const;

    // Reads a dotted version text ("14.5", "15.0.1"); missing parts are 0. Absent when the
    // text does not start with a number or a part is not a number.
    static std::optional<OSVersionInfo> parse(std::string_view text);

    void toJson(JsonWriter& writer) const;
    static std::expected<OSVersionInfo, JsonError> fromJson(const JsonReader& reader);
};

// The raw facts the platform layer reports about the machine, as the context reads them.
// Injected in tests so that both architectures and several macOS versions can be exercised.
struct HostArchitectureFacts {
    std::string machineArchitecture;  // "arm64", "x86_64" or another raw machine name
    bool isTranslated = false;
    std::string macOSVersion;  // dotted text, e.g. "14.5.0"

    // The facts of this machine (platform/SystemFacts).
    static HostArchitectureFacts fromSystem();
};

// The Mac the system runs on: processor, running code, translation, preferred architecture and
// macOS version.
struct ArchitectureContext {
    CPUArchitecture hostArch = CPUArchitecture::x86_64;
    CPUArchitecture processArch = CPUArchitecture::arm64;
    bool isRosetta = false;
    CPUArchitecture preferredArch = CPUArchitecture::x86_64;
    bool supportsUniversal2 = true;
    OSVersionInfo osVersion;

    bool operator==(const ArchitectureContext&) const = default;

    // A fresh snapshot of this machine. Never fails.
    static ArchitectureContext current();
    // The context described by the given facts.
    static ArchitectureContext current(const HostArchitectureFacts& facts);

    void toJson(JsonWriter& writer) const;
    static std::expected<ArchitectureContext, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel

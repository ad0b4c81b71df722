#pragma once

#include <string>

namespace tandrel {

// Facts about the machine the program runs on. Linux has no translation layer and
// no macOS version, so the version the program reports is a setting.
struct SystemFacts {
    // The macOS version reported when nothing else is configured.
    static constexpr const char* defaultMacOSVersion = "14.5.0";

    // The processor architecture from uname(2): "x86_64", or "arm64" for aarch64/arm64.
    // Other machines report their raw uname machine name.
    static std::string machineArchitecture();

    // Never translated here: there is no Rosetta on Linux.
    static bool isTranslated() { return false; }

    // The macOS version the program reports: TANDREL_MACOS_VERSION when set and
    // well formed, otherwise defaultMacOSVersion.
    static std::string macOSVersion();
};

}  // namespace tandrel

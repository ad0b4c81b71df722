#pragma once

#include <filesystem>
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

    // The running system as its user knows it: the name and version from os-release
    // ("Debian GNU/Linux 12 (bookworm)", from PRETTY_NAME, else NAME and VERSION), then the
    // kernel from uname(2) ("Linux 6.1.0-18-amd64"), joined by ", ". Without a readable
    // os-release file (`osRelease`, else /usr/lib/os-release) only the kernel is named.
    static std::string runningSystem(const std::filesystem::path& osRelease = "/etc/os-release");
    // The name and version that an os-release text gives, or empty when it gives none.
    static std::string osReleaseName(const std::string& text);
};

}  // namespace tandrel

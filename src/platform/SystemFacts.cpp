#include "platform/SystemFacts.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>

namespace tandrel {

std::string SystemFacts::machineArchitecture() {
    utsname info{};
    if (uname(&info) != 0) return "x86_64";
    std::string machine = info.machine;
    if (machine == "aarch64" || machine == "arm64") return "arm64";
    if (machine == "amd64") return "x86_64";
    return machine;
}

std::string SystemFacts::macOSVersion() {
    const char* configured = std::getenv("TANDREL_MACOS_VERSION");
    if (configured == nullptr || *configured == '\0') return defaultMacOSVersion;
    std::string text = configured;
    bool digitSeen = false;
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            digitSeen = true;
        } else if (c != '.') {
            return defaultMacOSVersion;
        }
    }
    if (!digitSeen || text.front() == '.' || text.back() == '.') return defaultMacOSVersion;
    return text;
}

}  // namespace tandrel

/*
 * Describes the host from uname(2), one environment variable and os-release text, keeping no state
 * between calls. Failures never reach the caller as errors: a value that cannot be read or parsed
 * gives way to a fallback. The system name is built in steps, as the file's text is split into
 * fields, its values are unquoted, and the kernel is appended last.
 */
#include "platform/SystemFacts.h"

#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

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
    // A digit and no dot at either end are required, so "15.1" is returned as it stands, while
    // "15.", ".5" and "." give the default.
    if (!digitSeen || text.front() == '.' || text.back() == '.') return defaultMacOSVersion;
    return text;
}

namespace {

// A value as os-release writes it: bare, or in single or double quotes with backslash escapes.
std::string unquoted(std::string value) {
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front()) return value;
    const std::string inner = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        // The backslash is dropped and the character after it kept, so a\"b becomes a"b; a
        // backslash that ends the value stays.
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        out += inner[i];
    }
    return out;
}

std::string readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::string text(16 * 1024, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer makes read() fail, yet gcount() still holds the bytes read;
    // anything past 16 KiB is cut off.
    text.resize(std::size_t(in.gcount()));
    return text;
}

}  // namespace

std::string SystemFacts::osReleaseName(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // A key given twice keeps its last value.
        fields[line.substr(0, equals)] = unquoted(line.substr(equals + 1));
    }
    if (!fields["PRETTY_NAME"].empty()) return fields["PRETTY_NAME"];
    std::string name = fields["NAME"];
    if (!fields["VERSION"].empty()) name += (name.empty() ? "" : " ") + fields["VERSION"];
    return name;
}

std::string SystemFacts::runningSystem(const std::filesystem::path& osRelease) {
    std::string text = readSmallFile(osRelease);
    // The second location is tried only for the default path; any other unreadable or empty path
    // leaves just the kernel.
    if (text.empty() && osRelease == "/etc/os-release") text = readSmallFile("/usr/lib/os-release");
    std::string name = osReleaseName(text);
    utsname info{};
    if (uname(&info) == 0) name += (name.empty() ? "" : ", ") + std::string(info.sysname) + " " + info.release;
    return name.empty() ? "Linux" : name;
}

}  // namespace tandrel

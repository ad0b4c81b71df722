#pragma once

#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tandrel::bench {

// The boot clock the program's signposts read, in seconds.
inline double bootSeconds() {
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The time of the named signpost's first line in a trace ("<seconds> begin|end|event <id> <name>...").
inline std::optional<double> signpostTime(const std::filesystem::path& trace, const std::string& name) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        double seconds = 0;
        std::string kind, identifier, found;
        if (fields >> seconds >> kind >> identifier >> found && found == name) return seconds;
    }
    return std::nullopt;
}

}  // namespace tandrel::bench

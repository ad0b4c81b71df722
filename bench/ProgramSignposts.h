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

// How many lines of the program's logs in `logs` hold `text`.
inline std::size_t logLinesHolding(const std::filesystem::path& logs, const std::string& text) {
    std::size_t found = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logs, error)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            if (line.find(text) != std::string::npos) ++found;
    }
    return found;
}

}  // namespace tandrel::bench

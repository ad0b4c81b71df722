#pragma once

#include <string_view>

namespace tandrel {

// The level of one line of an update operation's log (what the user reads in the operation's
// progress and a tool's classified output lines), in order of severity. The program's own log file
// has its own level, `UpdateLogLevel` (base/Log.h), without "success".
enum class LogLevel { debug, info, success, warning, error };

// The raw value, which is the case name: "debug", "info", "success", "warning", "error".
constexpr std::string_view logLevelRawValue(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::success: return "success";
        case LogLevel::warning: return "warning";
        case LogLevel::error: return "error";
    }
    return "debug";
}

}  // namespace tandrel

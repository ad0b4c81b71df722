#pragma once

#include <string_view>

#include "base/Log.h"

namespace tandrel {

// The daemon's log: every line of the helper goes to the category "Daemon" of the service
// "com.tandrel.pro.Wardkeep" (the process's standard output, which systemd keeps in the journal).
inline void daemonLog(UpdateLogLevel level, std::string_view message) { writeLog(message, level, "Daemon"); }

}  // namespace tandrel

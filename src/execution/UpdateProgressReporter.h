#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "process/LogLevel.h"

namespace tandrel {

// How the code that carries out an update plan reports to the update's operation without holding
// it. Calls block until the report has been applied; they are made off the main thread, and the
// calls of one reporting thread are applied in the order they were made.
class UpdateProgressReporter {
public:
    virtual ~UpdateProgressReporter() = default;
    // The share of the work done (0 to 1, not clamped) and, when given, a line logged at info.
    virtual void reportProgress(double fraction, const std::optional<std::string>& message) = 0;
    virtual void log(std::string_view message, LogLevel level) = 0;
};

}  // namespace tandrel

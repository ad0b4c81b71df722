/*
 * Wraps the readiness operation in a single-flight task. The catch sits inside that task, so
 * joined callers receive an ordinary connectionFailed outcome in place of an exception.
 */
#include "helper/HelperReadinessCoordinator.h"

#include <string>

#include "base/Log.h"

namespace tandrel {

HelperReadinessCoordinator::Outcome HelperReadinessCoordinator::run(const std::function<Outcome()>& operation) {
    return check_.run([&]() -> Outcome {
        try {
            return operation();
        } catch (...) {
            writeLog("Helper readiness check failed: " + currentExceptionText(), UpdateLogLevel::error, "Wardkeep");
            return std::unexpected(WardkeepClientError::connectionFailed("The helper check did not complete."));
        }
    });
}

}  // namespace tandrel

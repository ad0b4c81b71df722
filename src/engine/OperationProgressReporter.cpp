/*
 * Applies progress and log lines to the operation on the main thread. The lock is held across the
 * hop, so one report's fraction and message stay together.
 */
#include "engine/OperationProgressReporter.h"

namespace tandrel {

void OperationProgressReporter::reportProgress(double fraction, const std::optional<std::string>& message) {
    std::lock_guard lock(serial_);
    main_.invoke([&] {
        operation_->setProgress(fraction);
        if (message) operation_->log(*message, LogLevel::info);
    });
}

void OperationProgressReporter::log(std::string_view message, LogLevel level) {
    std::lock_guard lock(serial_);
    main_.invoke([&] { operation_->log(message, level); });
}

}  // namespace tandrel

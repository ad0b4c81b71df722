#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/MainExecutor.h"
#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateProgressReporter.h"

namespace tandrel {

// The reporter of one run of one operation: each report is applied to the operation on the main
// thread, one report at a time. Never called on the main thread itself.
class OperationProgressReporter final : public UpdateProgressReporter {
public:
    OperationProgressReporter(std::shared_ptr<ActiveUpdateOperation> operation, MainExecutor& main)
        : operation_(std::move(operation)), main_(main) {}

    void reportProgress(double fraction, const std::optional<std::string>& message) override;
    void log(std::string_view message, LogLevel level) override;

    const std::shared_ptr<ActiveUpdateOperation>& operation() const { return operation_; }

private:
    const std::shared_ptr<ActiveUpdateOperation> operation_;
    MainExecutor& main_;
    std::mutex serial_;  // one report at a time, as a serial executor would run them
};

}  // namespace tandrel

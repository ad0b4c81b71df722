#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "model/UpdateFailure.h"

namespace tandrel {

class AppUpdateOperation;

// The driver of one App Store update, as its session drives it: `executeUpdate` runs the update
// and blocks its (background) caller until the update is installed or has failed; `cleanup`
// stops the driver's observation and polling and ends a waiting `executeUpdate`, with the given
// error or normally. `cleanup` may be called from any thread, any number of times; only the first
// call that finds the run waiting ends it.
class AppStoreDriver {
public:
    virtual ~AppStoreDriver() = default;
    virtual std::expected<void, UpdateErrorValue> executeUpdate(const std::shared_ptr<AppUpdateOperation>& operation) = 0;
    virtual void cleanup(std::optional<UpdateErrorValue> error) = 0;
};

}  // namespace tandrel

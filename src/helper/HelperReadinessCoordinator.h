#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "base/SingleFlight.h"
#include "helper/WardkeepClientError.h"

namespace tandrel {

// Lets concurrent callers share one running readiness check. The first caller runs the
// operation; callers arriving meanwhile wait for its outcome. A finished check is not
// remembered: the next caller runs it again. An operation that throws gives every waiting
// caller a failed outcome, and the exception is logged.
class HelperReadinessCoordinator {
public:
    using Outcome = std::expected<void, WardkeepClientError>;
    Outcome run(const std::function<Outcome()>& operation);
    bool hasPending() const { return check_.isRunning(); }
    // Callers waiting for the running check besides its creator.
    std::size_t joinerCount() const { return check_.joinerCount(); }

private:
    SingleFlightTask<Outcome> check_;
};

}  // namespace tandrel

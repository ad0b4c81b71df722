#include "helper/WardkeepRepairRequiredError.h"

namespace tandrel {

UpdateErrorCategory updateErrorCategory(const WardkeepRepairRequiredError& error) {
    return error.requiresApproval ? UpdateErrorCategory::wardkeepApprovalRequired
                                  : UpdateErrorCategory::wardkeepRepairRequired;
}

UpdateErrorCategory updateErrorCategory(const ProtectedUpdatePreflightError& error) {
    return updateErrorCategory(error.underlying);
}

}  // namespace tandrel

#pragma once

// The readiness check lives on WardkeepClient (ensureHelperReachable, attemptJustInTimeRepair) and
// its shared runner is HelperReadinessCoordinator; both are declared in WardkeepClient.h.
#include "process/WardkeepClient.h"

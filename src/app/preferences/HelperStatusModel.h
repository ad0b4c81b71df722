#pragma once

#include "app/preferences/AdvancedSectionModel.h"
#include "base/Clock.h"

namespace tandrel {

// The privileged helper's status as the Advanced section and the first run's setup page show it,
// checked and repaired one way for both. Every call blocks its (worker) thread, never the main
// thread, until the helper answers or its waits end.
class HelperStatusModel {
public:
    // What a repair ended with: the status to show, and whether the registration waits for the
    // user's approval in the system's settings.
    struct RepairOutcome {
        bool needsApproval = false;
        DependencyStatus status;
    };

    // None: the program has no helper client; the helper then counts as not installed, and a
    // repair fails with a sentence saying so.
    HelperStatusModel(HelperMaintenance* helper, Clock& clock) : helper_(helper), clock_(clock) {}

    DependencyStatus check() const;
    // Installs or registers the helper again, then asks it for an answer once a second, eight
    // times; registered but silent is a failure with kHelperSilentAfterRepair. A refusal reads as
    // helperChangeFailure of the change asked for.
    RepairOutcome repair(HelperChange change = HelperChange::install) const;

private:
    HelperMaintenance* helper_;
    Clock& clock_;
};

}  // namespace tandrel

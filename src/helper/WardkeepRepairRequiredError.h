#pragma once

#include <string>

#include "model/UpdateErrorCategory.h"
#include "shared/WardkeepAdministrators.h"

namespace tandrel {

// The privileged helper cannot be used for a protected command: the system must first enable its
// service (requiresApproval), or it must be repaired from Settings > Advanced.
// Nothing was sent to the helper. With administratorsOnly no repair helps: the helper refused
// this user, as it serves only root and the members of its administrator group.
struct WardkeepRepairRequiredError {
    bool requiresApproval = false;
    bool administratorsOnly = false;

    bool operator==(const WardkeepRepairRequiredError&) const = default;

    std::string description() const {
        if (administratorsOnly)
            return std::string(kWardkeepAdministratorsOnly) + ". This protected command was not started.";
        return std::string("Tandrel could not verify its privileged helper. This protected command was not started. ") +
               (requiresApproval ? "Enable Tandrel's helper service in Settings > Advanced, then retry the update."
                                 : "Repair the Privileged Helper in Settings > Advanced, then try again.");
    }
};

// The helper check that precedes every protected command failed before an update command was sent.
struct ProtectedUpdatePreflightError {
    WardkeepRepairRequiredError underlying;

    bool operator==(const ProtectedUpdatePreflightError&) const = default;

    std::string description() const {
        return underlying.description() + " The update did not start and the installed app was not changed.";
    }
};

// wardkeepApprovalRequired when macOS must approve the helper, else wardkeepRepairRequired; the
// taxonomy shows its generic message for both (the sentences above are the services' own).
UpdateErrorCategory updateErrorCategory(const WardkeepRepairRequiredError& error);
UpdateErrorCategory updateErrorCategory(const ProtectedUpdatePreflightError& error);

}  // namespace tandrel

#pragma once

#include <string>

#include "model/UpdateErrorCategory.h"
#include "shared/WardkeepAdministrators.h"

namespace tandrel {

// The privileged helper cannot be used for a protected command: the system must first enable its
// service (requiresApproval), or it must be repaired from Settings > Advanced.
// Nothing was sent to the helper. With administratorsOnly no repair helps: the helper refused
// this user, as it serves only root and the members of its administrator group.
// With notInstalled the helper was never installed on this computer: nothing is broken, it is
// installed from the same place.
struct WardkeepRepairRequiredError {
    bool requiresApproval = false;
    bool administratorsOnly = false;
    bool notInstalled = false;

    bool operator==(const WardkeepRepairRequiredError&) const = default;

    // What happened, without the advice.
    std::string statement() const {
        if (administratorsOnly)
            return std::string(kWardkeepAdministratorsOnly) + ". This protected command was not started.";
        if (notInstalled && !requiresApproval)
            return "Tandrel's privileged helper is not installed on this computer. This protected command was not started.";
        return "Tandrel could not verify its privileged helper. This protected command was not started.";
    }
    std::string description() const {
        if (administratorsOnly) return statement();
        if (notInstalled && !requiresApproval)
            return statement() + " Install the Privileged Helper in Settings > Advanced, then try again.";
        return statement() + " " +
               (requiresApproval ? "Enable Tandrel's helper service in Settings > Advanced, then retry the update."
                                 : "Repair the Privileged Helper in Settings > Advanced, then try again.");
    }
};

// The helper check that precedes every protected command failed before an update command was sent.
struct ProtectedUpdatePreflightError {
    WardkeepRepairRequiredError underlying;

    bool operator==(const ProtectedUpdatePreflightError&) const = default;

    std::string statement() const {
        return underlying.statement() + " The update did not start and the installed app was not changed.";
    }
    std::string description() const {
        return underlying.description() + " The update did not start and the installed app was not changed.";
    }
};

// wardkeepApprovalRequired when the system must enable the helper, wardkeepNotInstalled when it was
// never installed, else wardkeepRepairRequired; the
// taxonomy shows its generic message for both (the sentences above are the services' own).
UpdateErrorCategory updateErrorCategory(const WardkeepRepairRequiredError& error);
UpdateErrorCategory updateErrorCategory(const ProtectedUpdatePreflightError& error);
// Where a failure shows them, their statements: the category's suggestion gives the advice once.
std::string updateErrorDescription(const WardkeepRepairRequiredError& error);
std::string updateErrorDescription(const ProtectedUpdatePreflightError& error);

}  // namespace tandrel

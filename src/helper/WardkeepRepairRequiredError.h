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
// installed from the same place. With notRunning it is installed but nothing runs it (no service
// manager here): an administrator starts it, and a repair would not help. With cannotInstallHere
// this computer or this copy cannot set it up. The last two carry their reason, a sentence with
// the command that helps.
struct WardkeepRepairRequiredError {
    bool requiresApproval = false;
    bool administratorsOnly = false;
    bool notInstalled = false;
    bool notRunning = false;
    bool cannotInstallHere = false;
    // The helper runs but refuses this account (not in its group) or this copy (not the installed one).
    bool refusedAccount = false;
    bool refusedCopy = false;
    std::string reason = {};

    bool operator==(const WardkeepRepairRequiredError&) const = default;

    // What happened, without the advice (but with the reason, which names the command).
    std::string statement() const { return statementWithoutReason() + withReason(); }
    // What happened, before the reason (which may end with a command, so it comes last).
    std::string statementWithoutReason() const {
        if (administratorsOnly)
            return std::string(kWardkeepAdministratorsOnly) + ". This protected command was not started.";
        if (refusedAccount)
            return "Tandrel's privileged helper is running but does not serve this account. This protected command was "
                   "not started.";
        if (refusedCopy)
            return "Tandrel's privileged helper is running but does not serve this copy of Tandrel. This protected "
                   "command was not started.";
        if (notRunning)
            return "Tandrel's privileged helper is installed but not running. This protected command was not started.";
        if (cannotInstallHere)
            return "Tandrel cannot set up its privileged helper by itself on this computer. This protected command was not "
                   "started.";
        if (notInstalled && !requiresApproval)
            return "Tandrel's privileged helper is not installed on this computer. This protected command was not started.";
        return "Tandrel could not verify its privileged helper. This protected command was not started.";
    }
    std::string description() const {
        if (administratorsOnly || notRunning || cannotInstallHere || refusedAccount || refusedCopy) return statement();
        if (notInstalled && !requiresApproval)
            return statement() + " Install the Privileged Helper in Settings > Advanced, then try again.";
        return statement() + " " +
               (requiresApproval ? "Enable Tandrel's helper service in Settings > Advanced, then retry the update."
                                 : "Repair the Privileged Helper in Settings > Advanced, then try again.");
    }

    // " " and the reason where the state carries one, else nothing.
    std::string withReason() const {
        return reason.empty() || !(notRunning || cannotInstallHere || refusedAccount || refusedCopy) ? std::string()
                                                                                                     : " " + reason;
    }
};

// The helper check that precedes every protected command failed before an update command was sent.
struct ProtectedUpdatePreflightError {
    WardkeepRepairRequiredError underlying;

    bool operator==(const ProtectedUpdatePreflightError&) const = default;

    // The reason last: it may end with the command that helps.
    std::string statement() const {
        return underlying.statementWithoutReason() + " The update did not start and the installed app was not changed." +
               underlying.withReason();
    }
    std::string description() const {
        if (!underlying.withReason().empty()) return statement();
        return underlying.description() + " The update did not start and the installed app was not changed.";
    }
};

// wardkeepApprovalRequired when the system must enable the helper, wardkeepNotInstalled when it was
// never installed, wardkeepNotRunning when nothing runs it, wardkeepRefused when it runs but refuses
// this account or this copy, wardkeepUnavailable when it cannot be
// set up here, else wardkeepRepairRequired; the
// taxonomy shows its generic message for both (the sentences above are the services' own).
UpdateErrorCategory updateErrorCategory(const WardkeepRepairRequiredError& error);
UpdateErrorCategory updateErrorCategory(const ProtectedUpdatePreflightError& error);
// Where a failure shows them, their statements: the category's suggestion gives the advice once.
std::string updateErrorDescription(const WardkeepRepairRequiredError& error);
std::string updateErrorDescription(const ProtectedUpdatePreflightError& error);

}  // namespace tandrel

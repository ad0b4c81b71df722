#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/Uuid.h"

namespace tandrel {

// One update that an earlier run left unfinished and that recovery could not settle, or the
// journal as a whole when it could not be read.
struct StartupRecoveryIssue {
    Uuid operationID;            // a new one when the journal itself could not be read
    std::string appDisplayName;  // "an interrupted update" when the journal could not be read
    std::string code;            // "update.recovery.journalUnreadable" or "update.recovery.required"

    bool operator==(const StartupRecoveryIssue&) const = default;
};

// Start-up recovery as the engine runs it before any update work; implemented by the durable
// records layer and handed to the engine by the composition root.
class StartupRecovering {
public:
    virtual ~StartupRecovering() = default;

    // Inspects every journal record left by an interrupted update and answers the issues still
    // open; an empty list means nothing is left open. Blocks; never called on the main thread.
    virtual std::vector<StartupRecoveryIssue> recoverInterruptedUpdates(std::stop_token stop) = 0;

    // One user-facing text saying which applications need attention and that update work is paused.
    virtual std::string userMessage(const std::vector<StartupRecoveryIssue>& issues) const = 0;
};

}  // namespace tandrel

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
    std::string applicationPath; // the record's application, held from new work until settled
    std::string folder;          // the journal folder, when it could not be read
    std::string reason;          // why it could not be read

    bool operator==(const StartupRecoveryIssue&) const = default;
};

// What recovery did about one application, told to the user once, when the record is closed.
struct StartupRecoveryNotice {
    enum class Kind {
        restored,       // the previous version was put back
        finished,       // the interrupted update was completed
        superseded,     // the application changed since; nothing restored, the earlier copy kept aside
        backupMissing,  // a finished update's backup was gone; its record was closed
        notRestorable,  // the update could not be rolled back: its backup was gone
        quarantined,    // a recovery record that could not be read was moved aside
        rotationClosed, // a backup rotation cut short had already removed the backup; its record was closed
        held,           // recovery could not settle it: its updates wait for a later launch
    };
    Kind kind = Kind::restored;
    Uuid operationID;
    std::string appDisplayName;
    std::string message;  // one or two sentences for the user
    // A finished update, as the history records it.
    std::string bundleIdentifier;
    std::string fromVersion;
    std::string toVersion;
    std::string applicationPath;
    std::string source;       // the update source's identifier
    double finishedAt = 0;    // when it was committed, seconds since 1970
    std::string quarantinedFile;  // a quarantined record file: where it is now

    bool operator==(const StartupRecoveryNotice&) const = default;
};

// One inspection: the issues still open and what was done.
struct StartupRecoveryResult {
    std::vector<StartupRecoveryIssue> issues;
    std::vector<StartupRecoveryNotice> notices;
};

// Start-up recovery as the engine runs it before any update work; implemented by the durable
// records layer and handed to the engine by the composition root.
class StartupRecovering {
public:
    virtual ~StartupRecovering() = default;

    // Inspects every journal record left by an interrupted update and answers the issues still
    // open; an empty list means nothing is left open. Blocks; never called on the main thread.
    virtual std::vector<StartupRecoveryIssue> recoverInterruptedUpdates(std::stop_token stop) = 0;
    // The same inspection with the notices of what it restored, finished or closed.
    virtual StartupRecoveryResult recover(std::stop_token stop) { return {recoverInterruptedUpdates(stop), {}}; }

    // The notices of an inspection were shown to the user: what is kept until then (a quarantined
    // record file) is not told again.
    virtual void noticesShown(const std::vector<StartupRecoveryNotice>& notices) { (void)notices; }

    // One user-facing text saying which applications need attention and that update work is paused.
    virtual std::string userMessage(const std::vector<StartupRecoveryIssue>& issues) const = 0;
};

}  // namespace tandrel

#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Uuid.h"
#include "engine/StartupRecovering.h"
#include "recovery/AppBundleRecoveryErrors.h"
#include "recovery/RecoveredApplicationValidator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "recovery/DurableUpdateTransactionJournal.h"

namespace tandrel {

// A move or removal of recovery failed; the text is the file operation's own.
struct RecoveryFileOperationError {
    std::string message;

    bool operator==(const RecoveryFileOperationError&) const = default;
    std::string description() const { return message; }
};

// How recovery moves and removes bundles: through the bundle installer's operations, with the
// privileged helper as their fallback for the installer's own sibling names.
class RecoveryFileMutating {
public:
    virtual ~RecoveryFileMutating() = default;
    virtual std::expected<void, RecoveryFileOperationError> moveItem(const std::filesystem::path& source,
                                                                     const std::filesystem::path& destination) = 0;
    virtual std::expected<void, RecoveryFileOperationError> removeItem(
        const std::filesystem::path& item, const std::optional<std::filesystem::path>& related) = 0;
};

// Everything that stops recovery of one record or a backup rotation.
using StartupRecoveryError = std::variant<AppBundleRecoveryRequiredError, AppBundleBackupRetentionError,
                                          UpdateTransactionJournalError, TransactionStoragePreflightError,
                                          RecoveryFileOperationError>;
std::string description(const StartupRecoveryError& error);

// The user's message for open issues: none for an empty list; only the first issue is named.
std::optional<std::string> startupRecoveryUserMessage(const std::vector<StartupRecoveryIssue>& issues);

// The result of one inspection at launch.
struct StartupRecoveryReport {
    int inspectedCount = 0;
    std::vector<Uuid> recoveredOperationIDs;  // settled and deleted, in processing order
    std::vector<Uuid> retainedOperationIDs;   // kept with their backups
    std::vector<StartupRecoveryIssue> issues;
    std::vector<StartupRecoveryNotice> notices;  // what was restored, finished or closed, once each

    bool operator==(const StartupRecoveryReport&) const = default;
};

// Brings every bundle replacement that the journal says was interrupted to a safe end: restores
// the last-known-good backup over a target that cannot be shown to be good, finishes the
// clean-up of one whose installed application is the expected one, keeps a committed update's
// backup while its retention lasts and removes it once the relaunch was verified and 604800 s
// have passed since the commit. The records are the only state; one request runs at a time.
//
// Every move and removal goes through the file mutator; the journal serialises the records'
// files with the bundle installer, which builds coordinators of its own for backup rotation.
class StartupRecoveryCoordinator final : public StartupRecovering {
public:
    static constexpr double kRetentionSeconds = 604800;
    static constexpr std::string_view kStartupRollbackCode = "update.recovery.startupRollback";
    static constexpr std::string_view kRotationPreparedCode = "update.backup.rotationPrepared";
    static constexpr std::string_view kJournalUnreadableCode = "update.recovery.journalUnreadable";
    static constexpr std::string_view kRecoveryRequiredCode = "update.recovery.required";
    // Written on a committed record whose operation did not end cleanly (the installed update was
    // not accepted): its backup is never rotated away, and recovery puts the original back.
    static constexpr std::string_view kEndedUnverifiedCode = "update.operation.endedUnverified";
    // The name a backup is kept under when no update may rotate it away: its application changed
    // since the update, or no record covers it any more (".<Name>.tandrel-kept-<id>.app").
    static constexpr std::string_view kKeptAsideInfix = ".tandrel-kept-";
    static std::filesystem::path keptAsideURL(const std::filesystem::path& target, const Uuid& id);
    // How often a failed update's mark is saved before its backup is held another way.
    static constexpr int kMarkAttempts = 3;

    // What is at a record's target now, as recovery tells it apart.
    enum class TargetState {
        original,  // the bundle the transaction replaced (its fingerprint)
        update,    // the bundle the transaction installed (its expected identity)
        missing,   // nothing there
        changed,   // anything else: another version, or a symbolic link
    };
    TargetState targetState(const UpdateTransactionRecord& record) const;

    // `now` is the wall clock (seconds since 1970); the rollback stamps `systemNow` instead.
    StartupRecoveryCoordinator(UpdateTransactionJournaling& journal, RecoveryFileMutating& fileMutator,
                               const RecoveredApplicationValidating& applicationValidator, std::function<double()> now,
                               std::function<double()> systemNow = {});

    // The record's paths are exactly the installer's places for its target: an ".app" target
    // (any case), the target's one last-known-good backup, and a staged copy (when named) that is
    // a ".tandrel-staging-….app" sibling of the target. AppBundleRecoveryRequiredError otherwise.
    static std::expected<void, StartupRecoveryError> validateRecordPaths(const UpdateTransactionRecord& record);
    // The target's name without its extension, redacted and on one line; "the interrupted
    // update" when nothing remains.
    static std::string recoveryDisplayName(const UpdateTransactionRecord& record);

    // Inspects every record the journal lists, oldest first, and settles each by its phase (the
    // recovery table); a record that cannot be settled stays as it was at the failure and becomes
    // an issue, and the next record goes on. A journal that cannot be listed is one issue and
    // touches nothing. Never fails; keeps nothing between calls.
    StartupRecoveryReport recoverInterruptedUpdates();
    // The engine's start-up hook: the issues of one inspection, and their message.
    std::vector<StartupRecoveryIssue> recoverInterruptedUpdates(std::stop_token stop) override;
    StartupRecoveryResult recover(std::stop_token stop) override;
    std::string userMessage(const std::vector<StartupRecoveryIssue>& issues) const override;
    // Quarantined record files whose notices were shown are not told again.
    void noticesShown(const std::vector<StartupRecoveryNotice>& notices) override;

    // One record: true when it stays with its backup (retained), false when settled and deleted.
    std::expected<bool, StartupRecoveryError> recoverRecord(const UpdateTransactionRecord& record);
    // Marks the record rollbackPending ("update.recovery.startupRollback"), puts the original back
    // over a target that is not it (only from a copy proven to be the original: the backup, else
    // a staged copy that an interrupted exchange left holding it; the target is not touched
    // otherwise), verifies it, marks it rolledBack, removes the staged copy and the backup and
    // deletes the record. False (settled); AppBundleRecoveryRequiredError when it cannot.
    std::expected<bool, StartupRecoveryError> rollBack(const UpdateTransactionRecord& record,
                                                       const std::filesystem::path& target,
                                                       const std::optional<std::filesystem::path>& staged,
                                                       const std::optional<std::filesystem::path>& backup);

    // --- Retention ---
    // Removes the retained backup and deletes the record once the relaunch was verified and
    // `now` is at or after committedAt + 604800 s (true); false when nothing was due.
    std::expected<bool, StartupRecoveryError> pruneRetainedBackup(const UpdateTransactionRecord& record, double now);
    // An operation whose installed update was not accepted after the installer committed it: the
    // original is put back when the target is still this update (restored, the record is gone);
    // otherwise the record is marked so that its backup is kept and the next launch settles it
    // (held). No record of the operation: nothingToSettle.
    enum class FailedUpdateSettlement { nothingToSettle, restored, held };
    FailedUpdateSettlement settleFailedUpdate(const Uuid& operationID);

    // The updated application was relaunched and verified: the cleanupPending record of the
    // operation for exactly this application gets verifiedRelaunchAt (stamped by the record's
    // rule: a verification time before the commit, a clock stepped back, reads as the record's
    // latest stamp), then the backup is pruned when due. False on every problem (nothing saved before the record's own save).
    bool acknowledgeVerifiedRelaunch(const Uuid& operationID, const std::string& bundleIdentifier,
                                     const std::filesystem::path& application, double verificationTime);

    // Before a new backup of the same target: the committed record and its backup must agree with
    // the installed application (AppBundleBackupRetentionError::active otherwise, nothing
    // changed); then the record is marked, the old backup and any staged copy are removed and the
    // record deleted. A rotation interrupted after its mark is completed by the next launch.
    std::expected<void, StartupRecoveryError> prepareBackupRotation(const UpdateTransactionRecord& record);

    // Removes the staged copy when one is named and something is there.
    std::expected<void, StartupRecoveryError> finishCleanup(const std::optional<std::filesystem::path>& staged);

private:
    std::expected<bool, StartupRecoveryError> supersede(const UpdateTransactionRecord& record,
                                                        const std::optional<std::filesystem::path>& staged,
                                                        const std::optional<std::filesystem::path>& backup);
    std::expected<bool, StartupRecoveryError> closeWithoutBackup(const UpdateTransactionRecord& record,
                                                                 const std::optional<std::filesystem::path>& staged,
                                                                 StartupRecoveryNotice::Kind kind);
    void notify(const UpdateTransactionRecord& record, StartupRecoveryNotice::Kind kind, std::string message);
    void tellQuarantined(const QuarantinedJournalFile& file, const std::vector<UpdateTransactionRecord>& listed);
    std::expected<void, StartupRecoveryError> prepareBackupRotationLocked(const UpdateTransactionRecord& record);
    std::expected<bool, StartupRecoveryError> recoverRecordLocked(const UpdateTransactionRecord& record);
    std::expected<bool, StartupRecoveryError> rollBackLocked(UpdateTransactionRecord record,
                                                             const std::filesystem::path& target,
                                                             const std::optional<std::filesystem::path>& staged,
                                                             const std::optional<std::filesystem::path>& backup);
    std::expected<bool, StartupRecoveryError> pruneRetainedBackupLocked(const UpdateTransactionRecord& record,
                                                                        double now);

    UpdateTransactionJournaling& journal_;
    RecoveryFileMutating& fileMutator_;
    const RecoveredApplicationValidating& applicationValidator_;
    std::function<double()> now_;
    std::function<double()> systemNow_;
    std::recursive_mutex requestMutex_;  // one request at a time
    std::vector<StartupRecoveryNotice> notices_;  // of the request under way
};

}  // namespace tandrel

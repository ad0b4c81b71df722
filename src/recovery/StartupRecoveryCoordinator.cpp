/*
 * Settles update transactions that a previous run left open: it lists the journal's records,
 * compares what stands at each target with the record's original and expected versions, and then
 * finishes the update, puts the original back, sets a copy aside or closes the record. Public
 * entry points take requestMutex_ and hand over to methods ending in Locked, which expect it to be
 * held. Each step that risks the application is first saved as a phase or mark, and a record is
 * deleted only after its files are dealt with, so a run cut short is picked up by the next.
 * Messages gather in notices_ along the way.
 */
#include "recovery/StartupRecoveryCoordinator.h"

#include <algorithm>
#include <utility>

#include "base/Dates.h"
#include "base/Log.h"
#include "base/Overloaded.h"
#include "base/SensitiveTextRedaction.h"
#include "base/Text.h"

namespace tandrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogCategory = "StartupRecovery";

// The status of the path itself is read, not of what a link points to, so a dangling link counts
// as something there. A status that cannot be read counts as nothing.
bool somethingExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The path as the platform standardises a file URL: "." and ".." removed, no trailing "/".
std::string standardized(const fs::path& path) {
    // Works on the text alone and resolves no links: "/Applications/./Foo.app/" becomes
    // "/Applications/Foo.app". The size check keeps the root "/" from being cut down to an empty
    // string.
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Standardising comes first because the extension of a path with a trailing "/" is empty:
// "/Applications/Foo.APP/" would otherwise give "" instead of ".app".
std::string lowerExtension(const fs::path& path) { return toLower(fs::path(standardized(path)).extension().string()); }

// Two fingerprints of the same bundle at different places: every field but the path.
bool sameBundleElsewhere(const InstalledAppFingerprint& a, const InstalledAppFingerprint& b) {
    // The recorded original was captured at the target, so a copy under its backup or staged name
    // can match it only with the path left out. The executable's date and the code-directory hash
    // still tell apart two builds that carry the same version.
    return a.bundleIdentifier == b.bundleIdentifier && a.version == b.version && a.build == b.build &&
           a.executableModificationDate == b.executableModificationDate && a.codeDirectoryHash == b.codeDirectoryHash;
}

// Takes the variant, so any single error type converts on the way in and callers can pass on
// journal, file and retention errors alike.
std::unexpected<StartupRecoveryError> fail(StartupRecoveryError error) { return std::unexpected(std::move(error)); }

}  // namespace

// The retention error is described by a free function and the other alternatives by a member,
// hence the two lambdas; the exact match wins over the generic one.
std::string description(const StartupRecoveryError& error) {
    return std::visit(Overloaded{
                          [](AppBundleBackupRetentionError failure) { return description(failure); },
                          [](const auto& failure) { return failure.description(); },
                      },
                      error);
}

// The journal, mutator and validator are held by reference and must outlive the coordinator. An
// empty clock function falls back to nowSince1970. now_ stamps commits, marks and clean-up and
// drives retention at launch, while systemNow_ stamps only the two phases of a rollback.
StartupRecoveryCoordinator::StartupRecoveryCoordinator(UpdateTransactionJournaling& journal,
                                                       RecoveryFileMutating& fileMutator,
                                                       const RecoveredApplicationValidating& applicationValidator,
                                                       std::function<double()> now, std::function<double()> systemNow)
    : journal_(journal),
      fileMutator_(fileMutator),
      applicationValidator_(applicationValidator),
      now_(now ? std::move(now) : std::function<double()>(nowSince1970)),
      systemNow_(systemNow ? std::move(systemNow) : std::function<double()>(nowSince1970)) {}

// ---- Paths and names ----

std::expected<void, StartupRecoveryError> StartupRecoveryCoordinator::validateRecordPaths(
    const UpdateTransactionRecord& record) {
    // Later steps move and remove what the record names, so its paths are held to the shapes
    // checked here before anything on disk is touched. A refusal carries only the display name;
    // nothing has been changed by then.
    const AppBundleRecoveryRequiredError refusal{recoveryDisplayName(record)};
    const fs::path target(standardized(record.targetPath));
    if (lowerExtension(target) != ".app") return fail(refusal);
    if (!record.backupPath) return fail(refusal);
    const auto backup = lastKnownGoodBackupURL(target);
    if (!backup) return fail(backup.error());
    // The backup path is not taken on the record's word: it must equal the one derived from the
    // target. A record naming some other folder is refused, and so that folder is not removed as a
    // backup.
    if (standardized(*record.backupPath) != standardized(*backup)) return fail(refusal);
    // A staged path is optional, but finishCleanup removes whatever it names. It must therefore
    // lie in the target's own folder, start with ".tandrel-staging-" and end in ".app": for
    // "/Applications/Foo.app", "/Applications/.tandrel-staging-1.app" passes and
    // "/Applications/Bar.app" does not.
    if (record.stagedPath) {
        const fs::path staged(standardized(*record.stagedPath));
        if (standardized(staged.parent_path()) != standardized(target.parent_path())) return fail(refusal);
        if (!staged.filename().string().starts_with(".tandrel-staging-")) return fail(refusal);
        if (lowerExtension(staged) != ".app") return fail(refusal);
    }
    return {};
}

// Builds a hidden name beside the target from the application's stem, the infix and the first
// eight characters of the operation identifier in lower case. For "/Applications/Foo.app" and an
// identifier starting 1A2B3C4D the name starts with ".Foo" and ends in "1a2b3c4d.app". The same
// record gives the same name on each run.
fs::path StartupRecoveryCoordinator::keptAsideURL(const fs::path& target, const Uuid& id) {
    const std::string stem = fs::path(standardized(target)).stem().string();
    return fs::path(standardized(target)).parent_path() /
           ("." + stem + std::string(kKeptAsideInfix) + toLower(id.text()).substr(0, 8) + ".app");
}

// The name comes from the target's file name and goes into messages and log lines, so it is
// redacted first.
std::string StartupRecoveryCoordinator::recoveryDisplayName(const UpdateTransactionRecord& record) {
    const fs::path target(standardized(record.targetPath));
    std::string name = redactSensitiveText(target.stem().string());
    // A file name may hold line breaks; as spaces they cannot split a message or a log entry in
    // two.
    for (char& c : name) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Tested after the line breaks became spaces, so a name made only of them also gets the
    // general wording.
    if (trimWhitespace(name).empty()) return "the interrupted update";
    return name;
}

// ---- Inspection at launch ----

std::optional<std::string> startupRecoveryUserMessage(const std::vector<StartupRecoveryIssue>& issues) {
    // An empty list means no message, which userMessage turns into an empty string.
    if (issues.empty()) return std::nullopt;
    // An unreadable journal outranks the other issues wherever it stands in the list, because it
    // pauses all update work. Without a folder to name, the general message below is used instead.
    for (const StartupRecoveryIssue& issue : issues) {
        if (issue.code != StartupRecoveryCoordinator::kJournalUnreadableCode || issue.folder.empty()) continue;
        return "Tandrel could not read its update recovery folder " + issue.folder + " (" + issue.reason +
               "), so it paused all update work: no application is changed without its recovery record. Make sure "
               "that folder is a real folder that belongs to you and that only you can open (permissions 0700), then "
               "relaunch Tandrel.";
    }
    // Only the first issue is named: with issues for Foo and Bar the text speaks of Foo alone.
    return "Update recovery needs attention for " + issues.front().appDisplayName +
           ". Tandrel preserved its recovery record and last-known-good backup and paused updates of " +
           issues.front().appDisplayName +
           ". Repair Tandrel's secure helper, then relaunch Tandrel to retry recovery.";
}

// The stop token is not looked at: a recovery once begun runs to its end. Only the issues are
// returned here; recover also hands over the notices.
std::vector<StartupRecoveryIssue> StartupRecoveryCoordinator::recoverInterruptedUpdates(std::stop_token) {
    return recoverInterruptedUpdates().issues;
}

StartupRecoveryResult StartupRecoveryCoordinator::recover(std::stop_token) {
    StartupRecoveryReport report = recoverInterruptedUpdates();
    return {std::move(report.issues), std::move(report.notices)};
}

// Marks quarantined files as told once the user has seen their notices, so they drop out of the
// untold list. Until this is called they are reported again at the next inspection.
void StartupRecoveryCoordinator::noticesShown(const std::vector<StartupRecoveryNotice>& notices) {
    std::vector<QuarantinedJournalFile> told;
    for (const StartupRecoveryNotice& notice : notices) {
        // Notices about records have no quarantine marker. A file that could not be moved has an
        // empty path, so there is nothing to mark for it.
        if (notice.kind != StartupRecoveryNotice::Kind::quarantined || notice.quarantinedFile.empty()) continue;
        QuarantinedJournalFile file;
        // The file is named by its new place alone; its old name and the reason are left empty.
        file.movedTo = notice.quarantinedFile;
        told.push_back(std::move(file));
    }
    if (!told.empty()) journal_.markQuarantinesTold(told);
}

// A record file that could not be trusted: the user is told where it went and, when it still
// reads, which application it was for and where that application's copies are. Its word alone
// moves nothing over anything: an application left only at its hidden backup (or staged) name
// is put back into an empty target when that copy is the original the record names, and a
// backup that no readable record covers any more is kept aside so that it never blocks an update.
void StartupRecoveryCoordinator::tellQuarantined(const QuarantinedJournalFile& file,
                                                 const std::vector<UpdateTransactionRecord>& listed) {
    // Builds exactly one notice for the file, whichever way it returns. The random identifier and
    // the general name stand in until the record turns out to be readable, and are then replaced
    // by the record's own.
    StartupRecoveryNotice notice;
    notice.kind = StartupRecoveryNotice::Kind::quarantined;
    notice.operationID = Uuid::random();
    notice.appDisplayName = "an interrupted update";
    notice.quarantinedFile = file.movedTo.string();
    if (file.name.empty()) {  // a message the installer kept for the user
        notice.message = file.reason;
        notices_.push_back(std::move(notice));
        return;
    }
    std::string message = file.movedTo.empty()
                              ? "Tandrel could not read the recovery record " + file.name + " (" + file.reason +
                                    ") and left it in " + journal_.folder().string() + "."
                              : "Tandrel could not read the recovery record " + file.name + " (" + file.reason +
                                    ") and moved it to " + file.movedTo.string() + ".";
    // Reads the file where it is now: at its new place, or still in the journal folder when the
    // move failed.
    const fs::path readable = file.movedTo.empty() ? journal_.folder() / file.name : file.movedTo;
    const std::optional<UpdateTransactionRecord> record = DurableUpdateTransactionJournal::readUntrusted(readable);
    // An untrusted record has to pass the same path rules as a verified one. If it does not read
    // or breaks them, the user is told where the file is and no application is touched.
    if (!record || !validateRecordPaths(*record)) {
        notice.message = message + " It changed nothing because of it.";
        writeLog(notice.message, UpdateLogLevel::info, kLogCategory);
        notices_.push_back(std::move(notice));
        return;
    }
    const std::string name = recoveryDisplayName(*record);
    const fs::path target(standardized(record->targetPath));
    const fs::path backup(standardized(*record->backupPath));
    std::optional<fs::path> staged;
    if (record->stagedPath) staged = fs::path(standardized(*record->stagedPath));
    notice.operationID = record->operationID;
    notice.appDisplayName = name;
    notice.bundleIdentifier = record->expectedIdentity.bundleIdentifier;
    notice.applicationPath = record->targetPath;
    message += " It was the record of an update of " + name + " from " + record->originalFingerprint.version + " to " +
               record->expectedIdentity.version + ".";
    auto isOriginal = [&](const fs::path& candidate) {
        const auto fingerprint = InstalledAppFingerprint::capture(candidate);
        return fingerprint && sameBundleElsewhere(*fingerprint, record->originalFingerprint);
    };
    // A verified record for the same target takes precedence: recovery will act on the copies
    // through that record, so nothing is moved here and only the message is completed.
    const bool covered = std::ranges::any_of(listed, [&](const UpdateTransactionRecord& other) {
        return standardized(other.targetPath) == target.string();
    });
    if (!covered) {
        // Only an empty target is filled, so nothing installed is ever replaced on the word of
        // this file. The backup is preferred; the staged copy serves when an exchange stopped with
        // the original under that name. Either must match the recorded original, otherwise no
        // source is chosen.
        if (!somethingExists(target)) {
            std::optional<fs::path> source;
            if (somethingExists(backup) && isOriginal(backup)) {
                source = backup;
            } else if (staged && somethingExists(*staged) && isOriginal(*staged)) {
                source = staged;
            }
            if (source) {
                // A failed move is told rather than raised: the copy is named with its place so
                // that the user can move it by hand.
                if (auto moved = fileMutator_.moveItem(*source, target); moved) {
                    message += " Tandrel put " + name + " " + record->originalFingerprint.version + " back at " +
                               target.string() + " from " + source->string() + ".";
                } else {
                    message += " " + name + " " + record->originalFingerprint.version + " is at " + source->string() +
                               "; Tandrel could not put it back at " + target.string() + " (" + moved.error().description() +
                               "): move it there to use it.";
                }
            }
        }
        // The target is looked up again because the move above may have filled it. After a restore
        // from the backup, that name is empty and neither branch runs. After a restore from the
        // staged copy, a backup that is still there goes to the second branch and is kept aside.
        if (somethingExists(backup) && !somethingExists(target)) {
            // Not proven to be the original: it stays where it is, told, and the target stays empty.
            message += " A copy of " + name + " is at " + backup.string() + ".";
        } else if (somethingExists(backup)) {
            // Moving the backup frees the name that the next update of this application needs. If
            // the move fails, the backup stays and the message gives its present place.
            const fs::path aside = keptAsideURL(target, record->operationID);
            if (auto moved = fileMutator_.moveItem(backup, aside); moved) {
                message += " Its last-known-good backup is kept at " + aside.string() +
                           "; delete it when you no longer need it.";
            } else {
                message += " Its last-known-good backup is at " + backup.string() + ".";
            }
        }
    }
    // Checked once more at the end, so that the closing sentence tells what is there after all the
    // moves.
    message += somethingExists(target) ? " " + name + " is at " + target.string() + "."
                                       : " " + name + " is not installed at " + target.string() + ".";
    notice.message = std::move(message);
    writeLog(notice.message, UpdateLogLevel::info, kLogCategory);
    notices_.push_back(std::move(notice));
}

std::string StartupRecoveryCoordinator::userMessage(const std::vector<StartupRecoveryIssue>& issues) const {
    return startupRecoveryUserMessage(issues).value_or("");
}

// Takes the version pair and paths from the record as the caller holds it, so callers pass it
// after their last change to it. The notice waits in notices_ until recoverInterruptedUpdates
// hands the list over or settleFailedUpdate clears it.
void StartupRecoveryCoordinator::notify(const UpdateTransactionRecord& record, StartupRecoveryNotice::Kind kind,
                                        std::string message) {
    StartupRecoveryNotice notice;
    notice.kind = kind;
    notice.operationID = record.operationID;
    notice.appDisplayName = recoveryDisplayName(record);
    notice.message = std::move(message);
    notice.bundleIdentifier = record.expectedIdentity.bundleIdentifier;
    notice.fromVersion = record.originalFingerprint.version;
    notice.toVersion = record.expectedIdentity.version;
    notice.applicationPath = record.targetPath;
    notice.source = record.source.rawValue;
    // An update that was never committed has no commit time; its last change stands in.
    notice.finishedAt = record.committedAt.value_or(record.updatedAt);
    writeLog("op=" + record.operationID.text() + " " + notice.message, UpdateLogLevel::info, kLogCategory);
    notices_.push_back(std::move(notice));
}

// Holds the lock for the whole inspection, so no rotation, acknowledgement or single recovery can
// run between two records.
StartupRecoveryReport StartupRecoveryCoordinator::recoverInterruptedUpdates() {
    std::lock_guard lock(requestMutex_);
    // Notices from earlier calls, such as a single recoverRecord, are dropped so that the report
    // holds only its own.
    notices_.clear();
    writeLog("Inspecting durable update records before starting updates", UpdateLogLevel::info, kLogCategory);
    StartupRecoveryReport report;
    auto listing = journal_.listRecordsQuarantining();
    if (!listing) {
        writeLog("Recovery journal could not be read: " + listing.error().description(), UpdateLogLevel::error,
                 kLogCategory);
        // Without a listing no record can be judged, so nothing is recovered and the report holds
        // this one issue. The identifier is random because no operation is known; the code and
        // folder let startupRecoveryUserMessage choose its journal text.
        StartupRecoveryIssue issue;
        issue.operationID = Uuid::random();
        issue.appDisplayName = "an interrupted update";
        issue.code = std::string(kJournalUnreadableCode);
        issue.folder = journal_.folder().string();
        issue.reason = listing.error().description();
        report.issues.push_back(std::move(issue));
        return report;
    }
    // Every quarantined file not yet shown to the user, whichever listing moved it, and those
    // this listing could not move.
    std::vector<QuarantinedJournalFile> quarantined = journal_.untoldQuarantines();
    // Files that were moved are taken from the untold list; adding them here as well would tell
    // the user twice. Those left in place have no new path and are added from the listing.
    for (const QuarantinedJournalFile& file : listing->quarantined) {
        if (file.movedTo.empty()) quarantined.push_back(file);
    }
    for (const QuarantinedJournalFile& file : quarantined) tellQuarantined(file, listing->records);
    const std::vector<UpdateTransactionRecord>& records = listing->records;
    report.inspectedCount = static_cast<int>(records.size());
    for (const UpdateTransactionRecord& record : records) {
        const std::string operation = record.operationID.text();
        // True means that the record and its backup stay, false that the record was closed, and an
        // error that it needs attention. An error becomes an issue and the loop goes on, so one
        // application does not hold up the others.
        auto retained = recoverRecordLocked(record);
        if (!retained) {
            writeLog("op=" + operation + " recovery requires attention: " + description(retained.error()),
                     UpdateLogLevel::error, kLogCategory);
            StartupRecoveryIssue issue;
            issue.operationID = record.operationID;
            issue.appDisplayName = recoveryDisplayName(record);
            issue.code = std::string(kRecoveryRequiredCode);
            issue.applicationPath = record.targetPath;
            report.issues.push_back(std::move(issue));
        } else if (*retained) {
            writeLog("op=" + operation + " backup retained pending verified relaunch or retention interval",
                     UpdateLogLevel::info, kLogCategory);
            report.retainedOperationIDs.push_back(record.operationID);
        } else {
            writeLog("op=" + operation + " recovery completed", UpdateLogLevel::info, kLogCategory);
            report.recoveredOperationIDs.push_back(record.operationID);
        }
    }
    // Each record falls in exactly one of the three groups, so the numbers add up: three records
    // with one closed, one kept and one failed give inspected=3 recovered=1 retained=1 issues=1.
    // Quarantined files are not counted.
    writeLog("Recovery inspection finished: inspected=" + std::to_string(report.inspectedCount) +
                 " recovered=" + std::to_string(report.recoveredOperationIDs.size()) +
                 " retained=" + std::to_string(report.retainedOperationIDs.size()) +
                 " issues=" + std::to_string(report.issues.size()),
             UpdateLogLevel::info, kLogCategory);
    // Hands the notices over and leaves the member empty, so the next call does not repeat them.
    report.notices = std::exchange(notices_, {});
    return report;
}

// Recovers one record on its own. Its notices stay in notices_ and are not returned here.
std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::recoverRecord(const UpdateTransactionRecord& record) {
    std::lock_guard lock(requestMutex_);
    return recoverRecordLocked(record);
}

StartupRecoveryCoordinator::TargetState StartupRecoveryCoordinator::targetState(
    const UpdateTransactionRecord& record) const {
    const fs::path target(record.targetPath);
    std::error_code error;
    // Reads the status without following links, so that a link at the target is seen as a link by
    // the test below.
    const fs::file_status status = fs::symlink_status(target, error);
    if (!fs::exists(status)) return TargetState::missing;
    // The installer only ever renames bundles into place; a link there was put by someone else.
    if (fs::is_symlink(status)) return TargetState::changed;
    // The original is tested before the update because the validator compares less. When version
    // 2.0 is reinstalled over 2.0, an untouched original also satisfies the expected identity;
    // only the full fingerprint, with its executable date, shows that the exchange has not
    // happened.
    const auto fingerprint = InstalledAppFingerprint::capture(target);
    if (fingerprint && *fingerprint == record.originalFingerprint) return TargetState::original;
    if (applicationValidator_.validate(target, record.expectedIdentity)) return TargetState::update;
    return TargetState::changed;
}

// The recovery table. A backup is put back only over what this transaction wrote (its update) or
// left (nothing, mid-exchange); a target that changed since is never replaced: its record is
// closed as superseded and the backup kept aside. A finished update stays with its backup.
std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::recoverRecordLocked(
    const UpdateTransactionRecord& given) {
    using Phase = DurableTransactionPhase;
    using State = TargetState;
    // Comes before all else, since every branch below may move or remove what these paths name.
    if (auto paths = validateRecordPaths(given); !paths) return fail(paths.error());
    UpdateTransactionRecord record = given;
    const fs::path target(record.targetPath);
    std::optional<fs::path> staged;
    if (record.stagedPath) staged = fs::path(*record.stagedPath);
    std::optional<fs::path> backup;
    if (record.backupPath) backup = fs::path(*record.backupPath);
    // Captures the working copy by reference, so each call saves the record as it has been changed
    // up to then.
    auto save = [&]() -> std::expected<void, StartupRecoveryError> {
        if (auto saved = journal_.save(record); !saved) return fail(saved.error());
        return {};
    };
    // A committed update whose cleanup was cut short: record the cleanup, do it, and tell the user.
    auto finishInterruptedUpdate = [&]() -> std::expected<bool, StartupRecoveryError> {
        // The phase is saved before the staged copy is removed: a crash in between leaves
        // cleanupPending, and the next launch repeats the clean-up. The result is true because the
        // backup stays until a verified relaunch and the retention time have both passed.
        record.phase = Phase::cleanupPending;
        record.stamp(now_());
        if (auto saved = save(); !saved) return fail(saved.error());
        if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
        notify(record, StartupRecoveryNotice::Kind::finished,
               recoveryDisplayName(record) + ": the update to " + record.expectedIdentity.version +
                   " was interrupted and Tandrel finished it.");
        return true;
    };
    // Judged once, before any change. The branches below rely on this value, and the ones that
    // alter the target return straight after.
    const State state = targetState(record);
    // A target changed since is never replaced, whatever else the record says.
    if (state == State::changed) return supersede(record, staged, backup);
    if (record.lastErrorCode == kRotationPreparedCode) {
        // A rotation cut short after its mark: with the backup already gone nothing is left to
        // rotate or restore, whatever the target is now, and a record kept for it would hold the
        // application for good. With the backup still there, it is completed over its update;
        // any other target goes through the table below.
        if (!backup || !somethingExists(*backup)) return closeWithoutBackup(record, staged, StartupRecoveryNotice::Kind::rotationClosed);
        // Rotation deletes the record when it succeeds, so the result is false. An error leaves
        // the mark in place and the next launch comes back here.
        if (state == State::update) {
            if (auto rotated = prepareBackupRotationLocked(record); !rotated) return fail(rotated.error());
            return false;
        }
    }
    // Either sign is enough: the mark in the record, or the hold that settleFailedUpdate keeps
    // when the mark could not be saved. It matters only in the committed phases below.
    const bool endedUnverified = record.lastErrorCode == kEndedUnverifiedCode || journal_.isBackupHeld(record.operationID);

    switch (record.phase) {
        case Phase::preparing:
        case Phase::prepared:
            // Nothing of this transaction has reached the target yet: whatever is there now is not its.
            if (state != State::original) return supersede(record, staged, backup);
            // Past the test above the target is the original, so the shared branch goes straight
            // to its clean-up.
            [[fallthrough]];
        case Phase::commitReady:
        case Phase::cancelled: {
            // At commitReady the exchange may have begun before the phase after it was saved, so
            // anything but the original is rolled back. With the original in place, only the
            // staged copy and the record have to go.
            if (state != State::original) return rollBackLocked(record, target, staged, backup);
            if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
            if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
            return false;
        }
        // Taken whatever the target is. If the original is already back, rollBackLocked skips the
        // restore and only completes the remaining steps.
        case Phase::originalBackedUp:
        case Phase::rollbackPending:
        case Phase::rolledBack: return rollBackLocked(record, target, staged, backup);
        case Phase::targetInstalled:
        case Phase::postVerificationPending: {
            // The new version is in place and passes validation, so the update is completed rather
            // than undone. A missing target or the original goes to the rollback.
            if (state != State::update) return rollBackLocked(record, target, staged, backup);
            // One stamped time serves both fields, so commit and last change agree. An existing
            // commit time is kept, since retention counts from it.
            const double t = record.stamp(now_());
            record.phase = Phase::committed;
            if (!record.committedAt) record.committedAt = t;
            record.updatedAt = t;
            // Committed is saved first and cleanupPending right after by the lambda. A crash
            // between the two leaves a committed record, which the next launch finishes in the
            // same way.
            if (auto saved = save(); !saved) return fail(saved.error());
            return finishInterruptedUpdate();
        }
        case Phase::committed:
        case Phase::cleanupPending: {
            // A finished update whose application was removed since is not brought back.
            if (state == State::missing) return supersede(record, staged, backup);
            // With the original at the target there is nothing to restore; the rollback clears
            // away the staged copy and the backup and closes the record.
            if (state == State::original) return rollBackLocked(record, target, staged, backup);
            // The target is the update here, but its operation did not end cleanly, so the
            // original is put back even though validation passed.
            if (endedUnverified) return rollBackLocked(record, target, staged, backup);
            // Without a backup there is nothing left to retain or prune, and a record kept open
            // would serve no rollback.
            if (!backup || !somethingExists(*backup)) {
                return closeWithoutBackup(record, staged, StartupRecoveryNotice::Kind::backupMissing);
            }
            const bool wasCommitted = record.phase == Phase::committed;
            if (wasCommitted) {
                // The last change is the nearest known time to the commit. It is filled in before
                // the lambda stamps the record anew.
                if (!record.committedAt) record.committedAt = record.updatedAt;
                return finishInterruptedUpdate();
            }
            // A record at cleanupPending has been through here before. Repeating the clean-up
            // costs nothing when the staged copy is gone, and no notice is given.
            if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
            // Pruning refuses a record without a commit time, so a missing one is filled in and
            // saved; otherwise its backup would be kept for good.
            if (!record.committedAt) {
                record.committedAt = record.updatedAt;
                record.stamp(now_());
                if (auto saved = save(); !saved) return fail(saved.error());
            }
            auto pruned = pruneRetainedBackupLocked(record, now_());
            if (!pruned) return fail(pruned.error());
            // Pruned means that backup and record are gone, which this method reports as false,
            // not retained.
            return !*pruned;
        }
    }
    // Reached only for a phase value outside the cases above. The record is reported and left
    // alone.
    return fail(AppBundleRecoveryRequiredError{recoveryDisplayName(record)});
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::supersede(const UpdateTransactionRecord& record,
                                                                                const std::optional<fs::path>& staged,
                                                                                const std::optional<fs::path>& backup) {
    // Leaves the target untouched. Files are moved first and the record is deleted after them, so
    // a failure on the way keeps the record for another try.
    const fs::path target(record.targetPath);
    const std::string name = recoveryDisplayName(record);
    auto isOriginal = [&](const fs::path& candidate) {
        const auto fingerprint = InstalledAppFingerprint::capture(candidate);
        return fingerprint && sameBundleElsewhere(*fingerprint, record.originalFingerprint);
    };
    // The copy of the original this transaction holds (the backup, else a staged copy an exchange
    // left holding it) is kept under a name no installer step uses, so it never blocks an update.
    std::optional<fs::path> original;
    // The backup is kept whatever it holds, while a staged copy is kept only when proven to be the
    // original: usually it is the new version, which the clean-up below may remove.
    if (backup && somethingExists(*backup)) {
        original = backup;
    } else if (staged && somethingExists(*staged) && isOriginal(*staged)) {
        original = staged;
    }
    std::optional<fs::path> aside;
    if (original) {
        aside = keptAsideURL(target, record.operationID);
        if (auto moved = fileMutator_.moveItem(*original, *aside); !moved) return fail(moved.error());
    }
    // When the staged copy was the one moved aside, its old name is already empty. In the other
    // cases a staged leftover is removed.
    if (!original || *original != staged) {
        if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
    }
    if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
    std::string message = name + " changed after an update Tandrel made (it is neither the version that update "
                                 "replaced nor the one it installed), so Tandrel restored nothing and closed that "
                                 "update's recovery record.";
    message += aside ? " The earlier copy is kept at " + aside->string() + "; delete it when you no longer need it."
                     : "";
    notify(record, StartupRecoveryNotice::Kind::superseded, std::move(message));
    return false;
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::closeWithoutBackup(
    const UpdateTransactionRecord& record, const std::optional<fs::path>& staged, StartupRecoveryNotice::Kind kind) {
    // Closes a record that has lost its backup, leaving the target as it is. The kind changes only
    // the wording; clean-up and deletion are the same for all three.
    if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
    if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
    const std::string name = recoveryDisplayName(record);
    std::string message;
    if (kind == StartupRecoveryNotice::Kind::rotationClosed) {
        const fs::path target(record.targetPath);
        message = name + ": Tandrel had begun to remove the backup of an earlier update, and the backup is gone, so "
                         "Tandrel closed that update's recovery record. ";
        // The target is looked at because a record marked for rotation is closed even when its
        // application has been removed.
        message += somethingExists(target) ? name + " stays as it is at " + target.string() + " and can be updated again."
                                           : name + " is no longer installed at " + target.string() + ".";
    } else if (kind == StartupRecoveryNotice::Kind::backupMissing) {
        message = name + ": the backup Tandrel kept from the update to " + record.expectedIdentity.version +
                  " is gone, so Tandrel closed that update's recovery record. " + name +
                  " stays as it is and can be updated again.";
    } else if (somethingExists(fs::path(record.targetPath))) {
        // From here on the kind is notRestorable, and the wording depends on whether anything is
        // left at the target.
        message = name + ": an interrupted update could not be rolled back because its backup is gone. " + name + " " +
                  record.expectedIdentity.version + " stays installed; Tandrel closed the update's recovery record.";
    } else {
        message = name + ": an interrupted update could not be rolled back because its backup is gone, and " + name +
                  " is no longer installed. Reinstall " + name + "; Tandrel closed the update's recovery record.";
    }
    notify(record, kind, std::move(message));
    return false;
}

// Takes the lock for callers from outside; code that already holds it calls rollBackLocked
// directly.
std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::rollBack(
    const UpdateTransactionRecord& record, const fs::path& target, const std::optional<fs::path>& staged,
    const std::optional<fs::path>& backup) {
    std::lock_guard lock(requestMutex_);
    return rollBackLocked(record, target, staged, backup);
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::rollBackLocked(
    UpdateTransactionRecord record, const fs::path& target, const std::optional<fs::path>& staged,
    const std::optional<fs::path>& backup) {
    // The record is a copy, so phases and marks set here are not seen by the caller.
    // settleFailedUpdate therefore reads the journal again after a failure.
    const AppBundleRecoveryRequiredError required{recoveryDisplayName(record)};
    auto isOriginal = [&](const fs::path& candidate) {
        const auto fingerprint = InstalledAppFingerprint::capture(candidate);
        return fingerprint && sameBundleElsewhere(*fingerprint, record.originalFingerprint);
    };
    const auto fresh = InstalledAppFingerprint::capture(target);
    // A target that equals the recorded original in full needs no restore. Neither a missing nor
    // an unreadable bundle gives a fingerprint, so both need one.
    const bool restore = !fresh || *fresh != record.originalFingerprint;
    // The original is restored only from a copy proven to be it, before the target is touched:
    // the backup, or, where an exchange was cut short before the original reached its backup
    // name, the staged copy.
    std::optional<fs::path> source;
    if (restore) {
        // The backup comes first, then the staged copy. With a target gone missing in mid-exchange
        // and the original under the backup name, the source is the backup. If a backup exists but
        // neither copy is the original, the source stays empty and the check after the save stops
        // the rollback.
        if (backup && somethingExists(*backup) && isOriginal(*backup)) {
            source = backup;
        } else if (staged && somethingExists(*staged) && isOriginal(*staged)) {
            source = staged;
        } else if (!backup || !somethingExists(*backup)) {
            // No copy of the original is left anywhere: nothing can be restored, and a record kept
            // for ever would only block the application.
            return closeWithoutBackup(record, staged, StartupRecoveryNotice::Kind::notRestorable);
        }
    }

    // The intention is saved before the target is touched, and a failed save ends here with the
    // files unchanged. A launch after a crash finds rollbackPending and comes straight back to
    // this method.
    record.phase = DurableTransactionPhase::rollbackPending;
    record.stamp(systemNow_());
    record.lastErrorCode = std::string(kStartupRollbackCode);
    if (auto saved = journal_.save(record); !saved) return fail(saved.error());
    writeLog("op=" + record.operationID.text() + " rolling back to the last-known-good application",
             UpdateLogLevel::info, kLogCategory);
    // Stops after the save, so the record stays at rollbackPending and is reported as an issue at
    // each launch until a proper copy is found or the backup is gone.
    if (restore && !source) return fail(required);  // a backup that is not the original stays as it is

    if (source) {
        // Removal and move are two steps. A crash between them leaves the target missing with the
        // source still under its own name, which the next launch reads as missing and restores
        // from that copy.
        if (somethingExists(target)) {
            if (auto removed = fileMutator_.removeItem(target, backup); !removed) return fail(removed.error());
        }
        if (auto moved = fileMutator_.moveItem(*source, target); !moved) return fail(moved.error());
        // Back at its own place the bundle must match in full, path included. If not, the rollback
        // stops before the staged copy, the remaining backup or the record is removed.
        const auto restored = InstalledAppFingerprint::capture(target);
        if (!restored || *restored != record.originalFingerprint) return fail(required);
    }

    // Saved before the leftovers are removed. A launch after a crash from here on finds the
    // original at the target, skips the restore and does only the clean-up.
    record.phase = DurableTransactionPhase::rolledBack;
    record.stamp(systemNow_());
    if (auto saved = journal_.save(record); !saved) return fail(saved.error());
    if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
    // A backup used as the source has already been moved away. One is still here when the target
    // was the original all along or the staged copy was used.
    if (backup && somethingExists(*backup)) {
        if (auto removed = fileMutator_.removeItem(*backup, target); !removed) return fail(removed.error());
    }
    // Deleted last: while the copies are being cleared away, the record is what leads the next
    // launch to them.
    if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
    // Told only when a copy was really put back. settleFailedUpdate also reads the presence of
    // this notice to tell a restore from a plain closing.
    if (source) {
        notify(record, StartupRecoveryNotice::Kind::restored,
               recoveryDisplayName(record) + ": an update to " + record.expectedIdentity.version +
                   " did not finish, so Tandrel put back " + record.originalFingerprint.version + ".");
    }
    return false;
}

// Settles an update whose operation failed after its commit, without waiting for the next launch.
// The answer is restored, nothingToSettle when no record is left, or held when the record stays
// and the next launch has to go on with it.
StartupRecoveryCoordinator::FailedUpdateSettlement StartupRecoveryCoordinator::settleFailedUpdate(
    const Uuid& operationID) {
    using Settlement = FailedUpdateSettlement;
    std::lock_guard lock(requestMutex_);
    const auto notFound = [](const UpdateTransactionJournalError& error) {
        return error.kind == UpdateTransactionJournalError::Kind::recordNotFound;
    };
    auto loaded = journal_.verifyEnvelope(operationID);
    // Only a record that is not there means nothing to do. One that exists but cannot be read
    // counts as held, since its backup may still be needed.
    if (!loaded) return notFound(loaded.error()) ? Settlement::nothingToSettle : Settlement::held;
    UpdateTransactionRecord record = std::move(*loaded);
    if (!validateRecordPaths(record)) return Settlement::held;
    const bool committed = record.phase == DurableTransactionPhase::committed ||
                           record.phase == DurableTransactionPhase::cleanupPending;
    if (!committed) return Settlement::held;  // the installer's own rollback stopped: the next launch goes on
    // Only the installed update is rolled back here. A target that is missing, changed or already
    // the original is left for launch, and the record is marked below.
    if (targetState(record) == TargetState::update) {
        std::optional<fs::path> staged;
        if (record.stagedPath) staged = fs::path(*record.stagedPath);
        std::optional<fs::path> backup;
        if (record.backupPath) backup = fs::path(*record.backupPath);
        auto rolled = rollBackLocked(record, fs::path(record.targetPath), staged, backup);
        // The rollback returns false for a restore and for a closing without backup alike, so the
        // notice tells them apart.
        const bool restored = std::ranges::any_of(notices_, [](const StartupRecoveryNotice& notice) {
            return notice.kind == StartupRecoveryNotice::Kind::restored;
        });
        // The outcome goes back as the return value; clearing keeps these notices from being left
        // behind for another caller.
        notices_.clear();
        if (rolled) return restored ? Settlement::restored : Settlement::nothingToSettle;
        writeLog("op=" + operationID.text() + " could not put the original back: " + description(rolled.error()),
                 UpdateLogLevel::error, kLogCategory);
        // The rollback saved its progress from its own copy, so the record is read afresh. At
        // rollbackPending or rolledBack the next launch already goes on by the phase, and marking
        // the older copy would set that back. Still committed means that the first save failed,
        // and the mark below is needed.
        auto current = journal_.verifyEnvelope(operationID);
        if (!current) return notFound(current.error()) ? Settlement::nothingToSettle : Settlement::held;
        record = std::move(*current);
        if (record.phase != DurableTransactionPhase::committed && record.phase != DurableTransactionPhase::cleanupPending)
            return Settlement::held;
    }
    // What is left stays for the next launch, and its backup is never rotated away: the mark is
    // saved (tried again when a save fails), else a hold is kept beside the record and in memory.
    record.lastErrorCode = std::string(kEndedUnverifiedCode);
    record.stamp(now_());
    // The result is held whether or not a save succeeds; the attempts decide only whether the mark
    // is in the record or the hold has to stand in for it.
    for (int attempt = 0; attempt < kMarkAttempts; ++attempt) {
        if (journal_.save(record)) return Settlement::held;
    }
    writeLog("op=" + operationID.text() + " could not mark its record; holding its backup instead",
             UpdateLogLevel::error, kLogCategory);
    // Recovery and rotation both ask isBackupHeld beside the mark, so the hold protects the backup
    // just as the mark does. If it cannot be written, it lasts for this run only.
    if (auto held = journal_.holdBackup(operationID); !held) {
        writeLog("op=" + operationID.text() + " could not write the hold on its backup; it is held for this run: " +
                     held.error().description(),
                 UpdateLogLevel::error, kLogCategory);
    }
    return Settlement::held;
}

// ---- Retention ----

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::pruneRetainedBackup(
    const UpdateTransactionRecord& record, double now) {
    std::lock_guard lock(requestMutex_);
    return pruneRetainedBackupLocked(record, now);
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::pruneRetainedBackupLocked(
    const UpdateTransactionRecord& record, double now) {
    // Time alone does not release a backup: the new version must also have been seen running after
    // a verified relaunch.
    if (!record.committedAt || !record.verifiedRelaunchAt) return false;
    // The end of the interval counts as passed. If kRetentionSeconds were 100 and the commit at
    // 1000, the backup would stay at 1099 and go at 1100.
    if (now < *record.committedAt + kRetentionSeconds) return false;
    // The backup goes before the record, so a failed removal leaves a record to try again with. If
    // the run ends between the two, the next launch finds the backup missing and closes the
    // record.
    if (record.backupPath && somethingExists(*record.backupPath)) {
        if (auto removed = fileMutator_.removeItem(*record.backupPath, fs::path(record.targetPath)); !removed) {
            return fail(removed.error());
        }
    }
    if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
    writeLog("op=" + record.operationID.text() + " retained backup removed", UpdateLogLevel::info, kLogCategory);
    return true;
}

// Records that the updated application was seen running, which starts no timer but lets retention
// end. Any check that fails returns false and leaves the record unchanged.
bool StartupRecoveryCoordinator::acknowledgeVerifiedRelaunch(const Uuid& operationID, const std::string& bundleIdentifier,
                                                            const fs::path& application, double verificationTime) {
    std::lock_guard lock(requestMutex_);
    auto loaded = journal_.verifyEnvelope(operationID);
    if (!loaded) return false;
    UpdateTransactionRecord record = std::move(*loaded);
    if (!validateRecordPaths(record)) return false;
    // A committed record whose clean-up has not been recorded is refused; recovery moves it on to
    // cleanupPending first.
    if (record.phase != DurableTransactionPhase::cleanupPending) return false;
    if (record.expectedIdentity.bundleIdentifier != bundleIdentifier) return false;
    // The path given is made canonical and the recorded one is compared as it stands, so the
    // record has to hold the canonical form.
    if (canonicalBundlePath(application.string()) != record.targetPath) return false;
    if (!applicationValidator_.validate(application, record.expectedIdentity)) return false;
    // The acknowledgement is stamped by the record's own rule: a clock stepped back since the
    // commit gives the verification the commit's time rather than a refusal that would leave the
    // record without a verified relaunch, and so its backup kept for good. The retention still
    // counts from the commit on the clock as it reads now.
    record.committedAt = record.committedAt.value_or(record.updatedAt);
    // The commit time is set before the stamp, and the value that stamp returns is stored, which
    // may differ from the time passed in.
    record.verifiedRelaunchAt = record.stamp(verificationTime);
    if (!journal_.save(record)) return false;
    // True also when the backup is merely kept for now, as pruning returning false is no error. It
    // is false when the removal fails, though the acknowledgement is saved by then.
    return pruneRetainedBackupLocked(record, verificationTime).has_value();
}

// ---- Clean-up and rotation ----

std::expected<void, StartupRecoveryError> StartupRecoveryCoordinator::finishCleanup(
    const std::optional<fs::path>& staged) {
    // No staged path, or nothing there, counts as done, so the recovery steps can call this again
    // after a run cut short.
    if (!staged || !somethingExists(*staged)) return {};
    if (auto removed = fileMutator_.removeItem(*staged, std::nullopt); !removed) return fail(removed.error());
    return {};
}

std::expected<void, StartupRecoveryError> StartupRecoveryCoordinator::prepareBackupRotation(
    const UpdateTransactionRecord& record) {
    // Holds the lock across checks, mark and removal, so that recovery cannot act on the same
    // record in between.
    std::lock_guard lock(requestMutex_);
    return prepareBackupRotationLocked(record);
}

std::expected<void, StartupRecoveryError> StartupRecoveryCoordinator::prepareBackupRotationLocked(
    const UpdateTransactionRecord& record) {
    // Removing the backup gives up the way back to the original, so each doubt below ends in this
    // one refusal, before anything has been changed.
    const AppBundleBackupRetentionError refusal = AppBundleBackupRetentionError::active;
    if (auto paths = validateRecordPaths(record); !paths) return paths;
    if (record.phase != DurableTransactionPhase::committed && record.phase != DurableTransactionPhase::cleanupPending) {
        return fail(refusal);
    }
    // The backup of an update whose operation did not end cleanly is the one good copy left.
    if (record.lastErrorCode == kEndedUnverifiedCode || journal_.isBackupHeld(record.operationID)) return fail(refusal);
    const fs::path target(record.targetPath);
    // The target must be the finished update. If it were missing or something else, the backup
    // might be the only working copy.
    if (!applicationValidator_.validate(target, record.expectedIdentity) || !record.backupPath) return fail(refusal);
    const fs::path backup(*record.backupPath);
    // A backup that is there must be proven to be the recorded original. A missing one is accepted
    // only with the rotation mark already set, which means that an earlier rotation may have
    // removed it and only the rest is left to do.
    if (somethingExists(backup)) {
        const auto fingerprint = InstalledAppFingerprint::capture(backup);
        if (!fingerprint || !sameBundleElsewhere(*fingerprint, record.originalFingerprint)) return fail(refusal);
    } else if (record.lastErrorCode != kRotationPreparedCode) {
        return fail(refusal);
    }

    // The mark is saved before the removal. Without it, a crash after the removal would look like
    // a backup lost for no known reason; with it, the next launch completes the rotation or closes
    // the record.
    UpdateTransactionRecord marked = record;
    marked.lastErrorCode = std::string(kRotationPreparedCode);
    marked.stamp(now_());
    if (auto saved = journal_.save(marked); !saved) return fail(saved.error());
    writeLog("op=" + record.operationID.text() + " backup rotation prepared", UpdateLogLevel::info, kLogCategory);

    // The same order as in the other closings: backup, staged copy, then the record. An error on
    // the way leaves the marked record, and a later call or launch resumes from it.
    if (somethingExists(backup)) {
        if (auto removed = fileMutator_.removeItem(backup, target); !removed) return fail(removed.error());
    }
    std::optional<fs::path> staged;
    if (record.stagedPath) staged = fs::path(*record.stagedPath);
    if (auto cleaned = finishCleanup(staged); !cleaned) return cleaned;
    if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
    return {};
}

}  // namespace tandrel

#include "recovery/StartupRecoveryCoordinator.h"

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

bool somethingExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The path as the platform standardises a file URL: "." and ".." removed, no trailing "/".
std::string standardized(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string lowerExtension(const fs::path& path) { return toLower(fs::path(standardized(path)).extension().string()); }

// Two fingerprints of the same bundle at different places: every field but the path.
bool sameBundleElsewhere(const InstalledAppFingerprint& a, const InstalledAppFingerprint& b) {
    return a.bundleIdentifier == b.bundleIdentifier && a.version == b.version && a.build == b.build &&
           a.executableModificationDate == b.executableModificationDate && a.codeDirectoryHash == b.codeDirectoryHash;
}

std::unexpected<StartupRecoveryError> fail(StartupRecoveryError error) { return std::unexpected(std::move(error)); }

}  // namespace

std::string description(const StartupRecoveryError& error) {
    return std::visit(Overloaded{
                          [](AppBundleBackupRetentionError failure) { return description(failure); },
                          [](const auto& failure) { return failure.description(); },
                      },
                      error);
}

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
    const AppBundleRecoveryRequiredError refusal{recoveryDisplayName(record)};
    const fs::path target(standardized(record.targetPath));
    if (lowerExtension(target) != ".app") return fail(refusal);
    if (!record.backupPath) return fail(refusal);
    const auto backup = lastKnownGoodBackupURL(target);
    if (!backup) return fail(backup.error());
    if (standardized(*record.backupPath) != standardized(*backup)) return fail(refusal);
    if (record.stagedPath) {
        const fs::path staged(standardized(*record.stagedPath));
        if (standardized(staged.parent_path()) != standardized(target.parent_path())) return fail(refusal);
        if (!staged.filename().string().starts_with(".tandrel-staging-")) return fail(refusal);
        if (lowerExtension(staged) != ".app") return fail(refusal);
    }
    return {};
}

std::string StartupRecoveryCoordinator::recoveryDisplayName(const UpdateTransactionRecord& record) {
    const fs::path target(standardized(record.targetPath));
    std::string name = redactSensitiveText(target.stem().string());
    for (char& c : name) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    if (trimWhitespace(name).empty()) return "the interrupted update";
    return name;
}

// ---- Inspection at launch ----

std::optional<std::string> startupRecoveryUserMessage(const std::vector<StartupRecoveryIssue>& issues) {
    if (issues.empty()) return std::nullopt;
    return "Update recovery needs attention for " + issues.front().appDisplayName +
           ". Tandrel preserved its recovery record and last-known-good backup and paused new update work. Repair "
           "Tandrel's secure helper, then relaunch Tandrel to retry recovery.";
}

std::vector<StartupRecoveryIssue> StartupRecoveryCoordinator::recoverInterruptedUpdates(std::stop_token) {
    return recoverInterruptedUpdates().issues;
}

std::string StartupRecoveryCoordinator::userMessage(const std::vector<StartupRecoveryIssue>& issues) const {
    return startupRecoveryUserMessage(issues).value_or("");
}

StartupRecoveryReport StartupRecoveryCoordinator::recoverInterruptedUpdates() {
    std::lock_guard lock(requestMutex_);
    writeLog("Inspecting durable update records before starting updates", UpdateLogLevel::info, kLogCategory);
    StartupRecoveryReport report;
    auto records = journal_.listRecords();
    if (!records) {
        writeLog("Recovery journal could not be read: " + records.error().description(), UpdateLogLevel::error,
                 kLogCategory);
        report.issues.push_back({Uuid::random(), "an interrupted update", std::string(kJournalUnreadableCode)});
        return report;
    }
    report.inspectedCount = static_cast<int>(records->size());
    for (const UpdateTransactionRecord& record : *records) {
        const std::string operation = record.operationID.text();
        auto retained = recoverRecordLocked(record);
        if (!retained) {
            writeLog("op=" + operation + " recovery requires attention: " + description(retained.error()),
                     UpdateLogLevel::error, kLogCategory);
            report.issues.push_back({record.operationID, recoveryDisplayName(record), std::string(kRecoveryRequiredCode)});
        } else if (*retained) {
            writeLog("op=" + operation + " backup retained pending verified relaunch or retention interval",
                     UpdateLogLevel::info, kLogCategory);
            report.retainedOperationIDs.push_back(record.operationID);
        } else {
            writeLog("op=" + operation + " recovery completed", UpdateLogLevel::info, kLogCategory);
            report.recoveredOperationIDs.push_back(record.operationID);
        }
    }
    writeLog("Recovery inspection finished: inspected=" + std::to_string(report.inspectedCount) +
                 " recovered=" + std::to_string(report.recoveredOperationIDs.size()) +
                 " retained=" + std::to_string(report.retainedOperationIDs.size()) +
                 " issues=" + std::to_string(report.issues.size()),
             UpdateLogLevel::info, kLogCategory);
    return report;
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::recoverRecord(const UpdateTransactionRecord& record) {
    std::lock_guard lock(requestMutex_);
    return recoverRecordLocked(record);
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::recoverRecordLocked(
    const UpdateTransactionRecord& given) {
    using Phase = DurableTransactionPhase;
    if (auto paths = validateRecordPaths(given); !paths) return fail(paths.error());
    if (given.lastErrorCode == kRotationPreparedCode) {
        if (auto rotated = prepareBackupRotationLocked(given); !rotated) return fail(rotated.error());
        return false;
    }
    UpdateTransactionRecord record = given;
    const fs::path target(record.targetPath);
    std::optional<fs::path> staged;
    if (record.stagedPath) staged = fs::path(*record.stagedPath);
    std::optional<fs::path> backup;
    if (record.backupPath) backup = fs::path(*record.backupPath);
    auto unchanged = [&] {
        const auto fingerprint = InstalledAppFingerprint::capture(target);
        return fingerprint && *fingerprint == record.originalFingerprint;
    };
    auto valid = [&] { return applicationValidator_.validate(target, record.expectedIdentity); };
    auto save = [&]() -> std::expected<void, StartupRecoveryError> {
        if (auto saved = journal_.save(record); !saved) return fail(saved.error());
        return {};
    };

    switch (record.phase) {
        case Phase::preparing:
        case Phase::prepared:
        case Phase::commitReady:
        case Phase::cancelled: {
            if (!unchanged()) return rollBackLocked(record, target, staged, backup);
            if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
            if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
            return false;
        }
        case Phase::originalBackedUp:
        case Phase::rollbackPending:
        case Phase::rolledBack: return rollBackLocked(record, target, staged, backup);
        case Phase::targetInstalled:
        case Phase::postVerificationPending: {
            if (!valid()) return rollBackLocked(record, target, staged, backup);
            const double t = now_();
            record.phase = Phase::committed;
            if (!record.committedAt) record.committedAt = t;
            record.updatedAt = t;
            if (auto saved = save(); !saved) return fail(saved.error());
            record.phase = Phase::cleanupPending;
            record.updatedAt = now_();
            if (auto saved = save(); !saved) return fail(saved.error());
            if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
            return true;
        }
        case Phase::committed: {
            if (!valid()) return rollBackLocked(record, target, staged, backup);
            record.phase = Phase::cleanupPending;
            if (!record.committedAt) record.committedAt = record.updatedAt;
            record.updatedAt = now_();
            if (auto saved = save(); !saved) return fail(saved.error());
            if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
            return true;
        }
        case Phase::cleanupPending: {
            if (!valid()) return rollBackLocked(record, target, staged, backup);
            if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
            if (!record.committedAt) {
                record.committedAt = record.updatedAt;
                record.updatedAt = now_();
                if (auto saved = save(); !saved) return fail(saved.error());
            }
            auto pruned = pruneRetainedBackupLocked(record, now_());
            if (!pruned) return fail(pruned.error());
            return !*pruned;
        }
    }
    return fail(AppBundleRecoveryRequiredError{recoveryDisplayName(record)});
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::rollBack(
    const UpdateTransactionRecord& record, const fs::path& target, const std::optional<fs::path>& staged,
    const std::optional<fs::path>& backup) {
    std::lock_guard lock(requestMutex_);
    return rollBackLocked(record, target, staged, backup);
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::rollBackLocked(
    UpdateTransactionRecord record, const fs::path& target, const std::optional<fs::path>& staged,
    const std::optional<fs::path>& backup) {
    const AppBundleRecoveryRequiredError required{recoveryDisplayName(record)};
    record.phase = DurableTransactionPhase::rollbackPending;
    record.updatedAt = systemNow_();
    record.lastErrorCode = std::string(kStartupRollbackCode);
    if (auto saved = journal_.save(record); !saved) return fail(saved.error());
    writeLog("op=" + record.operationID.text() + " rolling back to the last-known-good application",
             UpdateLogLevel::info, kLogCategory);

    auto isOriginal = [&](const fs::path& candidate) {
        const auto fingerprint = InstalledAppFingerprint::capture(candidate);
        return fingerprint && sameBundleElsewhere(*fingerprint, record.originalFingerprint);
    };
    const auto fresh = InstalledAppFingerprint::capture(target);
    if (!fresh || *fresh != record.originalFingerprint) {
        // The original is restored only from a copy proven to be it, before the target is touched:
        // the backup, or, where an exchange was cut short before the original reached its backup
        // name, the staged copy.
        std::optional<fs::path> source;
        if (backup && somethingExists(*backup) && isOriginal(*backup)) {
            source = backup;
        } else if (staged && somethingExists(*staged) && isOriginal(*staged)) {
            source = staged;
        }
        if (!source) return fail(required);
        if (somethingExists(target)) {
            if (auto removed = fileMutator_.removeItem(target, backup); !removed) return fail(removed.error());
        }
        if (auto moved = fileMutator_.moveItem(*source, target); !moved) return fail(moved.error());
        const auto restored = InstalledAppFingerprint::capture(target);
        if (!restored || *restored != record.originalFingerprint) return fail(required);
    }

    record.phase = DurableTransactionPhase::rolledBack;
    record.updatedAt = systemNow_();
    if (auto saved = journal_.save(record); !saved) return fail(saved.error());
    if (auto cleaned = finishCleanup(staged); !cleaned) return fail(cleaned.error());
    if (backup && somethingExists(*backup)) {
        if (auto removed = fileMutator_.removeItem(*backup, target); !removed) return fail(removed.error());
    }
    if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
    return false;
}

// ---- Retention ----

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::pruneRetainedBackup(
    const UpdateTransactionRecord& record, double now) {
    std::lock_guard lock(requestMutex_);
    return pruneRetainedBackupLocked(record, now);
}

std::expected<bool, StartupRecoveryError> StartupRecoveryCoordinator::pruneRetainedBackupLocked(
    const UpdateTransactionRecord& record, double now) {
    if (!record.committedAt || !record.verifiedRelaunchAt) return false;
    if (now < *record.committedAt + kRetentionSeconds) return false;
    if (record.backupPath && somethingExists(*record.backupPath)) {
        if (auto removed = fileMutator_.removeItem(*record.backupPath, fs::path(record.targetPath)); !removed) {
            return fail(removed.error());
        }
    }
    if (auto deleted = journal_.deleteRecord(record.operationID); !deleted) return fail(deleted.error());
    writeLog("op=" + record.operationID.text() + " retained backup removed", UpdateLogLevel::info, kLogCategory);
    return true;
}

bool StartupRecoveryCoordinator::acknowledgeVerifiedRelaunch(const Uuid& operationID, const std::string& bundleIdentifier,
                                                            const fs::path& application, double verificationTime) {
    std::lock_guard lock(requestMutex_);
    auto loaded = journal_.verifyEnvelope(operationID);
    if (!loaded) return false;
    UpdateTransactionRecord record = std::move(*loaded);
    if (!validateRecordPaths(record)) return false;
    if (record.phase != DurableTransactionPhase::cleanupPending) return false;
    if (record.expectedIdentity.bundleIdentifier != bundleIdentifier) return false;
    if (canonicalBundlePath(application.string()) != record.targetPath) return false;
    if (!applicationValidator_.validate(application, record.expectedIdentity)) return false;
    const double reference = record.committedAt.value_or(record.updatedAt);
    if (verificationTime < reference) return false;
    record.committedAt = reference;
    record.verifiedRelaunchAt = verificationTime;
    record.updatedAt = verificationTime;
    if (!journal_.save(record)) return false;
    return pruneRetainedBackupLocked(record, verificationTime).has_value();
}

// ---- Clean-up and rotation ----

std::expected<void, StartupRecoveryError> StartupRecoveryCoordinator::finishCleanup(
    const std::optional<fs::path>& staged) {
    if (!staged || !somethingExists(*staged)) return {};
    if (auto removed = fileMutator_.removeItem(*staged, std::nullopt); !removed) return fail(removed.error());
    return {};
}

std::expected<void, StartupRecoveryError> StartupRecoveryCoordinator::prepareBackupRotation(
    const UpdateTransactionRecord& record) {
    std::lock_guard lock(requestMutex_);
    return prepareBackupRotationLocked(record);
}

std::expected<void, StartupRecoveryError> StartupRecoveryCoordinator::prepareBackupRotationLocked(
    const UpdateTransactionRecord& record) {
    const AppBundleBackupRetentionError refusal = AppBundleBackupRetentionError::active;
    if (auto paths = validateRecordPaths(record); !paths) return paths;
    if (record.phase != DurableTransactionPhase::committed && record.phase != DurableTransactionPhase::cleanupPending) {
        return fail(refusal);
    }
    const fs::path target(record.targetPath);
    if (!applicationValidator_.validate(target, record.expectedIdentity) || !record.backupPath) return fail(refusal);
    const fs::path backup(*record.backupPath);
    if (somethingExists(backup)) {
        const auto fingerprint = InstalledAppFingerprint::capture(backup);
        if (!fingerprint || !sameBundleElsewhere(*fingerprint, record.originalFingerprint)) return fail(refusal);
    } else if (record.lastErrorCode != kRotationPreparedCode) {
        return fail(refusal);
    }

    UpdateTransactionRecord marked = record;
    marked.lastErrorCode = std::string(kRotationPreparedCode);
    marked.updatedAt = now_();
    if (auto saved = journal_.save(marked); !saved) return fail(saved.error());
    writeLog("op=" + record.operationID.text() + " backup rotation prepared", UpdateLogLevel::info, kLogCategory);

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

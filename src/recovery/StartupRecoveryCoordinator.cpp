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

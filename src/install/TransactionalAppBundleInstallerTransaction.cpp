// The transactional install: admission and staging, then quit, backup, swap and commit, with the
// failure handling that ends every failed install cancelled, rolled back or recovery-required.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/CheckMemo.h"
#include "base/Dates.h"
#include "base/Text.h"
#include "install/DefaultRecoveryFileMutator.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "model/VersionComparator.h"
#include "operations/UpdateTargetMutationTracker.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/UserSourceTrust.h"

namespace tandrel {

namespace fs = std::filesystem;

namespace {

using Failure = std::unexpected<AppBundleInstallerError>;

Failure fail(AppBundleInstallerError error) { return std::unexpected(std::move(error)); }
Failure failWith(std::string message) { return fail(TransactionalInstallError{std::move(message)}); }
Failure cancelled() { return fail(ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled)); }

bool somethingExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool matches(const std::optional<InstalledAppFingerprint>& fresh, const InstalledAppFingerprint& expected) {
    return fresh && *fresh == expected;
}

// The expected team: the migration's replacement team, else the installed identity's team.
std::optional<std::string> expectedTeamIdentifier(const TransactionalAppBundleInstaller::InstallRequest& request) {
    std::optional<std::string> team;
    if (request.publisherMigration && request.publisherMigration->replacementTeamIdentifier) {
        team = request.publisherMigration->replacementTeamIdentifier;
    } else if (request.trustProfile != nullptr) {
        const InstalledCodeIdentity& identity = request.trustProfile->installedCodeIdentity;
        if (identity.kind == InstalledCodeIdentity::Case::appleSigned ||
            identity.kind == InstalledCodeIdentity::Case::invalid) {
            team = identity.teamIdentifier;
        }
    }
    if (!team) return std::nullopt;
    return toUpper(trimWhitespace(*team));
}

// The one-time approval of a request: the one given, else the user's answer when one can be
// asked; it must authorize the request now.
template <class Request, class Authorization, class Error>
std::expected<Authorization, Error> acceptedAuthorization(
    const Request& request, const std::optional<Authorization>& given,
    const std::function<std::optional<Authorization>(const Request&)>& ask, double now, Error unavailable,
    Error declined, Error invalid) {
    std::optional<Authorization> answer = given;
    if (!answer) {
        if (!ask) return std::unexpected(unavailable);
        answer = ask(request);
        if (!answer) return std::unexpected(declined);
    }
    if (!answer->authorizes(request, now)) return std::unexpected(invalid);
    return std::move(*answer);
}

// The download must be the version (and, when the plan names one, the build) the plan promises.
std::expected<void, AppBundleInstallerError> checkPlannedVersion(
    const TransactionalAppBundleInstaller::InstallRequest& r) {
    if (!r.plannedVersion || r.plannedVersion->components.empty()) return {};
    const auto download = InstalledAppFingerprint::capture(r.stagedApplicationURL);
    if (!download) return {};  // the bundle checks after this one refuse what cannot be read
    const std::string version = trimWhitespace(download->version);
    const std::string build = trimWhitespace(download->build.value_or(""));
    const std::string plannedBuild = trimWhitespace(r.plannedBuild.value_or(""));
    const bool versionDiffers = VersionComparator::parseComponents(version).components != r.plannedVersion->components;
    const bool buildDiffers = !plannedBuild.empty() && build != plannedBuild;
    if (!versionDiffers && !buildDiffers) return {};
    auto described = [](const std::string& v, const std::string& b) {
        return b.empty() || b == v ? v : v + " (build " + b + ")";
    };
    return failWith("The download for " + r.appDisplayName + " holds version " + described(version, build) +
                    ", not the " + described(trimWhitespace(r.plannedVersion->sourceValue), plannedBuild) +
                    " its update announced. Tandrel installed nothing; " + r.appDisplayName + " is unchanged.");
}

AppBundleInstallerError fromRecovery(const StartupRecoveryError& error) {
    return std::visit([](const auto& failure) { return AppBundleInstallerError(failure); }, error);
}

}  // namespace

namespace {

// The journal record of one install, as prepared: every field from the request, the two
// fingerprints and the paths; started and updated at `startedAt`.
UpdateTransactionRecord transactionRecord(const TransactionalAppBundleInstaller::InstallRequest& r,
                                          const std::string& targetPath, const fs::path& staging, const fs::path& backup,
                                          const InstalledAppFingerprint& original, const InstalledAppFingerprint& staged,
                                          double startedAt) {
    UpdateTransactionRecord record;
    record.schemaVersion = 1;
    record.operationID = r.operationID;
    record.source = r.trustProfile != nullptr ? r.trustProfile->source : SourceIdentifier::custom();
    record.candidateID = r.trustProfile != nullptr ? r.trustProfile->candidateID : Uuid::random();
    record.candidateFingerprint =
        r.trustProfile != nullptr
            ? r.trustProfile->candidateFingerprint
            : UpdateCandidateFingerprint{lengthPrefixedSHA256Hex({"", staged.bundleIdentifier, staged.version,
                                                                  staged.build.value_or(""), original.canonicalDigest()})};
    record.targetPath = targetPath;
    record.originalFingerprint = original;
    record.expectedIdentity.bundleIdentifier = trimWhitespace(staged.bundleIdentifier);
    record.expectedIdentity.version = trimWhitespace(staged.version);
    if (staged.build) record.expectedIdentity.build = trimWhitespace(*staged.build);
    record.expectedIdentity.teamIdentifier = expectedTeamIdentifier(r);
    if (r.publisherMigration) record.authenticatedPublisherMigrationID = r.publisherMigration->migrationIdentifier;
    record.phase = DurableTransactionPhase::prepared;
    record.stagedPath = canonicalBundlePath(staging.string());
    record.backupPath = canonicalBundlePath(backup.string());
    record.startedAt = startedAt;
    record.updatedAt = startedAt;
    return record;
}

}  // namespace

struct TransactionalAppBundleInstaller::InstallRun {
    explicit InstallRun(const InstallRequest& given) : request(given) {}

    const InstallRequest& request;
    std::optional<fs::path> staging;  // the clean-up target from the moment it is chosen
    fs::path backup;
    // After an exchange and until the original reaches its backup name, the staging name holds
    // the original application: nothing may remove it then.
    bool stagingHoldsOriginal = false;
    bool preparingSaved = false;  // the record of the copy in progress, deleted if admission fails
    std::optional<PublisherMigrationAuthorization> migrationAuthorization;
    std::optional<DowngradeRecoveryAuthorization> downgradeAuthorization;
    std::optional<UpdateTransactionRecord> priorRecord;
    std::optional<AcceptedTrustDecision> decision;
    InstalledAppFingerprint originalFingerprint;
    InstalledAppFingerprint stagedFingerprint;
    UpdateTransactionRecord record;
};

double TransactionalAppBundleInstaller::now() const {
    return dependencies_.wallClock ? dependencies_.wallClock() : nowSince1970();
}

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::install(const InstallRequest& request,
                                                                                      std::stop_token stop) const {
    InstallRun run{request};
    if (request.codeSignatureValidator == nullptr) {
        return failWith("No code-signature validator was given for " + request.appDisplayName + ". Nothing was installed.");
    }
    if (auto admitted = admit(run, stop); !admitted) {
        auto failed = exitRemovingStaging(run, admitted.error());
        // Admission leaves no record of this operation behind.
        if (run.preparingSaved) (void)dependencies_.journal->deleteRecord(request.operationID);
        return failed;
    }
    return commit(run, stop);
}

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::exitRemovingStaging(
    InstallRun& run, AppBundleInstallerError error) const {
    if (run.staging && !run.stagingHoldsOriginal && somethingExists(*run.staging)) (void)removeItem(*run.staging);
    return fail(std::move(error));
}

// ---- Admission and staging ----

void TransactionalAppBundleInstaller::precheck(const InstallRequest& r, std::stop_token stop) const {
    if (CheckMemo::current() == nullptr) return;
    if (r.trustProfile != nullptr && r.codeSignatureValidator != nullptr)
        (void)r.codeSignatureValidator->validateMigration(r.stagedApplicationURL, *r.trustProfile, r.publisherMigration);
    // The accepted trust decision binds the staged bundle's content digest; a bundle that is
    // copied into place (from a disk image) is digested as the copy, under the lease.
    if (r.trustProfile != nullptr && r.stagedApplicationMayMove && !stop.stop_requested())
        (void)artifactContentSHA256(r.stagedApplicationURL);
    for (const fs::path& bundle : {r.targetApplicationURL, r.stagedApplicationURL}) {
        if (stop.stop_requested()) return;
        if (auto executable = BinarySlices::executableURL(bundle))
            (void)BinarySlices::detect(*executable, dependencies_.sliceTools, stop);
    }
}

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::placeStagingCopy(
    const InstallRequest& r, const fs::path& staging, std::stop_token stop) const {
    // The caller's own unpacked bundle, a real folder on the target's volume, is renamed: the
    // bundle checked is the very one committed, and no byte is copied. Across volumes, or where
    // the rename is refused (the helper's path), ditto copies it.
    struct stat info {};
    if (r.stagedApplicationMayMove && ::lstat(r.stagedApplicationURL.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        ::renameat2(AT_FDCWD, r.stagedApplicationURL.c_str(), AT_FDCWD, staging.c_str(), RENAME_NOREPLACE) == 0) {
        fileStepDone("move");
        return {};
    }
    return copyWithDitto(r.stagedApplicationURL, staging, stop);
}

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::admit(InstallRun& run,
                                                                                    std::stop_token stop) const {
    const InstallRequest& r = run.request;
    const fs::path& target = r.targetApplicationURL;
    if (r.mutationTracker != nullptr) r.mutationTracker->setState(false);

    auto validate = [&](const fs::path& bundle) {
        return validateBundle(bundle, r.expectedBundleIdentifier, r.expectedVersion, r.appDisplayName, r.trustProfile,
                              *r.codeSignatureValidator, r.publisherMigration);
    };
    // A download of another version is refused before the checks that would warn about its version.
    if (auto planned = checkPlannedVersion(r); !planned) return planned;
    if (auto valid = validate(r.stagedApplicationURL); !valid) return valid;

    // Only the slice of the expected architecture is protected; undetectable slices pass.
    if (somethingExists(target)) {
        auto slicesOf = [&](const fs::path& bundle) {
            const auto executable = BinarySlices::executableURL(bundle);
            return executable ? BinarySlices::detect(*executable, dependencies_.sliceTools, stop) : BinarySlices{};
        };
        const BinarySlices installed = slicesOf(target);
        const BinarySlices staged = slicesOf(r.stagedApplicationURL);
        const bool detected = (installed.arm64 || installed.x86_64) && (staged.arm64 || staged.x86_64);
        if (detected && r.expectedArchitecture == CPUArchitecture::arm64 && installed.arm64 && !staged.arm64) {
            return failWith("Cannot replace arm64 install with non-arm64 build for " + r.appDisplayName);
        }
        if (detected && r.expectedArchitecture == CPUArchitecture::x86_64 && installed.x86_64 && !staged.x86_64) {
            return failWith("Cannot replace x86_64 install with non-x86_64 build for " + r.appDisplayName);
        }
    }

    if (auto room = dependencies_.storagePreflight->preflight(r.stagedApplicationURL, target, true); !room) {
        return fail(room.error());
    }

    using Migration = PublisherMigrationAuthorizationError;
    if (r.publisherMigrationRequest) {
        auto accepted = acceptedAuthorization(*r.publisherMigrationRequest, r.publisherMigrationAuthorization,
                                              r.requestPublisherMigrationAuthorization, now(), Migration::confirmationUnavailable,
                                              Migration::userDeclined, Migration::invalidOrExpiredAuthorization);
        if (!accepted) return fail(accepted.error());
        run.migrationAuthorization = std::move(*accepted);
    }
    auto migrationStillMatches = [&]() -> std::expected<void, AppBundleInstallerError> {
        if (!r.publisherMigrationRequest) return {};
        if (auto same = fingerprintsMatch(std::optional(r.publisherMigrationRequest->installedFingerprint),
                                          Migration::invalidOrExpiredAuthorization);
            !same) {
            return fail(same.error());
        }
        return {};
    };
    if (auto same = migrationStillMatches(); !same) return same;

    using Downgrade = DowngradeRecoveryAuthorizationError;
    if (r.downgradeRecoveryRequest) {
        auto accepted = acceptedAuthorization(*r.downgradeRecoveryRequest, r.downgradeRecoveryAuthorization,
                                              r.requestDowngradeRecoveryAuthorization, now(), Downgrade::authorizationUnavailable,
                                              Downgrade::userDeclined, Downgrade::invalidOrExpiredAuthorization);
        if (!accepted) return fail(accepted.error());
        run.downgradeAuthorization = std::move(*accepted);
    }
    const DowngradeRecoveryRequest* downgrade = r.downgradeRecoveryRequest ? &*r.downgradeRecoveryRequest : nullptr;
    if (auto same = checkDowngradeRecovery(downgrade); !same) return fail(same.error());

    if (stop.stop_requested()) return cancelled();

    // From here on every failure removes the staging copy.
    run.staging = target.parent_path() / (std::string(kStagingPrefix) + Uuid::random().text() + ".app");
    auto backup = lastKnownGoodBackupURL(target);
    if (!backup) return fail(backup.error());
    run.backup = *backup;

    // An earlier update of the same target: only one completed update whose record, backup and
    // installed application agree may be rotated away; anything else stops the install here.
    auto records = dependencies_.journal->listRecords();
    if (!records) return fail(records.error());
    const std::string targetPath = canonicalBundlePath(target.string());
    std::vector<UpdateTransactionRecord> prior;
    for (UpdateTransactionRecord& record : *records) {
        if (record.targetPath == targetPath) prior.push_back(std::move(record));
    }
    if (prior.size() > 1) return fail(AppBundleBackupRetentionError::active);
    // An earlier attempt that failed, put the original back and verified it, but could not close
    // its record: the application is exactly as that record found it, so the record is closed
    // here as the next launch would close it, and this update goes on.
    if (prior.size() == 1) {
        const UpdateTransactionRecord& record = prior.front();
        const bool failedAttempt = record.lastErrorCode == kCommitFailedCode ||
                                   record.lastErrorCode == kCancelledBeforeMutationCode;
        const bool completed = record.phase == DurableTransactionPhase::committed ||
                               record.phase == DurableTransactionPhase::cleanupPending;
        const auto installed = InstalledAppFingerprint::capture(target);
        if (failedAttempt && !completed && installed && *installed == record.originalFingerprint &&
            !dependencies_.journal->isBackupHeld(record.operationID)) {
            DefaultRecoveryFileMutator mutator(*this);
            StartupRecoveryCoordinator closing(*dependencies_.journal, mutator, *dependencies_.applicationValidator,
                                               [this] { return now(); });
            if (auto closed = closing.recoverRecord(record); !closed) return fail(fromRecovery(closed.error()));
            prior.clear();
        }
    }
    if (prior.empty()) {
        // A backup that no record covers (its record was lost or could not be read) is no update's
        // to rotate or restore: it is kept aside under a name no update uses, and the user told
        // where, so that it never blocks this application.
        if (somethingExists(run.backup)) {
            const fs::path aside = StartupRecoveryCoordinator::keptAsideURL(target, Uuid::random());
            if (auto moved = moveItem(run.backup, aside); !moved) return fail(AppBundleBackupRetentionError::untracked);
            const std::string told = "Tandrel found a backup of " + r.appDisplayName +
                                     " without its recovery record and kept it at " + aside.string() +
                                     "; delete it when you no longer need it.";
            print("⚠️ " + told);
            dependencies_.journal->keepUserNotice(told);
        }
    } else {
        const UpdateTransactionRecord& record = prior.front();
        const bool completed = record.phase == DurableTransactionPhase::committed ||
                               record.phase == DurableTransactionPhase::cleanupPending;
        if (!completed || record.backupPath != canonicalBundlePath(run.backup.string()) ||
            record.lastErrorCode == StartupRecoveryCoordinator::kEndedUnverifiedCode ||
            dependencies_.journal->isBackupHeld(record.operationID) ||
            !dependencies_.applicationValidator->validate(target, record.expectedIdentity)) {
            return fail(AppBundleBackupRetentionError::active);
        }
        if (somethingExists(*record.backupPath)) {
            run.priorRecord = record;
        } else {
            // The earlier update's backup is gone (removed by hand): there is nothing left to
            // rotate, and a record kept for it would block this application for good.
            if (auto closed = dependencies_.journal->deleteRecord(record.operationID); !closed) return fail(closed.error());
            print("⚠️ The backup of an earlier update of " + r.appDisplayName +
                  " is gone; Tandrel closed that update's recovery record.");
        }
    }

    // The copy about to be made is journaled first (as "preparing", before anything is written
    // beside the target), so a copy cut short by a crash is found and removed at the next launch.
    // Without an installed bundle there is nothing to record; the install then stops after the
    // copy, at the fingerprint capture.
    const auto early = InstalledAppFingerprint::capture(target);
    const auto download = InstalledAppFingerprint::capture(r.stagedApplicationURL);
    if (early && download) {
        run.record = transactionRecord(r, targetPath, *run.staging, run.backup, *early, *download, now());
        run.record.phase = DurableTransactionPhase::preparing;
        if (auto saved = dependencies_.journal->save(run.record); !saved) return fail(saved.error());
        run.preparingSaved = true;
    }

    // The staging copy beside the target, validated like the download.
    const fs::path parent = target.parent_path();
    if (!somethingExists(parent)) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return fail(BundleFileOperationError{error, parent.string()});
    }
    {
        std::error_code ignored;
        fs::remove_all(*run.staging, ignored);
    }
    if (auto placed = placeStagingCopy(r, *run.staging, stop); !placed) return placed;
    if (auto valid = validate(*run.staging); !valid) return valid;

    if (run.downgradeAuthorization && !run.downgradeAuthorization->authorizes(*r.downgradeRecoveryRequest, now())) {
        return fail(Downgrade::invalidOrExpiredAuthorization);
    }
    if (run.migrationAuthorization && !run.migrationAuthorization->authorizes(*r.publisherMigrationRequest, now())) {
        return fail(Migration::invalidOrExpiredAuthorization);
    }
    if (r.beforeMutation) {
        if (auto checked = r.beforeMutation(); !checked) return checked;
    }
    if (auto same = migrationStillMatches(); !same) return same;
    if (auto same = checkDowngradeRecovery(downgrade); !same) return fail(same.error());

    if (r.trustProfile != nullptr) {
        const auto digest = artifactContentSHA256(*run.staging);
        if (!digest) return fail(digest.error());
        auto decision = AcceptedTrustDecision::applicationUpdate(
            Uuid::random(), now(), AcceptedTrustDecisionScope::applicationUpdate, r.trustProfile->expectedBundleIdentifier,
            target, *digest, r.trustProfile->source.rawValue, r.trustProfile->candidateFingerprint.rawValue, std::nullopt);
        if (!decision) return fail(decision.error());
        run.decision = std::move(*decision);
    }
    if (auto room = dependencies_.storagePreflight->preflight(*run.staging, target, false); !room) return fail(room.error());

    const auto original = InstalledAppFingerprint::capture(target);
    const auto staged = original ? InstalledAppFingerprint::capture(*run.staging) : std::nullopt;
    if (!original || !staged) {
        return failWith("Tandrel could not capture the installed and staged application state. Nothing was installed.");
    }
    run.originalFingerprint = *original;
    run.stagedFingerprint = *staged;
    if (r.trustProfile != nullptr && run.originalFingerprint != r.trustProfile->installedFingerprint) {
        return failWith("The installed application changed while this update was being prepared. Tandrel stopped before "
                        "installation; scan again to refresh the update.");
    }

    // A download the user approved is installed only over the very application they approved it for.
    const auto approved = r.trustProfile ? userApprovedDigests(*r.trustProfile) : std::nullopt;
    if (approved) {
        const auto digest = artifactContentSHA256(target);
        if (!digest) return fail(digest.error());
        if (*digest != *approved) return fail(ReplacementValidationError(UserDownloadTrustError::bytesChanged));
    }
    if (run.priorRecord) {
        if (!approved) {
            if (auto valid = validateBundle(target, run.priorRecord->expectedIdentity.bundleIdentifier,
                                            run.priorRecord->expectedIdentity.version, r.appDisplayName, r.trustProfile,
                                            *r.codeSignatureValidator, std::nullopt);
                !valid) {
                return valid;
            }
        }
        DefaultRecoveryFileMutator mutator(*this);
        StartupRecoveryCoordinator rotation(*dependencies_.journal, mutator, *dependencies_.applicationValidator,
                                            [this] { return now(); });
        if (auto rotated = rotation.prepareBackupRotation(*run.priorRecord); !rotated) {
            return fail(fromRecovery(rotated.error()));
        }
    }

    if (stop.stop_requested()) return cancelled();
    const double t = now();
    UpdateTransactionRecord record = transactionRecord(r, targetPath, *run.staging, run.backup, run.originalFingerprint,
                                                       run.stagedFingerprint, t);
    if (run.preparingSaved) {  // the same transaction, begun when the copy was
        record.candidateID = run.record.candidateID;
        record.startedAt = run.record.startedAt;
        record.updatedAt = run.record.updatedAt;
        record.stamp(t);
    }
    run.record = std::move(record);
    // The commit's first step saves the record again (commitReady) before anything else happens.
    if (auto saved = dependencies_.journal->saveBeforeNextSave(run.record); !saved) return fail(saved.error());
    return {};
}

// ---- Quit, backup, swap and commit ----

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::commit(InstallRun& run,
                                                                                     std::stop_token stop) const {
    const InstallRequest& r = run.request;
    const fs::path& target = r.targetApplicationURL;
    const fs::path staging = *run.staging;
    UpdateTransactionRecord& record = run.record;
    // `next`: the record is saved again before anything else is done on disk, and that save's
    // folder flush covers this one.
    auto save = [&](DurableTransactionPhase phase, bool next = false) -> std::expected<void, AppBundleInstallerError> {
        record.phase = phase;
        record.stamp(now());
        auto saved = next ? dependencies_.journal->saveBeforeNextSave(record) : dependencies_.journal->save(record);
        if (!saved) return fail(saved.error());
        return {};
    };

    if (auto saved = save(DurableTransactionPhase::commitReady); !saved) return exitRemovingStaging(run, saved.error());

    // Before mutation: a failure here leaves the installed application as it was.
    auto beforeMutation = [&](AppBundleInstallerError error) {
        return handleMutationFailure(run, std::move(error), false, false);
    };
    if (auto quit = prepareTargetProcessesForMutation(r.bundleIdentifier, target, r.appDisplayName, stop); !quit) {
        return beforeMutation(quit.error());
    }
    if (stop.stop_requested()) return beforeMutation(ProcessRunnerError::of(ProcessRunnerError::Kind::cancelled));
    if (!matches(InstalledAppFingerprint::capture(target), run.originalFingerprint) ||
        !matches(InstalledAppFingerprint::capture(staging), run.stagedFingerprint)) {
        return beforeMutation(TransactionalInstallError{
            "The installed or staged application changed while preparing to quit. Tandrel stopped before replacement; "
            "scan again."});
    }
    if (r.beforeMutation) {
        if (auto checked = r.beforeMutation(); !checked) return beforeMutation(checked.error());
    }
    if (r.trustProfile != nullptr) {
        if (auto approved = UserSourceTrustStore::revalidateApprovedArtifact(staging, *r.trustProfile); !approved) {
            return beforeMutation(AppBundleInstallerError(approved.error()));
        }
    }

    if (r.mutationTracker != nullptr) r.mutationTracker->setState(true);
    bool backupMade = false;
    auto afterMutation = [&](AppBundleInstallerError error) {
        return handleMutationFailure(run, std::move(error), true, backupMade);
    };

    bool swapped = false;
    if (somethingExists(target)) {
        // Where the file system can, the staging copy and the installed bundle trade places in one
        // step, so the target path never stands empty; the original then goes from the staging
        // name to its backup name. Anything else takes the two renames below.
        if (dependencies_.exchangeOnSwap &&
            ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            run.stagingHoldsOriginal = true;
            fileStepDone("exchange");
            if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, run.backup.c_str(), RENAME_NOREPLACE) != 0) {
                const BundleFileOperationError moveError{std::error_code(errno, std::generic_category()),
                                                         staging.string()};
                // Trade back; only when that worked is the staging name the new copy again.
                if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
                    run.stagingHoldsOriginal = false;
                }
                return afterMutation(moveError);
            }
            run.stagingHoldsOriginal = false;
            fileStepDone("move");
            swapped = true;
        } else if (auto moved = moveItem(target, run.backup); !moved) {
            return afterMutation(moved.error());
        }
        backupMade = true;
        // After an exchange both renames are done: targetInstalled follows at once.
        if (auto saved = save(DurableTransactionPhase::originalBackedUp, swapped); !saved) return afterMutation(saved.error());
    }
    if (r.faultInjection == FaultInjection::afterBackupMove) {
        return afterMutation(TransactionalInstallError{"Simulated failure after backup move for " + r.appDisplayName});
    }
    if (!swapped) {
        if (auto moved = moveItem(staging, target); !moved) return afterMutation(moved.error());
    }
    if (auto saved = save(DurableTransactionPhase::targetInstalled); !saved) return afterMutation(saved.error());
    if (r.faultInjection == FaultInjection::afterSwapMove || r.faultInjection == FaultInjection::duringRollbackRestore) {
        return afterMutation(TransactionalInstallError{"Simulated failure after swap move for " + r.appDisplayName});
    }
    if (!setBundlePermissions(target)) print("⚠️ Failed to chmod 755 on " + target.string());
    if (auto saved = save(DurableTransactionPhase::postVerificationPending); !saved) return afterMutation(saved.error());
    if (auto valid = validateBundle(target, r.expectedBundleIdentifier, r.expectedVersion, r.appDisplayName,
                                    r.trustProfile, *r.codeSignatureValidator, r.publisherMigration);
        !valid) {
        return afterMutation(valid.error());
    }
    if (run.decision) {
        if (auto lifted = removeAcceptedQuarantine(target, *run.decision, *dependencies_.acceptedTrustDecisionStore, stop);
            !lifted) {
            return afterMutation(lifted.error());
        }
    }
    record.phase = DurableTransactionPhase::committed;
    record.committedAt = record.stamp(now());
    if (auto saved = dependencies_.journal->saveBeforeNextSave(record); !saved) return afterMutation(saved.error());
    if (auto saved = save(DurableTransactionPhase::cleanupPending); !saved) return afterMutation(saved.error());
    return {};
}

// ---- Failure handling ----

std::expected<void, AppBundleInstallerError> TransactionalAppBundleInstaller::handleMutationFailure(
    InstallRun& run, AppBundleInstallerError error, bool mutationStarted, bool rollbackNeeded) const {
    const InstallRequest& r = run.request;
    const fs::path& target = r.targetApplicationURL;
    UpdateTransactionRecord& record = run.record;
    auto recoveryRequired = [&] {
        return exitRemovingStaging(run, AppBundleRecoveryRequiredError{r.appDisplayName});
    };
    if (!run.stagingHoldsOriginal && somethingExists(*run.staging)) (void)removeItem(*run.staging);

    if (rollbackNeeded) {
        record.phase = DurableTransactionPhase::rollbackPending;
        record.stamp(now());
        record.lastErrorCode = std::string(kCommitFailedCode);
        (void)dependencies_.journal->save(record);  // the rollback goes on without it
        if (r.faultInjection == FaultInjection::duringRollbackRestore) return recoveryRequired();
        if (somethingExists(target) && !removeItem(target, run.backup)) return recoveryRequired();
        if (!somethingExists(run.backup)) return recoveryRequired();
        if (!moveItem(run.backup, target)) return recoveryRequired();
        if (!matches(InstalledAppFingerprint::capture(target), run.originalFingerprint)) return recoveryRequired();
        // The original is back and verified: whatever the journal does now, the user's application
        // is as it was, and the update's own failure is what they read. A record that cannot be
        // saved or deleted stays for the next launch (or the next update of this application),
        // which finds the original in place and closes it.
        if (r.mutationTracker != nullptr) r.mutationTracker->setState(false);
        record.phase = DurableTransactionPhase::rolledBack;
        record.stamp(now());
        if (dependencies_.journal->save(record)) (void)dependencies_.journal->deleteRecord(record.operationID);
        return exitRemovingStaging(run, std::move(error));
    }
    if (mutationStarted && (run.stagingHoldsOriginal ||
                            !matches(InstalledAppFingerprint::capture(target), run.originalFingerprint))) {
        return recoveryRequired();
    }
    if (r.mutationTracker != nullptr) r.mutationTracker->setState(false);
    record.phase = DurableTransactionPhase::cancelled;
    record.stamp(now());
    record.lastErrorCode = std::string(kCancelledBeforeMutationCode);
    (void)dependencies_.journal->save(record);
    (void)dependencies_.journal->deleteRecord(record.operationID);
    return exitRemovingStaging(run, std::move(error));
}

}  // namespace tandrel

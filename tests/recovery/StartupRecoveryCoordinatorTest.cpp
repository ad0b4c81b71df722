// Start-up recovery over the real journal and real signed fixture bundles: the recovery table
// (each interrupted phase with its action and its issue or none), backup retention and rotation,
// the path guard that leaves a foreign record's files alone, and a move that cannot be made.
// Moves and removals go through the bundle installer's own operations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/DefaultRecoveryFileMutator.h"
#include "install/InstallerFixture.h"
#include "platform/ArtifactContentDigest.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "support/LogRecorder.h"
#include "support/SignedAppFixtures.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Phase = DurableTransactionPhase;

const std::string kFoo = "com.example.foo." + std::to_string(::getpid());
constexpr double kNow = 1.7e9;  // before the system time the rollback stamps

// The installer's moves and removals, each recorded with its related path; refuses every change
// while `refuse` is set, as a helper that cannot be reached would leave a root-owned folder.
class RecordingMutator final : public RecoveryFileMutating {
public:
    explicit RecordingMutator(const TransactionalAppBundleInstaller& installer) : inner_(installer) {}
    bool refuse = false;
    std::vector<std::string> calls;

    std::expected<void, RecoveryFileOperationError> moveItem(const fs::path& source, const fs::path& destination) override {
        calls.push_back("move " + source.filename().string() + " -> " + destination.filename().string());
        if (refuse) return std::unexpected(RecoveryFileOperationError{WardkeepRepairRequiredError{false}.description()});
        return inner_.moveItem(source, destination);
    }
    std::expected<void, RecoveryFileOperationError> removeItem(const fs::path& item,
                                                              const std::optional<fs::path>& related) override {
        calls.push_back("remove " + item.filename().string() + (related ? " (" + related->filename().string() + ")" : ""));
        if (refuse) return std::unexpected(RecoveryFileOperationError{WardkeepRepairRequiredError{false}.description()});
        return inner_.removeItem(item, related);
    }

private:
    DefaultRecoveryFileMutator inner_;
};

struct StartupRecoveryCoordinatorTest : ::testing::Test, test::InstallerFixture {
    test::SignedAppFixtures apps{dir / "signing"};
    SecurityStrictAppleCodeInspector anchoredInspector{apps.anchors()};
    DefaultRecoveredApplicationValidator validator{anchoredInspector};
    TransactionalAppBundleInstaller installer{dependencies()};
    RecordingMutator mutator{installer};
    double now = kNow;
    StartupRecoveryCoordinator coordinator{journal, mutator, validator, [this] { return now; }};
    fs::path templates = dir / "templates";
    std::string oldDigest, newDigest;
    InstalledAppFingerprint originalAtTarget;
    fs::path applications = dir / "Applications";
    fs::path target = applications / "Foo.app";
    fs::path backup = applications / ".Foo.tandrel-last-known-good.app";
    fs::path staged = applications / ".tandrel-staging-6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F.app";

    void SetUp() override {
        const fs::path v1 = apps.makeApp(templates / "v1", "1.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
        const fs::path v2 = apps.makeApp(templates / "v2", "2.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
        oldDigest = digest(v1);
        newDigest = digest(v2);
        fs::create_directories(applications);
        place("v1", target);
        originalAtTarget = *InstalledAppFingerprint::capture(target);
        fs::remove_all(target);
    }
    static std::string digest(const fs::path& bundle) {
        auto value = artifactContentSHA256(bundle);
        return value ? *value : "missing";
    }
    void place(const std::string& version, const fs::path& where) {
        fs::copy(templates / version / "Foo.app", where, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    std::vector<std::string> siblings() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(applications)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    UpdateTransactionRecord record(Phase phase) const {
        UpdateTransactionRecord r;
        r.operationID = Uuid::random();
        r.source = SourceIdentifier::sparkle();
        r.candidateID = Uuid::random();
        r.candidateFingerprint = {std::string(64, 'c')};
        r.targetPath = target.string();
        r.originalFingerprint = originalAtTarget;
        r.expectedIdentity = {kFoo, std::string(test::SignedAppFixtures::kTeam), "2.0", std::string("2.0")};
        r.phase = phase;
        r.stagedPath = staged.string();
        r.backupPath = backup.string();
        r.startedAt = kNow - 100;
        r.updatedAt = kNow - 50;
        return r;
    }
    UpdateTransactionRecord committedRecord(double committedAt) const {
        UpdateTransactionRecord r = record(Phase::cleanupPending);
        r.startedAt = committedAt - 100;
        r.updatedAt = committedAt;
        r.committedAt = committedAt;
        return r;
    }
    void clear() {
        fs::remove_all(applications);
        fs::create_directories(applications);
        const auto records = journal.listRecords();
        ASSERT_TRUE(records.has_value());
        for (const auto& record : *records) (void)journal.deleteRecord(record.operationID);
        mutator.calls.clear();
    }
};

// Each interrupted phase, as the disk may stand, with what recovery does and reports.
TEST_F(StartupRecoveryCoordinatorTest, EachInterruptedPhaseEndsAsTheRecoveryTableSays) {
    enum class Outcome { recovered, retained };
    struct Case {
        const char* name;
        Phase phase;
        std::vector<std::pair<std::string, fs::path>> disk;  // version placed at a path
        Outcome outcome;
        std::string targetDigest;  // "old" or "new"
        bool backupKept;
        std::vector<std::string> calls;
    };
    const std::string sn = staged.filename().string();
    const std::vector<Case> cases{
        {"prepared, target untouched: the staged copy goes", Phase::prepared, {{"v1", target}, {"v2", staged}},
         Outcome::recovered, "old", false, {"remove " + sn}},
        {"preparing, the copy cut short", Phase::preparing, {{"v1", target}, {"v2", staged}}, Outcome::recovered, "old",
         false, {"remove " + sn}},
        {"commitReady, an exchange cut short: the original is in the staged place", Phase::commitReady,
         {{"v2", target}, {"v1", staged}}, Outcome::recovered, "old", false,
         {"remove Foo.app (.Foo.tandrel-last-known-good.app)", "move " + sn + " -> Foo.app"}},
        {"cancelled with a changed target is rolled back", Phase::cancelled, {{"v2", target}, {"v1", backup}},
         Outcome::recovered, "old", false,
         {"remove Foo.app (.Foo.tandrel-last-known-good.app)", "move .Foo.tandrel-last-known-good.app -> Foo.app"}},
        {"originalBackedUp, the target empty", Phase::originalBackedUp, {{"v1", backup}, {"v2", staged}},
         Outcome::recovered, "old", false, {"move .Foo.tandrel-last-known-good.app -> Foo.app", "remove " + sn}},
        {"rollbackPending, the target folder missing", Phase::rollbackPending, {{"v1", backup}}, Outcome::recovered, "old",
         false, {"move .Foo.tandrel-last-known-good.app -> Foo.app"}},
        {"rolledBack, the original already back", Phase::rolledBack, {{"v1", target}}, Outcome::recovered, "old", false, {}},
        {"targetInstalled with the expected application", Phase::targetInstalled, {{"v2", target}, {"v1", backup}},
         Outcome::retained, "new", true, {}},
        {"postVerificationPending with another application is rolled back", Phase::postVerificationPending,
         {{"v1", target}, {"v1", backup}}, Outcome::recovered, "old", false,
         {"remove .Foo.tandrel-last-known-good.app (Foo.app)"}},
        {"committed", Phase::committed, {{"v2", target}, {"v1", backup}, {"v2", staged}}, Outcome::retained, "new", true,
         {"remove " + sn}},
        {"cleanupPending without a verified relaunch", Phase::cleanupPending, {{"v2", target}, {"v1", backup}},
         Outcome::retained, "new", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        for (const auto& [version, where] : c.disk) place(version, where);
        const UpdateTransactionRecord saved = record(c.phase);
        ASSERT_TRUE(journal.save(saved).has_value());

        const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
        EXPECT_EQ(report.inspectedCount, 1);
        EXPECT_TRUE(report.issues.empty());
        EXPECT_EQ(report.recoveredOperationIDs, c.outcome == Outcome::recovered ? std::vector<Uuid>{saved.operationID}
                                                                                : std::vector<Uuid>{});
        EXPECT_EQ(report.retainedOperationIDs, c.outcome == Outcome::retained ? std::vector<Uuid>{saved.operationID}
                                                                              : std::vector<Uuid>{});
        EXPECT_EQ(digest(target), c.targetDigest == "old" ? oldDigest : newDigest);
        const std::vector<std::string> withBackup{".Foo.tandrel-last-known-good.app", "Foo.app"};
        const std::vector<std::string> alone{"Foo.app"};
        EXPECT_EQ(siblings(), c.backupKept ? withBackup : alone);
        EXPECT_EQ(mutator.calls, c.calls);
        auto stored = journal.verifyEnvelope(saved.operationID);
        if (c.outcome == Outcome::retained) {
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->phase, Phase::cleanupPending);
            ASSERT_TRUE(stored->committedAt.has_value());
            EXPECT_EQ(*stored->committedAt, c.phase == Phase::targetInstalled ? kNow : saved.updatedAt);
        } else {
            EXPECT_FALSE(stored.has_value());
        }
    }
}

// What recovery cannot settle stays exactly as it was, with its issue and the user's message.
TEST_F(StartupRecoveryCoordinatorTest, WhatCannotBeSettledIsLeftAndReported) {
    struct Case {
        const char* name;
        std::function<void(UpdateTransactionRecord&)> change;
        std::vector<std::pair<std::string, fs::path>> disk;
        bool refuseMoves = false;
        Phase keptPhase;
    };
    const std::vector<Case> cases{
        {"a backup that is not the target's", [&](UpdateTransactionRecord& r) { r.backupPath = (applications / "Other.app").string(); },
         {{"v2", target}, {"v1", applications / "Other.app"}}, false, Phase::originalBackedUp},
        {"a backup that is not the original", {}, {{"v2", target}, {"v2", backup}}, false, Phase::rollbackPending},
        {"a move the helper cannot make", {}, {{"v2", target}, {"v1", backup}}, true, Phase::rollbackPending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        for (const auto& [version, where] : c.disk) place(version, where);
        UpdateTransactionRecord saved = record(Phase::originalBackedUp);
        if (c.change) c.change(saved);
        ASSERT_TRUE(journal.save(saved).has_value());
        const auto before = siblings();
        const std::string targetBefore = digest(target);
        mutator.refuse = c.refuseMoves;

        const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
        mutator.refuse = false;
        ASSERT_EQ(report.issues.size(), 1u);
        EXPECT_EQ(report.issues[0], (StartupRecoveryIssue{saved.operationID, "Foo", "update.recovery.required"}));
        EXPECT_EQ(coordinator.userMessage(report.issues),
                  "Update recovery needs attention for Foo. Tandrel preserved its recovery record and last-known-good "
                  "backup and paused new update work. Repair Tandrel's secure helper, then relaunch Tandrel to retry "
                  "recovery.");
        EXPECT_EQ(siblings(), before);
        EXPECT_EQ(digest(target), targetBefore);
        auto stored = journal.verifyEnvelope(saved.operationID);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->phase, c.keptPhase);
    }
}

// A retained backup goes once the relaunch was verified and 604800 s have passed since the commit.
TEST_F(StartupRecoveryCoordinatorTest, RetentionKeepsTheBackupUntilAVerifiedRelaunchAndSevenDays) {
    struct Case {
        const char* name;
        std::optional<double> verifiedRelaunchAt;
        double committedAt;
        bool removed;
    } cases[] = {
        {"verified, exactly seven days", kNow - 10, kNow - 604800, true},
        {"verified, one second short", kNow - 10, kNow - 604799, false},
        {"never verified, a year old", std::nullopt, kNow - 3e7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        place("v2", target);
        place("v1", backup);
        UpdateTransactionRecord saved = committedRecord(c.committedAt);
        saved.verifiedRelaunchAt = c.verifiedRelaunchAt;
        if (c.verifiedRelaunchAt) saved.updatedAt = *c.verifiedRelaunchAt;
        ASSERT_TRUE(journal.save(saved).has_value());
        const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
        EXPECT_TRUE(report.issues.empty());
        EXPECT_EQ(fs::exists(backup), !c.removed);
        EXPECT_EQ(journal.verifyEnvelope(saved.operationID).has_value(), !c.removed);
        EXPECT_EQ(report.recoveredOperationIDs.size(), c.removed ? 1u : 0u);
    }

    // A verified relaunch prunes at once when the interval has passed, and only for its own application.
    clear();
    place("v2", target);
    place("v1", backup);
    UpdateTransactionRecord saved = committedRecord(kNow - 604800);
    ASSERT_TRUE(journal.save(saved).has_value());
    EXPECT_FALSE(coordinator.acknowledgeVerifiedRelaunch(saved.operationID, "com.example.other", target, kNow));
    EXPECT_FALSE(coordinator.acknowledgeVerifiedRelaunch(saved.operationID, kFoo, target, kNow - 604801));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_TRUE(coordinator.acknowledgeVerifiedRelaunch(saved.operationID, kFoo, target, kNow));
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(journal.verifyEnvelope(saved.operationID).has_value());

    // A younger commit keeps the backup after the acknowledgement; the record remembers it.
    clear();
    place("v2", target);
    place("v1", backup);
    saved = committedRecord(kNow - 60);
    ASSERT_TRUE(journal.save(saved).has_value());
    EXPECT_TRUE(coordinator.acknowledgeVerifiedRelaunch(saved.operationID, kFoo, target, kNow));
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(journal.verifyEnvelope(saved.operationID)->verifiedRelaunchAt, kNow);
}

TEST_F(StartupRecoveryCoordinatorTest, AnInterruptedRotationIsCompletedAndAnUnreadableJournalTouchesNothing) {
    place("v2", target);
    UpdateTransactionRecord rotation = record(Phase::cleanupPending);
    rotation.lastErrorCode = "update.backup.rotationPrepared";  // its backup was already removed
    ASSERT_TRUE(journal.save(rotation).has_value());
    StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
    EXPECT_EQ(report.recoveredOperationIDs, std::vector<Uuid>{rotation.operationID});
    EXPECT_TRUE(report.issues.empty());
    EXPECT_FALSE(journal.verifyEnvelope(rotation.operationID).has_value());

    // One record file open to others: the whole journal is refused, and nothing is touched.
    place("v1", backup);
    UpdateTransactionRecord kept = record(Phase::originalBackedUp);
    ASSERT_TRUE(journal.save(kept).has_value());
    fs::permissions(journal.fileURL(kept.operationID), fs::perms(0644));
    test::LogRecorder log;
    report = coordinator.recoverInterruptedUpdates();
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].code, "update.recovery.journalUnreadable");
    EXPECT_EQ(coordinator.userMessage(report.issues),
              "Update recovery needs attention for an interrupted update. Tandrel preserved its recovery record and "
              "last-known-good backup and paused new update work. Repair Tandrel's secure helper, then relaunch Tandrel "
              "to retry recovery.");
    EXPECT_EQ(report.inspectedCount, 0);
    EXPECT_EQ(siblings(), (std::vector<std::string>{".Foo.tandrel-last-known-good.app", "Foo.app"}));
    EXPECT_EQ(digest(target), newDigest);

    // An empty journal: two lines, all counts zero.
    fs::remove(journal.fileURL(kept.operationID));
    test::LogRecorder quiet;
    report = coordinator.recoverInterruptedUpdates();
    EXPECT_EQ(report, StartupRecoveryReport{});
    EXPECT_EQ(quiet.messages("StartupRecovery"),
              (std::vector<std::string>{"Inspecting durable update records before starting updates",
                                        "Recovery inspection finished: inspected=0 recovered=0 retained=0 issues=0"}));
}

TEST(StartupRecoveryPaths, RecordsMustNameTheInstallersOwnPlaces) {
    UpdateTransactionRecord r;
    r.targetPath = "/Applications/Tool.APP";
    r.backupPath = "/Applications/./.Tool.tandrel-last-known-good.app";
    EXPECT_TRUE(StartupRecoveryCoordinator::validateRecordPaths(r).has_value());
    r.backupPath = "/Applications/x/../.Tool.tandrel-last-known-good.app";
    EXPECT_TRUE(StartupRecoveryCoordinator::validateRecordPaths(r).has_value());
    const std::vector<std::function<void(UpdateTransactionRecord&)>> broken{
        [](UpdateTransactionRecord& x) { x.targetPath = "/Applications/Tool.zip"; },
        [](UpdateTransactionRecord& x) { x.backupPath.reset(); },
        [](UpdateTransactionRecord& x) { x.backupPath = "/Other/.Tool.tandrel-last-known-good.app"; },
        [](UpdateTransactionRecord& x) { x.stagedPath = "/Applications/Tool.app"; },
        [](UpdateTransactionRecord& x) { x.stagedPath = "/Other/.tandrel-staging-1.app"; },
        [](UpdateTransactionRecord& x) { x.stagedPath = "/Applications/.tandrel-staging-1.zip"; },
    };
    for (const auto& change : broken) {
        UpdateTransactionRecord bad = r;
        change(bad);
        const auto checked = StartupRecoveryCoordinator::validateRecordPaths(bad);
        ASSERT_FALSE(checked.has_value());
        EXPECT_TRUE(std::holds_alternative<AppBundleRecoveryRequiredError>(checked.error()));
    }
    r.targetPath = "/Applications/Example Editor.app";
    EXPECT_EQ(StartupRecoveryCoordinator::recoveryDisplayName(r), "Example Editor");
}

}  // namespace
}  // namespace tandrel

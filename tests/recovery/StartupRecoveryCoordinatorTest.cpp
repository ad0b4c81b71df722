// Start-up recovery over the real journal and real signed fixture bundles: the recovery table
// (each interrupted phase with its action and its issue or none), backup retention and rotation,
// the path guard that leaves a foreign record's files alone, and a move that cannot be made.
// Moves and removals go through the bundle installer's own operations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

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
        apps.makeApp(templates / "v3", "3.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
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
        journal.markQuarantinesTold(journal.untoldQuarantines());  // each case is told its own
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
    // Each case with its record as written, and restored with mode 0644: a sound record of the
    // user's own in the private journal folder is narrowed and read as usual, never quarantined.
    // And each with the clock five hours behind the update's start (a hardware clock that keeps
    // local time west of UTC): every save stamps the record's last time, so the record stays
    // valid and the application ends where the table says.
    enum class Clock { right, behind };
    struct Run {
        mode_t mode;
        Clock clock;
    };
    for (const Run run : {Run{0600, Clock::right}, Run{0644, Clock::right}, Run{0600, Clock::behind}}) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (run.mode == 0600 ? "" : ", record mode 0644") +
                     (run.clock == Clock::right ? "" : ", clock five hours behind"));
        clear();
        for (const auto& [version, where] : c.disk) place(version, where);
        const UpdateTransactionRecord saved = record(c.phase);
        ASSERT_TRUE(journal.save(saved).has_value());
        fs::permissions(journal.fileURL(saved.operationID), fs::perms(run.mode));
        const double behind = saved.startedAt - 5 * 3600;
        StartupRecoveryCoordinator behindCoordinator{journal, mutator, validator, [&] { return behind; },
                                                     [&] { return behind; }};

        const StartupRecoveryReport report = run.clock == Clock::right ? coordinator.recoverInterruptedUpdates()
                                                                       : behindCoordinator.recoverInterruptedUpdates();
        EXPECT_TRUE(report.notices.empty() || report.notices[0].kind != StartupRecoveryNotice::Kind::quarantined);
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
            const bool stampedNow = c.phase == Phase::targetInstalled && run.clock == Clock::right;
            EXPECT_EQ(*stored->committedAt, stampedNow ? kNow : saved.updatedAt);
            EXPECT_TRUE(stored->validate().has_value());
            EXPECT_EQ(fs::status(journal.fileURL(saved.operationID)).permissions(), fs::perms(0600));
        } else {
            EXPECT_FALSE(stored.has_value());
        }
    }
    }
}

// A record that cannot be trusted (another user's file, a broken seal) is quarantined, but the
// notice names its application and where its copies are; an application left only at its hidden
// backup name by an interrupted update is put back when that copy is the original the record
// names, and a backup no record covers any more is kept aside, so the next update is not blocked.
TEST_F(StartupRecoveryCoordinatorTest, AnUntrustedRecordIsToldByNameAndNeverLeavesItsApplicationHidden) {
    struct Layout {
        Phase phase;
        std::vector<std::pair<std::string, fs::path>> disk;
        std::string targetAfter;  // "old" or "new"
    };
    const std::vector<Layout> layouts{
        {Phase::preparing, {{"v1", target}, {"v2", staged}}, "old"},
        {Phase::prepared, {{"v1", target}, {"v2", staged}}, "old"},
        {Phase::commitReady, {{"v2", target}, {"v1", staged}}, "new"},
        {Phase::cancelled, {{"v2", target}, {"v1", backup}}, "new"},
        {Phase::originalBackedUp, {{"v1", backup}, {"v2", staged}}, "old"},
        {Phase::originalBackedUp, {{"v2", target}, {"v1", backup}}, "new"},
        {Phase::rollbackPending, {{"v1", backup}}, "old"},
        {Phase::rolledBack, {{"v1", target}}, "old"},
        {Phase::targetInstalled, {{"v2", target}, {"v1", backup}}, "new"},
        {Phase::postVerificationPending, {{"v2", target}, {"v1", backup}}, "new"},
        {Phase::committed, {{"v2", target}, {"v1", backup}}, "new"},
        {Phase::cleanupPending, {{"v2", target}, {"v1", backup}}, "new"},
    };
    struct Damage {
        const char* name;
        std::function<void(const fs::path&)> apply;
    };
    std::vector<Damage> damages{
        {"a broken seal", [](const fs::path& file) {
             std::ifstream in(file);
             std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             text[text.size() - 3] = text[text.size() - 3] == '0' ? '1' : '0';
             std::ofstream(file, std::ios::trunc) << text;
         }},
    };
    if (::geteuid() == 0) {  // only root can give a file away
        damages.push_back({"owned by another user", [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }});
    }
    for (const Damage& damage : damages) {
        for (const Layout& layout : layouts) {
            SCOPED_TRACE(std::string(damage.name) + ", phase " + std::to_string(static_cast<int>(layout.phase)));
            clear();
            for (const auto& [version, where] : layout.disk) place(version, where);
            const UpdateTransactionRecord saved = record(layout.phase);
            ASSERT_TRUE(journal.save(saved).has_value());
            damage.apply(journal.fileURL(saved.operationID));

            const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
            EXPECT_TRUE(report.issues.empty());
            ASSERT_EQ(report.notices.size(), 1u);
            const StartupRecoveryNotice& notice = report.notices[0];
            EXPECT_EQ(notice.kind, StartupRecoveryNotice::Kind::quarantined);
            EXPECT_EQ(notice.appDisplayName, "Foo");
            EXPECT_NE(notice.message.find("update of Foo from 1.0 to 2.0"), std::string::npos) << notice.message;
            EXPECT_NE(notice.message.find("Foo is at " + target.string()), std::string::npos) << notice.message;
            // The application is at its own name, never only at a hidden one, and no backup
            // without a record is left where it would stop the next update.
            EXPECT_EQ(digest(target), layout.targetAfter == "old" ? oldDigest : newDigest);
            EXPECT_FALSE(fs::exists(backup));
            for (const auto& entry : fs::directory_iterator(applications)) {
                if (entry.path().filename().string().find(".tandrel-kept-") == std::string::npos) continue;
                EXPECT_EQ(digest(entry.path()), oldDigest);
                EXPECT_NE(notice.message.find("kept at " + entry.path().string()), std::string::npos) << notice.message;
            }
            EXPECT_TRUE(fs::exists(journal.quarantineDirectory() / journal.fileURL(saved.operationID).filename()));
            coordinator.noticesShown(report.notices);
            EXPECT_TRUE(coordinator.recoverInterruptedUpdates().notices.empty());
        }
    }
}

// A quarantine made by the installer's own listing before an update is kept until a launch has
// shown it: told at the next launch, and again until it was shown.
TEST_F(StartupRecoveryCoordinatorTest, AQuarantineMadeByTheInstallersListingIsToldAtTheNextLaunch) {
    place("v2", target);
    writeText(journal.rootDirectory() / "notes.json", "{}");
    const UpdateTransactionRecord other = record(Phase::cleanupPending);
    ASSERT_TRUE(journal.save(other).has_value());
    fs::rename(journal.fileURL(other.operationID), journal.rootDirectory() / (toLower(Uuid::random().text()) + ".json"));
    const auto listed = journal.listRecords();  // what the installer runs before each update
    ASSERT_TRUE(listed.has_value());
    EXPECT_TRUE(listed->empty());

    StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
    EXPECT_TRUE(report.issues.empty());
    ASSERT_EQ(report.notices.size(), 2u);
    for (const auto& notice : report.notices) {
        EXPECT_EQ(notice.kind, StartupRecoveryNotice::Kind::quarantined);
        EXPECT_NE(notice.message.find("moved it to " + journal.quarantineDirectory().string()), std::string::npos)
            << notice.message;
    }
    EXPECT_EQ(coordinator.recoverInterruptedUpdates().notices.size(), 2u);  // not shown yet
    coordinator.noticesShown(report.notices);
    EXPECT_TRUE(coordinator.recoverInterruptedUpdates().notices.empty());
}

// A rotation cut short after its mark: whatever the target is now and whether the backup is
// still there, the record is settled at this launch and nothing is held; only the update the
// rotation was made for loses its backup, and the superseded rule comes first.
TEST_F(StartupRecoveryCoordinatorTest, ARotationCutShortIsSettledWhateverTheTargetIs) {
    using Kind = StartupRecoveryNotice::Kind;
    struct Case {
        const char* name;
        std::optional<std::string> targetVersion;  // none: missing
        bool backupPresent;
        std::optional<Kind> notice;
        bool backupKeptAside;
    };
    const std::vector<Case> cases{
        {"original, backup present", "v1", true, std::nullopt, false},
        {"original, backup gone", "v1", false, Kind::rotationClosed, false},
        {"update, backup present", "v2", true, std::nullopt, false},
        {"update, backup gone", "v2", false, Kind::rotationClosed, false},
        {"newer, backup present", "v3", true, Kind::superseded, true},
        {"newer, backup gone", "v3", false, Kind::superseded, false},
        {"missing, backup present", std::nullopt, true, Kind::superseded, true},
        {"missing, backup gone", std::nullopt, false, Kind::rotationClosed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        if (c.targetVersion) place(*c.targetVersion, target);
        if (c.backupPresent) place("v1", backup);
        const std::string before = digest(target);
        UpdateTransactionRecord rotation = committedRecord(kNow - 60);
        rotation.lastErrorCode = "update.backup.rotationPrepared";
        ASSERT_TRUE(journal.save(rotation).has_value());

        const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
        EXPECT_TRUE(report.issues.empty());
        EXPECT_EQ(report.recoveredOperationIDs, std::vector<Uuid>{rotation.operationID});
        EXPECT_FALSE(journal.verifyEnvelope(rotation.operationID).has_value());
        EXPECT_EQ(digest(target), before);
        std::vector<Kind> kinds;
        for (const auto& notice : report.notices) kinds.push_back(notice.kind);
        EXPECT_EQ(kinds, c.notice ? std::vector<Kind>{*c.notice} : std::vector<Kind>{});
        if (c.notice == Kind::rotationClosed) {
            ASSERT_FALSE(report.notices.empty());
            EXPECT_NE(report.notices[0].message.find("closed that update's recovery record"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(backup));
        const auto names = siblings();
        const bool keptAside = std::ranges::any_of(
            names, [](const std::string& name) { return name.find(".tandrel-kept-") != std::string::npos; });
        EXPECT_EQ(keptAside, c.backupKeptAside);
    }
}

// Every phase against every state the target can be found in. A backup is put back only over
// what the transaction itself left there (its update, or nothing); a target that changed since
// (another version, the update with a file the application wrote into it, a link, or an
// application removed after the update finished) is never replaced: the record is closed as
// superseded, and the copy of the original is kept aside under a name no update uses.
TEST_F(StartupRecoveryCoordinatorTest, NoPhaseRestoresOverABundleTheTransactionDidNotWrite) {
    enum class Target { original, update, newer, updateWithFile, missing, link };
    enum class After { original, asBefore };
    using Kind = StartupRecoveryNotice::Kind;
    struct Expected {
        After target;
        std::optional<Kind> notice;
        bool retained = false;
    };
    const fs::path elsewhere = dir / "elsewhere" / "Foo.app";
    auto expected = [](Phase phase, Target state) -> Expected {
        const bool beforeCommitReady = phase == Phase::preparing || phase == Phase::prepared;
        const bool finishedPhase = phase == Phase::committed || phase == Phase::cleanupPending;
        const bool installedPhase = phase == Phase::targetInstalled || phase == Phase::postVerificationPending;
        switch (state) {
            case Target::original: return {After::original, std::nullopt};
            case Target::newer:
            case Target::updateWithFile: return {After::asBefore, Kind::superseded};
            // A record whose target is a link no longer names a canonical path: it is put in
            // quarantine unread, and nothing is touched.
            case Target::link: return {After::asBefore, Kind::quarantined};
            case Target::missing:
                if (beforeCommitReady || finishedPhase) return {After::asBefore, Kind::superseded};
                return {After::original, Kind::restored};
            case Target::update:
                if (beforeCommitReady) return {After::asBefore, Kind::superseded};
                if (phase == Phase::cleanupPending) return {After::asBefore, std::nullopt, true};
                if (installedPhase || finishedPhase) return {After::asBefore, Kind::finished, true};
                return {After::original, Kind::restored};
        }
        return {};
    };
    const Phase phases[] = {Phase::preparing,       Phase::prepared,        Phase::commitReady,     Phase::cancelled,
                            Phase::originalBackedUp, Phase::rollbackPending, Phase::rolledBack,      Phase::targetInstalled,
                            Phase::postVerificationPending, Phase::committed, Phase::cleanupPending};
    const Target states[] = {Target::original, Target::update,  Target::newer,
                             Target::updateWithFile, Target::missing, Target::link};
    for (const Phase phase : phases) {
        for (const Target state : states) {
            SCOPED_TRACE("phase " + std::to_string(static_cast<int>(phase)) + " / target " + std::to_string(static_cast<int>(state)));
            clear();
            fs::remove_all(dir / "elsewhere");
            const bool backupTaken = phase != Phase::preparing && phase != Phase::prepared;
            if (backupTaken && state != Target::original) place("v1", backup);
            if (phase == Phase::preparing || phase == Phase::prepared) place("v2", staged);
            switch (state) {
                case Target::original: place("v1", target); break;
                case Target::update: place("v2", target); break;
                case Target::newer: place("v3", target); break;
                case Target::updateWithFile:
                    place("v2", target);
                    writeText(target / "Contents" / "Resources" / "settings.cache", "written by the app");
                    break;
                case Target::missing: break;
                case Target::link:
                    fs::create_directories(elsewhere.parent_path());
                    place("v2", elsewhere);
                    place("v2", target);
                    break;
            }
            UpdateTransactionRecord saved = record(phase);
            if (phase == Phase::committed || phase == Phase::cleanupPending) saved.committedAt = saved.updatedAt;
            if (state == Target::link) {
                ASSERT_TRUE(journal.save(saved).has_value());  // written while the target was a bundle
                fs::remove_all(target);
                fs::create_directory_symlink(elsewhere, target);
            }
            const std::string before = fs::is_symlink(target) ? "link" : digest(target);
            if (state != Target::link) {
                ASSERT_TRUE(journal.save(saved).has_value());
            }

            const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
            const Expected want = expected(phase, state);
            EXPECT_TRUE(report.issues.empty()) << (report.issues.empty() ? "" : report.issues[0].code);
            const std::string after = fs::is_symlink(target) ? "link" : digest(target);
            if (want.target == After::original) {
                EXPECT_EQ(after, oldDigest);
            } else {
                EXPECT_EQ(after, before);
            }
            std::vector<Kind> kinds;
            for (const auto& notice : report.notices) kinds.push_back(notice.kind);
            EXPECT_EQ(kinds, want.notice ? std::vector<Kind>{*want.notice} : std::vector<Kind>{});
            EXPECT_EQ(journal.verifyEnvelope(saved.operationID).has_value(), want.retained);
            EXPECT_EQ(report.retainedOperationIDs.size(), want.retained ? 1u : 0u);
            if (want.notice == Kind::superseded && backupTaken) {
                // The original is kept, not at the backup's name (which would block the next update).
                EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
                bool kept = false;
                for (const auto& entry : fs::directory_iterator(applications)) {
                    if (entry.path().filename().string().find(".tandrel-kept-") != std::string::npos)
                        kept = digest(entry.path()) == oldDigest;
                }
                EXPECT_TRUE(kept);
            }
            if (fs::is_symlink(target)) {
                EXPECT_EQ(digest(elsewhere), newDigest);
            }
        }
    }
}

// A finished update whose backup was removed by hand is closed with a message, so the
// application can be updated again; one whose operation did not end cleanly is rolled back.
TEST_F(StartupRecoveryCoordinatorTest, AMissingBackupClosesTheRecordAndAnUnacceptedUpdateIsRolledBack) {
    place("v2", target);
    UpdateTransactionRecord gone = committedRecord(kNow - 60);
    ASSERT_TRUE(journal.save(gone).has_value());
    StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
    EXPECT_TRUE(report.issues.empty());
    ASSERT_EQ(report.notices.size(), 1u);
    EXPECT_EQ(report.notices[0].kind, StartupRecoveryNotice::Kind::backupMissing);
    EXPECT_EQ(report.notices[0].message,
              "Foo: the backup Tandrel kept from the update to 2.0 is gone, so Tandrel closed that update's recovery "
              "record. Foo stays as it is and can be updated again.");
    EXPECT_FALSE(journal.verifyEnvelope(gone.operationID).has_value());
    EXPECT_EQ(digest(target), newDigest);

    // The operation was not accepted: the backup is not rotated away, and the original goes back.
    clear();
    place("v2", target);
    place("v1", backup);
    UpdateTransactionRecord unaccepted = committedRecord(kNow - 60);
    ASSERT_TRUE(journal.save(unaccepted).has_value());
    mutator.refuse = true;  // the operation itself cannot put it back
    EXPECT_EQ(coordinator.settleFailedUpdate(unaccepted.operationID),
              StartupRecoveryCoordinator::FailedUpdateSettlement::held);
    mutator.refuse = false;
    EXPECT_EQ(journal.verifyEnvelope(unaccepted.operationID)->phase, Phase::rollbackPending);
    const auto refused = coordinator.prepareBackupRotation(*journal.verifyEnvelope(unaccepted.operationID));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(fs::exists(backup));
    report = coordinator.recoverInterruptedUpdates();
    EXPECT_TRUE(report.issues.empty());
    EXPECT_EQ(digest(target), oldDigest);
    ASSERT_EQ(report.notices.size(), 1u);
    EXPECT_EQ(report.notices[0].message, "Foo: an update to 2.0 did not finish, so Tandrel put back 1.0.");

    // A target that is no longer this update is not touched: the record is marked, so its backup
    // is never rotated away by the next update.
    clear();
    place("v3", target);
    place("v1", backup);
    unaccepted = committedRecord(kNow - 60);
    ASSERT_TRUE(journal.save(unaccepted).has_value());
    EXPECT_EQ(coordinator.settleFailedUpdate(unaccepted.operationID),
              StartupRecoveryCoordinator::FailedUpdateSettlement::held);
    const auto marked = journal.verifyEnvelope(unaccepted.operationID);
    ASSERT_TRUE(marked.has_value());
    EXPECT_EQ(marked->lastErrorCode, "update.operation.endedUnverified");
    fs::remove_all(target);
    place("v2", target);  // even once the update is back in place
    EXPECT_FALSE(coordinator.prepareBackupRotation(*marked).has_value());
    EXPECT_TRUE(fs::exists(backup));

    // When it can, the operation puts the original back at once.
    clear();
    place("v2", target);
    place("v1", backup);
    unaccepted = committedRecord(kNow - 60);
    ASSERT_TRUE(journal.save(unaccepted).has_value());
    EXPECT_EQ(coordinator.settleFailedUpdate(unaccepted.operationID),
              StartupRecoveryCoordinator::FailedUpdateSettlement::restored);
    EXPECT_EQ(digest(target), oldDigest);
    EXPECT_EQ(siblings(), std::vector<std::string>{"Foo.app"});
}

// The real journal whose saves can be made to fail, as a full disk would.
class FailingSavesJournal final : public UpdateTransactionJournaling {
public:
    explicit FailingSavesJournal(UpdateTransactionJournaling& inner) : inner_(inner) {}
    bool failSaves = false;
    int failedSaves = 0;

    std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> save(
        const UpdateTransactionRecord& record) override {
        if (failSaves) {
            ++failedSaves;
            return std::unexpected(UpdateTransactionJournalError{UpdateTransactionJournalError::Kind::persistenceFailed});
        }
        return inner_.save(record);
    }
    std::expected<UpdateTransactionRecord, UpdateTransactionJournalError> verifyEnvelope(const Uuid& id) override {
        return inner_.verifyEnvelope(id);
    }
    std::expected<std::vector<UpdateTransactionRecord>, UpdateTransactionJournalError> listRecords() override {
        return inner_.listRecords();
    }
    std::expected<void, UpdateTransactionJournalError> deleteRecord(const Uuid& id) override {
        return inner_.deleteRecord(id);
    }
    std::expected<void, UpdateTransactionJournalError> holdBackup(const Uuid& id) override { return inner_.holdBackup(id); }
    bool isBackupHeld(const Uuid& id) override { return inner_.isBackupHeld(id); }

private:
    UpdateTransactionJournaling& inner_;
};

// An update that did not end cleanly and whose record cannot be marked keeps its backup held
// across a relaunch: the mark is tried again, then a hold is kept beside the record, so no
// rotation removes the backup and the next launch puts the original back.
TEST_F(StartupRecoveryCoordinatorTest, AFailedMarkStillHoldsTheBackupAcrossARelaunch) {
    place("v2", target);
    place("v1", backup);
    const UpdateTransactionRecord unaccepted = committedRecord(kNow - 60);
    ASSERT_TRUE(journal.save(unaccepted).has_value());
    {
        FailingSavesJournal failing(journal);
        StartupRecoveryCoordinator running(failing, mutator, validator, [this] { return now; });
        failing.failSaves = true;
        EXPECT_EQ(running.settleFailedUpdate(unaccepted.operationID),
                  StartupRecoveryCoordinator::FailedUpdateSettlement::held);
        EXPECT_GT(failing.failedSaves, StartupRecoveryCoordinator::kMarkAttempts);  // the rollback's, then the mark's
        failing.failSaves = false;
        EXPECT_FALSE(running.prepareBackupRotation(*journal.verifyEnvelope(unaccepted.operationID)).has_value());
        EXPECT_EQ(digest(backup), oldDigest);
    }
    // After a relaunch: a journal and coordinator of a new process over the same folder.
    DurableUpdateTransactionJournal relaunched(journal.rootDirectory());
    StartupRecoveryCoordinator next(relaunched, mutator, validator, [this] { return now; });
    const auto stored = relaunched.verifyEnvelope(unaccepted.operationID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(next.prepareBackupRotation(*stored).has_value());
    EXPECT_EQ(digest(backup), oldDigest);
    const StartupRecoveryReport report = next.recoverInterruptedUpdates();
    EXPECT_TRUE(report.issues.empty());
    EXPECT_EQ(digest(target), oldDigest);
    EXPECT_EQ(siblings(), std::vector<std::string>{"Foo.app"});
    EXPECT_FALSE(relaunched.isBackupHeld(unaccepted.operationID));  // released with its record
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
        StartupRecoveryIssue issue{saved.operationID, "Foo", "update.recovery.required", {}, {}, {}};
        issue.applicationPath = target.string();
        EXPECT_EQ(report.issues[0], issue);
        EXPECT_EQ(coordinator.userMessage(report.issues),
                  "Update recovery needs attention for Foo. Tandrel preserved its recovery record and last-known-good "
                  "backup and paused updates of Foo. Repair Tandrel's secure helper, then relaunch Tandrel to retry "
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

// The clock stepped back between the commit and the relaunch's verification (NTP at wake, a
// manual change): the acknowledgement still holds, stamped by the record's rule, and the backup
// goes once the retention has passed since the commit, at an acknowledgement or a later launch.
TEST_F(StartupRecoveryCoordinatorTest, AClockSteppedBackBeforeTheVerifiedRelaunchStillEndsTheRetention) {
    for (const double step : {1.0, 3600.0, 86400.0, 3.2e7}) {
        SCOPED_TRACE("stepped back " + std::to_string(step) + " s");
        clear();
        place("v2", target);
        place("v1", backup);
        const UpdateTransactionRecord saved = committedRecord(kNow);
        ASSERT_TRUE(journal.save(saved).has_value());

        EXPECT_TRUE(coordinator.acknowledgeVerifiedRelaunch(saved.operationID, kFoo, target, kNow - step));
        const auto acknowledged = journal.verifyEnvelope(saved.operationID);
        ASSERT_TRUE(acknowledged.has_value());
        EXPECT_EQ(acknowledged->committedAt, kNow);
        EXPECT_EQ(acknowledged->verifiedRelaunchAt, kNow);
        EXPECT_TRUE(fs::exists(backup));

        now = kNow + 604799;
        EXPECT_TRUE(coordinator.recoverInterruptedUpdates().issues.empty());
        EXPECT_TRUE(fs::exists(backup));
        now = kNow + 604800;
        const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
        EXPECT_TRUE(report.issues.empty());
        EXPECT_FALSE(fs::exists(backup));
        EXPECT_FALSE(journal.verifyEnvelope(saved.operationID).has_value());
        now = kNow;
    }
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

    // A record file whose seal does not match, a foreign ".json" file and a good record: the two
    // files are moved into the quarantine beside the journal and reported until shown; the good
    // record is recovered.
    place("v1", backup);
    UpdateTransactionRecord kept = record(Phase::originalBackedUp);
    ASSERT_TRUE(journal.save(kept).has_value());
    UpdateTransactionRecord unsafe = record(Phase::prepared);
    ASSERT_TRUE(journal.save(unsafe).has_value());
    {
        const fs::path file = journal.fileURL(unsafe.operationID);
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text[text.size() - 3] = text[text.size() - 3] == '0' ? '1' : '0';
        std::ofstream(file, std::ios::trunc) << text;
    }
    writeText(journal.rootDirectory() / "notes.json", "{}");
    report = coordinator.recoverInterruptedUpdates();
    EXPECT_TRUE(report.issues.empty());
    EXPECT_EQ(report.recoveredOperationIDs, std::vector<Uuid>{kept.operationID});
    EXPECT_EQ(digest(target), oldDigest);
    ASSERT_EQ(report.notices.size(), 3u);
    EXPECT_EQ(report.notices[0].kind, StartupRecoveryNotice::Kind::quarantined);
    EXPECT_EQ(report.notices[1].kind, StartupRecoveryNotice::Kind::quarantined);
    const fs::path quarantine = journal.rootDirectory().parent_path() / "quarantine";
    EXPECT_TRUE(fs::exists(quarantine / "notes.json"));
    EXPECT_TRUE(fs::exists(quarantine / journal.fileURL(unsafe.operationID).filename()));
    coordinator.noticesShown(report.notices);
    EXPECT_TRUE(coordinator.recoverInterruptedUpdates().notices.empty());  // told once shown

    // Only a journal folder that cannot be used stops everything, naming the folder.
    const fs::path root = journal.rootDirectory();
    fs::rename(root, root.parent_path() / "v1-moved");
    fs::create_directory_symlink(root.parent_path() / "v1-moved", root);
    test::LogRecorder log;
    report = coordinator.recoverInterruptedUpdates();
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].code, "update.recovery.journalUnreadable");
    EXPECT_EQ(report.issues[0].folder, root.string());
    EXPECT_EQ(coordinator.userMessage(report.issues),
              "Tandrel could not read its update recovery folder " + root.string() +
                  " (Tandrel found an unsafe recovery record and stopped before changing an application.), so it "
                  "paused all update work: no application is changed without its recovery record. Make sure that "
                  "folder is a real folder that belongs to you and that only you can open (permissions 0700), then "
                  "relaunch Tandrel.");
    EXPECT_EQ(report.inspectedCount, 0);
    fs::remove(root);
    fs::rename(root.parent_path() / "v1-moved", root);

    // An empty journal: two lines, all counts zero.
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

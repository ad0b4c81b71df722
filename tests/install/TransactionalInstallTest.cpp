// The transactional install over real signed fixture bundles, the real journal on disk and the
// real code-signature reader: a replacement lands with its backup and every journal phase in
// order; a failure after any phase puts the original back byte for byte; a replacement that is
// not the publisher's is refused before anything at the target changes; a retained backup is
// rotated only with its record.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/CheckMemo.h"
#include "install/FixtureProcess.h"
#include "install/InstallerFixture.h"
#include "operations/UpdateTargetMutationTracker.h"
#include "platform/ArtifactContentDigest.h"
#include "support/BundleBuilder.h"
#include "support/SignedAppFixtures.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/ApplicationTrustProfile.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using Phase = DurableTransactionPhase;
using Fault = TransactionalAppBundleInstaller::FaultInjection;

// Applications are found running by identifier across the machine: one identifier per test process.
const std::string kFoo = "com.example.foo." + std::to_string(::getpid());
constexpr const char* kQuarantine = "user.com.apple.quarantine";

// The real journal, with every save and deletion recorded; a save of one phase can be made to fail.
class RecordingJournal final : public UpdateTransactionJournaling {
public:
    explicit RecordingJournal(UpdateTransactionJournaling& inner) : inner_(inner) {}
    std::optional<Phase> failSaveOf;
    std::vector<std::string> events;  // phase names saved, "delete"
    std::vector<std::string> flushedByNextSave;  // the phases saved with their folder flush left to the next save

    std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> save(
        const UpdateTransactionRecord& record) override {
        if (failSaveOf == record.phase) {
            events.push_back("failed " + name(record.phase));
            return std::unexpected(UpdateTransactionJournalError{UpdateTransactionJournalError::Kind::persistenceFailed});
        }
        events.push_back(name(record.phase));
        return inner_.save(record);
    }
    std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> saveBeforeNextSave(
        const UpdateTransactionRecord& record) override {
        flushedByNextSave.push_back(name(record.phase));
        if (failSaveOf == record.phase) return save(record);
        events.push_back(name(record.phase));
        return inner_.saveBeforeNextSave(record);
    }
    std::expected<UpdateTransactionRecord, UpdateTransactionJournalError> verifyEnvelope(const Uuid& id) override {
        return inner_.verifyEnvelope(id);
    }
    std::expected<std::vector<UpdateTransactionRecord>, UpdateTransactionJournalError> listRecords() override {
        return inner_.listRecords();
    }
    std::expected<void, UpdateTransactionJournalError> deleteRecord(const Uuid& id) override {
        events.push_back("delete");
        return inner_.deleteRecord(id);
    }
    void keepUserNotice(const std::string& message) override { inner_.keepUserNotice(message); }
    bool isBackupHeld(const Uuid& id) override { return inner_.isBackupHeld(id); }
    static std::string name(Phase phase) { return std::string(JsonEnumCases<Phase>::cases[std::size_t(phase)].second); }

private:
    UpdateTransactionJournaling& inner_;
};

struct TransactionalInstallTest : ::testing::Test, test::InstallerFixture {
    test::SignedAppFixtures apps{dir / "signing"};
    RecordingJournal recording{journal};
    std::shared_ptr<ProcessRunning> runner = std::make_shared<ProcessRunner>();
    StrictAppleCodeSignatureValidator validator{
        std::make_shared<SecurityStrictAppleCodeInspector>(apps.anchors()),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                apps.anchors()),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, "/bin/false")),
        apps.anchors(),
        [](const fs::path& bundle) -> std::expected<std::string, std::string> {
            auto digest = artifactContentSHA256(bundle);
            if (!digest) return std::unexpected(digest.error().description());
            return *digest;
        },
        [](const fs::path&) -> std::optional<std::string> { return std::nullopt; }};
    // Backup rotation checks the installed application's signature for its team under the test root.
    SecurityStrictAppleCodeInspector anchoredInspector{apps.anchors()};
    DefaultRecoveredApplicationValidator anchoredValidator{anchoredInspector};
    UpdateTargetMutationTracker tracker;
    std::vector<std::string> fileSteps;  // the installer's copies, moves, exchanges and removals
    std::function<void(std::string_view)> onFileStep;  // runs after each of them
    std::function<void()> onProcessScan;  // runs as the processes inside the target are looked for
    fs::path target;
    fs::path download;
    std::string originalDigest;
    std::string newDigest;
    ApplicationTrustProfile profile;

    void SetUp() override {
        target = apps.makeApp(dir / "Applications", "1.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
        download = apps.makeApp(dir / "Download", "2.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
        originalDigest = digest(target);
        newDigest = digest(download);
        profile.applicationID = Uuid::random();
        profile.candidateID = Uuid::random();
        profile.candidateFingerprint = {std::string(64, 'c')};
        profile.source = SourceIdentifier::sparkle();
        profile.installedFingerprint = *InstalledAppFingerprint::capture(target);
        profile.expectedBundleIdentifier = kFoo;
        profile.installedCodeIdentity = InstalledCodeIdentity::appleSigned(test::SignedAppFixtures::kTeam, kFoo, std::nullopt);
    }

    static std::string digest(const fs::path& bundle) {
        auto value = artifactContentSHA256(bundle);
        return value ? *value : "unreadable: " + value.error().description();
    }
    fs::path backup() const { return dir / "Applications/.Foo.tandrel-last-known-good.app"; }
    std::vector<std::string> siblings() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "Applications")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<fs::path> decisionFiles() const {
        std::vector<fs::path> files;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(decisionStore.rootDirectory(), ignored)) files.push_back(entry.path());
        return files;
    }

    TransactionalAppBundleInstaller::InstallRequest request(const fs::path& staged) {
        TransactionalAppBundleInstaller::InstallRequest r;
        r.stagedApplicationURL = staged;
        r.targetApplicationURL = target;
        r.appDisplayName = "Foo";
        r.expectedBundleIdentifier = kFoo;
        r.expectedVersion = "2.0";
        r.bundleIdentifier = kFoo;
        r.trustProfile = &profile;
        r.codeSignatureValidator = &validator;
        r.operationID = Uuid::random();
        r.mutationTracker = &tracker;
        return r;
    }
    TransactionalAppBundleInstaller installer(bool exchange = true) {
        auto d = dependencies();
        d.journal = &recording;
        d.applicationValidator = &anchoredValidator;
        d.exchangeOnSwap = exchange;
        d.afterFileStep = [this](std::string_view step) {
            fileSteps.emplace_back(step);
            if (onFileStep) onFileStep(step);
        };
        if (onProcessScan) {
            d.processControl.listProcessIdentifiers = [this, list = d.processControl.listProcessIdentifiers] {
                onProcessScan();
                return list();
            };
        }
        return TransactionalAppBundleInstaller(std::move(d));
    }
    static std::string text(const std::expected<void, AppBundleInstallerError>& result) {
        return result ? "installed" : describe(result.error());
    }
};

TEST_F(TransactionalInstallTest, ASignedNewerVersionReplacesTheTargetWithItsBackupBesideIt) {
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "exchange" : "two renames");
        if (!exchange) {  // a second update of the same target: the first one's backup is rotated away
            download = apps.makeApp(dir / "Download3", "3.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
            originalDigest = digest(target);
            newDigest = digest(download);
            profile.installedFingerprint = *InstalledAppFingerprint::capture(target);
        }
        // The download carries the quarantine attribute through the whole tree.
        for (const auto& entry : fs::recursive_directory_iterator(download)) {
            ASSERT_EQ(::setxattr(entry.path().c_str(), kQuarantine, "0083;1;Browser;", 15, 0), 0);
        }
        ASSERT_EQ(::setxattr(download.c_str(), kQuarantine, "0083;1;Browser;", 15, 0), 0);
        recording.events.clear();
        recording.flushedByNextSave.clear();
        fileSteps.clear();
        auto r = request(download);
        r.expectedVersion = exchange ? "2.0" : "3.0";

        ASSERT_EQ(text(installer(exchange).install(r)), "installed");
        // The copy, then one atomic exchange and the original's move to its backup name, or the
        // two renames (after the previous backup's removal).
        const std::vector<std::string> exchanged{"copy", "exchange", "move"};
        const std::vector<std::string> renamed{"copy", "remove", "move", "move"};
        EXPECT_EQ(fileSteps, exchange ? exchanged : renamed);
        EXPECT_EQ(digest(target), newDigest);
        EXPECT_EQ(digest(backup()), originalDigest);
        EXPECT_EQ(digest(download), newDigest);  // copied, never moved
        EXPECT_EQ(siblings(), (std::vector<std::string>{".Foo.tandrel-last-known-good.app", "Foo.app"}));
        const std::vector<std::string> phases{"prepared", "commitReady", "originalBackedUp", "targetInstalled",
                                              "postVerificationPending", "committed", "cleanupPending"};
        std::vector<std::string> ours(recording.events.end() - 7, recording.events.end());
        EXPECT_EQ(ours, phases);
        // A folder flush is left to the next save only where that save follows with nothing done
        // on disk in between; before each move and at the end the record is flushed whole.
        const std::vector<std::string> deferred = exchange ? std::vector<std::string>{"prepared", "originalBackedUp", "committed"}
                                                           : std::vector<std::string>{"prepared", "committed"};
        EXPECT_EQ(recording.flushedByNextSave, deferred);
        auto record = journal.verifyEnvelope(r.operationID);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->phase, Phase::cleanupPending);
        EXPECT_EQ(record->committedAt, record->updatedAt);
        EXPECT_EQ(record->backupPath, backup().string());
        EXPECT_EQ(record->expectedIdentity.teamIdentifier, test::SignedAppFixtures::kTeam);
        EXPECT_EQ(record->source, SourceIdentifier::sparkle());
        auto records = journal.listRecords();
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(records->size(), 1u);  // the first update's record went with its backup
        // Quarantine lifted everywhere, under a stored decision for exactly the new content.
        EXPECT_LT(::getxattr(target.c_str(), kQuarantine, nullptr, 0), 0);
        for (const auto& entry : fs::recursive_directory_iterator(target)) {
            EXPECT_LT(::getxattr(entry.path().c_str(), kQuarantine, nullptr, 0), 0) << entry.path();
        }
        const auto decisions = decisionFiles();
        ASSERT_FALSE(decisions.empty());
        bool found = false;
        for (const fs::path& file : decisions) {
            std::ifstream each(file);
            found |= std::string((std::istreambuf_iterator<char>(each)), std::istreambuf_iterator<char>()).find(newDigest) !=
                     std::string::npos;
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(tracker.state(), std::optional<bool>(true));
    }
}

// A failure after each phase: the original is back byte for byte, nothing of the attempt remains,
// and the caller gets the failing step's own error.
TEST_F(TransactionalInstallTest, AFailureAfterEachPhaseLeavesTheOriginalByteForByte) {
    struct Case {
        const char* name;
        std::optional<Phase> failSave;
        std::optional<Fault> fault;
        bool declineQuit = false;
        std::string error;
        std::vector<std::string> tail;  // the journal's last events
    };
    const std::string journalError = UpdateTransactionJournalError{UpdateTransactionJournalError::Kind::persistenceFailed}.description();
    const std::vector<Case> cases{
        {"staging recorded", Phase::prepared, {}, false, journalError, {"preparing", "failed prepared", "delete"}},
        {"commit announced", Phase::commitReady, {}, false, journalError, {"prepared", "failed commitReady"}},
        {"quit declined", {}, {}, true, "Update cancelled: Foo is still running.", {"commitReady", "cancelled", "delete"}},
        {"backup", {}, Fault::afterBackupMove, false, "Simulated failure after backup move for Foo",
         {"originalBackedUp", "rollbackPending", "rolledBack", "delete"}},
        {"swap", {}, Fault::afterSwapMove, false, "Simulated failure after swap move for Foo",
         {"targetInstalled", "rollbackPending", "rolledBack", "delete"}},
        {"post-swap check", Phase::postVerificationPending, {}, false, journalError,
         {"failed postVerificationPending", "rollbackPending", "rolledBack", "delete"}},
        {"commit", Phase::committed, {}, false, journalError, {"failed committed", "rollbackPending", "rolledBack", "delete"}},
    };
    for (const bool exchange : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (exchange ? " (exchange)" : " (two renames)"));
            recording.events.clear();
            recording.failSaveOf = c.failSave;
            prompt.answer = !c.declineQuit;
            std::unique_ptr<test::FixtureProcess> running;
            if (c.declineQuit) running = test::FixtureProcess::sleeper(target / "Contents/MacOS/Helper");
            // The fingerprint of the installed bundle as it is now (the helper copy is part of it).
            profile.installedFingerprint = *InstalledAppFingerprint::capture(target);
            const std::string before = digest(target);
            const std::size_t promptsBefore = prompt.shown().size();
            auto r = request(download);
            r.faultInjection = c.fault;

            EXPECT_EQ(text(installer(exchange).install(r)), c.error);
            EXPECT_EQ(digest(target), before);
            EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
            ASSERT_GE(recording.events.size(), c.tail.size());
            EXPECT_EQ(std::vector<std::string>(recording.events.end() - c.tail.size(), recording.events.end()), c.tail);
            auto stored = journal.verifyEnvelope(r.operationID);
            if (c.failSave == Phase::commitReady) {  // the record stays as prepared; nothing was touched
                ASSERT_TRUE(stored.has_value());
                EXPECT_EQ(stored->phase, Phase::prepared);
                EXPECT_EQ(prompt.shown().size(), promptsBefore);  // the application was not asked to quit
                ASSERT_TRUE(journal.deleteRecord(r.operationID).has_value());
            } else {
                EXPECT_FALSE(stored.has_value());
            }
            EXPECT_EQ(tracker.state(), std::optional<bool>(false));
            if (running) {
                EXPECT_TRUE(running->running());
                running.reset();
                fs::remove(target / "Contents/MacOS/Helper");
            }
        }
    }
}

TEST_F(TransactionalInstallTest, AFailedRestoreKeepsTheRecordAndTheBackupForRecovery) {
    auto r = request(download);
    r.faultInjection = Fault::duringRollbackRestore;
    EXPECT_EQ(text(installer().install(r)), AppBundleRecoveryRequiredError{"Foo"}.description());
    EXPECT_EQ(digest(backup()), originalDigest);
    EXPECT_EQ(digest(target), newDigest);
    auto stored = journal.verifyEnvelope(r.operationID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->phase, Phase::rollbackPending);
    EXPECT_EQ(stored->lastErrorCode, "update.transaction.commitFailed");
    EXPECT_EQ(tracker.state(), std::optional<bool>(true));
    EXPECT_EQ(siblings(), (std::vector<std::string>{".Foo.tandrel-last-known-good.app", "Foo.app"}));
}

// The wall clock stepped back an hour (NTP correcting a fast clock at wake) after a file step:
// every save still succeeds, the application is where the outcome says, the user reads the
// outcome's own text, the record is settled, and the next update in the same run installs.
TEST_F(TransactionalInstallTest, AClockSteppedBackDuringAnInstallChangesNeitherTheOutcomeNorTheNextUpdate) {
    struct Case {
        const char* name;
        const char* stepBack;  // the file step after which the clock goes back; "" after every one
        bool exchange;
        std::optional<Fault> fault;
        std::optional<Phase> failSave;  // a save the journal refuses once the original is back
    };
    const std::vector<Case> cases{
        {"after the copy", "copy", true, {}, {}},
        {"after the exchange", "exchange", true, {}, {}},
        {"after the move to the backup name", "move", true, {}, {}},
        {"after the copy (two renames)", "copy", false, {}, {}},
        {"after each rename", "", false, {}, {}},
        {"after each step, then a rollback", "", true, Fault::afterSwapMove, {}},
        {"a rollback whose last save fails", "", true, Fault::afterSwapMove, Phase::rolledBack},
    };
    int version = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = [&] {
            const std::string v = std::to_string(version++) + ".0";
            return std::pair{v, apps.makeApp(dir / ("Download" + v), v, test::SignedAppFixtures::kTeam, "Foo", kFoo)};
        };
        auto install = [&](const std::string& expected, const fs::path& staged, std::optional<Fault> fault,
                           const char* stepBack) {
            profile.installedFingerprint = *InstalledAppFingerprint::capture(target);
            onFileStep = [&, stepBack](std::string_view step) {
                if (stepBack == nullptr) return;
                if (std::string_view(stepBack).empty() || step == stepBack) wallNow -= 3600;
            };
            auto r = request(staged);
            r.expectedVersion = expected;
            r.faultInjection = fault;
            auto result = installer(c.exchange).install(r);
            onFileStep = {};
            return std::pair{text(result), r.operationID};
        };
        const std::string before = digest(target);
        const auto [v, staged] = next();
        recording.failSaveOf = c.failSave;
        const auto [outcome, id] = install(v, staged, c.fault, c.stepBack);
        recording.failSaveOf.reset();
        auto stored = journal.verifyEnvelope(id);
        if (c.fault) {
            EXPECT_EQ(outcome, "Simulated failure after swap move for Foo");
            EXPECT_EQ(digest(target), before);
            EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
            EXPECT_EQ(tracker.state(), std::optional<bool>(false));
            if (c.failSave) {  // kept for the next launch, which finds the original in place
                ASSERT_TRUE(stored.has_value());
                EXPECT_EQ(stored->phase, Phase::rollbackPending);
            } else {
                EXPECT_FALSE(stored.has_value());
            }
        } else {
            EXPECT_EQ(outcome, "installed");
            EXPECT_EQ(digest(target), digest(staged));
            EXPECT_EQ(digest(backup()), before);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->phase, Phase::cleanupPending);
            EXPECT_GE(stored->updatedAt, stored->startedAt);
        }
        // The next update of the same application, in the same run, with the clock steady.
        const auto [v2, staged2] = next();
        const auto [again, id2] = install(v2, staged2, {}, nullptr);
        EXPECT_EQ(again, "installed");
        EXPECT_EQ(digest(target), digest(staged2));
        auto records = journal.listRecords();
        ASSERT_TRUE(records.has_value());
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(records->front().operationID, id2);
    }
}

// Another team, no signature, or a broken resource seal: refused with the validator's own text
// before anything beside the target exists or the journal holds anything.
TEST_F(TransactionalInstallTest, AReplacementThatIsNotThePublishersIsRefusedBeforeTheTargetChanges) {
    const fs::path otherTeam = apps.makeApp(dir / "OtherTeam", "2.0", "ZZZZZ99999", "Foo", kFoo);
    const fs::path unsignedApp = apps.makeApp(dir / "Unsigned", "2.0", std::nullopt, "Foo", kFoo);
    const fs::path brokenSeal = apps.makeApp(dir / "Broken", "2.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
    std::ofstream(brokenSeal / "Contents/Resources/notes.txt") << "changed after signing\n";
    const std::pair<fs::path, std::string> cases[] = {
        {otherTeam,
         "The downloaded app is signed by Team ID ZZZZZ99999, but the installed app is signed by Team ID ABCDE12345. Tandrel "
         "could not verify an authorized publisher change, so nothing was installed."},
        {unsignedApp, "The installed app is signed by Team ID ABCDE12345, but the downloaded replacement is unsigned. Nothing was installed."},
        {brokenSeal,
         "The downloaded app's Apple signature, sealed resources, or nested code failed strict validation. Nothing was installed."},
    };
    for (const auto& [staged, error] : cases) {
        SCOPED_TRACE(staged.parent_path().filename().string());
        recording.events.clear();
        EXPECT_EQ(text(installer().install(request(staged))), error);
        EXPECT_EQ(digest(target), originalDigest);
        EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
        EXPECT_TRUE(recording.events.empty());
        EXPECT_TRUE(decisionFiles().empty());
    }
}

// In an update run the checks of a bundle remember their answers (the executor's check memo):
// an installed or staged bundle re-signed after admission, while the target is made ready to
// quit, is still found by the re-check before the swap, whether its signature was rewritten in
// place or replaced, and nothing at the target changes. Only the code directory changes: the
// Info.plist (and so the version the re-check also reads) stays as it was.
TEST_F(TransactionalInstallTest, ABundleResignedAfterAdmissionStopsTheInstallInsideAnUpdateRun) {
    const fs::path resigned = apps.makeApp(dir / "Resigned", "1.5", test::SignedAppFixtures::kTeam, "Foo", kFoo);
    const char* const signatureFiles[] = {"Contents/MacOS/Foo", "Contents/_CodeSignature/CodeDirectory"};
    ASSERT_TRUE(fs::exists(resigned / signatureFiles[1]));
    auto stagingCopy = [this] {
        for (const auto& entry : fs::directory_iterator(dir / "Applications"))
            if (entry.path().filename().string().starts_with(".tandrel-staging-")) return entry.path();
        return fs::path();
    };
    auto rewriteInPlace = [&](const fs::path& bundle) {
        for (const char* file : signatureFiles) {
            std::ifstream in(resigned / file, std::ios::binary);
            std::ofstream out(bundle / file, std::ios::binary | std::ios::in | std::ios::trunc);
            out << in.rdbuf();
        }
    };
    auto replace = [&](const fs::path& bundle) {
        for (const char* file : signatureFiles) {
            fs::copy_file(resigned / file, bundle / (std::string(file) + ".new"));
            fs::rename(bundle / (std::string(file) + ".new"), bundle / file);
        }
    };
    struct Case {
        const char* name;
        bool installed;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"installed signature rewritten in place", true, rewriteInPlace},
        {"installed signature replaced", true, replace},
        {"staged signature rewritten in place", false, rewriteInPlace},
        {"staged signature replaced", false, replace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        target = apps.makeApp(dir / "Applications", "1.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
        const fs::path staged = apps.makeApp(dir / (std::string("Download-") + c.name), "2.0",
                                             test::SignedAppFixtures::kTeam, "Foo", kFoo);
        const std::string original = digest(target);
        profile.installedFingerprint = *InstalledAppFingerprint::capture(target);
        bool changed = false;
        onProcessScan = [&] {
            if (changed) return;
            changed = true;
            c.change(c.installed ? target : stagingCopy());
        };
        recording.events.clear();
        const CheckMemo::Scope run(staged.parent_path());
        const std::string result = text(installer().install(request(staged)));
        ASSERT_TRUE(changed);
        EXPECT_EQ(result,
                  "The installed or staged application changed while preparing to quit. Tandrel stopped before "
                  "replacement; scan again.");
        EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
        if (c.installed)
            EXPECT_NE(digest(target), original);  // the change itself, left as it was found
        else
            EXPECT_EQ(digest(target), original);
        EXPECT_EQ(recording.events.back(), "delete");
        fs::remove_all(target);
    }
}

// A download the user approved goes only over the installed copy it was approved for, on the
// first update of a target as on any later one.
TEST_F(TransactionalInstallTest, AnApprovedDownloadGoesOnlyOverTheInstalledCopyItWasApprovedFor) {
    const auto approve = [&](const std::string& installed) {
        profile.sourceEvidence.authentication = {
            AcceptedSourceAuthentication::userApprovedArtifact(std::string(64, 'a'), newDigest, installed)};
    };
    approve(std::string(64, '0'));
    EXPECT_EQ(text(installer().install(request(download))),
              "The downloaded app changed after it was reviewed. Nothing was installed.");
    EXPECT_EQ(digest(target), originalDigest);
    EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
    EXPECT_TRUE(decisionFiles().empty());

    approve(originalDigest);
    EXPECT_EQ(text(installer().install(request(download))), "installed");
    EXPECT_EQ(digest(target), newDigest);
}

// A backup that no record covers never blocks the update: it is kept aside under a name no update
// uses, and the user is told where (now, and at the next launch). A record of an update that
// never committed still stops the install before any copy.
TEST_F(TransactionalInstallTest, ABackupWithoutItsRecordIsKeptAsideAndARecordThatOwnsTheTargetStops) {
    apps.makeApp(dir / "Orphan", "0.9", test::SignedAppFixtures::kTeam, "Foo", kFoo);
    fs::rename(dir / "Orphan/Foo.app", backup());
    const std::string orphanDigest = digest(backup());
    EXPECT_EQ(text(installer().install(request(download))), "installed");
    EXPECT_EQ(digest(target), newDigest);
    EXPECT_EQ(digest(backup()), originalDigest);
    std::optional<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir / "Applications")) {
        if (entry.path().filename().string().starts_with(".Foo.tandrel-kept-")) kept = entry.path();
    }
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(digest(*kept), orphanDigest);
    const std::string told = "Tandrel found a backup of Foo without its recovery record and kept it at " +
                             kept->string() + "; delete it when you no longer need it.";
    const auto lines = printedLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "⚠️ " + told), lines.end());
    const auto untold = journal.untoldQuarantines();
    ASSERT_EQ(untold.size(), 1u);
    EXPECT_EQ(untold[0].reason, told);
    fs::remove_all(*kept);
    const auto records = journal.listRecords();
    ASSERT_TRUE(records.has_value());
    for (const auto& record : *records) ASSERT_TRUE(journal.deleteRecord(record.operationID).has_value());
    fs::remove_all(target);
    fs::rename(backup(), target);

    // A record of an update that never committed still owns the target.
    auto r = request(download);
    r.faultInjection = Fault::duringRollbackRestore;
    ASSERT_FALSE(installer().install(r).has_value());
    ASSERT_TRUE(fs::exists(backup()));
    const std::string installed = digest(target);
    EXPECT_EQ(text(installer().install(request(download))), description(AppBundleBackupRetentionError::active));
    EXPECT_EQ(digest(target), installed);
    EXPECT_EQ(digest(backup()), originalDigest);
}

// A download that holds another version than the plan announced is refused before the checks
// that would warn about its version: no "Proceeding." line precedes the refusal.
TEST_F(TransactionalInstallTest, ADownloadOfAnotherVersionIsRefusedWithoutAWarningThatItProceeds) {
    auto r = request(download);
    r.expectedVersion = "3.0";
    r.plannedVersion = NormalizedVersion::make("3.0");
    EXPECT_EQ(text(installer().install(r)),
              "The download for Foo holds version 2.0, not the 3.0 its update announced. Tandrel installed nothing; Foo "
              "is unchanged.");
    for (const std::string& line : printedLines()) EXPECT_EQ(line.find("Version mismatch"), std::string::npos) << line;
    EXPECT_EQ(digest(target), originalDigest);
    EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
}

// A downgrade or a publisher change installs only under its one-time approval, valid now and for
// the installed bundle as it is; every refusal leaves nothing beside the target.
TEST_F(TransactionalInstallTest, ConfirmationsAreCheckedBeforeAnythingIsCopied) {
    DowngradeRecoveryRequest downgrade;
    downgrade.id = Uuid::random();
    downgrade.installedFingerprint = profile.installedFingerprint;
    downgrade.createdAt = wallNow - 100;
    using D = DowngradeRecoveryAuthorizationError;
    struct Case {
        const char* name;
        std::optional<DowngradeRecoveryAuthorization> given;
        bool ask;
        std::optional<DowngradeRecoveryAuthorization> answer;
        std::string expected;
    } cases[] = {
        {"nothing to ask with", std::nullopt, false, std::nullopt, description(D::authorizationUnavailable)},
        {"declined", std::nullopt, true, std::nullopt, description(D::userDeclined)},
        {"approved too long ago", DowngradeRecoveryAuthorization::approving(downgrade, wallNow - 601), false, std::nullopt,
         description(D::invalidOrExpiredAuthorization)},
        {"approved now", std::nullopt, true, DowngradeRecoveryAuthorization::approving(downgrade, wallNow), "installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(download);
        r.downgradeRecoveryRequest = downgrade;
        r.downgradeRecoveryAuthorization = c.given;
        if (c.ask) r.requestDowngradeRecoveryAuthorization = [&](const DowngradeRecoveryRequest&) { return c.answer; };
        EXPECT_EQ(text(installer().install(r)), c.expected);
        if (c.expected != "installed") {
            EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
        }
    }
    auto r = request(download);
    r.publisherMigrationRequest = PublisherMigrationConfirmationRequest{};
    EXPECT_EQ(text(installer().install(r)), description(PublisherMigrationAuthorizationError::confirmationUnavailable));
}

// Only the slice of the architecture the update was chosen for is protected.
TEST_F(TransactionalInstallTest, AnIntelOnlyBuildCannotReplaceAUniversalInstallChosenForArm) {
    fs::remove_all(target);
    test::BundleBuilder(dir / "Applications").name("Foo").bundleIdentifier(kFoo).version("1.0").write();  // universal
    const fs::path intel = test::BundleBuilder(dir / "Intel").name("Foo").bundleIdentifier(kFoo).version("2.0")
                               .executable("Foo", {"x86_64"}).write();
    auto r = request(intel);
    r.trustProfile = nullptr;
    r.expectedArchitecture = CPUArchitecture::arm64;
    EXPECT_EQ(text(installer().install(r)), "Cannot replace arm64 install with non-arm64 build for Foo");
    EXPECT_EQ(siblings(), (std::vector<std::string>{"Foo.app"}));
    r.expectedArchitecture = CPUArchitecture::x86_64;
    r.operationID = Uuid::random();
    EXPECT_EQ(text(installer().install(r)), "installed");
}

// An executor's own unpacked bundle is renamed to the staging name on the target's volume (no
// copy, nothing left where it was unpacked); from another volume it is copied as before.
TEST_F(TransactionalInstallTest, AnUnpackedBundleThatMayMoveIsRenamedOnTheTargetsVolumeAndCopiedFromAnother) {
    struct stat targetVolume {};
    ASSERT_EQ(::stat(target.c_str(), &targetVolume), 0);
    const fs::path elsewhere = fs::path("/dev/shm") / ("tandrel-test-" + Uuid::random().text());
    struct Case {
        const char* name;
        fs::path folder;
        std::vector<std::string> steps;
    };
    for (const Case& c : {Case{"same volume", dir / "Unpacked", {"move", "exchange", "move"}},
                          Case{"another volume", elsewhere, {"copy", "exchange", "move"}}}) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        if (c.folder == elsewhere) {
            struct stat shm {};
            if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == targetVolume.st_dev) continue;  // no second volume here
            fs::create_directories(elsewhere);
        }
        target = apps.makeApp(dir / (std::string("Applications-") + (c.folder == elsewhere ? "2" : "1")), "1.0",
                              test::SignedAppFixtures::kTeam, "Foo", kFoo);
        profile.installedFingerprint = *InstalledAppFingerprint::capture(target);
        const fs::path unpacked = apps.makeApp(c.folder, "2.0", test::SignedAppFixtures::kTeam, "Foo", kFoo);
        const std::string unpackedDigest = digest(unpacked);
        fileSteps.clear();
        auto r = request(unpacked);
        r.stagedApplicationMayMove = true;

        const std::string outcome = text(installer().install(r));
        const bool copied = fs::exists(unpacked);
        fs::remove_all(elsewhere, ignored);
        ASSERT_EQ(outcome, "installed");
        EXPECT_EQ(fileSteps, c.steps);
        EXPECT_EQ(copied, c.folder == elsewhere);
        EXPECT_EQ(digest(target), unpackedDigest);
        auto record = journal.verifyEnvelope(r.operationID);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->phase, Phase::cleanupPending);
    }
}

TEST_F(TransactionalInstallTest, AnUnsignedReplacementWithoutAProfileIsJournaledAsCustom) {
    const fs::path plain = apps.makeApp(dir / "Plain", "2.0", std::nullopt, "Foo", kFoo);
    auto r = request(plain);
    r.trustProfile = nullptr;
    recording.failSaveOf = Phase::commitReady;  // stop once the prepared record is on disk
    ASSERT_FALSE(installer().install(r).has_value());
    auto stored = journal.verifyEnvelope(r.operationID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->source, SourceIdentifier::custom());
    EXPECT_EQ(stored->candidateFingerprint.rawValue.size(), 64u);
    EXPECT_FALSE(stored->expectedIdentity.teamIdentifier.has_value());
    EXPECT_EQ(stored->targetPath, target.string());
    ASSERT_TRUE(stored->stagedPath.has_value());
    EXPECT_TRUE(fs::path(*stored->stagedPath).filename().string().starts_with(".tandrel-staging-"));
    EXPECT_FALSE(fs::exists(*stored->stagedPath));
}

}  // namespace
}  // namespace tandrel

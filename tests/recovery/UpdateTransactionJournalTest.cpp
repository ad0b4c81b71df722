// The update transaction record's rules and the durable journal: the sealed file a save writes,
// the record read back field by field, the guards on every read, listing and deletion.
#include "recovery/DurableUpdateTransactionJournal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <functional>

#include "base/Crypto.h"
#include "base/Text.h"
#include "recovery/SealedRecordJson.h"
#include "support/FileModes.h"
#include "support/TempDir.h"
#include "support/TransactionRecordFixtures.h"

namespace tandrel {
namespace {

using Error = UpdateTransactionJournalError;
using Kind = Error::Kind;
using Phase = DurableTransactionPhase;

// Opening with "w" empties the file in place, so an existing file keeps its inode and a link would
// be followed to its target. The text goes out by its size, so an empty string leaves an empty
// file. The mode is then set to 0600 so that the content, not the mode, is what a later read
// judges. ASSERT_NE returns from this helper alone; the calling test runs on.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    ::chmod(path.c_str(), 0600);
}

// Changes the first occurrence only. When `from` does not occur, the test is marked as failed and
// the text comes back unchanged, so a damage case cannot quietly work on an undamaged record after
// the JSON layout changes.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(UpdateTransactionRecord, ValidationRefusesTheFirstBrokenRuleAtItsBoundaries) {
    test::TempDir dir;
    // The record's paths lie under this test's own folder. The canonical-path rules look at real
    // links on disk, so the cases below need folders that exist.
    const auto base = test::makeTransactionRecord(dir.path());
    ASSERT_TRUE(base.validate());
    const std::string applications = (dir / "Applications").string();
    // Two names for one folder: a path through Real is canonical and one through Link is not,
    // which lets the cases differ in nothing but the link.
    std::filesystem::create_directories(dir / "Real");
    std::filesystem::create_directory_symlink(dir / "Real", dir / "Link");
    // A canonical path of exactly `length` characters below the test folder.
    auto pathOfLength = [&](std::size_t length) {
        // Each round adds a slash and up to 200 characters, keeping one place for the slash: with
        // 500 missing it adds 201, 201 and then 98. If exactly one character were left, the loop
        // would stop one short, since a lone slash would not be canonical. The size assertion
        // after the table guards against that for 1024.
        std::string path = applications;
        while (path.size() + 1 < length) path += "/" + std::string(std::min<std::size_t>(200, length - path.size() - 1), 'p');
        return path;
    };
    // In UTF-8 this is three bytes, so 256 of them make 768 bytes, 512 code points and 256
    // characters. The version limit must therefore count characters: the long version passes, and
    // one more "1" makes it 257 and breaks the rule.
    const std::string accented = "e\u0301";  // one character of two code points
    std::string longVersion;
    for (int i = 0; i < 256; ++i) longVersion += accented;

    // `change` edits a copy of a valid base record. A case that expects a refusal should leave the
    // other rules intact, or it proves nothing about the rule it names.
    struct Case {
        std::string name;
        std::function<void(UpdateTransactionRecord&)> change;
        std::optional<Error> expected;  // none: valid
    };
    const Error invalid{Kind::invalidRecord};
    // The first case breaks two rules at once, the schema version and the empty source, and
    // expects the schema error; this pins that the schema is checked first. Most limits come in
    // pairs, the last accepted length and the first refused one, so a comparison that is off by
    // one shows up.
    const std::vector<Case> cases = {
        {"schema 2 before everything else", [](auto& r) { r.schemaVersion = 2; r.source.rawValue.clear(); },
         Error::unsupportedSchema(2)},
        {"source of 128", [](auto& r) { r.source.rawValue = std::string(128, 's'); }, std::nullopt},
        {"source of 129", [](auto& r) { r.source.rawValue = std::string(129, 's'); }, invalid},
        {"empty source", [](auto& r) { r.source.rawValue.clear(); }, invalid},
        {"source with a control character", [](auto& r) { r.source.rawValue = "spar\x7Fkle"; }, invalid},
        {"upper-case fingerprint", [](auto& r) { r.candidateFingerprint.rawValue = toUpper(r.candidateFingerprint.rawValue); }, invalid},
        {"fingerprint of 63", [](auto& r) { r.candidateFingerprint.rawValue.pop_back(); }, invalid},
        {"fingerprint of 65", [](auto& r) { r.candidateFingerprint.rawValue += "a"; }, invalid},
        {"fingerprint path differs", [](auto& r) { r.originalFingerprint.canonicalPath += "x"; }, invalid},
        {"other bundle identifier without a migration", [](auto& r) { r.expectedIdentity.bundleIdentifier = "com.other.App"; }, invalid},
        {"other bundle identifier with a migration",
         [](auto& r) { r.expectedIdentity.bundleIdentifier = "com.other.App"; r.authenticatedPublisherMigrationID = Uuid::random(); },
         std::nullopt},
        {"bundle identifier of 512", [](auto& r) {
             // A bundle identifier unlike the original's needs a migration ID, so one is set here.
             // The length is then the only thing left to judge.
             r.expectedIdentity.bundleIdentifier = std::string(512, 'b');
             r.authenticatedPublisherMigrationID = Uuid::random();
         }, std::nullopt},
        {"bundle identifier of 513", [](auto& r) {
             // The migration ID is set here too; without it the record would be refused for the
             // changed identifier and the 513 characters would go untested.
             r.expectedIdentity.bundleIdentifier = std::string(513, 'b');
             r.authenticatedPublisherMigrationID = Uuid::random();
         }, invalid},
        {"version of 256 characters in 512 code points", [&](auto& r) { r.expectedIdentity.version = longVersion; }, std::nullopt},
        {"version of 257", [&](auto& r) { r.expectedIdentity.version = longVersion + "1"; }, invalid},
        {"empty version", [](auto& r) { r.expectedIdentity.version.clear(); }, invalid},
        {"build of 256", [](auto& r) { r.expectedIdentity.build = std::string(256, '9'); }, std::nullopt},
        {"build of 257", [](auto& r) { r.expectedIdentity.build = std::string(257, '9'); }, invalid},
        {"empty build", [](auto& r) { r.expectedIdentity.build = ""; }, invalid},
        {"build with a line break", [](auto& r) { r.expectedIdentity.build = "20\n0"; }, invalid},
        {"updated before started", [](auto& r) { r.updatedAt = r.startedAt - 0.5; }, invalid},
        {"process identifier 0", [](auto& r) { r.processIdentifiers = {0}; }, invalid},
        {"negative process identifier", [](auto& r) { r.processIdentifiers = {-4}; }, invalid},
        {"process identifier twice", [](auto& r) { r.processIdentifiers = {501, 501}; }, invalid},
        {"two process identifiers", [](auto& r) { r.processIdentifiers = {501, 502}; }, std::nullopt},
        {"volume twice", [&](auto& r) { r.mountedVolumes = {applications, applications}; }, invalid},
        {"committed when updated", [](auto& r) { r.updatedAt += 10; r.committedAt = r.updatedAt; }, std::nullopt},
        {"committed after updated", [](auto& r) { r.committedAt = r.updatedAt + 1; }, invalid},
        {"committed before started", [](auto& r) { r.updatedAt += 10; r.committedAt = r.startedAt - 1; }, invalid},
        {"relaunch without commit", [](auto& r) { r.updatedAt += 10; r.verifiedRelaunchAt = r.updatedAt; }, invalid},
        {"relaunch before commit", [](auto& r) {
             // Moving updatedAt on by ten seconds puts both the commit at +5 and the relaunch at
             // +4 inside the span from start to update. What remains broken is their order.
             r.updatedAt += 10;
             r.committedAt = r.startedAt + 5;
             r.verifiedRelaunchAt = r.startedAt + 4;
         }, invalid},
        {"relaunch after commit", [](auto& r) {
             // The relaunch falls exactly on updatedAt, which shows that the upper bound is
             // inclusive.
             r.updatedAt += 10;
             r.committedAt = r.startedAt + 5;
             r.verifiedRelaunchAt = r.updatedAt;
         }, std::nullopt},
        {"team with a lower-case letter", [](auto& r) { r.expectedIdentity.teamIdentifier = "ABCDE1234x"; }, invalid},
        {"team of 9", [](auto& r) { r.expectedIdentity.teamIdentifier = "ABCDE1234"; }, invalid},
        {"team of 11", [](auto& r) { r.expectedIdentity.teamIdentifier = "ABCDE123456"; }, invalid},
        {"no team", [](auto& r) { r.expectedIdentity.teamIdentifier.reset(); }, std::nullopt},
        {"staged path with '.'", [&](auto& r) { r.stagedPath = applications + "/./.staging.app"; }, invalid},
        {"staged path with '..'", [&](auto& r) { r.stagedPath = applications + "/../Applications/.staging.app"; }, invalid},
        {"staged path ending in '/'", [&](auto& r) { r.stagedPath = applications + "/.staging.app/"; }, invalid},
        {"relative staged path", [](auto& r) { r.stagedPath = "Applications/.staging.app"; }, invalid},
        {"staged path with NUL", [&](auto& r) { r.stagedPath = applications + std::string("/a\0b", 4); }, invalid},
        {"backup path through a link", [&](auto& r) { r.backupPath = (dir / "Link/.Example.app").string(); }, invalid},
        {"backup path through the link's target", [&](auto& r) { r.backupPath = (dir / "Real/.Example.app").string(); },
         std::nullopt},
        {"target path through a link", [&](auto& r) {
             // The fingerprint's path has to equal the target path, so both change together.
             // Otherwise the mismatch would cause the refusal and the link would not be tested.
             r.targetPath = (dir / "Link/Example.app").string();
             r.originalFingerprint.canonicalPath = r.targetPath;
         }, invalid},
        {"volume of 1024 characters", [&](auto& r) { r.mountedVolumes = {pathOfLength(1024)}; }, std::nullopt},
        {"volume of 1025 characters", [&](auto& r) { r.mountedVolumes = {pathOfLength(1025)}; }, invalid},
        {"error code with a space", [](auto& r) { r.lastErrorCode = "update.transaction commitFailed"; }, invalid},
        {"error code of 128", [](auto& r) { r.lastErrorCode = std::string(128, 'e'); }, std::nullopt},
        {"error code of 129", [](auto& r) { r.lastErrorCode = std::string(129, 'e'); }, invalid},
        {"error code marker", [](auto& r) { r.lastErrorCode = "update.backup.rotationPrepared"; }, std::nullopt},
    };
    // Without this check a path that came out short would let the 1024 case pass while testing a
    // smaller length.
    ASSERT_EQ(pathOfLength(1024).size(), 1024u);
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one case's change from leaking into the next.
        UpdateTransactionRecord record = base;
        c.change(record);
        const auto result = record.validate();
        if (!c.expected) {
            EXPECT_TRUE(result) << c.name;
        } else {
            // The error may be read only from a failed result, so this has to stop the test before
            // the lines below.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.expected) << c.name;
            // The version number is compared separately as well, so the 2 in the
            // unsupported-schema error is checked whatever the equality of two errors covers.
            EXPECT_EQ(result.error().schemaVersion, c.expected->schemaVersion) << c.name;
        }
    }
    // Any phase passes; the writers decide the order.
    for (const auto& [phase, raw] : JsonEnumCases<Phase>::cases) {
        // The phases come from the table that maps them to JSON text, so a phase added there is
        // tried here without a change to this test.
        UpdateTransactionRecord record = base;
        record.phase = phase;
        EXPECT_TRUE(record.validate()) << raw;
    }
}

// The members are initialised in the order they are declared, and each uses the one before it: the
// folder, the root below it, the journal over that root. Reordering them would build the journal
// from an unset path. The root does not exist yet when a test begins, and several tests rely on
// that.
struct JournalFixture : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path root = dir / "Support/UpdateTransactions/v1";
    DurableUpdateTransactionJournal journal{root};

    // Tests that save several records count on each call giving a new operation ID, because the ID
    // names the file and a repeated one would overwrite the earlier record.
    UpdateTransactionRecord record() const { return test::makeTransactionRecord(dir.path()); }
};

// The installer's order: the record is saved before each step it names, and whatever was saved
// last is what a reader (start-up recovery after a crash) finds.
TEST_F(JournalFixture, EachPhaseIsSavedSealedAndReadBackFieldByField) {
    UpdateTransactionRecord current = record();
    // The migration ID is what allows the renamed bundle identifier on the next line; without it
    // save would refuse the record.
    current.authenticatedPublisherMigrationID = Uuid::random();
    current.expectedIdentity.bundleIdentifier = "com.example.Renamed";
    // Deliberately not in ascending order: the JSON check further down expects [812,77], so a
    // writer that sorted the list would be caught.
    current.processIdentifiers = {812, 77};
    current.mountedVolumes = {(dir / "Volumes/Example 2.0").string()};
    const Phase sequence[] = {Phase::prepared, Phase::commitReady, Phase::originalBackedUp, Phase::targetInstalled,
                              Phase::postVerificationPending, Phase::committed, Phase::cleanupPending};
    for (const Phase phase : sequence) {
        current.phase = phase;
        // Time moves on by 1.5 seconds per phase, so successive saves differ in more than the
        // phase. The commit, sixth in the sequence, lands 9 seconds after the first updatedAt;
        // cleanupPending follows at 10.5 and keeps that commit time, which stays within the
        // allowed span.
        current.updatedAt += 1.5;
        if (phase == Phase::committed) current.committedAt = current.updatedAt;
        auto receipt = journal.save(current);
        ASSERT_TRUE(receipt) << receipt.error().description();
        EXPECT_EQ(receipt->operationID, current.operationID);
        // The file name is the operation ID in lower case. That makes repeated saves of one
        // operation replace the same file.
        EXPECT_EQ(receipt->persistedURL, root / (toLower(current.operationID.text()) + ".json"));
        auto read = journal.verifyEnvelope(current.operationID);
        ASSERT_TRUE(read) << read.error().description();
        EXPECT_EQ(*read, current);
    }
    // A relaunch time is valid only once committedAt is set, so it is added after the sequence.
    // The phase stays at cleanupPending, which makes this a save that changes fields within a
    // phase.
    current.verifiedRelaunchAt = current.updatedAt;
    current.lastErrorCode = "update.transaction.commitFailed";
    ASSERT_TRUE(journal.save(current));

    // The loop compared whole records; naming the fields one by one also catches a field that the
    // record's own equality might leave out.
    const auto read = journal.verifyEnvelope(current.operationID).value();
    EXPECT_EQ(read.phase, Phase::cleanupPending);
    EXPECT_EQ(read.operationID, current.operationID);
    EXPECT_EQ(read.source.rawValue, "sparkle");
    EXPECT_EQ(read.candidateID, current.candidateID);
    EXPECT_EQ(read.candidateFingerprint, current.candidateFingerprint);
    EXPECT_EQ(read.targetPath, current.targetPath);
    EXPECT_EQ(read.originalFingerprint, current.originalFingerprint);
    EXPECT_EQ(read.expectedIdentity, current.expectedIdentity);
    EXPECT_EQ(read.authenticatedPublisherMigrationID, current.authenticatedPublisherMigrationID);
    EXPECT_EQ(read.stagedPath, current.stagedPath);
    EXPECT_EQ(read.backupPath, current.backupPath);
    EXPECT_EQ(read.mountedVolumes, current.mountedVolumes);
    EXPECT_EQ(read.processIdentifiers, current.processIdentifiers);
    EXPECT_EQ(read.startedAt, current.startedAt);
    EXPECT_EQ(read.updatedAt, current.updatedAt);
    EXPECT_EQ(read.committedAt, current.committedAt);
    EXPECT_EQ(read.verifiedRelaunchAt, current.verifiedRelaunchAt);
    EXPECT_EQ(read.lastErrorCode, current.lastErrorCode);

    // One private file holding the last record: compact, sorted, "\/", no trailing newline, sealed
    // over the record's own bytes; no temporary file left.
    const auto file = journal.fileURL(current.operationID);
    // Eight saves of one operation, seven phases and the relaunch, must have left a single entry.
    EXPECT_EQ(test::folderEntries(root), std::vector<std::string>{file.filename().string()});
    EXPECT_EQ(test::modeOf(file), 0600u);
    EXPECT_EQ(test::modeOf(root), 0700u);
    const std::string text = test::readFile(file);
    const std::string recordText = sealedRecordJSON(current).value();
    // The expected file is rebuilt by hand: the record's JSON is embedded unchanged and its
    // SHA-256 in hex follows. Any difference in spacing, key order or escaping between the sealed
    // text and the stored text would break the seal on reading, so the whole file is compared byte
    // for byte.
    EXPECT_EQ(text, R"({"record":)" + recordText + R"(,"recordSHA256":")" + sha256Hex(recordText) + "\"}");
    EXPECT_TRUE(recordText.starts_with(R"({"authenticatedPublisherMigrationID":")")) << recordText;
    EXPECT_NE(recordText.find("\\/Applications\\/Example.app\""), std::string::npos) << recordText;
    EXPECT_NE(recordText.find(R"("processIdentifiers":[812,77])"), std::string::npos) << recordText;
    EXPECT_NE(recordText.find(R"("startedAt":721692800.25)"), std::string::npos) << recordText;
}

// A record file that is damaged, replaced or opened up is refused with a clear error and left in
// place for recovery to report.
TEST_F(JournalFixture, ReadsRefuseDamagedOrUnsafeRecordFilesAndLeaveThemInPlace) {
    // Inside this test `root` hides the fixture's folder of that name and tells whether the
    // process runs as the superuser.
    const bool root = ::geteuid() == 0;
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path& file, const std::string& text)> damage;
        Error expected;
    };
    const Error unverified{Kind::persistenceVerificationFailed};
    const Error unsafe{Kind::unsafeJournalFile};
    // Some cases isolate one check. The schema case leaves the old seal in place and still expects
    // the unsupported-schema error, so a record of another schema is reported as such and not as
    // damaged. The oversized file is the valid text padded with spaces to 1 MiB plus one byte, so
    // its size alone is at fault.
    const std::vector<Case> cases = {
        {"version text edited", [](const auto& f, const auto& t) { writeText(f, replaced(t, R"("version":"2.0")", R"("version":"2.1")")); }, unverified},
        {"one digit of the seal changed", [](const auto& f, const auto& t) {
             // The text ends in the last hex digit of the seal, a quote and a brace, so size minus
             // 3 is that digit. A '0' becomes '1' and anything else becomes '0', so the digit
             // always changes and stays valid hex.
             std::string changed = t;
             changed[changed.size() - 3] = changed[changed.size() - 3] == '0' ? '1' : '0';
             writeText(f, changed);
         }, unverified},
        {"schema version 2", [](const auto& f, const auto& t) { writeText(f, replaced(t, R"("schemaVersion":1)", R"("schemaVersion":2)")); },
         Error::unsupportedSchema(2)},
        {"truncated", [](const auto& f, const auto& t) { writeText(f, t.substr(0, t.size() / 2)); }, unverified},
        {"empty", [](const auto& f, const auto&) { writeText(f, ""); }, unverified},
        {"not JSON", [](const auto& f, const auto&) { writeText(f, "not a record"); }, unverified},
        {"no envelope", [](const auto& f, const auto&) { writeText(f, R"({"recordSHA256":"00"})"); }, unverified},
        {"unknown phase", [](const auto& f, const auto& t) { writeText(f, replaced(t, R"("phase":"prepared")", R"("phase":"finished")")); }, unverified},
        {"a link to a valid record", [](const auto& f, const auto&) {
             // The real file goes one level above the journal folder. A listing then finds just
             // the link, and the record behind it is sound, so the refusal rests on the link
             // itself.
             const auto elsewhere = f.parent_path().parent_path() / "copy.json";
             std::filesystem::rename(f, elsewhere);
             std::filesystem::create_symlink(elsewhere, f);
         }, unsafe},
        {"a folder", [](const auto& f, const auto&) {
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         }, unsafe},
        {"over 1 MiB", [](const auto& f, const auto& t) { writeText(f, t + std::string(1024 * 1024 + 1 - t.size(), ' ')); }, unsafe},
        {"owned by another user", [root](const auto& f, const auto&) {
             if (root) {
                 ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
             }
         }, unsafe},
    };
    for (const Case& c : cases) {
        if (c.name == "owned by another user" && !root) continue;  // only root can give a file away
        // A new operation per case gives each one its own file name, in the journal and in the
        // quarantine.
        const UpdateTransactionRecord saved = record();
        ASSERT_TRUE(journal.save(saved));
        const auto file = journal.fileURL(saved.operationID);
        c.damage(file, test::readFile(file));
        // lstat describes the link itself in the link case. Inode and size are compared after the
        // read to show that refusing a file neither replaces nor rewrites it.
        struct stat before {};
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);

        const auto read = journal.verifyEnvelope(saved.operationID);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.expected) << c.name << ": " << read.error().description();
        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;

        // A listing goes on without it: the file itself (never what a link names) is moved, whole,
        // into the quarantine beside the journal, with the reason.
        const auto listed = journal.listRecordsQuarantining();
        ASSERT_TRUE(listed) << c.name;
        EXPECT_TRUE(listed->records.empty()) << c.name;
        ASSERT_EQ(listed->quarantined.size(), 1u) << c.name;
        EXPECT_EQ(listed->quarantined[0].reason, c.expected.description()) << c.name;
        const auto moved = journal.quarantineDirectory() / file.filename();
        EXPECT_EQ(listed->quarantined[0].movedTo, moved) << c.name;
        // symlink_status asks about the directory entry, so a link left behind would be noticed
        // even if its target were gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << c.name;
        ASSERT_EQ(::lstat(moved.c_str(), &after), 0) << c.name;
        // The same inode in the quarantine means the entry was renamed there, not copied and
        // deleted.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        // remove_all also copes with the case that is a folder, and it removes a link without
        // touching its target.
        std::filesystem::remove_all(moved);
    }

    // Another operation's record under this operation's name.
    const UpdateTransactionRecord mine = record();
    const UpdateTransactionRecord other = record();
    ASSERT_TRUE(journal.save(mine));
    ASSERT_TRUE(journal.save(other));
    // The rename replaces mine's file with other's, whose seal is intact. The refusal must
    // therefore come from comparing the operation ID inside the record with the one asked for.
    std::filesystem::rename(journal.fileURL(other.operationID), journal.fileURL(mine.operationID));
    EXPECT_EQ(journal.verifyEnvelope(mine.operationID).error(), unverified);
    EXPECT_EQ(journal.verifyEnvelope(Uuid::random()).error(), Error{Kind::recordNotFound});
    EXPECT_EQ(Error{Kind::unsafeJournalFile}.description(),
              "Tandrel found an unsafe recovery record and stopped before changing an application.");
    EXPECT_EQ(unverified.description(),
              "Tandrel could not durably verify its recovery record. No installation changes were made.");
}

// A sound record of the user's own whose mode lets others in (a record restored with mode 0644):
// the journal folder is private, so no one else could reach it; it is narrowed to 0600 and read as
// usual, by a single read and by a listing, and nothing goes to the quarantine.
TEST_F(JournalFixture, ARecordOfOursOpenedUpByItsModeIsNarrowedAndRead) {
    // The modes cover more than reading: 0602 gives others write access alone and 0610 gives the
    // group execute access alone, so a check of the read bits would not be enough.
    for (const mode_t mode : {mode_t(0644), mode_t(0640), mode_t(0602), mode_t(0610), mode_t(0666)}) {
        SCOPED_TRACE(mode);
        const UpdateTransactionRecord saved = record();
        ASSERT_TRUE(journal.save(saved));
        const auto file = journal.fileURL(saved.operationID);
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        const auto read = journal.verifyEnvelope(saved.operationID);
        ASSERT_TRUE(read) << read.error().description();
        EXPECT_EQ(*read, saved);
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        // The mask drops the file type but keeps the set-ID and sticky bits, so a leftover one of
        // those would fail the comparison too.
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        // The read above has already narrowed the file, so the mode is opened again; otherwise the
        // listing would meet a file at 0600 and prove nothing.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        const auto listed = journal.listRecordsQuarantining();
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->records, std::vector<UpdateTransactionRecord>{saved});
        EXPECT_TRUE(listed->quarantined.empty());
        // The next round expects its listing to hold one record, so this one has to go first.
        ASSERT_TRUE(journal.deleteRecord(saved.operationID));
    }
    EXPECT_FALSE(std::filesystem::exists(journal.quarantineDirectory()));
}

TEST_F(JournalFixture, TheEnvelopeMayFillOneMebibyteAndNotOneByteMore) {
    UpdateTransactionRecord large = record();
    // Builds the same text that save writes, the record sealed in its envelope, to learn its size
    // without a file. The seal has a fixed length, so the size depends on the record alone.
    auto envelopeSize = [](const UpdateTransactionRecord& r) {
        const std::string text = sealedRecordJSON(r).value();
        return sealedRecordJSON(UpdateTransactionJournalEnvelope{r, sha256Hex(text)}).value().size();
    };
    const std::string volumes = (dir / "Volumes").string();
    // A canonical volume path whose escaped text ("/" written "\/") has `escapedSize` bytes, in
    // folders of at most 200 characters.
    int next = 0;
    auto volume = [&](std::size_t escapedSize) {
        // The running number makes each path different, because a record that names a volume twice
        // is refused.
        std::string path = volumes + "/" + std::to_string(next++) + "-";
        // Every slash takes two bytes once escaped, so the escaped length is the path's length
        // plus its number of slashes.
        std::size_t escaped = path.size() + std::ranges::count(path, '/');
        std::size_t component = 0;
        while (escaped < escapedSize) {
            // A slash costs two bytes and needs a character after it, hence the three. With two
            // left a slash would end the path, which is not canonical, and with one left it would
            // overshoot; in both cases the current folder name is lengthened instead.
            if (component >= 200 && escapedSize - escaped >= 3) {
                path += '/';
                escaped += 2;
                component = 0;
            } else {
                path += 'v';
                ++escaped;
                ++component;
            }
        }
        return path;
    };
    // Each further entry adds its escaped text, two quotes and a comma; fill with entries of 900
    // bytes, then one that makes up the rest exactly.
    const std::size_t limit = DurableUpdateTransactionJournal::maxRecordFileBytes;
    // This entry goes in before the size is measured. From then on the list is not empty, so a
    // further entry always costs its text plus three bytes.
    large.mountedVolumes.push_back(volume(100));
    std::size_t size = envelopeSize(large);
    // Stops with 98 to 1000 bytes left, since 1001 minus 903 is 98. The last entry then takes 95
    // to 997 bytes of text, which keeps its path below the limit of 1024 characters.
    while (limit - size > 1000) {
        large.mountedVolumes.push_back(volume(900));
        size += 903;
    }
    large.mountedVolumes.push_back(volume(limit - size - 3));
    ASSERT_EQ(envelopeSize(large), DurableUpdateTransactionJournal::maxRecordFileBytes);
    auto saved = journal.save(large);
    ASSERT_TRUE(saved) << saved.error().description();
    EXPECT_EQ(std::filesystem::file_size(saved->persistedURL), DurableUpdateTransactionJournal::maxRecordFileBytes);
    EXPECT_EQ(journal.verifyEnvelope(large.operationID).value(), large);

    UpdateTransactionRecord tooLarge = large;
    // One plain letter adds one byte to the envelope and leaves the path canonical and short
    // enough, so the total size is the only rule broken.
    tooLarge.mountedVolumes.back() += "v";
    const std::string before = test::readFile(saved->persistedURL);
    EXPECT_EQ(journal.save(tooLarge).error(), Error{Kind::invalidRecord});
    // The refused save must leave the earlier record as it was: the size is judged before the
    // stored file is replaced.
    EXPECT_EQ(test::readFile(saved->persistedURL), before);
    EXPECT_EQ(test::folderEntries(root).size(), 1u);
}

TEST_F(JournalFixture, ListsVerifiedRecordsInStartOrderAndDeletesThem) {
    // A missing folder is created private and lists nothing.
    auto empty = journal.listRecords();
    ASSERT_TRUE(empty) << empty.error().description();
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(test::modeOf(root), 0700u);

    UpdateTransactionRecord late = record();
    // updatedAt moves along with startedAt, because a record updated before it started is refused.
    late.startedAt += 100;
    late.updatedAt = late.startedAt;
    UpdateTransactionRecord a = record();
    UpdateTransactionRecord b = record();
    // Both records start at the same moment, so the listing orders them by operation ID. The IDs
    // are random; swapping makes `a` the smaller one and the expected order fixed.
    if (b.operationID.text() < a.operationID.text()) std::swap(a, b);
    // Saved in the reverse of the expected order, so a listing that followed the order of writing
    // would fail.
    for (const auto* r : {&late, &b, &a}) ASSERT_TRUE(journal.save(*r));
    // Hidden files and other extensions are not records.
    writeText(root / ".hidden.json", "x");
    // The stem is a valid operation ID, so the extension alone keeps this file out of the listing.
    writeText(root / (toLower(Uuid::random().text()) + ".tmp"), "x");
    writeText(root / "notes.txt", "x");
    auto listed = journal.listRecords();
    ASSERT_TRUE(listed) << listed.error().description();
    EXPECT_EQ(*listed, (std::vector<UpdateTransactionRecord>{a, b, late}));

    // A ".json" name that is no operation's is moved aside; an earlier file of that name there is kept.
    writeText(root / "x.json", "{}");
    // Made by hand with the default mode; the check for 0700 further down shows that quarantining
    // into an existing folder narrows it.
    std::filesystem::create_directory(journal.quarantineDirectory());
    writeText(journal.quarantineDirectory() / "x.json", "earlier");
    EXPECT_EQ(journal.listRecords().value(), (std::vector<UpdateTransactionRecord>{a, b, late}));
    EXPECT_EQ(test::readFile(journal.quarantineDirectory() / "x.json"), "earlier");
    // The two files, and the newcomer's hidden marker until the user has been told of it.
    const auto entries = test::folderEntries(journal.quarantineDirectory());
    // Hidden entries are left out of the count: the earlier x.json and the newcomer under another
    // name make two.
    EXPECT_EQ(std::ranges::count_if(entries, [](const std::string& entry) {
                  return !std::filesystem::path(entry).filename().string().starts_with('.');
              }),
              2);
    ASSERT_EQ(journal.untoldQuarantines().size(), 1u);
    // The report gives the name the file had in the journal, although it had to be stored under a
    // different one.
    EXPECT_EQ(journal.untoldQuarantines()[0].name, "x.json");
    EXPECT_EQ(test::modeOf(journal.quarantineDirectory()), 0700u);

    ASSERT_TRUE(journal.deleteRecord(b.operationID));
    ASSERT_TRUE(journal.deleteRecord(b.operationID));  // already gone: no error
    EXPECT_EQ(journal.verifyEnvelope(b.operationID).error(), Error{Kind::recordNotFound});
    EXPECT_EQ(journal.listRecords().value(), (std::vector<UpdateTransactionRecord>{a, late}));
}

// Waits until the file-system clock has moved past the change time of the file: a listing keeps
// only what was written before its tick.
void waitUntilPast(const std::filesystem::path& file) {
    // The change time is used because it moves with any write, rename or change of mode. Seconds
    // and nanoseconds are joined into one value so that the comparison holds across a full second.
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    const auto stamp = std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec);
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // Strictly later, not equal: a second write within the same tick could carry the same
        // change time and look like no change at all.
        if (std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) > stamp) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A listing reuses what it verified before only for files that did not change since: a record
// saved or deleted by another journal over the folder, or damaged in place, is read again.
TEST_F(JournalFixture, AListingReadsAgainWhatChangedSinceTheLastOne) {
    UpdateTransactionRecord a = record();
    UpdateTransactionRecord b = record();
    // A later start fixes the order of the two records, which would otherwise hang on their random
    // IDs.
    b.startedAt += 1;
    b.updatedAt = b.startedAt;
    ASSERT_TRUE(journal.save(a));
    ASSERT_TRUE(journal.save(b));
    waitUntilPast(journal.fileURL(b.operationID));
    EXPECT_EQ(journal.listRecords().value(), (std::vector<UpdateTransactionRecord>{a, b}));

    // Both changes go through a second journal object, so the first has to notice them from the
    // folder on its next listing.
    DurableUpdateTransactionJournal other{root};
    a.phase = DurableTransactionPhase::commitReady;
    a.updatedAt += 1;
    ASSERT_TRUE(other.save(a));
    ASSERT_TRUE(other.deleteRecord(b.operationID));
    EXPECT_EQ(journal.listRecords().value(), (std::vector<UpdateTransactionRecord>{a}));

    // Waiting and listing once more gives the journal a verified result it may reuse. Without this
    // the damage below would meet a record that was due to be read again anyway.
    waitUntilPast(journal.fileURL(a.operationID));
    EXPECT_EQ(journal.listRecords().value(), (std::vector<UpdateTransactionRecord>{a}));
    {
        // Opening for both reading and writing does not truncate. Offset 2 is the first letter of
        // the key "record", so the file begins {"#ecord" afterwards, with the same inode and size
        // as before. The enclosing block closes the stream, so the byte is on disk before the next
        // listing.
        std::fstream file(journal.fileURL(a.operationID), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2);
        file.put('#');
    }
    EXPECT_TRUE(journal.listRecords().value().empty());
    EXPECT_TRUE(std::filesystem::exists(journal.quarantineDirectory() / journal.fileURL(a.operationID).filename()));
}

TEST_F(JournalFixture, EveryOperationNeedsAPrivateRootOfOurOwn) {
    const UpdateTransactionRecord saved = record();
    // Without an Application Support folder nothing works and nothing is created.
    DurableUpdateTransactionJournal unavailable(DurableUpdateTransactionJournal::defaultRootDirectory({}));
    const Error noSupport{Kind::applicationSupportUnavailable};
    EXPECT_EQ(unavailable.save(saved).error(), noSupport);
    EXPECT_EQ(unavailable.verifyEnvelope(saved.operationID).error(), noSupport);
    EXPECT_EQ(unavailable.listRecords().error(), noSupport);
    EXPECT_EQ(unavailable.deleteRecord(saved.operationID).error(), noSupport);
    EXPECT_EQ(noSupport.description(),
              "Tandrel could not locate its protected recovery storage. No installation changes were made.");
    EXPECT_EQ(DurableUpdateTransactionJournal::defaultRootDirectory(dir / "Tandrel"), dir / "Tandrel/UpdateTransactions/v1");

    // An invalid record writes nothing, not even the folder.
    UpdateTransactionRecord invalid = saved;
    invalid.lastErrorCode = "not a code";
    EXPECT_EQ(journal.save(invalid).error(), Error{Kind::invalidRecord});
    // This must come before the first successful save, which creates the folder. It shows that a
    // record is validated before the disk is touched.
    EXPECT_FALSE(std::filesystem::exists(root));

    // A root folder opened to others is narrowed again; a root that is a link is refused.
    ASSERT_TRUE(journal.save(saved));
    ::chmod(root.c_str(), 0755);
    EXPECT_TRUE(journal.verifyEnvelope(saved.operationID));
    EXPECT_EQ(test::modeOf(root), 0700u);
    std::filesystem::create_directory_symlink(root, dir / "linked");
    DurableUpdateTransactionJournal linked(dir / "linked");
    EXPECT_EQ(linked.rootDirectory(), root);  // a given root is resolved when the journal is made
    // The root becomes a link after the journal has resolved its path, so the check made at
    // construction cannot help. Each of the four operations has to look at the folder again.
    std::filesystem::rename(root, dir / "moved");
    std::filesystem::create_directory_symlink(dir / "moved", root);
    const Error unsafe{Kind::unsafeJournalFile};
    EXPECT_EQ(journal.verifyEnvelope(saved.operationID).error(), unsafe);
    EXPECT_EQ(journal.listRecords().error(), unsafe);
    EXPECT_EQ(journal.deleteRecord(saved.operationID).error(), unsafe);
    EXPECT_EQ(journal.save(saved).error(), unsafe);
    // The record is still in the moved folder, so the refused deletion did not act through the
    // link.
    EXPECT_TRUE(std::filesystem::exists(dir / "moved" / journal.fileURL(saved.operationID).filename()));
}

}  // namespace
}  // namespace tandrel

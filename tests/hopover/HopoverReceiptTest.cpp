// The relauncher's edits of the launch receipt, against receipts the application's own store writes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Hopover.h"
#include "base/Dates.h"
#include "selfupdate/SelfUpdateAcknowledgementStore.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Checks the file-level steps of a relaunch one by one: marking the receipt ready, reading an
// acknowledgement, recording the outcome, recognising the target bundle and putting the backup
// back. The receipt tests share a request and a pending receipt that agree, so a test can break
// one field and see its effect. Receipts are written by the application's store and then altered
// as raw JSON, which reaches states the store's own types cannot express. The bundle and rollback
// tests need no receipt and build their own temporary directories.
class HopoverReceipt : public ::testing::Test {
protected:
    test::TempDir dir;
    SelfUpdateAcknowledgementStore store{dir / "SelfUpdate"};
    SelfUpdateRelaunchRequest request;
    SelfUpdateLaunchReceipt pending;
    fs::path file;

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // receipt being on disk.
        ASSERT_TRUE(store.prepareDirectory().has_value());
        request.parentProcessIdentifier = 4242;
        request.applicationURL = dir / "Applications" / "Tandrel.app";
        request.backupURL = dir / "Applications" / ".Tandrel.tandrel-last-known-good-1.app";
        request.transactionID = Uuid::random();
        request.acknowledgementNonce = Uuid::random();
        request.expectedVersion = "1.1.0";
        request.expectedBuild = "101";
        // The identifiers, paths, version and build repeat the request's values. Any one of them
        // differing is enough for the relauncher to refuse the receipt, so a new compared field
        // has to be set on both sides here.
        pending.transactionID = request.transactionID;
        pending.acknowledgementNonce = request.acknowledgementNonce;
        pending.createdAt = 1'800'000'000;
        pending.backupRetainUntil = 1'800'600'000;
        pending.targetPath = request.applicationURL.string();
        pending.backupPath = request.backupURL.string();
        pending.expectedVersion = "1.1.0";
        pending.expectedBuild = "101";
        ASSERT_TRUE(store.write(pending).has_value());
        // The path follows from the transaction identifier, so the store and the raw edits work on
        // the same file.
        file = store.receiptPath(request.transactionID);
    }

    // Parses the file afresh on each call, so it shows what is on disk now; text that is not valid
    // JSON throws.
    nlohmann::json json() const { return nlohmann::json::parse(test::readFile(file)); }
    // Bypasses the store, so wrong types and unknown keys can be written. The temporary stream is
    // destroyed at the end of its statement, which flushes and closes the file before the caller
    // reads it.
    void edit(const std::function<void(nlohmann::json&)>& change) const {
        nlohmann::json object = json();
        change(object);
        std::ofstream(file, std::ios::trunc) << object.dump();
    }
    // The application acknowledging the launch as process `pid`.
    void acknowledge(std::int64_t pid, const std::string& version = "1.1.0") const {
        // Starts from the pending receipt, so the identifiers and paths still match and only the
        // process and version vary. It replaces whatever the file held, including a
        // relauncherReady status or broken text.
        SelfUpdateLaunchReceipt acknowledged = pending;
        acknowledged.status = SelfUpdateLaunchReceipt::Status::acknowledged;
        acknowledged.acknowledgedAt = 1'800'000'010;
        acknowledged.launchedVersion = version;
        acknowledged.launchedBuild = "101";
        acknowledged.launchedProcessIdentifier = pid;
        ASSERT_TRUE(store.write(acknowledged).has_value());
    }
};

TEST_F(HopoverReceipt, ReadinessIsMarkedOnlyOnAPendingReceiptOfExactlyThisHandOver) {
    struct Case {
        std::string name;
        std::function<void(nlohmann::json&)> change;
    };
    // Each row spoils one thing in an otherwise acceptable receipt. Types count as well as values:
    // the number 101 is refused where the text "101" is expected.
    const std::vector<Case> refused{
        {"already relauncherReady", [](nlohmann::json& o) { o["status"] = "relauncherReady"; }},
        {"schema 2", [](nlohmann::json& o) { o["schemaVersion"] = 2; }},
        {"schema as text", [](nlohmann::json& o) { o["schemaVersion"] = "1"; }},
        {"another transaction", [](nlohmann::json& o) { o["transactionID"] = Uuid::random().text(); }},
        {"another nonce", [](nlohmann::json& o) { o["acknowledgementNonce"] = Uuid::random().text(); }},
        {"target with a trailing slash", [](nlohmann::json& o) { o["targetPath"] = o["targetPath"].get<std::string>() + "/"; }},
        {"another backup", [](nlohmann::json& o) { o["backupPath"] = "/tmp/elsewhere.app"; }},
        {"another version", [](nlohmann::json& o) { o["expectedVersion"] = "1.1.1"; }},
        {"build as a number", [](nlohmann::json& o) { o["expectedBuild"] = 101; }},
        {"no expected build", [](nlohmann::json& o) { o.erase("expectedBuild"); }},
        {"not an object", [](nlohmann::json& o) { o = nlohmann::json::array({1}); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, otherwise the previous row's change would still be there and
        // could be the real cause of the refusal.
        ASSERT_TRUE(store.write(pending).has_value());
        edit(c.change);
        // Taken after the edit, so the comparison below is against the altered bytes and would
        // also notice a mere reformatting.
        const std::string before = test::readFile(file);
        EXPECT_FALSE(Hopover::markRelauncherReady(file, request));
        EXPECT_EQ(test::readFile(file), before) << "the file is untouched";
    }
    ASSERT_TRUE(store.write(pending).has_value());
    fs::remove(file);
    EXPECT_FALSE(Hopover::markRelauncherReady(file, request)) << "a missing receipt";
}

TEST_F(HopoverReceipt, ReadinessKeepsEveryOtherKeyAndUuidsMatchInEitherCase) {
    edit([&](nlohmann::json& o) {
        std::string lower = o["transactionID"].get<std::string>();
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        o["transactionID"] = lower;
        // A key the relauncher does not know, nested to show that its content survives the rewrite
        // too.
        o["zzUnknown"] = {{"kept", true}};
    });
    // A trailing slash is tolerated on the request's side only; the same slash in the receipt's
    // targetPath is refused in the test above.
    request.applicationURL = request.applicationURL.string() + "/";  // standardised before comparing
    const nlohmann::json before = json();
    ASSERT_TRUE(Hopover::markRelauncherReady(file, request));
    nlohmann::json after = json();
    EXPECT_EQ(after["status"], "relauncherReady");
    // With the old status put back, comparing the whole objects proves that nothing but the status
    // changed.
    after["status"] = before["status"];
    EXPECT_EQ(after, before);
    // Looks at the raw text, because a parser reads "\/" and "/" as the same character and would
    // hide the difference.
    EXPECT_EQ(test::readFile(file).find("\\/"), std::string::npos) << "slashes are not escaped";
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // After the relauncher's rewrite the receipt must still be readable and writable by its owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HopoverReceipt, AnAcknowledgementCountsOnlyFromALiveProcessOfThisTransaction) {
    ASSERT_TRUE(Hopover::markRelauncherReady(file, request));
    EXPECT_FALSE(Hopover::acknowledgedProcess(file, request).has_value()) << "not acknowledged yet";

    // Process 1 always exists, so a check for a live process would not be enough to refuse it.
    acknowledge(1);
    EXPECT_FALSE(Hopover::acknowledgedProcess(file, request).has_value()) << "identifier 1";
    // This test's own process is certainly alive, which leaves the version as the only reason to
    // refuse.
    acknowledge(::getpid(), "1.1.1");
    EXPECT_FALSE(Hopover::acknowledgedProcess(file, request).has_value()) << "another version";
    // Forking and reaping a child gives an identifier that was real a moment ago. The child leaves
    // through _exit so that it does not run the test program's exit handlers or flush its copied
    // buffers.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);  // reaped: the identifier names no process now
    acknowledge(gone);
    EXPECT_FALSE(Hopover::acknowledgedProcess(file, request).has_value()) << "a process that has exited";
    // Cut off inside a string, as a reader could find it in the middle of a write: the answer must
    // be no process, not an exception.
    std::ofstream(file, std::ios::trunc) << R"({"status":"acknow)";
    EXPECT_FALSE(Hopover::acknowledgedProcess(file, request).has_value()) << "half-written";

    // The accepted case, after the refusals: same helper, a live process and the expected version.
    acknowledge(::getpid());
    EXPECT_EQ(Hopover::acknowledgedProcess(file, request), static_cast<std::int32_t>(::getpid()));
    // Here the request changes and the valid receipt stays, so the nonce alone turns the accepted
    // answer into none.
    auto otherNonce = request;
    otherNonce.acknowledgementNonce = Uuid::random();
    EXPECT_FALSE(Hopover::acknowledgedProcess(file, otherNonce).has_value()) << "another nonce";
}

TEST_F(HopoverReceipt, HealthyRemovesTheReasonAndStampsTheTimeAndTheAppStillReadsIt) {
    // Planted so that the missing reason below is shown to be removed, not just never written.
    edit([](nlohmann::json& o) { o["failureReason"] = "left from before"; });
    const double before = nowSince1970();
    Hopover::updateReceipt(file, "healthy", std::nullopt, true);
    const nlohmann::json object = json();
    EXPECT_EQ(object["status"], "healthy");
    EXPECT_FALSE(object.contains("failureReason"));
    const auto stamped = parseISO8601(object["healthCompletedAt"].get<std::string>());
    ASSERT_TRUE(stamped.has_value());
    // The bound is rounded down in case the stamp carries whole seconds: with a start at 100.7 a
    // stamp taken at 100.9 reads 100, which is below 100.7 but not below 100.
    EXPECT_GE(*stamped, std::floor(before));
    EXPECT_EQ(object["healthCompletedAt"].get<std::string>().back(), 'Z');
    // The relauncher edits the file as JSON, so reading it through the store proves the result
    // still fits the application's own format.
    const auto read = store.read(request.transactionID);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status, SelfUpdateLaunchReceipt::Status::healthy);

    // The opposite arguments on the same file: a given reason is stored, where nullopt above
    // erased it.
    Hopover::updateReceipt(file, "rolledBack", std::string("launch acknowledgement was not received within 60 seconds"), false);
    EXPECT_EQ(json()["failureReason"], "launch acknowledgement was not received within 60 seconds");
    EXPECT_EQ(json()["status"], "rolledBack");

    fs::remove(file);
    Hopover::updateReceipt(file, "healthy", std::nullopt, true);
    EXPECT_FALSE(fs::exists(file)) << "a missing receipt is never created";
}

TEST(HopoverApplication, TheTargetMustBeTandrelAtTheExpectedVersionAndBuild) {
    test::TempDir dir;
    // Each call overwrites the same Info.plist and returns the same path, so a bundle must be
    // checked before the next call. Nesting the call in the argument ensures that order.
    const auto plist = [&](const std::string& body) {
        const fs::path bundle = dir / "Tandrel.app";
        dir.write("Tandrel.app/Contents/Info.plist",
                  R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>");
        return bundle;
    };
    const std::string id = "<key>CFBundleIdentifier</key><string>com.tandrel.pro</string>";
    const std::string version = "<key>CFBundleShortVersionString</key><string>1.1.0</string>";
    const std::string build = "<key>CFBundleVersion</key><string>101</string>";
    EXPECT_TRUE(Hopover::applicationMatches(plist(id + version + build), "1.1.0", "101"));
    EXPECT_FALSE(Hopover::applicationMatches(plist(id + version + build), "1.1.0", "102"));
    EXPECT_FALSE(Hopover::applicationMatches(plist(id + version), "1.1.0", "101"));
    // The identifier starts with the expected one, so a prefix comparison would wrongly accept it.
    EXPECT_FALSE(Hopover::applicationMatches(
        plist("<key>CFBundleIdentifier</key><string>com.tandrel.pro.Hopover</string>" + version + build), "1.1.0", "101"));
    // The digits are right but the type is an integer; only a string value counts as the build.
    EXPECT_FALSE(Hopover::applicationMatches(
        plist(id + version + "<key>CFBundleVersion</key><integer>101</integer>"), "1.1.0", "101"));
    EXPECT_FALSE(Hopover::applicationMatches(dir / "Absent.app", "1.1.0", "101"));
}

}  // namespace
}  // namespace tandrel

namespace tandrel {
namespace {

TEST(HopoverRollback, TheBackupReturnsToTheTargetWithTheFailedVersionMovedAside) {
    test::TempDir dir;
    const Uuid transaction = Uuid::random();
    const fs::path target = dir / "Applications" / "Tandrel.app";
    const fs::path backup = dir / "Applications" / ".Tandrel.tandrel-last-known-good-1.app";
    // The name is derived from the target and the transaction alone, so it can be computed again
    // without storing it.
    const fs::path failed = Hopover::failedCopyURL(target, transaction);
    std::string lower = transaction.text();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(failed, dir / "Applications" / (".Tandrel.tandrel-failed-" + lower + ".app"));
    // With a trailing slash the path's last component is empty, so the slash has to be dropped
    // before the name is formed.
    EXPECT_EQ(Hopover::failedCopyURL(target.string() + "/", transaction), failed);

    dir.write("Applications/Tandrel.app/Contents/Info.plist", "v2");
    dir.write("Applications/.Tandrel.tandrel-last-known-good-1.app/Contents/Info.plist", "v1");
    // A leftover at the failed copy's path would block a plain rename onto it. The path is made
    // relative because dir.write takes paths below the temporary directory.
    dir.write(failed.lexically_relative(dir.path()) / "Contents" / "stale", "from an earlier attempt");
    ASSERT_TRUE(Hopover::restoreLocally(target, backup, transaction));
    EXPECT_EQ(test::readFile(target / "Contents" / "Info.plist"), "v1");
    EXPECT_EQ(test::readFile(failed / "Contents" / "Info.plist"), "v2");
    // The earlier leftover is replaced as a whole and not merged, so the failed copy holds v2
    // alone.
    EXPECT_FALSE(fs::exists(failed / "Contents" / "stale"));
    EXPECT_FALSE(fs::exists(backup));

    // Nothing at the target (a swap that never finished): the backup still goes back.
    fs::remove_all(target);
    dir.write("Applications/.Tandrel.tandrel-last-known-good-1.app/Contents/Info.plist", "v1");
    ASSERT_TRUE(Hopover::restoreLocally(target, backup, transaction));
    EXPECT_EQ(test::readFile(target / "Contents" / "Info.plist"), "v1");

    // No backup: the restore fails, and what was moved stays where it went.
    EXPECT_FALSE(Hopover::restoreLocally(target, backup, transaction));
    // The target was moved aside before the missing backup stopped the restore, so the v1 that
    // stood at the target is now in the failed copy.
    EXPECT_EQ(test::readFile(failed / "Contents" / "Info.plist"), "v1");
}

TEST(HopoverRollback, AMoveThatFailsLeavesEverythingInPlaceForTheHelper) {
    struct Case {
        std::string name;
        std::string application;  // the target's file name
        bool lockFolder;          // the Applications folder not writable by the user
    };
    // In the second row the target's own name has 224 characters and fits. The failed copy's name
    // needs 1 + 220 + 16 + 36 + 4 = 277 for the dot, the stem, ".tandrel-failed-", the identifier
    // and ".app", above the usual limit of 255.
    const std::vector<Case> cases{
        {"a folder the user cannot write", "Tandrel.app", true},
        // Refused even for root: the failed copy's name would exceed the file-name limit.
        {"a failed-copy name beyond the limit", std::string(220, 'T') + ".app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lockFolder && ::geteuid() == 0) continue;  // root writes any folder
        test::TempDir dir;
        const Uuid transaction = Uuid::random();
        const fs::path target = dir / "Applications" / c.application;
        const fs::path backup = dir / "Applications" / ".Tandrel.tandrel-last-known-good-1.app";
        dir.write(fs::path("Applications") / c.application / "Contents" / "Info.plist", "v2");
        dir.write("Applications/.Tandrel.tandrel-last-known-good-1.app/Contents/Info.plist", "v1");
        // Renaming an entry needs write permission on the folder that contains it, so this blocks
        // the moves although the bundles themselves stay writable.
        if (c.lockFolder) fs::permissions(dir / "Applications", fs::perms(0555));
        // Not fatal, so that the permissions are put back even when the expectation fails and the
        // temporary directory can be removed.
        EXPECT_FALSE(Hopover::restoreLocally(target, backup, transaction));
        fs::permissions(dir / "Applications", fs::perms(0755));
        // Both bundles are checked, since a restore that stopped halfway would have moved one of
        // them.
        EXPECT_EQ(test::readFile(target / "Contents" / "Info.plist"), "v2");
        EXPECT_EQ(test::readFile(backup / "Contents" / "Info.plist"), "v1");
    }
}

}  // namespace
}  // namespace tandrel

// The hand-over to the relauncher: a real child process in the relauncher's place (a script that
// plays one way of behaving), the real receipt store and real bundles on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "base/Clock.h"
#include "base/Text.h"
#include "process/ProcessRunner.h"
#include "selfupdate/SelfUpdateBundleFixture.h"
#include "selfupdate/SelfUpdateInstaller.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using namespace tandrel::test;

// After an installation: v2 at the target (with the relauncher the case gives it), v1 as the
// backup beside it, and the pending receipt.
class SelfUpdateHandOverTest : public ::testing::Test {
public:
    // Declared first: the paths below are built from it, and it is destroyed after them and after
    // the authority that keeps its files inside it.
    TempDir dir;
    TestCodeSigningAuthority authority{dir / "anchor"};
    fs::path target = dir / "Applications" / "Tandrel.app";
    fs::path receipts = dir / "receipts";
    fs::path arguments = dir / "arguments";
    ProcessRunner runner;
    // The backup path is still empty here, because it is derived from the transaction ID;
    // prepare() fills it in.
    SelfUpdateInstalledApplication installed{target,         {},       Uuid::random(), Uuid::random(),
                                             "1.1.0",        "101"};

    // Puts on disk what an installation would have left, without running one, and returns an
    // installer that knows these folders. The bundles, the receipt and `installed` must agree on
    // the paths, the transaction and the nonce, since relaunch() is given only `installed`.
    std::unique_ptr<SelfUpdateInstaller> prepare(TandrelBundleSpec::Relauncher relauncher, const std::string& script) {
        // Worked out on each call, so a test that changes the transaction ID must do so before
        // prepare() for the names to match.
        installed.backupURL = ApplicationBundleBackupPolicy::backupURL(target, installed.transactionID);
        TandrelBundleSpec v1;
        v1.version = "1.0.0", v1.build = "100";
        TandrelBundleSpec v2;
        v2.relauncher = relauncher;
        v2.relauncherScript = script;
        makeTandrelBundle(target.parent_path(), "Tandrel.app", authority, v2);
        makeTandrelBundle(dir / "v1", "Tandrel.app", authority, v1);
        // v1 is built and signed in a folder of its own under its usual name and then moved. The
        // move needs the Applications folder, which building v2 has already created.
        fs::rename(dir / "v1" / "Tandrel.app", installed.backupURL);

        SelfUpdateInstaller::Dependencies dependencies;
        dependencies.runner = &runner;
        // The privileged helper refuses everything, so a restore that succeeds in these tests did
        // not depend on it.
        dependencies.mutate = [](const PrivilegedApplicationBundleRequest&) -> std::expected<void, std::string> {
            return std::unexpected("no helper");
        };
        dependencies.removeQuarantine = [](const fs::path&, const AcceptedTrustDecision&) -> std::expected<void, std::string> {
            return {};
        };
        dependencies.receiptDirectory = receipts;
        dependencies.bundleURL = target;
        dependencies.temporaryDirectory = dir / "tmp";
        dependencies.clock = &BootClock::shared();
        auto installer = std::make_unique<SelfUpdateInstaller>(std::move(dependencies));
        // Written by hand because install() is not run here. The backup is kept for 604,800
        // seconds, which is seven days: from 1,780,272,000 to 1,780,876,800.
        SelfUpdateLaunchReceipt receipt;
        receipt.transactionID = installed.transactionID;
        receipt.acknowledgementNonce = installed.acknowledgementNonce;
        receipt.createdAt = 1'780'272'000;
        receipt.targetPath = target.string();
        receipt.backupPath = installed.backupURL.string();
        receipt.expectedVersion = "1.1.0";
        receipt.expectedBuild = "101";
        receipt.backupRetainUntil = receipt.createdAt + 604'800;
        EXPECT_TRUE(installer->store().prepareDirectory());
        EXPECT_TRUE(installer->store().write(receipt));
        return installer;
    }

    // A relauncher that records its parent and arguments, then edits the receipt with `edit` (a
    // sed expression) and stays; `trap` is run first (e.g. to ignore SIGTERM).
    std::string script(const std::string& edit, const std::string& trap = "") const {
        // The receipt's file name is the transaction ID in lower case. The paths go into the
        // script unquoted, so the temporary folder's path must hold no spaces; the recorded line
        // is split at spaces too.
        const std::string receipt = (receipts / (toLower(installed.transactionID.text()) + ".json")).string();
        std::string text = "#!/bin/sh\n" + trap + "\necho \"$PPID $$ $*\" > " + arguments.string() + "\n";
        // The edited text goes to a second file that gets mode 600 and then replaces the receipt
        // by a rename, so a reader sees either the old receipt or the new one, not half of one.
        if (!edit.empty())
            text += "sed -e '" + edit + "' " + receipt + " > " + receipt + ".new && chmod 600 " + receipt + ".new && mv " +
                    receipt + ".new " + receipt + "\n";
        return text + "while :; do sleep 1; done\n";
    }

    // A receipt that cannot be read fails the test but still yields a default one, so the checks
    // that follow can run without a crash.
    SelfUpdateLaunchReceipt receipt(SelfUpdateInstaller& installer) const {
        auto read = installer.store().read(installed.transactionID);
        EXPECT_TRUE(read);
        return read ? *read : SelfUpdateLaunchReceipt{};
    }
    // The two random IDs only fill the parameters; the version comes from the bundle.
    std::string versionAtTarget() const {
        const auto read = SelfUpdateInstalledApplication::read(target, target, Uuid::random(), Uuid::random());
        return read ? read->version : "unreadable";
    }
};

const std::string kUnavailable =
    "The signed Tandrel relaunch helper is unavailable. The update remains recoverable; quit and reopen Tandrel manually.";
const std::string kLaunchFailed =
    "Tandrel could not start its signed relaunch helper. The update remains recoverable; quit and reopen Tandrel manually.";

TEST_F(SelfUpdateHandOverTest, AReadyRelauncherGetsTheCommandLineAndKeepsRunning) {
    // The sed expression matches the receipt's text literally, so it relies on JSON written
    // without spaces around the colon.
    auto installer = prepare(TandrelBundleSpec::Relauncher::script, script("s/\"status\":\"pending\"/\"status\":\"relauncherReady\"/"));
    ASSERT_TRUE(installer->relaunch(installed));

    const std::string recorded = readFile(arguments);
    const auto words = splitNonEmpty(trimWhitespace(recorded), ' ');
    // Two words from the script itself, its parent's and its own process ID, and seven arguments:
    // 2 + 7 = 9.
    ASSERT_EQ(words.size(), 9u) << recorded;
    EXPECT_EQ(words[0], std::to_string(::getpid()));  // a direct child
    // The first argument is the process ID of the running application, here the test. Both IDs are
    // passed in lower case, as in the file names.
    const std::vector<std::string> expected{std::to_string(::getpid()), target.string(), installed.backupURL.string(),
                                            toLower(installed.transactionID.text()),
                                            toLower(installed.acknowledgementNonce.text()), "1.1.0", "101"};
    EXPECT_EQ(std::vector<std::string>(words.begin() + 2, words.end()), expected);
    // It still runs (the application quits next); the test ends it.
    const pid_t child = std::stoi(std::string(words[1]));
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(child, 0), 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The hand-over leaves the relauncher's own status in the receipt and does not write over it.
    EXPECT_EQ(receipt(*installer).status, SelfUpdateLaunchReceipt::Status::relauncherReady);
    EXPECT_EQ(versionAtTarget(), "1.1.0");
}

TEST_F(SelfUpdateHandOverTest, WithoutProvenReadinessThePreviousVersionIsRestored) {
    struct Case {
        std::string name;
        TandrelBundleSpec::Relauncher relauncher;
        std::string script;
        std::string error;
    };
    const std::vector<Case> cases{
        {"no relauncher in the bundle", TandrelBundleSpec::Relauncher::none, "", kUnavailable},
        {"not executable", TandrelBundleSpec::Relauncher::script, "", kUnavailable},
        {"exits at once", TandrelBundleSpec::Relauncher::script, "#!/bin/sh\nexit 65\n", kLaunchFailed},
        {"ready for another nonce", TandrelBundleSpec::Relauncher::script,
         script("s/\"status\":\"pending\"/\"status\":\"relauncherReady\"/;"
                "s/\"acknowledgementNonce\":\"[^\"]*\"/\"acknowledgementNonce\":\"00000000-0000-4000-8000-000000000000\"/"),
         kLaunchFailed},
        {"ignores SIGTERM and never gets ready", TandrelBundleSpec::Relauncher::script, script("", "trap '' TERM"),
         kLaunchFailed},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The restore of the case before left v1 at the target, so the bundles start afresh.
        fs::remove_all(dir / "Applications");
        fs::remove_all(receipts);
        // The presence of this file later tells whether the script ran; one left by an earlier
        // case would name a process that has long ended.
        fs::remove(arguments);
        installed.transactionID = Uuid::random();
        auto installer = prepare(test.relauncher, test.script);
        // Done after prepare(), which writes the script with mode 0755.
        if (test.name == "not executable")
            fs::permissions(target / kHopoverBundlePath, fs::perms(0644));
        const auto handedOver = installer->relaunch(installed);
        ASSERT_FALSE(handedOver);
        EXPECT_EQ(handedOver.error(), test.error);
        EXPECT_EQ(versionAtTarget(), "1.0.0");
        // The backup was moved back into place, not copied.
        EXPECT_FALSE(fs::exists(installed.backupURL));
        const auto record = receipt(*installer);
        EXPECT_EQ(record.status, SelfUpdateLaunchReceipt::Status::rolledBack);
        EXPECT_EQ(record.failureReason, "The previous application was restored.");
        // A relauncher that started was stopped (and reaped) before the restore.
        if (fs::exists(arguments)) {
            const auto words = splitNonEmpty(trimWhitespace(readFile(arguments)), ' ');
            ASSERT_GE(words.size(), 2u);
            // An ended child that nobody has waited for still answers signal 0, so a failure here
            // shows that it was reaped as well as stopped.
            EXPECT_NE(::kill(std::stoi(std::string(words[1])), 0), 0);
        }
    }
}

}  // namespace
}  // namespace tandrel

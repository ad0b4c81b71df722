// A child process for the install crash harness: runs one real bundle replacement through the
// real installer (or start-up recovery) over a fixture folder, with the real journal, and stops
// itself after its Nth step that changes the disk (every copy, move, exchange and removal of the
// installer, every journal save and deletion), so the test can kill it exactly there.
//
//     InstallCrashChild install <folder> <version> <exchange|renames> <fault|none> <stop at> <operation id>
//     InstallCrashChild recover <folder> <stop at>
//
// <folder> holds "signing/code-signing-root.pem", "Applications/Foo.app" (the installed
// application) and "Download-<version>/Foo.app" (the replacement); the journal and the trust
// decisions go to "Application Support". Standard output gets "step <n> <name>" after each step,
// "stopped <n>" before the process stops itself (SIGSTOP) at step <stop at> (0: never), and at
// the end "installed", "failed <text>" or "report <inspected> <recovered> <retained> <issue codes>".
// Each line is one write, so a line is whole even when the process is killed.
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/Clock.h"
#include "install/DefaultRecoveryFileMutator.h"
#include "install/QuitPrompting.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "platform/ArtifactContentDigest.h"
#include "platform/ProgramLocation.h"
#include "platform/RunningApplications.h"
#include "process/ProcessRunner.h"
#include "process/ShellExecutor.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/ApplicationTrustProfile.h"

namespace {

using namespace tandrel;
namespace fs = std::filesystem;

int steps = 0;
int stopAt = 0;

void say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

void stepDone(std::string_view name) {
    ++steps;
    say("step " + std::to_string(steps) + " " + std::string(name));
    if (steps == stopAt) {
        say("stopped " + std::to_string(steps));
        ::raise(SIGSTOP);
        std::_Exit(4);  // never continued by the test
    }
    // The staging copy comes next: one step inside it, where the copying tool (a wrapper around
    // the real ditto) has written part of the bundle and stops this process itself.
    if (name == "save preparing") {
        ++steps;
        say("step " + std::to_string(steps) + " inside the staging copy");
        if (steps == stopAt) ::setenv("TANDREL_CRASH_STOP_IN_COPY", std::to_string(steps).c_str(), 1);
    }
}

// The ditto the installer runs: the real one, or, when asked, a part of the copy and then a stop
// of the installing process (its parent), which the test kills there.
fs::path writeStoppingDitto(const fs::path& folder, const fs::path& realDitto) {
    const fs::path script = folder / "ditto-stopping";
    const std::string text =
        "#!/bin/sh\n"
        "if [ -n \"$TANDREL_CRASH_STOP_IN_COPY\" ]; then\n"
        "  mkdir -p \"$2/Contents\" && cp \"$1/Contents/Info.plist\" \"$2/Contents/Info.plist\"\n"
        "  printf 'stopped %s\\n' \"$TANDREL_CRASH_STOP_IN_COPY\" > /proc/$PPID/fd/1\n"
        "  kill -STOP $PPID\n"
        "  exit 0\n"
        "fi\n"
        "exec '" + realDitto.string() + "' \"$@\"\n";
    if (std::FILE* out = std::fopen(script.c_str(), "w")) {
        std::fputs(text.c_str(), out);
        std::fclose(out);
    }
    ::chmod(script.c_str(), 0755);
    return script;
}

// The real journal, with a step after every save and deletion.
class SteppingJournal final : public UpdateTransactionJournaling {
public:
    explicit SteppingJournal(const fs::path& root) : inner_(root, [] { stepDone("inside a journal write"); }) {}
    std::expected<UpdateTransactionJournalReceipt, UpdateTransactionJournalError> save(
        const UpdateTransactionRecord& record) override {
        auto saved = inner_.save(record);
        if (saved) stepDone("save " + std::string(JsonEnumCases<DurableTransactionPhase>::cases[std::size_t(record.phase)].second));
        return saved;
    }
    std::expected<UpdateTransactionRecord, UpdateTransactionJournalError> verifyEnvelope(const Uuid& id) override {
        return inner_.verifyEnvelope(id);
    }
    std::expected<std::vector<UpdateTransactionRecord>, UpdateTransactionJournalError> listRecords() override {
        return inner_.listRecords();
    }
    std::expected<void, UpdateTransactionJournalError> deleteRecord(const Uuid& id) override {
        auto deleted = inner_.deleteRecord(id);
        if (deleted) stepDone("delete");
        return deleted;
    }
    std::expected<UpdateTransactionJournalListing, UpdateTransactionJournalError> listRecordsQuarantining() override {
        return inner_.listRecordsQuarantining();
    }
    std::vector<QuarantinedJournalFile> untoldQuarantines() override { return inner_.untoldQuarantines(); }
    void markQuarantinesTold(const std::vector<QuarantinedJournalFile>& files) override { inner_.markQuarantinesTold(files); }
    void keepUserNotice(const std::string& message) override { inner_.keepUserNotice(message); }
    std::expected<void, UpdateTransactionJournalError> holdBackup(const Uuid& id) override { return inner_.holdBackup(id); }
    bool isBackupHeld(const Uuid& id) override { return inner_.isBackupHeld(id); }
    std::filesystem::path folder() const override { return inner_.folder(); }

private:
    DurableUpdateTransactionJournal inner_;
};

std::optional<TransactionalAppBundleInstaller::FaultInjection> faultNamed(const std::string& name) {
    using Fault = TransactionalAppBundleInstaller::FaultInjection;
    if (name == "afterBackupMove") return Fault::afterBackupMove;
    if (name == "afterSwapMove") return Fault::afterSwapMove;
    if (name == "duringRollbackRestore") return Fault::duringRollbackRestore;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string mode = argv[1];
    const fs::path folder = argv[2];
    auto anchors = CodeSigningAnchors::fromFiles({folder / "signing" / "code-signing-root.pem"});
    if (!anchors) return 2;

    auto runner = std::make_shared<ProcessRunner>();
    PrivilegedShellExecutor shell(runner);
    ProcRunningApplications runningApplications;
    DecliningQuitPrompt prompt;
    SteppingJournal journal(folder / "Application Support" / "UpdateTransactions" / "v1");
    DurableAcceptedTrustDecisionStore decisions(folder / "Application Support" / "AcceptedTrustDecisions" / "v1");
    VolumeTransactionStoragePreflight preflight(std::int64_t(1) << 50);
    auto strictInspector = std::make_shared<SecurityStrictAppleCodeInspector>(*anchors);
    DefaultRecoveredApplicationValidator applicationValidator(*strictInspector);

    TransactionalAppBundleInstaller::Dependencies d;
    d.shell = &shell;  // no helper: the fixture folder is the user's own
    const ProgramLocation location = ProgramLocation::current();
    d.tools = {writeStoppingDitto(folder, location.tool("ditto")), location.tool("xattr")};
    d.runningApplications = &runningApplications;
    d.quitPrompt = &prompt;
    d.clock = &BootClock::shared();
    d.printLine = [](const std::string&) {};
    d.journal = &journal;
    d.storagePreflight = &preflight;
    d.acceptedTrustDecisionStore = &decisions;
    d.applicationValidator = &applicationValidator;
    d.afterFileStep = stepDone;

    if (mode == "recover" && argc == 4) {
        stopAt = std::atoi(argv[3]);
        TransactionalAppBundleInstaller installer(std::move(d));
        DefaultRecoveryFileMutator mutator(installer);
        StartupRecoveryCoordinator coordinator(journal, mutator, applicationValidator, {});
        const StartupRecoveryReport report = coordinator.recoverInterruptedUpdates();
        std::string codes;
        for (const auto& issue : report.issues) codes += " " + issue.code;
        say("report " + std::to_string(report.inspectedCount) + " " + std::to_string(report.recoveredOperationIDs.size()) +
            " " + std::to_string(report.retainedOperationIDs.size()) + codes);
        return 0;
    }
    if (mode != "install" || argc != 8) return 2;
    const std::string version = argv[3];
    d.exchangeOnSwap = std::string(argv[4]) == "exchange";
    stopAt = std::atoi(argv[6]);
    const auto operation = Uuid::parse(argv[7]);
    if (!operation) return 2;
    TransactionalAppBundleInstaller installer(std::move(d));

    const fs::path target = folder / "Applications" / "Foo.app";
    const auto installed = InstalledAppFingerprint::capture(target);
    if (!installed) return 2;
    ApplicationTrustProfile profile;
    profile.applicationID = Uuid::random();
    profile.candidateID = Uuid::random();
    profile.candidateFingerprint = {std::string(64, 'c')};
    profile.source = SourceIdentifier::sparkle();
    profile.installedFingerprint = *installed;
    profile.expectedBundleIdentifier = installed->bundleIdentifier;
    profile.installedCodeIdentity = InstalledCodeIdentity::appleSigned("ABCDE12345", installed->bundleIdentifier, std::nullopt);
    const StrictAppleCodeSignatureValidator validator(
        strictInspector,
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(), *anchors),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(runner, "/bin/false")),
        *anchors,
        [](const fs::path& bundle) -> std::expected<std::string, std::string> {
            auto digest = artifactContentSHA256(bundle);
            if (!digest) return std::unexpected(digest.error().description());
            return *digest;
        },
        [](const fs::path&) -> std::optional<std::string> { return std::nullopt; });

    TransactionalAppBundleInstaller::InstallRequest request;
    request.stagedApplicationURL = folder / ("Download-" + version) / "Foo.app";
    request.targetApplicationURL = target;
    request.appDisplayName = "Foo";
    request.expectedBundleIdentifier = installed->bundleIdentifier;
    request.expectedVersion = version;
    request.bundleIdentifier = installed->bundleIdentifier;
    request.trustProfile = &profile;
    request.codeSignatureValidator = &validator;
    request.operationID = *operation;
    request.faultInjection = faultNamed(argv[5]);
    const auto result = installer.install(request);
    say(result ? "installed" : "failed " + describe(result.error()));
    return 0;
}

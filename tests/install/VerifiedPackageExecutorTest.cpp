// The executor's own decisions around the services it calls (inspection, installer, application
// controller and downloads are doubles here; the whole road with the real tools and the real
// helper is tests/wardkeep/VerifiedPackageEndToEndTest). The installed application is a real
// bundle in a temporary folder; receipts are read by the real package tool.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "install/PackageFixtures.h"
#include "install/VerifiedPackageExecutor.h"
#include "install/VerifiedPackageProfiles.h"
#include "install/UpdatePlanExecutionService.h"
#include "operations/AppUpdateOperation.h"
#include "support/ModelFixtures.h"
#include "helper/WardkeepRepairRequiredError.h"
#include "install/UpdateExecutorChecks.h"
#include "support/BundleBuilder.h"
#include "support/Eventually.h"
#include "support/LogRecorder.h"
#include "support/PackageTools.h"
#include "support/TempDir.h"
#include "support/TestCodeSigner.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using ErrorKind = PackageAuthenticationError::Kind;

// Time moves only when someone sleeps: sleepUntil jumps to the requested instant and returns at
// once. Polling loops run without real waiting, and the time they would have taken can still be
// read from now().
class InstantClock final : public Clock {
public:
    double now() const override { return now_; }
    bool sleepUntil(double instant, std::stop_token = {}) override {
        // Keeps the clock from running backwards: at 5, a sleep until 3 leaves it at 5.
        now_ = std::max(now_, instant);
        return true;
    }

private:
    double now_ = 0;
};

struct FakeDownloads final : ArtifactDownloading {
    // Empty makes each download fail with status 404; otherwise every call hands back this same
    // artifact.
    std::optional<DownloadedArtifact> result;
    int calls = 0;
    std::expected<DownloadedArtifact, ArtifactDownloadError> download(const ArtifactDownloadRequest&, const ArtifactDownloadProgress& progress,
                                                                      std::stop_token) override {
        ++calls;
        if (!result) return std::unexpected(ArtifactDownloadError::of(ArtifactDownloadError::Kind::unsuccessfulHTTPStatus, 404));
        // A single report at the halfway mark, 2048 of 4096 bytes with the fixture's package. The
        // progress test expects exactly one message for it.
        progress(result->byteCount / 2, result->byteCount);
        return *result;
    }
    void cancelActiveDownload(const Uuid&) override {}
    std::expected<void, ArtifactDownloadError> cancel(const Uuid&) override { return {}; }
};

// Refuses to stage anything. The runs that succeed here do not depend on it, since the installer
// is handed the downloaded package itself.
struct NoStaging final : ArtifactStaging {
    std::expected<StagedArtifact, ArtifactStagingError> stage(const ArtifactStagingRequest&, std::stop_token) override {
        return std::unexpected(ArtifactStagingError::of(ArtifactStagingError::Kind::cancelled));
    }
    void cancel(const Uuid&) override {}
    std::expected<void, ArtifactStagingError> cleanup(const Uuid&) override { return {}; }
};

// Gives the prepared inspection back whatever it is asked, so it never judges a plan itself. The
// count shows whether a run got as far as the inspection.
struct FakeInspector final : PackageArtifactInspecting {
    PackageArtifactInspection inspection;
    int calls = 0;
    std::expected<PackageArtifactInspection, UpdateErrorValue> inspect(const fs::path&, const DownloadedArtifact&, const DownloadedArtifact&,
                                                                       const ArtifactExecutionPlan&, const std::optional<PackageVerificationProfile>&,
                                                                       const std::set<PackageSourceIntegrityMechanism>&, const ArchitectureContext&,
                                                                       const Uuid&, std::stop_token) override {
        ++calls;
        return inspection;
    }
};

// Stands for the helper: writes the new version and the receipt, or answers with a status.
struct FakeHelper final : VerifiedPackageInstalling {
    // Must be set before install is called, as calling an empty std::function throws. The
    // fixture's constructor puts the successful installation here.
    std::function<std::expected<void, UpdateErrorValue>()> behaviour;
    // Set by the fixture's executor(). It stays null when a test builds an executor of its own,
    // and mutationFlagSeen is then false whatever that executor does.
    const VerifiedPackageExecutor* executor = nullptr;
    bool mutationFlagSeen = false;
    std::expected<void, UpdateErrorValue> install(const AuthenticatedPackage&, const DownloadedArtifact&) override {
        // Sampled before the behaviour runs: the executor has to raise its flag before it calls
        // the installer, not after.
        mutationFlagSeen = executor != nullptr && executor->systemMutationInProgress();
        return behaviour();
    }
};

struct FakeController final : VerifiedPackageApplicationControlling {
    std::vector<bool> answers;  // one per call; true once they run out
    int calls = 0;
    bool terminateApplication(const std::string&) override {
        // The index is taken before the count goes up, so the first call reads answers[0]. With
        // {true, false} the first call succeeds, the second fails and a third would succeed again.
        const std::size_t index = static_cast<std::size_t>(calls++);
        return index < answers.size() ? answers[index] : true;
    }
};

struct NoPublisher final : InstalledExecutablePublisherInspecting {
    std::optional<std::string> inspect(const fs::path&) const override { return std::nullopt; }
};

class VerifiedPackageExecutorTest : public ::testing::Test {
protected:
    VerifiedPackageExecutorTest() : authority_(dir_ / "ca"), tools_(dir_ / "tools", authority_.rootFile()) {
        bundle_ = writeZoom("6.0.0", "6.0.0.38000");
        // The executor compares this fingerprint with the bundle on disk before it installs, so it
        // has to be captured from the bundle just written. The trust profile gets the same value
        // to agree with the plan.
        c_.plan.identity.installedFingerprint = *InstalledAppFingerprint::capture(bundle_);
        c_.trust.installedFingerprint = c_.plan.identity.installedFingerprint;
        inspector_.inspection = c_.inspection;
        // The byte count is that of the file behind package_, which is written as 4096 letters.
        downloads_.result = DownloadedArtifact{package_, 4096, test::PackageCase::kDigest};
        helper_.behaviour = installsTheNewVersion();
    }

    // Returns the installation as a function instead of doing it, because the bundle must stay at
    // 6.0.0 until the helper is called. It leaves the two things the executor looks for
    // afterwards, the new version and the receipt; failing cases leave one or both out.
    std::function<std::expected<void, UpdateErrorValue>()> installsTheNewVersion() {
        return [this]() -> std::expected<void, UpdateErrorValue> {
            writeZoom("6.0.11 (39959)", "6.0.11.39959");
            // The identifier is carried by the file's name. The failure test deletes this same
            // file to take the receipt away.
            std::ofstream(tools_.receiptsFolder() / "us.zoom.pkg.videomeeting.plist") << "<plist/>";
            return {};
        };
    }

    // Removes the old bundle first, so that nothing of the previous version is left in the new
    // one. The location does not change, which is why bundle_ is set once and later callers ignore
    // the returned path.
    fs::path writeZoom(const std::string& version, const std::string& build) {
        fs::remove_all(dir_ / "volume/Applications/zoom.us.app");
        return test::BundleBuilder(dir_ / "volume/Applications")
            .name("zoom.us")
            .bundleIdentifier("us.zoom.xos")
            .version(version)
            .build(build)
            .noExecutable()
            .write();
    }

    // Emplacing destroys the previous executor, so a cancellation kept by one run cannot reach the
    // next. To look at the executor of the last run, read executor_ and do not call this again.
    // The new one takes the same place inside the optional.
    VerifiedPackageExecutor& executor() {
        executor_.emplace(dependencies());
        helper_.executor = &*executor_;
        return *executor_;
    }

    // Returned by value, so a test can change a single member and build its own executor from the
    // rest.
    VerifiedPackageExecutor::Dependencies dependencies() {
        VerifiedPackageExecutor::Dependencies dependencies;
        dependencies.downloader = &downloads_;
        dependencies.artifactStager = &staging_;
        dependencies.inspector = &inspector_;
        dependencies.installer = &helper_;
        dependencies.processRunner = std::make_shared<ProcessRunner>();
        dependencies.scheduler = &scheduler_;
        // The real registry, because the profile named by the plan has to be found in it; a name
        // it does not hold ends the run before the download.
        dependencies.registry = builtInPackageVerificationRegistry();
        dependencies.applicationController = &controller_;
        dependencies.installedExecutablePublisherInspector = &publisher_;
        dependencies.pkgutil = tools_.tool("pkgutil");
        // The bundle is written beneath this folder, in its Applications folder, so the whole
        // installation stays inside the temporary directory.
        dependencies.installationVolume = dir_ / "volume";
        dependencies.clock = &clock_;
        return dependencies;
    }

    // Points at the fixture's tracker, which outlives a single run and keeps its last state. Tests
    // that compare the state across runs set it to false first.
    VerifiedPackageOperation operation() { return {c_.operationID, bundle_, &tracker_, {}}; }

    // Builds a new executor each time and passes no progress reporter, so the runs that use it
    // also show that a reporter is optional.
    auto execute() { return executor().execute(c_.plan, c_.trust, operation(), nullptr); }

    // Declared first because authority_, tools_ and package_ are built inside this folder and
    // members are initialised in the order of their declaration.
    test::TempDir dir_;
    test::TestCodeSigningAuthority authority_;
    test::TestPackageTools tools_;
    test::PackageCase c_;
    fs::path bundle_;
    fs::path package_ = dir_.write("downloads/zoom.pkg", std::string(4096, 'p'));
    FakeDownloads downloads_;
    NoStaging staging_;
    FakeInspector inspector_;
    FakeHelper helper_;
    FakeController controller_;
    NoPublisher publisher_;
    UpdateResourceScheduler scheduler_;
    InstantClock clock_;
    // Placed after the doubles, which it knows by raw pointer, so that it is destroyed before
    // them.
    std::optional<VerifiedPackageExecutor> executor_;
    UpdateTargetMutationTracker tracker_;  // what the operation is told about its application
};

TEST_F(VerifiedPackageExecutorTest, ARegisteredProfilePackageEndsInItsReceipt) {
    struct Recorder final : UpdateProgressReporter {
        std::vector<std::pair<double, std::string>> reports;
        void reportProgress(double fraction, const std::optional<std::string>& message) override { reports.emplace_back(fraction, message.value_or("")); }
        void log(std::string_view, LogLevel) override {}
    } recorder;
    const auto receipt = executor().execute(c_.plan, c_.trust, operation(), &recorder);
    ASSERT_TRUE(receipt) << describe(receipt.error());
    EXPECT_EQ(receipt->profileIdentifier, "homebrew.zoom.v1");
    EXPECT_EQ(receipt->observedReceiptIdentifiers, std::set<std::string>{"us.zoom.pkg.videomeeting"});
    EXPECT_EQ(receipt->afterFingerprint.version, "6.0.11 (39959)");
    // Seen from inside the installer call, while the flag read after the run must be down again.
    // The tracker differs: it goes on saying that the application was changed.
    EXPECT_TRUE(helper_.mutationFlagSeen);
    EXPECT_EQ(tracker_.state(), true);
    EXPECT_FALSE(executor_->systemMutationInProgress());
    EXPECT_EQ(controller_.calls, 2);  // before the installer, and after it in case it relaunched the application
    // The whole list is compared, so an extra, missing or reordered report fails as well. The one
    // download report arrives at half of the bytes and shows as 0.275, the middle between 0.05 and
    // 0.5.
    const std::vector<std::pair<double, std::string>> expected = {
        {0.05, "Preparing verified installer…"}, {0.275, "Downloading verified installer…"}, {0.52, "Verifying installer and payload…"},
        {0.65, "Closing the application before installation…"}, {0.7, "Installing with the system installer. This step cannot be interrupted safely…"},
        {0.9, "Verifying installation result…"}, {1.0, "Verified package update complete"}};
    EXPECT_EQ(recorder.reports, expected);
    EXPECT_TRUE(scheduler_.state().activeLeases.empty());
}

TEST_F(VerifiedPackageExecutorTest, ThroughThePlanExecutionServiceAStagingFolderLeftBehindTurnsASuccessIntoCleanupIncomplete) {
    // The staging service could not delete the operation's folder.
    struct StuckStaging final : ArtifactStaging {
        std::expected<StagedArtifact, ArtifactStagingError> stage(const ArtifactStagingRequest&, std::stop_token) override {
            return std::unexpected(ArtifactStagingError::of(ArtifactStagingError::Kind::cancelled));
        }
        void cancel(const Uuid&) override {}
        std::expected<void, ArtifactStagingError> cleanup(const Uuid&) override {
            return std::unexpected(ArtifactStagingError::of(ArtifactStagingError::Kind::cleanupFailed));
        }
    } stuck;
    UpdatePlanExecutionService::Dependencies d;
    d.artifactDownloader = &downloads_;
    // Only the service gets the stuck stager. The executor made below keeps staging_ from
    // dependencies(), so the failure can come only from the closing of the service's scope.
    d.artifactStager = &stuck;
    d.processRunner = std::make_shared<ProcessRunner>();
    d.resourceScheduler = &scheduler_;
    int packageRuns = 0;
    d.makeVerifiedPackageExecutor = [&] {
        ++packageRuns;
        return std::make_unique<VerifiedPackageExecutor>(dependencies());
    };
    UpdatePlanExecutionService service(std::move(d));

    // Holds posted work back until runPending() is called, which is why the operation's log is
    // read only after that call.
    ManualMainExecutor main;
    AppInstallation installation = test::makeInstallation("6.0.0", "6.0.0.38000", "us.zoom.xos", bundle_, "homebrew");
    // Installation and candidate must carry the plan's ids, or the request would be refused as an
    // identity mismatch before any package ran.
    installation.id = c_.plan.identity.appID;
    AppUpdateInfo update = test::makeCandidate("6.0.11 (39959)", "6.0.11.39959", "homebrew");
    update.id = c_.plan.identity.candidateID;
    auto operation = AppUpdateOperation::make({main, {}}, installation, update, ArchitectureContext{});
    const UpdatePlanExecutionRequest request{c_.plan, c_.trust, operation};

    auto result = service.execute(request, {});
    EXPECT_EQ(packageRuns, 1);
    // Read from the disk before the error is looked at, to show that the failure below is not a
    // failed installation.
    EXPECT_EQ(readBundleVersions(installation)->version, "6.0.11 (39959)");  // the package was installed
    ASSERT_FALSE(result);
    const UpdateOperationScopeError* incomplete = cleanupIncompleteError(result.error());
    ASSERT_NE(incomplete, nullptr) << describe(result.error());
    // One issue for three registered resources: the downloads double removes its part without an
    // error, so only the staging is left to report.
    const std::vector<UpdateOperationCleanupIssue> leftBehind{{UpdateOwnedResourceKind::artifactStaging}};
    EXPECT_EQ(incomplete->report->issues, leftBehind);
    auto report = service.cleanupReport(operation->id());
    ASSERT_TRUE(report);
    // The report inside the error and the one kept under the operation's id are equal, so a caller
    // may read either.
    EXPECT_EQ(report, incomplete->report);
    // The reason describes the run, which did succeed. What was left behind is told by the issues
    // alone.
    EXPECT_EQ(report->reason, UpdateOperationTeardownReason::completed);
    EXPECT_EQ(report->registeredResourceCount, 3);
    main.runPending();
    std::vector<std::string> errors;
    for (const auto& line : operation->logMessages())
        if (line.level == LogLevel::error) errors.push_back(line.message);
    // Logged once, and in the same words that the error gives to the caller.
    EXPECT_EQ(errors, std::vector<std::string>{incomplete->description()});
}

TEST_F(VerifiedPackageExecutorTest, AuthorizationsTheExecutorCannotUseEndBeforeAnyWork) {
    // Copies of the case, so that the changes of one plan do not reach the others. The first has
    // no URL, the second names a profile that is not in the registry, and the third asks for
    // publisher continuity with GitHub as its source. All of them end as profileUnavailable.
    test::PackageCase noURL = c_;
    noURL.plan.artifact.url.reset();
    test::PackageCase unknown = c_;
    unknown.plan.packageVerificationAuthorization = PackageVerificationAuthorization::registeredProfile("homebrew.absent.v1");
    test::PackageCase github = c_;
    github.plan.identity.source = SourceIdentifier::github();
    github.plan.packageVerificationAuthorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
    for (const test::PackageCase* item : {&noURL, &unknown, &github}) {
        const auto result = executor().execute(item->plan, item->trust, operation(), nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(describe(result.error()), PackageAuthenticationError(ErrorKind::profileUnavailable).description());
    }
    // Covers the three runs together, since the downloads double outlives the executors built for
    // them.
    EXPECT_EQ(downloads_.calls, 0);

    // Past a Sparkle archive, a source-bound package without a profile goes on to the inspection.
    const DownloadedArtifact artifact{package_, 4096, test::PackageCase::kDigest};
    // Enters after the download with the third plan. The empty set of integrity mechanisms now
    // stops it, so the error is sourceIntegrityMissing and the inspector is not asked.
    const auto withoutEd25519 = executor().installAuthenticatedPackage(github.plan, github.trust, operation(), artifact, artifact, {}, std::nullopt, nullptr);
    EXPECT_EQ(describe(withoutEd25519.error()), PackageAuthenticationError(ErrorKind::sourceIntegrityMissing).description());
    EXPECT_EQ(inspector_.calls, 0);
    (void)executor().installAuthenticatedPackage(github.plan, github.trust, operation(), artifact, artifact,
                                                 {PackageSourceIntegrityMechanism::sparkleEd25519}, std::nullopt, nullptr);
    // With sparkleEd25519 in the set the same plan reaches the inspector. How that call ends does
    // not matter here, so its result is dropped.
    EXPECT_EQ(inspector_.calls, 1);
}

TEST_F(VerifiedPackageExecutorTest, FailuresReleaseTheLeaseAndLeaveNoReceipt) {
    // The download fails: its lease is released before the error comes back.
    downloads_.result.reset();
    auto download = execute();
    EXPECT_NE(describe(download.error()).find("404"), std::string::npos) << describe(download.error());
    EXPECT_TRUE(scheduler_.state().activeLeases.empty());
    // Put back because the cases below have to get past the download.
    downloads_.result = DownloadedArtifact{package_, 4096, test::PackageCase::kDigest};

    // Until the installer is called the application is reported unchanged; from then on, changed.
    struct Case {
        const char* what;
        // Called after the common reset in the loop, so a case states only how it differs from a
        // successful run.
        std::function<void()> arrange;
        std::string text;
        // Holds for most cases because the call to the installer is what counts, not its outcome:
        // even a package that the helper rejects leaves the application marked as changed.
        bool changed = true;
    };
    const std::vector<Case> cases = {
        {"the helper rejects the package",
         [this] { helper_.behaviour = [] { return std::expected<void, UpdateErrorValue>(std::unexpected(UpdateErrorValue(ClassifiedError(PackageAuthenticationError(ErrorKind::helperRevalidationFailed))))); }; },
         PackageAuthenticationError(ErrorKind::helperRevalidationFailed).description()},
        {"the application stays before", [this] { controller_.answers = {false}; },
         PackageAuthenticationError(ErrorKind::targetApplicationCouldNotTerminateBeforeInstallation).description(), false},
        {"the installer relaunched it and it stays", [this] { controller_.answers = {true, false}; },
         PackageAuthenticationError(ErrorKind::targetApplicationCouldNotTerminateAfterInstallation).description()},
        {"the old version stays",
         [this] { helper_.behaviour = [] { return std::expected<void, UpdateErrorValue>(); }; },
         "The installed version was 6.0.0, but 6.0.11 (39959) was required."},
        {"the receipt is missing",
         [this] { helper_.behaviour = [this] { writeZoom("6.0.11 (39959)", "6.0.11.39959"); return std::expected<void, UpdateErrorValue>(); }; },
         "The expected package receipt us.zoom.pkg.videomeeting was not present after installation."},
    };
    for (const Case& item : cases) {
        // Each round starts again from the old bundle without a receipt. A receipt left by an
        // earlier round would otherwise satisfy the case that expects it to be missing. Removing a
        // file that is not there is no error, so the first round passes too.
        writeZoom("6.0.0", "6.0.0.38000");
        fs::remove(tools_.receiptsFolder() / "us.zoom.pkg.videomeeting.plist");
        // A new controller also sets `calls` back to 0, and that count is the index into the
        // answers.
        controller_ = FakeController{};
        helper_.behaviour = installsTheNewVersion();
        tracker_.setState(false);
        item.arrange();
        // The clock runs on from round to round, so the time a case took has to be measured as a
        // difference.
        const double before = clock_.now();
        const auto result = execute();
        ASSERT_FALSE(result) << item.what;
        EXPECT_EQ(describe(result.error()), item.text) << item.what;
        EXPECT_FALSE(executor_->systemMutationInProgress()) << item.what;
        EXPECT_EQ(tracker_.state(), item.changed) << item.what;
        EXPECT_TRUE(scheduler_.state().activeLeases.empty()) << item.what;
        if (std::string(item.what) == "the old version stays") {
            // Twenty captures have nineteen pauses between them, hence 19 seconds and not 20.
            // InstantClock lets them pass without real waiting.
            EXPECT_DOUBLE_EQ(clock_.now() - before, 19) << "twenty captures, a second apart";
        }
    }

    // The installed application changed between the plan and the installation.
    writeZoom("6.0.1", "6.0.1.1");
    // The plan still holds the fingerprint of 6.0.0 from the constructor, so the 6.0.1 now on disk
    // no longer matches it.
    EXPECT_EQ(describe(execute().error()), PackageAuthenticationError(ErrorKind::installedStateChanged).description());
}

// A cancellation from another thread while the run waits for the system-mutation lease is kept:
// the installer never starts once the lease comes. One while the installer runs waits for it.
TEST_F(VerifiedPackageExecutorTest, ACancellationBeforeTheInstallerIsKeptAndOneDuringItWaits) {
    // Held under another id and for another application. The class is exclusive across
    // applications, so the run below has to queue behind it.
    auto held = scheduler_.acquire(
        UpdateResourceRequest{Uuid::random(), dir_ / "Other.app", UpdateMutationResourceClass::systemMutationExclusive}, {});
    ASSERT_TRUE(held);
    // Kept by reference and called directly: the fixture's execute() would build another executor,
    // and the cancel has to reach the very one that is running.
    VerifiedPackageExecutor& cancelled = executor();
    tracker_.setState(false);
    auto run = std::async(std::launch::async, [&] { return cancelled.execute(c_.plan, c_.trust, operation(), nullptr); });
    // A pending request shows that the run has come as far as the lease. A cancel sent sooner
    // would test an earlier point of the run.
    ASSERT_TRUE(test::eventually([&] { return !scheduler_.state().pendingRequests.empty(); }));
    EXPECT_TRUE(cancelled.cancelUnlessInstalling());
    // Released only after the cancel, so by the time the run can get its lease the cancellation is
    // already on record.
    scheduler_.release(*held);
    const auto ended = run.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(isExecutorCancellation(ended.error())) << describe(ended.error());
    // Still false because the installer was not called. Together with the unchanged tracker and
    // the old version on disk, this shows that the cancelled run touched nothing.
    EXPECT_FALSE(helper_.mutationFlagSeen);
    EXPECT_EQ(tracker_.state(), false);
    EXPECT_EQ(InstalledAppFingerprint::capture(bundle_)->version, "6.0.0");
    EXPECT_TRUE(scheduler_.state().activeLeases.empty());

    VerifiedPackageExecutor& installing = executor();
    bool refusedDuringInstall = false;
    // execute() below emplaces another executor in the same optional, so `installing` names that
    // one by the time this behaviour runs. The captured installation is only prepared here; the
    // bundle is written when install() is called.
    helper_.behaviour = [&, install = installsTheNewVersion()] {
        // False means that the cancel was refused. The installation then goes on and the run must
        // still succeed.
        refusedDuringInstall = !installing.cancelUnlessInstalling();
        return install();
    };
    // Can succeed because the cancelled run left 6.0.0 in place, which is what the plan's
    // fingerprint asks for.
    ASSERT_TRUE(execute());
    EXPECT_TRUE(refusedDuringInstall);
    EXPECT_EQ(tracker_.state(), true);
}

// An installed bundle whose seal no longer validates but whose executable still shows the
// publisher: the acceptance is written to the operation's log whether or not progress is reported.
TEST_F(VerifiedPackageExecutorTest, AcceptedSealDriftReachesTheOperationsLogWithoutAReporter) {
    // Reads the same team from the executable that the trust profile below records. With the
    // fixture's NoPublisher there would be nothing to compare that team with.
    struct SamePublisher final : InstalledExecutablePublisherInspecting {
        std::optional<std::string> inspect(const fs::path&) const override { return std::string(test::PackageCase::kTeam); }
    } samePublisher;
    // Moves the plan from its registered profile to publisher continuity, the authorization under
    // which this test expects the drift to be accepted.
    c_.plan.packageVerificationAuthorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
    c_.trust.installedCodeIdentity = InstalledCodeIdentity::invalid(-67054, std::string(test::PackageCase::kTeam), "us.zoom.xos", std::nullopt);
    auto d = dependencies();
    d.installedExecutablePublisherInspector = &samePublisher;
    // A local executor with its own dependencies; it hides the fixture's executor() for the rest
    // of this test.
    VerifiedPackageExecutor executor(std::move(d));
    std::vector<std::string> lines;
    VerifiedPackageOperation withLog = operation();
    withLog.log = [&lines](std::string_view line, LogLevel) { lines.emplace_back(line); };
    (void)executor.execute(c_.plan, c_.trust, withLog, nullptr);
    // Compared as a whole list, so this must be the only line the run writes to the log. How the
    // run itself ends is left open.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Installed resource seal drift accepted for replacement preflight | executablePublisher=verified"}));
}

TEST_F(VerifiedPackageExecutorTest, OnlyANonEmptyRegularFileIsHashed) {
    const auto hashed = VerifiedPackageExecutor::computeFileSHA256(dir_.write("one", "a"));
    ASSERT_TRUE(hashed);
    // The digest of the single letter a. One byte more, such as a line end, would change both the
    // digest and the count.
    EXPECT_EQ(hashed->sha256, "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    EXPECT_EQ(hashed->byteCount, 1);
    // Points at the file that was just hashed, so the refusal is due to the link itself and not to
    // what it leads to.
    fs::create_symlink(dir_ / "one", dir_ / "link");
    // An empty file, a link and a folder get the same error, so a caller cannot tell from it which
    // of them it met.
    for (const fs::path& path : {dir_.write("empty", ""), dir_ / "link", dir_.path()})
        EXPECT_EQ(describe(VerifiedPackageExecutor::computeFileSHA256(path).error()),
                  PackageAuthenticationError(ErrorKind::packageRelationshipMismatch).description())
            << path;
}

}  // namespace
}  // namespace tandrel

// What the user is told at the end of a run, for every kind of executor: the operation manager over
// the real ledger and the real plan execution service, which runs the real Sparkle, custom,
// verified-package, App Store and Homebrew executors. A run cancelled while it waits for its first
// lease, or refused before it changed anything, ends cancelled or failed with the application
// untouched, never "Installed state needs verification"; a failure after the application was
// changed needs that verification; a success is completed.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "execution/UpdateOperationManager.h"
#include "execution/UpdateRelauncher.h"
#include "install/AppStoreUpdateExecutor.h"
#include "install/ArtifactExecutorFixture.h"
#include "install/CustomUpdateExecutor.h"
#include "install/HomebrewPlanExecutor.h"
#include "install/PlanDriverFixtures.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/UpdatePlanExecutionService.h"
#include "install/VerifiedPackageExecutor.h"
#include "install/VerifiedPackageProfiles.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "execution/UpdateExecutionError.h"
#include "platform/AppStoreQueue.h"
#include "platform/ApplicationOpener.h"
#include "platform/UserDefaults.h"
#include "settings/UpdateHealthMonitor.h"
#include "support/ModelFixtures.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using S = UpdateOperationState;

// The process id keeps the bundle identifiers of test processes running side by side apart.
const std::string kFoo = "com.example.endings." + std::to_string(::getpid());
constexpr const char* kHost = "downloads.example.com";

enum class Kind { sparkle, custom, package, appStore, homebrew };
// The order follows how far a run gets. The first two cells must leave the bundle untouched; the
// last two are allowed to alter it.
enum class Cell { cancelledInLeaseWait, refusedBeforeChange, failedAfterChange, succeeded };

const char* name(Kind kind) {
    switch (kind) {
        case Kind::sparkle: return "Sparkle";
        case Kind::custom: return "custom";
        case Kind::package: return "verified package";
        case Kind::appStore: return "App Store";
        case Kind::homebrew: return "Homebrew";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new kind lacks a name.
    return "";
}
const char* name(Cell cell) {
    switch (cell) {
        case Cell::cancelledInLeaseWait: return "cancelled in the lease wait";
        case Cell::refusedBeforeChange: return "refused before any change";
        case Cell::failedAfterChange: return "failed after a change";
        case Cell::succeeded: return "succeeded";
    }
    return "";
}

// Every sleep ends at once, with the time moved on to its end.
class SkippingClock final : public Clock {
public:
    double now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    bool sleepUntil(double instant, std::stop_token stop = {}) override {
        std::lock_guard lock(mutex_);
        // Taking the larger value keeps time from running backwards when the requested instant has
        // already passed. Asked to sleep until 5 at time 8, the clock stays at 8.
        now_ = std::max(now_, instant);
        // False reports that a stop was requested, so a cancelled waiter can tell that apart from
        // a finished sleep.
        return !stop.stop_requested();
    }

private:
    mutable std::mutex mutex_;
    double now_ = 0;
};

// Opens nothing: no application of these runs was running.
class NoOpener final : public ApplicationOpening {
public:
    std::expected<std::optional<RunningApplication>, std::string> openApplication(const fs::path&, std::stop_token) override {
        // This is a success that holds no application, which differs from the error string the
        // interface also allows.
        return std::optional<RunningApplication>{};
    }
};

// Members are initialised in the order they are declared, and several take an earlier one: the
// ledger needs the health monitor, the policy needs the defaults, and paths are built from the
// base fixture's directory. Keep those dependencies in front when adding members.
struct OperationEndingTableTest : ::testing::Test, test::ArtifactExecutorFixture {
    UpdateHealthMonitor health;
    UpdateTransactionCoordinator ledger{health};
    UserDefaults defaults{dir / "defaults", "com.tandrel.pro"};
    UpdateMutationPolicy policy{defaults, std::map<std::string, std::string>{}};
    std::unique_ptr<UnknownArtifactPromotionAuthenticator> promotion;
    NoOpener opener;
    // Given to the executors, so their waits and retries cost no real time. The operation manager
    // uses the base fixture's clock instead.
    SkippingClock pauses;
    UnavailableAppStoreQueue store;
    test::FakeRunningApplications desktop;
    std::unique_ptr<UpdatePlanExecutionService> service;
    std::shared_ptr<UpdateOperationManager> manager;

    // The Homebrew executor's brew: a script whose upgrade does what the cell asks.
    fs::path brew = dir / "brew-bin/brew";
    std::shared_ptr<BrewCommandExecutor> brewCommands;
    std::unique_ptr<HomebrewPlanExecutor> homebrew;
    // The helper's answer to a `mas` command of the App Store executor.
    std::function<std::expected<std::string, PrivilegedCommandError>()> masAnswer;
    fs::path mas = dir / "mas-bin/mas";

    // The cell's application and update.
    Kind kind = Kind::sparkle;
    fs::path installed;
    // Taken when the application is created and compared after the run, to show that a cancelled
    // or refused run left its content alone.
    std::string originalDigest;
    AppInstallation installation;
    AppUpdateInfo info;
    InstalledAppFingerprint before;
    // Read by the verification callback while a run is under way. arrange() sets it anew for each
    // cell, so no value carries over.
    bool verificationFails = false;

    void SetUp() override {
        // The bundles and archives are built with these tools. A skip here leaves the manager
        // empty, which TearDown() tolerates because resetting an empty pointer does nothing.
        if (!test::machOToolsAvailable()) GTEST_SKIP() << "the LLVM Mach-O tools are not installed";
        makeInstaller();
        promotion = std::make_unique<UnknownArtifactPromotionAuthenticator>(
            std::make_shared<SecurityInstalledCodeIdentityInspector>(apps.anchors()), validator, TypedPlanHosts{});

        // Only the directory is made here. The script itself is written by writeBrew() for each
        // Homebrew cell, before the run that calls it.
        fs::create_directories(brew.parent_path());
        BrewCommandExecutor::Options brewOptions;
        brewOptions.processRunner = runner;
        brewOptions.architectureContext = context;
        brewOptions.locator = BrewLocator::at(brew);
        brewOptions.baseEnvironment = EnvironmentMap{{"PATH", "/usr/bin:/bin"}};
        brewCommands = std::make_shared<BrewCommandExecutor>(brewOptions);
        HomebrewPlanExecutor::Dependencies h;
        // The preflight succeeds at once, so a refusal in a Homebrew cell has to come from the
        // plan or from brew and not from the helper.
        h.helperPreflight = [](std::stop_token) -> std::expected<void, WardkeepPreflightError> { return {}; };
        h.architectureContext = context;
        h.commandExecutor = brewCommands;
        // The cask facts count as loaded and describe an ordinary application cask, which keeps
        // the executor off its package path and makes loading a no-op.
        h.caskFacts.isLoaded = [] { return true; };
        h.caskFacts.ensureLoaded = [] {};
        h.caskFacts.isPackageInstaller = [](const std::string&) { return false; };
        h.caskFacts.isPackageBased = [](const std::string&) { return false; };
        h.runningApplications = &desktop;
        // An empty process table: no ids are listed, no id has a path, and no signal is delivered.
        // Nothing on the machine running the tests can influence or be touched by a run.
        h.processControl = AppProcessControl{[] { return std::vector<std::int32_t>{}; },
                                             [](std::int32_t) { return std::optional<fs::path>{}; },
                                             [](std::int32_t, int) { return false; }, [](std::stop_token) { return true; }};
        h.caskroomRoots = {dir / "Caskroom"};
        h.clock = &pauses;
        homebrew = std::make_unique<HomebrewPlanExecutor>(std::move(h));

        UpdatePlanExecutionService::Dependencies d;
        d.artifactDownloader = &downloads;
        d.artifactStager = &staging;
        d.processRunner = runner;
        d.resourceScheduler = &scheduler;
        d.homebrewExecutor = homebrew.get();
        // The service receives factories rather than executors, so each call builds a new executor
        // from the fixture's current services and no executor state is shared through this
        // factory.
        d.makeSparkleExecutor = [this] {
            return std::make_unique<SparkleUpdateExecutor>(sparkleExecutorDependencies(executorServices()));
        };
        d.makeCustomExecutor = [this] {
            CustomUpdateExecutor::Dependencies e = customExecutorDependencies(executorServices());
            e.processRunner = runner;
            // The manager below gets the same authenticator, so both work with one object.
            e.unknownPromotionAuthenticator = promotion.get();
            return std::make_unique<CustomUpdateExecutor>(std::move(e));
        };
        d.makeVerifiedPackageExecutor = [this] {
            VerifiedPackageExecutor::Dependencies e;
            e.architectureContext = context;
            e.downloader = &downloads;
            e.artifactStager = &staging;
            e.inspector = &unusedPackageParts;
            e.installer = &unusedPackageParts;
            e.processRunner = runner;
            e.scheduler = &scheduler;
            e.registry = builtInPackageVerificationRegistry();
            e.applicationController = &unusedPackageParts;
            e.installedExecutablePublisherInspector = &unusedPackageParts;
            e.clock = &pauses;
            return std::make_unique<VerifiedPackageExecutor>(std::move(e));
        };
        d.makeAppStoreDriver = [this]() -> std::unique_ptr<AppStoreDriver> {
            AppStoreUpdateExecutor::Dependencies e;
            e.clock = &pauses;
            // Calls masAnswer at the time of the command instead of copying it now. The function
            // is still empty during SetUp(), and arrange() fills it for each App Store cell.
            e.runPrivileged = [this](const std::string&, const std::vector<std::string>&, double, std::stop_token) {
                return masAnswer();
            };
            // The only place searched for the tool, so creating or removing this one file decides
            // whether the executor finds it.
            e.masCandidates = {mas};
            e.store = &store;
            e.runningApplications = &desktop;
            e.quitPrompt = &prompt;
            e.forceCloseRunningApps = [] { return false; };
            e.ownBundleIdentifier = "com.tandrel.pro";
            return std::make_unique<AppStoreUpdateExecutor>(std::move(e));
        };
        d.wallClock = [this] { return wallNow; };
        service = std::make_unique<UpdatePlanExecutionService>(std::move(d));

        UpdateOperationManager::Dependencies m;
        m.main = &main;
        m.clock = &clock;
        m.transactionCoordinator = &ledger;
        m.planExecutor = service.get();
        m.mutationPolicy = &policy;
        m.unknownPromotion = promotion.get();
        m.relauncher = std::make_shared<UpdateRelauncher>(opener, runningApplications, clock, [this] { return wallNow; },
                                                          [](const Uuid&, const std::string&, const fs::path&, double) {
                                                              return true;
                                                          });
        // An empty plan is enough, because each run is handed the prepared execution from
        // arrange() directly.
        m.planBuilder = [](const AppInstallation&, const AppUpdateInfo&, const ArchitectureContext&) { return UpdatePlan{}; };
        m.architectureContext = context;
        m.wallClock = [this] { return wallNow; };
        manager = UpdateOperationManager::make(std::move(m));
    }
    // Lets go of the manager before the members it was given pointers to are destroyed.
    void TearDown() override { manager.reset(); }

    // Nothing past the package's download is reached in these runs.
    struct UnusedPackageParts final : PackageArtifactInspecting,
                                      VerifiedPackageInstalling,
                                      VerifiedPackageApplicationControlling,
                                      InstalledExecutablePublisherInspecting {
        std::expected<PackageArtifactInspection, UpdateErrorValue> inspect(
            const fs::path&, const DownloadedArtifact&, const DownloadedArtifact&, const ArtifactExecutionPlan&,
            const std::optional<PackageVerificationProfile>&, const std::set<PackageSourceIntegrityMechanism>&,
            const ArchitectureContext&, const Uuid&, std::stop_token) override {
            return std::unexpected(ForeignError{"not inspected"});
        }
        std::expected<void, UpdateErrorValue> install(const AuthenticatedPackage&, const DownloadedArtifact&) override {
            return std::unexpected(ForeignError{"not installed"});
        }
        bool terminateApplication(const std::string&) override { return true; }
        std::optional<std::string> inspect(const fs::path&) const override { return std::nullopt; }
    } unusedPackageParts;

    // The package and Homebrew kinds share a provider. What separates them is the plan: a pkg
    // artifact with Homebrew evidence for one, a cask upgrade for the other. "github" stands for
    // the custom sources.
    static std::string provider(Kind kind) {
        switch (kind) {
            case Kind::sparkle: return "sparkle";
            case Kind::custom: return "github";
            case Kind::package: return "homebrew";
            case Kind::appStore: return "appStore";
            case Kind::homebrew: return "homebrew";
        }
        return "";
    }
    SourceIdentifier source() const { return SourceIdentifier::make(provider(kind)); }

    // Foo 1.0 in an application folder of the cell's own.
    void makeFoo(const std::string& folder) {
        AppOptions options;
        options.bundleIdentifier = kFoo;
        // Only the Sparkle application carries the public key against which the update's signature
        // can be checked.
        options.sparkleKey = kind == Kind::sparkle;
        installed = ArtifactExecutorFixture::makeApp(dir / folder, "1.0", options);
        if (kind == Kind::appStore) {
            fs::create_directories(installed / "Contents/_MASReceipt");
            std::ofstream(installed / "Contents/_MASReceipt/receipt") << "receipt of 1.0";
        }
        // Digest and fingerprint are taken after the receipt is written. Taken earlier, they would
        // not describe the bundle the run starts with, and an App Store cell would look changed
        // before anything happened.
        originalDigest = test::contentDigestOf(installed);
        before = *InstalledAppFingerprint::capture(installed);
        installation = test::makeInstallation("1.0", "1.0", kFoo, installed, provider(kind));
        installation.name = "Foo";
        // The cask name recorded here is what the plan's token is held against: "foo" matches,
        // while the "bar" of the refused cell does not.
        if (kind == Kind::homebrew) installation.homebrewStatus = HomebrewStatus::adopted("foo");
        std::map<std::string, std::string> payload;
        // The same product number appears in the App Store plan as 497, so candidate and plan name
        // one product.
        if (kind == Kind::appStore) payload = {{"appStoreID", "497"}};
        info = test::makeCandidate("1.1", "1.1", provider(kind), payload);
    }
    // Rewrites Foo as 1.1 where it is installed, as a finished update leaves it.
    void installFoo2() {
        // Built aside and cleared first, so that leftovers of an earlier call cannot mix into the
        // new bundle.
        const fs::path staged = dir / "staged";
        fs::remove_all(staged);
        AppOptions options;
        options.bundleIdentifier = kFoo;
        const fs::path next = ArtifactExecutorFixture::makeApp(staged, "1.1", options);
        if (kind == Kind::appStore) {
            fs::create_directories(next / "Contents/_MASReceipt");
            // The receipt text differs from that of 1.0, so the receipt changes together with the
            // bundle, as after a real App Store update.
            std::ofstream(next / "Contents/_MASReceipt/receipt") << "receipt of 1.1";
        }
        // The old bundle has to go first, since a rename cannot replace a directory that still has
        // contents. Both paths lie under the fixture's directory, which lets the rename move the
        // bundle without copying.
        fs::remove_all(installed);
        fs::rename(next, installed);
    }

    ExecutionPlanIdentity identity() const {
        // The fingerprint of 64 characters must equal the one prepared() puts in the trust
        // profile, because both describe the same candidate.
        return ExecutionPlanIdentity{info.id, UpdateCandidateFingerprint{std::string(64, 'f')}, installation.id, source(),
                                     before};
    }
    // Size, digest and signature are all computed from the given bytes, so the plan matches a
    // download only if exactly those bytes are served. For a zip the address ends in
    // "/Foo-1.1.zip", the path under which arrange() serves the archive. The size is held to at
    // least 1, so empty input would still declare one byte.
    ArtifactExecutionPlan artifactPlan(ArtifactType type, const std::string& bytes) const {
        const std::string extension(rawValue(type));
        const Url url = *Url::parse(std::string("https://") + kHost + "/Foo-1.1." + extension);
        const Url origin = *Url::parse(std::string("https://") + kHost + "/appcast.xml");
        const bool package = kind == Kind::package;
        std::vector<SourceAuthenticationEvidence> evidence;
        // The evidence ties the package to the cask "foo" as well as to the transport. The other
        // kinds pass no evidence here.
        if (package) evidence = {SourceAuthenticationEvidence::httpsTransport(), SourceAuthenticationEvidence::homebrewTransaction("foo")};
        return ArtifactExecutionPlan{
            .identity = identity(),
            .artifact = ArtifactCandidate::make("Foo-1.1", url, type, {}, std::int64_t(std::max<std::size_t>(bytes.size(), 1)),
                                                sha256Hex(bytes), kind == Kind::sparkle ? std::optional(base64Encode(edKey.sign(bytes))) : std::nullopt,
                                                origin),
            .installStrategy = package ? InstallStrategy::pkgInstall : InstallStrategy::replaceApp,
            .expectedBundleIdentifier = kFoo,
            .expectedVersion = NormalizedVersion::make("1.1"),
            .expectedBuild = "1.1",
            .minimumOSRequirement = MinimumOSRequirementEvidence::absent(),
            .sourceEvidence = SourceEvidence::make(source(), package ? std::optional<std::string>("foo") : std::nullopt,
                                                   std::nullopt, origin, evidence),
            .publisherMigrationEnvelope = std::nullopt,
            .packageVerificationAuthorization =
                package ? std::optional(PackageVerificationAuthorization::sourceBoundPublisherContinuity()) : std::nullopt,
            .verificationRequirements = {},
        };
    }
    // Repeats the plan's application, candidate, source and fingerprint in the trust profile. Plan
    // and profile are two accounts of one update, so a change to one side needs the same change on
    // the other.
    PreparedUpdateExecution prepared(SourceExecutionPlan plan) const {
        ApplicationTrustProfile profile;
        profile.applicationID = installation.id;
        profile.candidateID = info.id;
        profile.candidateFingerprint = UpdateCandidateFingerprint{std::string(64, 'f')};
        profile.source = source();
        profile.installedFingerprint = before;
        profile.expectedBundleIdentifier = kFoo;
        profile.installedCodeIdentity = InstalledCodeIdentity::appleSigned(test::SignedAppFixtures::kTeam, kFoo, std::nullopt);
        profile.sourceEvidence.usesHTTPSTransport = true;
        // Only Sparkle adds an accepted signature authentication, matching the signature that
        // artifactPlan() adds for the same kind.
        if (kind == Kind::sparkle) {
            AcceptedSourceAuthentication sparkle;
            sparkle.kind = AcceptedSourceAuthentication::Kind::sparkleEd25519;
            profile.sourceEvidence.authentication.insert(sparkle);
        }
        return PreparedUpdateExecution{provider(kind), std::move(plan), std::move(profile)};
    }

    // The brew script: "info" confirms the cask at 1.1; an upgrade installs 1.1 or fails.
    void writeBrew(bool upgradeSucceeds) {
        const fs::path next = dir / "brew-next";
        fs::remove_all(next);
        AppOptions options;
        options.bundleIdentifier = kFoo;
        // The release is built while the script is written, so the upgrade only has to copy a
        // finished bundle and needs no tools of its own.
        const fs::path release = ArtifactExecutorFixture::makeApp(next, "1.1", options);
        std::ofstream script(brew);
        script << "#!/bin/sh\n"
               << "case \"$1\" in\n"
               << "  info) echo '{\"casks\":[{\"token\":\"foo\",\"version\":\"1.1\",\"installed\":\"1.1\",\"outdated\":false}]}'; exit 0;;\n"
               << "esac\n";
        // The steps are chained, so the script reports success only after the copy has worked. If
        // a step fails, control falls through to the error lines below and the script exits with
        // 1.
        if (upgradeSucceeds)
            script << "rm -rf '" << installed.string() << "' && cp -R '" << release.string() << "' '" << installed.string()
                   << "' && exit 0\n";
        script << "echo 'Error: the download of foo failed' >&2\nexit 1\n";
        // Closing writes out what is still buffered, so the script is complete before anything
        // starts it.
        script.close();
        // A file created through a stream is not executable, and brew is started as a program.
        fs::permissions(brew, fs::perms::owner_all);
    }

    // The cell's plan, with everything around it arranged for the cell.
    PreparedUpdateExecution arrange(Cell cell) {
        const bool changes = cell == Cell::failedAfterChange || cell == Cell::succeeded;
        verificationFails = cell == Cell::failedAfterChange;
        switch (kind) {
            case Kind::sparkle:
            case Kind::custom:
            case Kind::package: {
                const ArtifactType type = kind == Kind::package ? ArtifactType::pkg : ArtifactType::zip;
                // Placeholder content for cells that must not get as far as installing. The plan
                // then declares 10 bytes and their digest, but nothing is served at its address,
                // so the refused cell ends at the download.
                std::string bytes = "not served";
                if (changes) {
                    AppOptions options;
                    options.bundleIdentifier = kFoo;
                    // The new version carries the same key setting as the installed one, so a
                    // Sparkle update does not appear to drop its key.
                    options.sparkleKey = kind == Kind::sparkle;
                    bytes = ArtifactExecutorFixture::archive(type, "1.1", options);
                    serve("/Foo-1.1." + std::string(rawValue(type)), bytes);
                }
                return prepared(artifactPlan(type, bytes));
            }
            case Kind::appStore: {
                // Removed for each cell, because the file may remain from the previous one. The
                // refused cell leaves it missing, so the executor finds no tool to run.
                fs::remove(mas);
                if (cell != Cell::refusedBeforeChange) {
                    fs::create_directories(mas.parent_path());
                    // The content hardly matters: the command goes through runPrivileged, which
                    // answers from masAnswer.
                    std::ofstream(mas) << "#!/bin/sh\n";
                }
                // The cell is captured by value because the function is called during run(), after
                // arrange() has returned.
                masAnswer = [this, cell]() -> std::expected<std::string, PrivilegedCommandError> {
                    if (cell == Cell::succeeded) {
                        installFoo2();
                        return std::string("==> Upgrading Foo");
                    }
                    return std::unexpected(PrivilegedCommandError(PrivilegedCommandRunnerError::executionFailed(1, "mas: no network")));
                };
                // The failure of this kind comes from the mas command itself, so verification is
                // left to succeed. Although the bundle stays as it was, a command that started and
                // failed cannot prove that, and the run still needs verification.
                verificationFails = false;
                AppStoreExecutionPlan plan;
                plan.identity = identity();
                plan.productIdentifier = 497;
                plan.expectedBundleIdentifier = kFoo;
                plan.expectedVersion = NormalizedVersion::make("1.1");
                plan.expectedBuild = "1.1";
                return prepared(plan);
            }
            case Kind::homebrew: {
                // The failing script leaves the bundle alone, yet the run counts as a possible
                // change, because brew had already been started when the error came back.
                writeBrew(cell == Cell::succeeded);
                verificationFails = false;
                HomebrewExecutionPlan plan;
                plan.identity = identity();
                plan.operation = HomebrewOperation::upgradeCask;
                plan.permittedOperations = {HomebrewOperation::upgradeCask};
                // A plan for another cask than the one that owns the application is refused.
                plan.token = cell == Cell::refusedBeforeChange ? "bar" : "foo";
                plan.artifactProfile = HomebrewArtifactProfile::applicationBundle();
                plan.expectedBundleIdentifier = kFoo;
                plan.expectedVersion = NormalizedVersion::make("1.1");
                plan.expectedBuild = "1.1";
                return prepared(plan);
            }
        }
        // Not reached for the five kinds, which all return inside the switch.
        return prepared(UserActionPlan{});
    }

    struct Ending {
        std::expected<void, UpdateErrorValue> result;
        std::shared_ptr<AppUpdateOperation> operation;
    };
    // Drives one update from registration to its end. The work runs on a second thread while this
    // one serves the main executor, since the run needs both to make progress.
    Ending run(const PreparedUpdateExecution& update, Cell cell) {
        auto operation = manager->makeOperation(installation, info);
        // Registration puts the operation in the ledger, where the test later looks up its
        // snapshot, so it comes before the run starts.
        EXPECT_TRUE(manager->registerTransaction(update, operation));
        UpdateOperationManager::RunContext c;
        c.app.installation = installation;
        c.app.updateInfo = info;
        // Stands in for reading back the installed version. With the flag set, the update is
        // already in place when this reports an error, which produces the failure after a change
        // for Sparkle.
        c.verifyProviderUpdate = [this](AppUpdateOperation&) -> std::expected<void, UpdateErrorValue> {
            if (verificationFails) return std::unexpected(ForeignError{"The installed version could not be read back."});
            return {};
        };
        // The self-update's lease holds every other lease back until it is released.
        std::optional<UpdateResourceLease> selfUpdate;
        if (cell == Cell::cancelledInLeaseWait) {
            auto lease = scheduler.acquire(
                UpdateResourceRequest{Uuid::random(), dir / "Tandrel.app", UpdateMutationResourceClass::selfUpdateExclusive}, {});
            EXPECT_TRUE(lease);
            // A failed expectation does not end the function, so the lease is checked again before
            // it is dereferenced.
            if (lease) selfUpdate = *lease;
        }
        std::optional<std::expected<void, UpdateErrorValue>> result;
        // Set after the result is stored, so a waiter that sees it true knows the run has
        // returned. The result itself is read only after the join.
        std::atomic<bool> done{false};
        std::jthread worker([&] {
            result = manager->startProviderTask(update, operation, c);
            done = true;
        });
        std::optional<std::jthread> canceller;
        if (cell == Cell::cancelledInLeaseWait) {
            // Waits until the run is really queued for its lease, because an earlier cancel would
            // test a different moment. The second condition ends the wait at once if the run
            // finishes without queueing, instead of after 60 seconds.
            EXPECT_TRUE(main.runUntil([&] { return !scheduler.state().pendingRequests.empty() || done; },
                                      std::chrono::seconds(60)));
            // Cancelling happens on a thread of its own, so this one can go on serving the main
            // executor in the wait that follows.
            canceller.emplace([&] { manager->cancel(operation); });
        }
        EXPECT_TRUE(main.runUntil([&] { return done.load(); }, std::chrono::seconds(120)));
        worker.join();
        canceller.reset();
        // Released only after the run has ended. Any earlier, the waiting run could obtain its
        // lease and go on to install.
        if (selfUpdate) scheduler.release(*selfUpdate);
        // Runs what the worker left queued for the main executor, so that state and log lines are
        // up to date when the caller reads them.
        main.runPending();
        return Ending{*result, operation};
    }
};

TEST_F(OperationEndingTableTest, EachExecutorsEndingSaysWhatHappenedToTheApplication) {
    constexpr const char* kNeedsVerification = "Installed state needs verification";
    // Gives each cell a folder of its own, so no run sees the bundle of another. Of the 20
    // combinations 4 are skipped, which leaves the folders Applications-1 to Applications-16.
    int folder = 0;
    for (const Kind k : {Kind::sparkle, Kind::custom, Kind::package, Kind::appStore, Kind::homebrew}) {
        for (const Cell cell : {Cell::cancelledInLeaseWait, Cell::refusedBeforeChange, Cell::failedAfterChange,
                                Cell::succeeded}) {
            // Package installation through the helper is shown end to end elsewhere; here its run
            // ends at the download, as it does without the helper.
            if (k == Kind::package && (cell == Cell::failedAfterChange || cell == Cell::succeeded)) continue;
            // Custom sources install only what a publisher identity the fixture lacks vouches for.
            if (k == Kind::custom && (cell == Cell::failedAfterChange || cell == Cell::succeeded)) continue;
            SCOPED_TRACE(std::string(name(k)) + ", " + name(cell));
            kind = k;
            makeFoo("Applications-" + std::to_string(++folder));
            const PreparedUpdateExecution update = arrange(cell);
            const Ending ending = run(update, cell);
            const AppUpdateOperation& operation = *ending.operation;
            const auto snapshot = ledger.snapshot(operation.id());
            // The snapshot is dereferenced next, so a missing one ends the whole test here.
            ASSERT_TRUE(snapshot);
            // The ledger and the operation hold the state separately, and both must tell the same
            // ending.
            EXPECT_EQ(snapshot->state, operation.state());
            // Joins the operation's log into one text, used for the cancellation check and printed
            // with failed expectations to show how far the run got.
            const auto lines = [&] {
                std::string all;
                for (const LogMessage& line : operation.logMessages()) all += line.message + "\n";
                return all;
            }();
            switch (cell) {
                case Cell::cancelledInLeaseWait:
                    // Asserted and not merely expected, since reading the error of a successful
                    // result is undefined.
                    ASSERT_FALSE(ending.result);
                    EXPECT_TRUE(isRunCancellation(ending.result.error())) << describe(ending.result.error());
                    EXPECT_EQ(operation.state(), S::cancelled) << lines;
                    // A cancellation is no failure, so there must be nothing to present to the
                    // user.
                    EXPECT_FALSE(operation.failurePresentation());
                    EXPECT_NE(lines.find("Update cancelled by user"), std::string::npos) << lines;
                    break;
                case Cell::refusedBeforeChange:
                    ASSERT_FALSE(ending.result);
                    EXPECT_EQ(operation.state(), S::failed) << lines;
                    ASSERT_TRUE(operation.failurePresentation());
                    EXPECT_NE(operation.failurePresentation()->title, kNeedsVerification);
                    // Looks for a phrase of the recovery message, so the warning is caught even if
                    // it appeared under another title.
                    EXPECT_EQ(operation.failurePresentation()->message.find("cannot prove"), std::string::npos);
                    break;
                case Cell::failedAfterChange:
                    ASSERT_FALSE(ending.result);
                    EXPECT_EQ(operation.state(), S::recoveryRequired) << lines;
                    ASSERT_TRUE(operation.failurePresentation());
                    EXPECT_EQ(operation.failurePresentation()->title, kNeedsVerification);
                    break;
                case Cell::succeeded:
                    // The streamed text is evaluated only when the expectation fails, so the error
                    // is not read from a successful result.
                    EXPECT_TRUE(ending.result) << describe(ending.result.error()) << "\n" << lines;
                    EXPECT_EQ(operation.state(), S::completed) << lines;
                    EXPECT_FALSE(operation.failurePresentation());
                    break;
            }
            // Checked only where the bundle must be untouched. It compares the content on disk, so
            // it holds whatever state the operation reports.
            if (cell == Cell::cancelledInLeaseWait || cell == Cell::refusedBeforeChange) {
                EXPECT_EQ(test::contentDigestOf(installed), originalDigest);
            }
            // Whatever the ending, the run must have given back its leases. One left behind could
            // block the next cell, which uses the same scheduler.
            EXPECT_TRUE(scheduler.state().activeLeases.empty());
        }
    }
}

}  // namespace
}  // namespace tandrel

/*
 * Builds everything that turns a chosen update into an installed one, and owns it for the life of
 * the program. An update enters at the execution coordinator, goes to the operation manager, and
 * from there to the plan execution service, which gets its executor from a factory here or uses
 * the shared Homebrew one. Those executors share the downloads, staging, leases, helper client and
 * bundle installer by plain pointer, so these parts must outlive every run. Start-up recovery ties
 * in twice: it is told of verified relaunches and it settles failed updates.
 */
#include "app/assembly/InstallPath.h"

#include <unistd.h>

#include <mutex>

#include "app/main/AlertLicenseReview.h"
#include "app/shell/AlertQuitPrompt.h"
#include "app/assembly/HomebrewAssembly.h"
#include "app/assembly/RecoveryAssembly.h"
#include "app/assembly/SourcesAssembly.h"
#include "base/Dates.h"
#include "base/Log.h"
#include "download/ArtifactDownloadService.h"
#include "download/ArtifactStagingService.h"
#include "download/UpdateResourceScheduler.h"
#include "engine/AppFilterEngine.h"
#include "execution/UpdateExecutionCoordinator.h"
#include "execution/UpdateOperationManager.h"
#include "execution/UpdateRelauncher.h"
#include "helper/SystemdDaemonService.h"
#include "helper/WardkeepClient.h"
#include "homebrew/HomebrewCaskIndex.h"
#include "install/AppProcessCleanup.h"
#include "install/AppStoreUpdateExecutor.h"
#include "install/ArtifactExecutorWiring.h"
#include "install/CustomUpdateExecutor.h"
#include "install/DefaultRecoveryFileMutator.h"
#include "install/HomebrewPlanExecutor.h"
#include "install/PackageArtifactInspector.h"
#include "install/SparkleUpdateExecutor.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "install/UpdatePlanExecutionService.h"
#include "install/VerifiedPackageExecutor.h"
#include "install/VerifiedPackageInstaller.h"
#include "install/VerifiedPackageProfiles.h"
#include "library/ITunesLookup.h"
#include "model/SparkleSignature.h"
#include "model/UpdateMutationPolicy.h"
#include "operations/UpdateTransactionCoordinator.h"
#include "operations/UpdateVerificationService.h"
#include "plan/UpdateArchitectureSelection.h"
#include "platform/ApplicationOpener.h"
#include "platform/ArtifactContentDigest.h"
#include "platform/CodeSigningAnchors.h"
#include "platform/NotarizationOracle.h"
#include "platform/ProgramLocation.h"
#include "platform/RunningApplications.h"
#include "platform/UserDefaults.h"
#include "process/ShellExecutor.h"
#include "recovery/AcceptedTrustDecision.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "recovery/DurableUpdateTransactionJournal.h"
#include "recovery/StartupRecoveryCoordinator.h"
#include "recovery/TransactionStoragePreflight.h"
#include "settings/PreferencesStore.h"
#include "sources/ConfigManager.h"
#include "sources/MasOutdatedCache.h"
#include "sources/SourceRegistry.h"
#include "sources/TypedPlanHostTable.h"
#include "trust/AppleCodeNotarization.h"
#include "trust/ApplicationTrustProfileBuilder.h"
#include "trust/ArtifactCompatibilityInspector.h"
#include "trust/SecurityInstalledCodeIdentityInspector.h"
#include "trust/StrictAppleCodeInspector.h"
#include "trust/StrictAppleCodeSignatureValidator.h"
#include "trust/UnknownArtifactPromotionAuthenticator.h"
#include "trust/UserSourceTrust.h"

namespace tandrel {

// The order of the steps is a dependency chain. The helper's client and the running applications
// come before the package parts and the plan execution that point to them, and the bundle
// installer before the recovery mutator built on it. Start-up recovery must exist before the last
// two steps, whose closures copy its shared pointer; copied earlier, it would be null. The
// operation manager comes before the execution coordinator, which is given it.
InstallPath::InstallPath(const GraphServices& graph, const SourcesAssembly& sources, RecoveryAssembly& recovery,
                         const std::filesystem::path& bundle, const ArchitectureContext& architecture)
    : graph_(graph), sources_(sources), recovery_(recovery), architecture_(architecture) {
    makeDownloads();
    makeHelperAndBundleInstaller(bundle);
    makeTrustChecks();
    makePackageParts();
    makePlanExecution();
    recoveryFileMutator_ = std::make_unique<DefaultRecoveryFileMutator>(*bundleInstaller_);
    startupRecovery_ = std::make_shared<StartupRecoveryCoordinator>(
        recovery.journal(), *recoveryFileMutator_, recovery.applicationValidator(), graph.options.wallClock);
    makeOperationManager();
    makeExecutionCoordinator();
}

InstallPath::~InstallPath() = default;

// The update steps' leases, the artifact downloads over the web client's connections, staging
// (the program's own ditto and hdiutil) below the private temporary folder,
// and the ledger of operations (in memory, empty at every launch) counting in the health monitor.
void InstallPath::makeDownloads() {
    const TandrelAppOptions& options = graph_.options;
    const ProgramLocation location = ProgramLocation::current();
    resourceScheduler_ = std::make_unique<UpdateResourceScheduler>(UpdateResourceScheduler::standardLimits());
    // Downloads and staging get separate folders under one parent: a temporary folder of /tmp/t
    // gives /tmp/t/Tandrel/Artifacts here and /tmp/t/Tandrel/Staging below.
    artifactDownloads_ = std::make_unique<ArtifactDownloadService>(options.paths.temporary / "Tandrel" / "Artifacts",
                                                                   ArtifactDownloadService::standardLimits(),
                                                                   sources_.http(), options.shortVersion);
    artifactStaging_ = std::make_unique<ArtifactStagingService>(
        options.paths.temporary / "Tandrel" / "Staging", ArtifactStagingService::Limits{}, *graph_.processRunner,
        ArtifactStagingService::Tools{location.tool("ditto"), location.tool("hdiutil")});
    // The ledger gets the same built-in package registry that the operation manager and the
    // package executor are given further down, so all three work from one set of profiles.
    transactionCoordinator_ = std::make_unique<UpdateTransactionCoordinator>(
        graph_.healthMonitor, UpdateTransactionCoordinator::Options{builtInPackageVerificationRegistry(),
                                                                    TypedPlanHosts{}.caskCatalogueHost});
}

namespace {

// The helper's client: registered as a systemd service of the machine by the installer in the
// running bundle, which pkexec runs once an administrator approves (polkit asks then, so no right
// is held beforehand); the client connects where the registered socket unit listens, or where
// the environment says (a helper started by hand).
WardkeepClientConfiguration helperConfiguration(const std::filesystem::path& bundle, const std::filesystem::path& home,
                                                DurableAcceptedTrustDecisionStore& trustDecisions) {
    WardkeepClientConfiguration configuration;
    // The publisher's anchors, and a build's own anchor that an administrator asked the helper
    // (in its root-owned configuration) to trust: such a copy sets up its helper like a packaged one.
    auto identityCheck = WardkeepRegistrationEnvironment::pinnedIdentityCheck(wardkeepClientAnchors());
    SystemdDaemonService::Setup registrationSetup;
    registrationSetup.bundle = bundle;
    // Checked once, on the first thread that asks.
    struct Known {
        // A once_flag can be neither copied nor moved, while the closure below may be copied as a
        // std::function. Holding this state through a shared pointer lets every copy share one
        // check and one result.
        std::once_flag once;
        bool signedByPublisher = false;
    };
    registrationSetup.publisherSigned = [identityCheck, bundle, known = std::make_shared<Known>()] {
        // Threads that ask during the first check wait for it and then read its result. The answer
        // stands for the rest of the process, even if the bundle changes on disk later.
        std::call_once(known->once, [&] {
            // The requirement asks for three things together: a certificate chain up to Apple, the
            // program's own bundle identifier, and the publisher's team in the leaf certificate.
            auto status = identityCheck(bundle, "anchor apple generic and identifier \"com.tandrel.pro\" and certificate "
                                                "leaf[subject.OU] = \"K9TQMV3XRB\"");
            // Status 0 means the requirement is met. A check that gave no status counts as not
            // signed, so a failure to look never passes for a signature.
            known->signedByPublisher = status && *status == 0;
        });
        return known->signedByPublisher;
    };
    auto registration = std::make_shared<SystemdDaemonService>(registrationSetup);
    // The socket is chosen in three steps: the environment's path, then the path of the registered
    // unit, then the built-in default. The first is logged as a warning, because the program then
    // talks to something other than its registered helper.
    if (auto configured = configuredWardkeepSocketPath()) {
        configuration.socketPath = *configured;
        writeLog("Using the helper socket " + *configured, UpdateLogLevel::warning, "Startup");
    } else {
        configuration.socketPath = registration->registeredSocketPath().value_or(std::string(kWardkeepSocketPath));
    }
    // User 0 is root: the process at the other end of the socket is expected to run as root,
    // whichever of the three paths was chosen.
    configuration.expectedPeerUid = 0;
    WardkeepRegistrationEnvironment& helper = configuration.registration;
    helper.mainBundle = bundle;
    helper.homeDirectory = home;
    helper.daemon = std::move(registration);
    helper.acquireRight = [](std::string_view) { return 0; };
    helper.checkCodeIdentity = identityCheck;
    // First half of a pair: it derives the decision for the helper at this path and release and
    // hands back just its content digest. Nothing is stored until persistTrustDecision is called
    // with that digest.
    helper.makeTrustDecision = [](const std::filesystem::path& path,
                                  std::string_view release) -> std::expected<std::string, std::string> {
        auto decision = AcceptedTrustDecision::wardkeepRepair(path, std::string(release));
        if (!decision) return std::unexpected(decision.error().description());
        return decision->artifactContentSHA256;
    };
    helper.persistTrustDecision = [&trustDecisions](const std::filesystem::path& path, std::string_view release,
                                                    std::string_view digest) -> std::expected<void, std::string> {
        // The decision is derived again from the files as they are now, not carried over from the
        // first call. If the content was changed in between, the digests differ, the call fails
        // and no decision is stored for content that nobody accepted.
        auto decision = AcceptedTrustDecision::wardkeepRepair(path, std::string(release));
        if (!decision) return std::unexpected(decision.error().description());
        if (decision->artifactContentSHA256 != digest) return std::unexpected(std::string("The helper changed after it was accepted."));
        // The store is held by reference, so the recovery assembly that owns it must outlive the
        // helper's client.
        if (auto stored = trustDecisions.persist(*decision); !stored) return std::unexpected(stored.error().description());
        return {};
    };
    helper.xattrToolPath = ProgramLocation::current().tool("xattr").string();
    helper.publisherTeamIdentifier = "K9TQMV3XRB";
    return configuration;
}

}  // namespace

// The helper's client and the bundle installer's building blocks over it: the program's own ditto
// and xattr, the running applications from /proc, the quit prompt as an alert, and the install's
// durable records (the journal before every phase, the free-space check, the accepted trust
// decisions, the check of the installed application for backup rotation).
void InstallPath::makeHelperAndBundleInstaller(const std::filesystem::path& bundle) {
    const ShellPlatform& platform = graph_.platform;
    // Made before the rest, because the closures below, the package installer and the Homebrew
    // runners all use this one client through a plain pointer or reference.
    wardkeep_ = std::make_unique<WardkeepClient>(
        helperConfiguration(bundle, graph_.options.homeFolder, recovery_.trustDecisions()), graph_.clock);
    privilegedShell_ = std::make_unique<PrivilegedShellExecutor>(graph_.processRunner);
    runningApplications_ = std::make_unique<ProcRunningApplications>();
    if (platform.alerts != nullptr) quitPrompt_ = std::make_unique<AlertQuitPrompt>(graph_.main(), *platform.alerts);
    else quitPrompt_ = std::make_unique<DecliningQuitPrompt>();
    appStoreQueue_ = std::make_unique<UnavailableAppStoreQueue>();
    const ProgramLocation location = ProgramLocation::current();
    TransactionalAppBundleInstaller::Dependencies installer;
    installer.shell = privilegedShell_.get();
    // The installer knows the helper just as two functions: one that performs a bundle change
    // within a timeout, and one that gives the error to report when no helper can be reached.
    installer.helper = [client = wardkeep_.get()](const PrivilegedApplicationBundleRequest& request, double timeout) {
        return client->performApplicationBundleMutation(request, timeout);
    };
    installer.helperUnavailable = [client = wardkeep_.get()] { return client->unavailableHelperError(); };
    installer.tools = {location.tool("ditto"), location.tool("xattr")};
    installer.runningApplications = runningApplications_.get();
    installer.quitPrompt = quitPrompt_.get();
    // Read from the defaults at each call, so a changed setting applies to the next replacement
    // without rebuilding the installer.
    installer.forceCloseRunningApps = [defaults = &graph_.defaults] { return defaults->boolForKey("forceCloseRunningApps"); };
    installer.ownBundleIdentifier = "com.tandrel.pro";
    installer.processControl = AppProcessControl::system(graph_.clock);
    installer.clock = &graph_.clock;
    // These four are borrowed from the recovery assembly. Start-up recovery is built over the same
    // journal and validator, which is how it can find and judge what an interrupted install has
    // recorded.
    installer.journal = &recovery_.journal();
    installer.storagePreflight = &recovery_.storagePreflight();
    installer.acceptedTrustDecisionStore = &recovery_.trustDecisions();
    installer.applicationValidator = &recovery_.applicationValidator();
    // Passed on as the options have it, possibly empty. Parts that call their clock directly, such
    // as the relauncher, are given wallClockOrSystem instead.
    installer.wallClock = graph_.options.wallClock;
    bundleInstaller_ = std::make_unique<TransactionalAppBundleInstaller>(std::move(installer));
}

// The checks of a staged replacement, the promotion of unknown-source artifacts (only by their
// publisher's identity) and the user's trusted download sources in the key store, with the marker
// of an incomplete save beside the program's other records.
void InstallPath::makeTrustChecks() {
    const ProgramLocation location = ProgramLocation::current();
    const CodeSigningAnchors anchors = CodeSigningAnchors::production();
    // Signature, notarization, content digest and update key are supplied as separate parts. The
    // signature inspector, the requirement inspector and the validator get the same anchors, so
    // they judge a certificate by the same roots.
    replacementValidator_ = std::make_unique<StrictAppleCodeSignatureValidator>(
        std::make_shared<SecurityStrictAppleCodeInspector>(anchors),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                anchors),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(graph_.processRunner, location.tool("spctl"))),
        anchors,
        [](const std::filesystem::path& bundle) -> std::expected<std::string, std::string> {
            // Turns the digest's typed error into plain text, the form the validator's callback
            // returns.
            auto digest = artifactContentSHA256(bundle);
            if (!digest) return std::unexpected(digest.error().description());
            return *digest;
        },
        [](const std::filesystem::path& bundle) -> std::optional<std::string> {
            // A key that could not be read is passed on as no key.
            auto key = installedSparklePublicKey(bundle);
            return key ? *key : std::nullopt;
        });
    compatibilityInspector_ = std::make_unique<ArtifactCompatibilityInspector>(graph_.processRunner, defaultMachOToolPath());
    // Takes the validator made above, so an artifact from an unknown source is judged by the same
    // one as any other replacement. It must therefore be built after it.
    unknownPromotion_ = std::make_unique<UnknownArtifactPromotionAuthenticator>(
        std::make_shared<SecurityInstalledCodeIdentityInspector>(anchors), replacementValidator_, sources_.planHosts());
    // The environment holds the main thread's executor, a clock that is never empty, and the trust
    // prompts, which may be null; a request then waits until its update is cancelled.
    UserSourceTrustStore::Environment trustEnvironment{graph_.main(), graph_.wallClockOrSystem(),
                                                       graph_.platform.trustPrompts};
    KeychainItemStoring& keychain = graph_.keychain;
    // The store reaches the keychain through a read and a write function. Its marker is a plain
    // file under Application Support, apart from the key store, so it can be there even when a
    // save to the key store did not finish.
    userSourceTrust_ = UserSourceTrustStore::make(
        std::move(trustEnvironment), UserSourceTrustStore::keychainRead(keychain),
        UserSourceTrustStore::keychainWrite(keychain),
        graph_.options.paths.applicationSupport / std::string(UserSourceTrustStore::kPauseFileName));
}

// What every verified package run shares: the package inspection with the program's pkgutil and
// spctl, the helper's installation, the running applications closed around it.
void InstallPath::makePackageParts() {
    const ProgramLocation location = ProgramLocation::current();
    const CodeSigningAnchors anchors = CodeSigningAnchors::production();
    // The tools come from the running program's own location, apart from the Mach-O tool, which
    // has a default path of its own. The inspector's working files go under the private temporary
    // folder.
    PackageInspectionTools tools;
    tools.pkgutil = location.tool("pkgutil");
    tools.spctl = location.tool("spctl");
    tools.loadCommandTool = defaultMachOToolPath();
    tools.temporaryFolder = graph_.options.paths.temporary;
    packageInspector_ = std::make_unique<PackageArtifactInspector>(
        graph_.processRunner, std::make_shared<SecurityInstalledCodeIdentityInspector>(anchors),
        std::make_shared<SecurityStrictAppleCodeInspector>(anchors),
        std::make_shared<SecurityAppleCodeNotarizationInspector>(
            std::make_shared<SecurityAppleCodeNotarizationRequirementInspector>(std::make_shared<NoNotarizationService>(),
                                                                                anchors),
            std::make_shared<ProcessGatekeeperNotarizationAssessor>(graph_.processRunner, location.tool("spctl"))),
        std::move(tools));
    // The helper is handed the package's digest, size and team along with its path, so the request
    // names one exact file and not just whatever lies at that path.
    packageInstaller_ = std::make_unique<SemanticPrivilegedPackageInstaller>(
        [client = wardkeep_.get()](const std::filesystem::path& package, const std::string& sha256, std::int64_t size,
                                   const std::string& team, double timeout) {
            return client->installVerifiedPackage(package, sha256, size, team, timeout);
        });
    // Holds the running applications by reference, so makeHelperAndBundleInstaller must have run
    // before.
    packageApplicationController_ =
        std::make_unique<WorkspaceVerifiedPackageApplicationController>(*runningApplications_, graph_.clock);
    executablePublisherInspector_ = std::make_unique<SecurityInstalledExecutablePublisherInspector>(anchors);
}

// The one Homebrew plan executor (a brew runner of its own, so that cancelling an update stops
// only its own command) and the plan execution service over the executors' factories.
void InstallPath::makePlanExecution() {
    HomebrewPlanExecutor::Dependencies homebrew;
    // One check serves both the Homebrew executor and the plan execution service. It takes a stop
    // token, so a cancelled update need not sit through it.
    const HelperPreflight helperPreflight = [client = wardkeep_.get()](std::stop_token stop) {
        return client->preflightProtectedCommand(std::move(stop));
    };
    homebrew.helperPreflight = helperPreflight;
    homebrew.architectureContext = architecture_;
    homebrew.commandExecutor = HomebrewAssembly::makeCommandExecutor(graph_, architecture_, sources_.brewLocator(), *wardkeep_);
    homebrew.caskFacts = sources_.caskFacts();
    homebrew.runningApplications = runningApplications_.get();
    homebrew.processControl = AppProcessControl::system(graph_.clock);
    // The same Caskroom roots that the job manager gets, so both look for installed casks in the
    // same places.
    homebrew.caskroomRoots = graph_.options.homebrewLocations.caskroomRoots();
    homebrew.ownBundleIdentifier = std::string(AppFilterEngine::ownBundleIdentifier);
    homebrew.clock = &graph_.clock;
    homebrew.wallClock = graph_.options.wallClock;
    homebrewPlanExecutor_ = std::make_unique<HomebrewPlanExecutor>(std::move(homebrew));

    UpdatePlanExecutionService::Dependencies service;
    service.helperPreflight = helperPreflight;
    service.artifactDownloader = artifactDownloads_.get();
    service.artifactStager = artifactStaging_.get();
    service.processRunner = graph_.processRunner;
    service.resourceScheduler = resourceScheduler_.get();
    service.homebrewExecutor = homebrewPlanExecutor_.get();
    // The factories capture this object and run later, once per executor wanted, so they see the
    // members as they are then. For the same reason this object must neither move nor go away
    // while the service can still be called.
    service.makeSparkleExecutor = [this] { return makeSparkleUpdateExecutor(); };
    service.makeCustomExecutor = [this] { return makeCustomUpdateExecutor(); };
    service.makeVerifiedPackageExecutor = [this] { return makeVerifiedPackageExecutor(); };
    // The return type is spelled out because the method returns the concrete executor, while the
    // service expects its base type; without it the closure would return the derived pointer.
    service.makeAppStoreDriver = [this]() -> std::unique_ptr<AppStoreDriver> { return makeAppStoreUpdateExecutor(); };
    service.wallClock = graph_.options.wallClock;
    planExecution_ = std::make_unique<UpdatePlanExecutionService>(std::move(service));
}

UpdatePlanExecuting& InstallPath::planExecution() const { return *planExecution_; }

// The manager of update operations over the ledger and the plan execution service; an updated
// application that was running is started again through the platform tools' open and its
// verified relaunch acknowledged to start-up recovery.
void InstallPath::makeOperationManager() {
    // Built over the live defaults and the process environment, like the job manager's safety
    // gate, so single updates and Homebrew jobs follow the same switches.
    mutationPolicy_ = std::make_unique<UpdateMutationPolicy>(graph_.defaults, UpdateMutationPolicy::processEnvironment());
    applicationOpener_ =
        std::make_unique<OpenToolApplicationOpener>(ProgramLocation::current().tool("open"), *runningApplications_);
    // The closure keeps start-up recovery alive through its shared pointer. The acknowledgement
    // names the operation, the application and the time, so recovery can match the relaunch to its
    // own record.
    auto relauncher = std::make_shared<UpdateRelauncher>(
        *applicationOpener_, *runningApplications_, graph_.clock, graph_.wallClockOrSystem(),
        [recovery = startupRecovery_](const Uuid& id, const std::string& bundleIdentifier,
                                      const std::filesystem::path& application, double at) {
            return recovery->acknowledgeVerifiedRelaunch(id, bundleIdentifier, application, at);
        });
    UpdateOperationManager::Dependencies manager;
    manager.main = &graph_.main();
    manager.clock = &graph_.clock;
    manager.transactionCoordinator = transactionCoordinator_.get();
    manager.planExecutor = planExecution_.get();
    manager.mutationPolicy = mutationPolicy_.get();
    manager.unknownPromotion = unknownPromotion_.get();
    manager.relauncher = std::move(relauncher);
    manager.packageProfiles = builtInPackageVerificationRegistry();
    // The same plan builder is given to the execution coordinator further down, so a plan is made
    // by the same rules on either side.
    manager.planBuilder = makeUpdatePlan;
    manager.architectureContext = architecture_;
    manager.wallClock = graph_.options.wallClock;
    operationManager_ = UpdateOperationManager::make(std::move(manager));
}

void InstallPath::stopAllRuns() { operationManager_->stopAllRuns(); }

std::unique_ptr<SparkleUpdateExecutor> InstallPath::makeSparkleUpdateExecutor() const {
    // The services are gathered afresh for each executor, while the parts they point to are shared
    // by all of them.
    return std::make_unique<SparkleUpdateExecutor>(sparkleExecutorDependencies(artifactExecutorServices()));
}

// `mas` run by the helper, the store's queue (not available on this system), the App Store lookup,
// the running applications and the quit prompt.
std::unique_ptr<AppStoreUpdateExecutor> InstallPath::makeAppStoreUpdateExecutor() const {
    AppStoreUpdateExecutor::Dependencies dependencies;
    dependencies.clock = &graph_.clock;
    dependencies.runPrivileged = [client = wardkeep_.get()](const std::string& tool, const std::vector<std::string>& arguments,
                                                             double timeout, std::stop_token stop) {
        // The runner is a thin wrapper built for each command; the connection behind it is the
        // shared client.
        return PrivilegedCommandRunner(*client).run(tool, arguments, timeout, std::nullopt, std::move(stop));
    };
    dependencies.lookupAppStoreID = [lookup = sources_.appStoreLookup()](const std::string& bundleIdentifier,
                                                                        std::stop_token stop) -> std::optional<std::uint64_t> {
        auto answer = lookup->fetch(bundleIdentifier, std::nullopt, std::move(stop));
        // Two things can be missing: the lookup may fail, or it may succeed and find no
        // application. Both end as no identifier.
        if (!answer || !*answer) return std::nullopt;
        // The store's own bundle identifier goes in beside the one asked for, so an answer about a
        // different application can be told apart.
        return AppStoreUpdateExecutor::lookedUpAppStoreID((*answer)->trackId, (*answer)->bundleId, bundleIdentifier);
    };
    // The cached list of outdated store applications describes the state before an update.
    // Dropping it makes the next reader fetch a new one.
    dependencies.invalidateMasOutdated = [cache = sources_.masOutdated()] { cache->invalidate(); };
    dependencies.store = appStoreQueue_.get();
    dependencies.runningApplications = runningApplications_.get();
    dependencies.quitPrompt = quitPrompt_.get();
    dependencies.forceCloseRunningApps = [defaults = &graph_.defaults] { return defaults->boolForKey("forceCloseRunningApps"); };
    dependencies.ownBundleIdentifier = std::string(AppFilterEngine::ownBundleIdentifier);
    return std::make_unique<AppStoreUpdateExecutor>(std::move(dependencies));
}

// The artifact executors' services plus the process runner, the unknown-source promotion and the
// user's trusted sources.
std::unique_ptr<CustomUpdateExecutor> InstallPath::makeCustomUpdateExecutor() const {
    // Starts from the dependencies shared by the artifact executors and adds what custom sources
    // need. The fields set below are additions, so this call has to come first.
    CustomUpdateExecutor::Dependencies dependencies = customExecutorDependencies(artifactExecutorServices());
    dependencies.userSourceTrust = userSourceTrust_;
    dependencies.processRunner = graph_.processRunner;
    dependencies.unknownPromotionAuthenticator = unknownPromotion_.get();
    // The endpoints are read each time an executor is made, so a configuration that arrives later
    // is used by the next one. Without endpoints the hosts stay as customExecutorDependencies left
    // them.
    if (auto endpoints = sources_.configManager()->endpoints()) dependencies.hosts = typedPlanHosts(*endpoints);
    return std::make_unique<CustomUpdateExecutor>(std::move(dependencies));
}

// The process's downloads, staging, leases, bundle installer, replacement checks and the user's
// architecture overrides.
ArtifactExecutorServices InstallPath::artifactExecutorServices() const {
    ArtifactExecutorServices services;
    // Asked for at each call, not taken from architecture_, which was fixed when this object was
    // built.
    services.architectureContext = ArchitectureContext::current();
    services.artifactDownloader = artifactDownloads_.get();
    services.artifactStager = artifactStaging_.get();
    services.resourceScheduler = resourceScheduler_.get();
    services.installer = bundleInstaller_.get();
    services.replacementValidator = replacementValidator_.get();
    services.compatibilityInspector = compatibilityInspector_.get();
    // The settings store itself serves as the source of the overrides, so a choice the user has
    // just made is there for the next executor.
    services.architectureOverrides = graph_.preferences.get();
    services.wallClock = graph_.options.wallClock;
    return services;
}

std::unique_ptr<VerifiedPackageExecutor> InstallPath::makeVerifiedPackageExecutor() const {
    // Everything here except the architecture, the registry, the tool path and the clock function
    // is borrowed from this object. The scheduler is the one the other executors use, so package
    // runs compete for the same leases.
    VerifiedPackageExecutor::Dependencies dependencies;
    dependencies.architectureContext = ArchitectureContext::current();
    dependencies.downloader = artifactDownloads_.get();
    dependencies.artifactStager = artifactStaging_.get();
    dependencies.inspector = packageInspector_.get();
    dependencies.installer = packageInstaller_.get();
    dependencies.processRunner = graph_.processRunner;
    dependencies.scheduler = resourceScheduler_.get();
    dependencies.registry = builtInPackageVerificationRegistry();
    dependencies.applicationController = packageApplicationController_.get();
    dependencies.installedExecutablePublisherInspector = executablePublisherInspector_.get();
    dependencies.pkgutil = ProgramLocation::current().tool("pkgutil");
    dependencies.clock = &graph_.clock;
    dependencies.now = graph_.wallClockOrSystem();
    return std::make_unique<VerifiedPackageExecutor>(std::move(dependencies));
}

// The coordinator between the engine and the operation manager, with the trust profiles of prepared
// updates, the checks and history after an update (over the settings), start-up recovery's
// settlement of a failed update and the licence review as an alert on the window.
void InstallPath::makeExecutionCoordinator() {
    MainExecutor& main = graph_.main();
    trustProfileBuilder_ = std::make_unique<ApplicationTrustProfileBuilder>(
        std::make_shared<SecurityInstalledCodeIdentityInspector>(CodeSigningAnchors::production()));
    // The settings store is passed twice because it fills two roles: the source of the settings
    // for the checks and the place where history is kept.
    verification_ = std::make_shared<UpdateVerificationService>(architecture_, *graph_.preferences, *graph_.preferences);
    UpdateExecutionCoordinator::Dependencies dependencies;
    dependencies.main = &main;
    dependencies.operationManager = operationManager_;
    dependencies.architectureContext = architecture_;
    // The registry and the clock are copied into the closure, while the builder is a plain pointer
    // to a member. The preparation may therefore run long after this method has returned, but not
    // after this object is gone.
    dependencies.prepareExecution = [registry = sources_.registry(), builder = trustProfileBuilder_.get(),
                                     now = graph_.wallClockOrSystem()](
                                        const std::string& provider, const AppInstallation& installation,
                                        const AppUpdateInfo& info, std::stop_token stop) {
        return prepareUpdateExecution(provider, installation, info, *registry, *builder, now, std::move(stop));
    };
    // The clock is called directly here, and an empty std::function would throw, hence
    // wallClockOrSystem. Time is read at each validation, so a candidate that was fresh when
    // cached is judged by its age now.
    dependencies.validateCachedCandidate = [now = graph_.wallClockOrSystem()](const CachedUpdateInfoProvenance& provenance,
                                                                             const AppInstallation& installation) {
        return validateCachedCandidate(provenance, installation, std::nullopt, now());
    };
    dependencies.runningBundleIdentifiers = [running = runningApplications_.get()] {
        std::vector<std::string> identifiers;
        // Processes without a bundle identifier are left out, and repeats are kept: entries of a,
        // none, a give a, a.
        for (const RunningApplication& application : running->runningApplications())
            if (application.bundleIdentifier) identifiers.push_back(*application.bundleIdentifier);
        return identifiers;
    };
    dependencies.planBuilder = makeUpdatePlan;
    dependencies.verification = verification_;
    dependencies.settleFailedUpdate = [recovery = startupRecovery_](const Uuid& operationID) {
        using Settlement = UpdateExecutionCoordinator::Dependencies::Settlement;
        // Translates recovery's answer into the coordinator's own type, which keeps the two apart.
        // Only the two named cases return early; held, and any value added later, comes out as
        // held, so an unknown state is never reported as settled.
        switch (recovery->settleFailedUpdate(operationID)) {
            case StartupRecoveryCoordinator::FailedUpdateSettlement::nothingToSettle: return Settlement::nothingToSettle;
            case StartupRecoveryCoordinator::FailedUpdateSettlement::restored: return Settlement::restored;
            case StartupRecoveryCoordinator::FailedUpdateSettlement::held: break;
        }
        return Settlement::held;
    };
    // The alerts may be null here, as the shell need not supply them.
    dependencies.requestLicenseReview = AlertLicenseReview(main, graph_.platform.alerts);
    // Comes last because the closures above need the operation manager, start-up recovery and the
    // trust profile builder to exist already.
    executionCoordinator_ = UpdateExecutionCoordinator::make(std::move(dependencies));
}

}  // namespace tandrel

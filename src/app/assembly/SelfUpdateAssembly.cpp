#include "app/assembly/SelfUpdateAssembly.h"

#include "app/assembly/SourcesAssembly.h"
#include "base/WorkerPool.h"
#include "helper/WardkeepClient.h"
#include "install/TransactionalAppBundleInstaller.h"
#include "model/UpdateMutationPolicy.h"
#include "platform/ProgramLocation.h"
#include "platform/UserDefaults.h"
#include "recovery/AcceptedTrustDecision.h"
#include "recovery/DurableAcceptedTrustDecisionStore.h"
#include "selfupdate/SelfUpdateInstaller.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

SelfUpdateRunningApplication SelfUpdateAssembly::runningApplication(const TandrelAppOptions& options) {
    const SelfUpdateDeployment deployment = options.selfUpdateDeployment.value_or(SelfUpdateDeployment::builtIn());
    return options.selfUpdateRunningApplication.value_or(
        SelfUpdateRunningApplication::current(deployment.installedVersion, deployment.installedBuild));
}

SelfUpdateAssembly::SelfUpdateAssembly(const GraphServices& graph, const SourcesAssembly& sources, WardkeepClient& helper,
                                       TransactionalAppBundleInstaller& bundleInstaller,
                                       DurableAcceptedTrustDecisionStore& trustDecisions,
                                       SelfUpdateRunningApplication running)
    : graph_(graph), running_(std::move(running)) {
    makeInstaller(helper, bundleInstaller, trustDecisions);
    makeService(sources);
    // Checks on or off, and installing what a check finds, follow their settings.
    settings_ = graph.preferences->didChange.subscribe([this](PreferencesStore::Field field) {
        const auto& settings = graph_.preferences->settings();
        if (field == PreferencesStore::Field::tandrelSelfUpdateInstall)
            service_->setAutoInstallEnabled(settings.tandrelSelfUpdateInstall);
        if (field != PreferencesStore::Field::tandrelSelfUpdateCheck) return;
        if (settings.tandrelSelfUpdateCheck)
            startChecks();
        else
            service_->cancelPeriodicCheck();
    });
}

// The installer replaces the bundle the program runs from (none: an installation fails with a
// sentence saying so) and hands over to the relauncher inside it, with the helper as its fallback
// and the bundle installer lifting quarantine.
void SelfUpdateAssembly::makeInstaller(WardkeepClient& helper, TransactionalAppBundleInstaller& bundleInstaller,
                                       DurableAcceptedTrustDecisionStore& trustDecisions) {
    const GraphServices& graph = graph_;
    const TandrelAppOptions& options = graph.options;
    const ProgramLocation tools = ProgramLocation::current();
    SelfUpdateInstaller::Dependencies installer;
    installer.runner = graph.processRunner.get();
    installer.mutate = [&helper](const PrivilegedApplicationBundleRequest& request) -> std::expected<void, std::string> {
        auto done = helper.performApplicationBundleMutation(request, 180);
        if (!done) return std::unexpected(std::visit([](const auto& error) { return error.description(); }, done.error()));
        return {};
    };
    installer.removeQuarantine = [&bundleInstaller, &trustDecisions](
                                     const std::filesystem::path& bundle,
                                     const AcceptedTrustDecision& decision) -> std::expected<void, std::string> {
        auto lifted = bundleInstaller.removeAcceptedQuarantine(bundle, decision, trustDecisions);
        if (!lifted) return std::unexpected(describe(lifted.error()));
        return {};
    };
    installer.receiptDirectory = SelfUpdateAcknowledgementStore::defaultDirectory(options.paths.applicationSupport);
    installer.bundleURL = running_.bundleURL;
    installer.temporaryDirectory = options.paths.temporary;
    installer.tools = {tools.tool("hdiutil"), tools.tool("ditto"), tools.tool("codesign")};
    installer.environment = UpdateMutationPolicy::processEnvironment();
    installer.clock = &graph.clock;
    if (options.wallClock) installer.now = options.wallClock;
    installer_ = std::make_unique<SelfUpdateInstaller>(std::move(installer));
}

// Checks, downloads and installs over the sources' web client; the release channel is the one the
// build wrote into the bundle's Info.plist.
void SelfUpdateAssembly::makeService(const SourcesAssembly& sources) {
    const GraphServices& graph = graph_;
    const TandrelAppOptions& options = graph.options;
    SelfUpdateServiceDependencies service;
    service.deployment = options.selfUpdateDeployment.value_or(SelfUpdateDeployment::builtIn());
    if (const auto channel = selfUpdateChannelOfBundle(running_.bundleURL)) service.deployment.channel = *channel;
    service.http = &sources.http();
    service.userDefaults = &graph.defaults;
    service.clock = &graph.clock;
    service.mainExecutor = &graph.main();
    service.installer = installer_.get();
    service.relauncher = installer_.get();
    service.downloadDirectory = options.paths.caches / "SelfUpdate";
    service.operatingSystemVersion = service.deployment.systemVersion;
    // Read at every use: once the bundle is replaced, its new version is the installed one.
    service.runningApplication = [running = running_] { return running.reread(); };
    if (options.wallClock) service.now = options.wallClock;
    service.terminateApplication = [application = &graph.platform.application] { application->terminate(); };
    // The safety switches stop the program's own replacement as they stop every other
    // installation; the environment is the one the service was created in.
    service.installPolicy = [policy = UpdateMutationPolicy(graph.defaults, UpdateMutationPolicy::processEnvironment())] {
        const UpdateMutationDecision decision = policy.evaluate("selfUpdate", "Tandrel self-update");
        return SelfUpdatePolicyDecision{decision.isAllowed, decision.reason};
    };
    service_ = std::make_unique<SelfUpdateService>(std::move(service));
}

SelfUpdateAssembly::~SelfUpdateAssembly() = default;

// Each time the main window is shown again the start sequence runs again: a new period replaces
// the running one (its periodic task ends) and checks at once.
void SelfUpdateAssembly::mainWindowDidAppear() {
    mainWindowShown_ = true;
    startChecks();
}

void SelfUpdateAssembly::startChecks() {
    const auto& settings = graph_.preferences->settings();
    if (!graph_.options.startsSelfUpdateChecks || !mainWindowShown_ || !settings.tandrelSelfUpdateCheck) return;
    service_->setAutoInstallEnabled(settings.tandrelSelfUpdateInstall);
    // Turning checks off ends this period without waiting for its check; the schedule then does
    // not start.
    graph_.pool.submit([service = service_.get(), period = service_->beginChecks(), stop = stop_.get_token()] {
        service->runFirstCheckThenSchedule(period, stop);
    });
}

void SelfUpdateAssembly::install(const TandrelRelease& release) {
    graph_.pool.submit([service = service_.get(), release, stop = stop_.get_token()] {
        service->downloadAndInstall(release, stop);
    });
}

void SelfUpdateAssembly::checkNow() {
    graph_.pool.submit([service = service_.get(), stop = stop_.get_token()] { service->checkForUpdates(false, stop); });
}

void SelfUpdateAssembly::stop() {
    settings_.reset();
    stop_.request_stop();
    service_->cancelPeriodicCheck();
}

void SelfUpdateAssembly::stopAllChecks() { service_->stopAllChecks(); }

}  // namespace tandrel

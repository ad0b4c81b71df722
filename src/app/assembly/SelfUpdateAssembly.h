#pragma once

#include <memory>
#include <stop_token>

#include "app/assembly/Graph.h"
#include "base/Observable.h"
#include "selfupdate/SelfUpdateService.h"

namespace tandrel {

class DurableAcceptedTrustDecisionStore;
class SelfUpdateInstaller;
class SourcesAssembly;
class TransactionalAppBundleInstaller;
class WardkeepClient;

// The program's own update: the installer that replaces the bundle the program runs from and
// hands over to the relauncher inside it (falling back to the helper, lifting quarantine through
// the bundle installer), the service that checks, downloads and installs over the web client, and
// the two settings it follows (checks on or off, installing what a check finds). Main thread; the
// checks and the installation run on the worker pool.
class SelfUpdateAssembly {
public:
    // The running bundle, its version and build: the options' or the running executable's bundle's.
    static SelfUpdateRunningApplication runningApplication(const TandrelAppOptions& options);

    SelfUpdateAssembly(const GraphServices& graph, const SourcesAssembly& sources, WardkeepClient& helper,
                       TransactionalAppBundleInstaller& bundleInstaller, DurableAcceptedTrustDecisionStore& trustDecisions,
                       SelfUpdateRunningApplication running);
    ~SelfUpdateAssembly();
    SelfUpdateAssembly(const SelfUpdateAssembly&) = delete;
    SelfUpdateAssembly& operator=(const SelfUpdateAssembly&) = delete;

    SelfUpdateService& service() const { return *service_; }
    SelfUpdateInstaller& installer() const { return *installer_; }
    const SelfUpdateRunningApplication& running() const { return running_; }

    // The main window has appeared (each time it is shown again): with the setting on (and the
    // options'), one background check, then the periodic schedule; again each time the setting is
    // turned on.
    void mainWindowDidAppear();
    // The release screen's "Install Update" and the About section's "Retry", on the worker pool;
    // both end with the program.
    void install(const TandrelRelease& release);
    void checkNow();
    // The program is ending: the settings are no longer followed, and every check and download
    // under way is asked to stop.
    void stop();
    // Ends the schedule a check that was under way may have started again (after the pool ends).
    void stopAllChecks();

private:
    void makeInstaller(WardkeepClient& helper, TransactionalAppBundleInstaller& bundleInstaller,
                       DurableAcceptedTrustDecisionStore& trustDecisions);
    void makeService(const SourcesAssembly& sources);
    void startChecks();

    const GraphServices graph_;
    SelfUpdateRunningApplication running_;
    std::unique_ptr<SelfUpdateInstaller> installer_;
    std::unique_ptr<SelfUpdateService> service_;
    std::stop_source stop_;
    bool mainWindowShown_ = false;
    SignalSubscription settings_;
};

}  // namespace tandrel

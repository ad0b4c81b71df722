#include "support/EngineFakes.h"

#include <algorithm>

#include "model/RecordCoding.h"

namespace tandrel::test {

// The identifier fills the first two fields of the identity, so one string is enough to name a
// provider.
ScriptedProvider::ScriptedProvider(std::string identifier, SourceCapabilities capabilities)
    : UpdateProvider(ProviderIdentity{identifier, identifier, capabilities, 0}) {}

// The call is counted on entry, so a test can see a check that is still blocked inside onCheck.
// Without a script the answer is an empty optional, meaning no update.
ScriptedProvider::CheckAnswer ScriptedProvider::checkForUpdate(const AppInstallation& app, std::stop_token stop) {
    checks.fetch_add(1);
    const int now = running.fetch_add(1) + 1;
    int peak = peakRunning.load();
    // Raises the recorded peak without a lock. A failed exchange reloads `peak`, so the loop ends
    // as soon as another thread has stored a value at least as high: if this call is the second
    // running and the peak is already 3, nothing is written.
    while (now > peak && !peakRunning.compare_exchange_weak(peak, now)) {
    }
    CheckAnswer answer = onCheck ? onCheck(app, stop) : CheckAnswer(std::optional<UpdateInfo>{});
    running.fetch_sub(1);
    return answer;
}

ScriptedProvider::RefreshAnswer ScriptedProvider::refreshCandidate(
    const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& evidence, std::stop_token stop) {
    // The script does not receive the evidence; without a script the base class handles the
    // refresh with all its arguments.
    if (onRefresh) return onRefresh(app, stop);
    return UpdateProvider::refreshCandidate(app, evidence, stop);
}

// Candidates and execution plans are always refused here, so a test that needs a plan has to get
// it from a plan builder such as fakePlan.
std::expected<UpdateCandidate, TypedPlanError> ScriptedProvider::makeCandidate(
    const UpdateInfo&, const AppInstallation&, double) {
    return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
}

std::expected<SourceExecutionPlan, TypedPlanError> ScriptedProvider::makeExecutionPlan(const UpdateCandidate&,
                                                                                     const AppInstallation&,
                                                                                     std::stop_token) {
    return std::unexpected(UnknownTypedPlanError::unexpectedProvider);
}

UpdateInfo answerFor(const AppInstallation& app, const std::string& identifier, const std::string& latestVersion) {
    UpdateInfo info;
    // A fresh identifier each time, so two answers for the same app and version still differ in
    // their id.
    info.id = Uuid::random();
    info.appId = app.id;
    info.providerIdentifier = identifier;
    info.latestVersion = latestVersion;
    return info;
}

// Ignores its arguments. The fixed reason text lets a test recognise that a plan came from here.
UpdatePlan fakePlan(const AppInstallation&, const AppUpdateInfo&, const ArchitectureContext&) {
    UpdatePlan plan;
    plan.selectionReason = std::string(kFakePlanReason);
    plan.isCompatible = true;
    plan.automationPolicy = UpdatePlanAutomationPolicy::automaticAllowed;
    return plan;
}

// Preferences are built first because the dependencies refer to them. `configure` runs after the
// defaults are filled in and just before the engine is created, so it can replace any of them; it
// may be empty.
EngineHarness::EngineHarness(bool requiresStartupRecovery,
                             const std::function<void(UpdateEngine::Dependencies&)>& configure) {
    PreferencesStore::Options options;
    options.homeFolder = dir / "home";
    // A constant time keeps anything derived from the wall clock repeatable.
    options.wallClock = [] { return 1.75e9; };
    preferences = std::make_unique<PreferencesStore>(*defaults, main, clock, std::move(options));
    UpdateEngine::Dependencies dependencies(*preferences, main, clock, pool);
    dependencies.sourceRegistry = registry;
    dependencies.planBuilder = fakePlan;
    dependencies.requiresStartupRecovery = requiresStartupRecovery;
    dependencies.healthMonitor = &health;
    if (configure) configure(dependencies);
    engine = UpdateEngine::create(std::move(dependencies));
}

// The engine is released first and the main queue drained afterwards, while the other members
// still exist, so work left pending by the engine can run against live objects.
EngineHarness::~EngineHarness() {
    engine.reset();
    main.runPending();
}

// The registry and the caller share the same object, so a test can set its callbacks after
// registration.
std::shared_ptr<ScriptedProvider> EngineHarness::addProvider(const std::string& identifier, std::int64_t priority,
                                                             SourceCapabilities capabilities) {
    auto provider = std::make_shared<ScriptedProvider>(identifier, capabilities);
    registry->registerProvider(provider, priority);
    return provider;
}

// The arrival is recorded and announced before blocking, which is how another thread learns that
// this point was reached. Once the latch is open, later callers pass straight through.
void Latch::wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
}

void Latch::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

// Tells whether anyone has ever arrived: wait() does not lower the count when it returns.
bool Latch::hasWaiter() {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
}

std::vector<std::string> RecordingAdapter::Journal::snapshot() {
    std::lock_guard lock(mutex);
    return calls;
}

// Notes the source type before delegating to the wrapped adapter, so the journal shows a
// registration that is still being held.
void RecordingAdapter::registerProvider(const ProviderSettingsSnapshot& settings, const ArchitectureContext& architecture,
                                        const std::shared_ptr<ConfigManager>& configManager,
                                        SourceRegistry& registry) const {
    Latch* hold = nullptr;
    {
        std::lock_guard lock(journal_->mutex);
        journal_->calls.emplace_back(rawValue(descriptor().sourceType));
        // Taking the latch out of the journal under the lock makes only the first registration
        // stop. The wait itself happens after the lock is released; otherwise snapshot() would
        // block as long as the latch stays closed.
        std::swap(hold, journal_->holdFirst);
    }
    if (hold) hold->wait();
    inner_->registerProvider(settings, architecture, configManager, registry);
}

// Each factory uses only the identity's identifier and drops the other arguments, including the
// identity's capabilities. `made` is called before the provider is handed over, which is the
// moment to set its callbacks.
SourceProviderFactories scriptedFactories(std::function<void(const std::shared_ptr<ScriptedProvider>&)> made) {
    SourceProviderFactories f;
    const auto make = [made](const ProviderIdentity& identity) {
        auto provider = std::make_shared<ScriptedProvider>(identity.identifier);
        if (made) made(provider);
        return provider;
    };
    f.appStore = [make](const AppStoreProviderArguments& a) { return make(a.identity); };
    f.sparkle = [make](const SparkleProviderArguments& a) { return make(a.identity); };
    f.homebrew = [make](const HomebrewProviderArguments& a) { return make(a.identity); };
    f.googleUpdate = [make](const GoogleUpdateProviderArguments& a) { return make(a.identity); };
    f.custom = [make](const CustomRuleProviderArguments& a) { return make(a.identity); };
    f.github = [make](const GitHubProviderArguments& a) { return make(a.identity); };
    f.unknownFallback = [make](const UnknownFallbackProviderArguments& a) { return make(a.identity); };
    return f;
}

// Wraps every adapter in its original order, all writing to one journal, so the sequence of calls
// across sources is kept.
UpdateEngine::ProviderSetup recordingSetup(SourceProviderFactories factories,
                                           const std::shared_ptr<RecordingAdapter::Journal>& journal,
                                           std::shared_ptr<ConfigManager> configManager) {
    auto adapters = std::make_shared<std::vector<std::unique_ptr<UpdateSourceConstructionAdapter>>>();
    for (auto& adapter : makeSourceAdapters(std::move(factories)))
        adapters->push_back(std::make_unique<RecordingAdapter>(std::move(adapter), journal));
    return UpdateEngine::ProviderSetup{std::move(configManager), std::move(adapters)};
}

LibraryServices::LibraryServices() {
    // The folder must exist before a scan is pointed at it.
    std::filesystem::create_directories(applications);
    AppLibraryCacheOptions options;
    options.baseDirectory = cacheFolder;
    options.authenticationKeyProvider = [] { return std::optional<std::string>(std::string(32, 'k')); };
    cache = std::make_shared<AppLibraryCache>(std::move(options));
}

// The discovery service is passed as a plain pointer, so this object must outlive the engine; the
// cache is shared.
void LibraryServices::install(UpdateEngine::Dependencies& dependencies) {
    dependencies.discoveryService = &discovery;
    dependencies.libraryCache = cache;
}

std::vector<Url> LibraryServices::scanPaths() const { return {*Url::parse(fileURLText(applications))}; }

// Counts the inspection and announces it before waiting, so waitForInspections() succeeds even
// while the recovery is held. The wait ends on release() or on a stop request, and the issues are
// returned in both cases.
std::vector<StartupRecoveryIssue> FakeStartupRecovery::recoverInterruptedUpdates(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++inspections_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return !held_; });
    return issues_;
}

StartupRecoveryResult FakeStartupRecovery::recover(std::stop_token stop) {
    // This call takes the mutex itself, so the lock below may only be acquired after it returns.
    // Notices set while the recovery was held are therefore included.
    std::vector<StartupRecoveryIssue> issues = recoverInterruptedUpdates(stop);
    std::lock_guard lock(mutex_);
    return {std::move(issues), notices_};
}

void FakeStartupRecovery::noticesShown(const std::vector<StartupRecoveryNotice>& notices) {
    std::lock_guard lock(mutex_);
    shown_.insert(shown_.end(), notices.begin(), notices.end());
}

void FakeStartupRecovery::setNotices(std::vector<StartupRecoveryNotice> notices) {
    std::lock_guard lock(mutex_);
    notices_ = std::move(notices);
}

std::vector<StartupRecoveryNotice> FakeStartupRecovery::shownNotices() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

// Names are joined with commas: issues for Foo and Bar give "Foo, Bar need attention. New update
// work is paused."
std::string FakeStartupRecovery::userMessage(const std::vector<StartupRecoveryIssue>& issues) const {
    std::string names;
    for (const StartupRecoveryIssue& issue : issues) names += (names.empty() ? "" : ", ") + issue.appDisplayName;
    return names + " need attention. New update work is paused.";
}

void FakeStartupRecovery::setIssues(std::vector<StartupRecoveryIssue> issues) {
    std::lock_guard lock(mutex_);
    issues_ = std::move(issues);
}

// Affects inspections that have not yet passed their wait; call it before starting the one to be
// stopped.
void FakeStartupRecovery::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakeStartupRecovery::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

int FakeStartupRecovery::inspections() const {
    std::lock_guard lock(mutex_);
    return inspections_;
}

// Gives up after ten seconds and returns false, so a missing inspection fails a test instead of
// hanging it. More inspections than `count` also satisfy it.
bool FakeStartupRecovery::waitForInspections(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inspections_ >= count; });
}

}  // namespace tandrel::test

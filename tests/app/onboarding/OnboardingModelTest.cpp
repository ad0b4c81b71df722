#include "app/onboarding/OnboardingModel.h"

#include <atomic>

#include "app/onboarding/FirstUpdateJudge.h"
#include "base/WorkerPool.h"

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/MainExecutor.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "platform/UserDefaults.h"
#include "settings/PreferencesStore.h"
#include "support/ModelFixtures.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using Names = std::vector<std::string>;

std::string providerOf(AppSourceType type) {
    for (const auto& descriptor : UpdateSourceAdapterRegistry::adapterDescriptors())
        if (descriptor.sourceType == type && descriptor.providerIdentifier) return *descriptor.providerIdentifier;
    ADD_FAILURE() << "no descriptor";
    return {};
}

// A row named `name` at 1.0 whose candidate is `latest` (none: no candidate), from a live check
// unless said otherwise; `payload` decides its action.
AppWithUpdate row(const std::string& name, std::optional<std::string> latest, UpdateInfoOrigin origin = UpdateInfoOrigin::live(),
                  std::map<std::string, std::string> payload = {{"downloadURL", "https://example.com/a.zip"}},
                  std::optional<std::string> provider = std::nullopt, bool cellar = false) {
    AppInstallation installation = test::makeInstallation("1.0", std::nullopt, "com.example." + name,
                                                          "/Applications/" + name + ".app", provider);
    installation.name = name;
    installation.id = Uuid::random();
    std::optional<AppUpdateInfo> info;
    if (latest) {
        info = test::makeCandidate(*latest, std::nullopt, std::nullopt, payload);
    }
    return AppWithUpdate::make(installation, info, origin, cellar, {});
}

Names names(const std::vector<AppWithUpdate>& rows) {
    Names result;
    for (const auto& r : rows) result.push_back(r.installation.name);
    return result;
}

// A check run hands its rows over while it goes on and the main window lists them: the summary
// counts the same ones, checked live, whether or not the run has ended.
TEST(OnboardingSummary, LiveRowsAreConfirmedAsTheWindowListsThemAndCellarAndIgnoredRowsCountNowhere) {
    const AppWithUpdate update10 = row("App 10", "2.0");
    const AppWithUpdate update2 = row("App 2", "2.0");
    const AppWithUpdate current = row("Current", "1.0");
    const AppWithUpdate cached = row("Cached", "2.0", UpdateInfoOrigin::cached({}));
    const AppWithUpdate unchecked = row("Unchecked", std::nullopt);
    const AppWithUpdate cellar = row("Cellar", "2.0", UpdateInfoOrigin::live(), {}, std::nullopt, true);
    const AppWithUpdate ignored = row("Ignored", "2.0");
    const AppWithUpdate branch = row("Branch", "2.0", UpdateInfoOrigin::live(), {{"versionBranchUnavailable", "false"}});
    const std::vector<AppWithUpdate> apps = {update10, current, cached, unchecked, cellar, ignored, update2, branch};

    const auto summary = librarySummary(apps, {ignored.installation.id}, false);
    EXPECT_EQ(names(summary.apps), (Names{"App 10", "Current", "Cached", "Unchecked", "App 2", "Branch"}));
    EXPECT_EQ(names(summary.updates), (Names{"App 2", "App 10"}));
    EXPECT_EQ(summary.upToDateCount, 1);
    EXPECT_EQ(summary.attentionCount, 3);  // cached, not checked yet, a branch in doubt

    // Only cached or unchecked rows: nothing confirmed, no candidate.
    const auto doubtful = librarySummary({cached, unchecked}, {}, false);
    EXPECT_TRUE(doubtful.updates.empty());
    EXPECT_EQ(doubtful.attentionCount, 2);
    EXPECT_FALSE(firstUpdateCandidate(doubtful.updates));
}

TEST(OnboardingSummary, HidingSelfManagedAppsKeepsOnlyRowsOfAKnownSource) {
    const AppWithUpdate sparkle = row("Sparkle App", "2.0", UpdateInfoOrigin::live(), {}, providerOf(AppSourceType::sparkle));
    const AppWithUpdate unknown = row("Unknown App", "2.0", UpdateInfoOrigin::live(), {}, providerOf(AppSourceType::unknown));
    const AppWithUpdate none = row("No Provider", "2.0");
    const AppWithUpdate other = row("Other", "2.0", UpdateInfoOrigin::live(), {}, "no.such.provider");
    EXPECT_EQ(names(librarySummary({sparkle, unknown, none, other}, {}, true).apps), Names{"Sparkle App"});
    EXPECT_EQ(librarySummary({sparkle, unknown, none, other}, {}, false).apps.size(), 4u);
}

TEST(OnboardingSummary, TheCandidateIsTheFirstUpdateTheProgramCanStart) {
    const std::vector<AppWithUpdate> updates = {
        row("A Website", "2.0", UpdateInfoOrigin::live(), {{"websiteURL", "https://example.com"}}),
        row("B Manual", "2.0", UpdateInfoOrigin::live(), {}),
        row("C Download", "2.0"),
        row("D Download", "2.0"),
    };
    const auto candidate = firstUpdateCandidate(updates);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->installation.name, "C Download");
    EXPECT_FALSE(firstUpdateCandidate({updates[0], updates[1]}));
}

// Only one the program would take now is offered; the name order decides among those; none is
// offered where none would be taken; while an earlier one is still judged, none yet.
TEST(OnboardingSummary, TheCandidateIsOneTheProgramWouldTakeNow) {
    const std::vector<AppWithUpdate> updates = {
        row("A Website", "2.0", UpdateInfoOrigin::live(), {{"websiteURL", "https://example.com"}}),
        row("B System Folder", "2.0"),
        row("C Own Folder", "2.0"),
        row("D Own Folder", "2.0"),
    };
    const auto acceptsNow = [](const AppWithUpdate& app) -> std::optional<bool> {
        return app.installation.name.ends_with("Own Folder");
    };
    EXPECT_EQ(firstUpdateCandidate(updates, acceptsNow)->installation.name, "C Own Folder");
    EXPECT_FALSE(firstUpdateCandidate({updates[0], updates[1]}, acceptsNow));
    EXPECT_FALSE(firstUpdateCandidate({updates[0]}, acceptsNow));
    const auto stillJudgingB = [](const AppWithUpdate& app) -> std::optional<bool> {
        if (app.installation.name == "B System Folder") return std::nullopt;
        return app.installation.name.ends_with("Own Folder");
    };
    EXPECT_FALSE(firstUpdateCandidate(updates, stillJudgingB));
}

// The program's question: a folder this user can change, or a helper that answered; then the
// source's plan. Each row is judged once per offered candidate, off the main thread.
TEST(FirstUpdateJudge, AsksOnceAndAnswersOnTheMainThread) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Own");
    const auto at = [&](const std::string& name, const std::filesystem::path& folder) {
        AppWithUpdate app = row(name, "2.0");
        app.installation.installLocation = folder / (name + ".app");
        return app;
    };
    std::atomic<int> plansAsked{0};
    bool helper = false;
    const auto accepts = acceptsUpdateAsItStands([&] { return helper; }, [&](const AppWithUpdate& app, std::stop_token) {
        ++plansAsked;
        return app.installation.name != "Insecure";
    });
    EXPECT_TRUE(accepts(at("Fine", dir / "Own"), {}));
    EXPECT_FALSE(accepts(at("Insecure", dir / "Own"), {}));
    EXPECT_FALSE(accepts(at("Elsewhere", dir / "Missing"), {}));  // nothing can change that folder
    EXPECT_EQ(plansAsked.load(), 2);
    helper = true;
    EXPECT_TRUE(accepts(at("Elsewhere", dir / "Missing"), {}));

    WorkerPool pool(2);
    ManualMainExecutor main;
    std::atomic<int> asked{0};
    FirstUpdateJudge judge(pool, main, [&](const AppWithUpdate&, std::stop_token) {
        ++asked;
        return true;
    });
    int told = 0;
    const auto subscription = judge.judged.subscribe([&] { ++told; });
    const AppWithUpdate fine = at("Fine", dir / "Own");
    EXPECT_EQ(judge.answer(fine), std::nullopt);
    EXPECT_EQ(judge.answer(fine), std::nullopt);
    ASSERT_TRUE(main.runUntil([&] { return told == 1; }));
    EXPECT_EQ(judge.answer(fine), true);
    EXPECT_EQ(asked.load(), 1);
}

TEST(OnboardingOutcomes, TheSentenceFollowsTheFirstRuleThatApplies) {
    OnboardingLibrarySummary attention;
    attention.apps = {row("A", "2.0")};
    attention.attentionCount = 1;
    EXPECT_EQ(onboardingOutcome(attention, true)->text,
              "1 apps still need checking or attention. Tandrel has not confirmed that they\u2019re up to date.");
    // A first run without a network says so.
    AppWithUpdate unreached = row("B", std::nullopt);
    unreached.checkFailure = CandidateRefreshFailure{CandidateRefreshFailureKind::offline, "no name server answered", std::nullopt};
    const OnboardingLibrarySummary offline = librarySummary({row("A", std::nullopt), unreached}, {}, false);
    EXPECT_EQ(offline.offlineCount, 1);
    EXPECT_EQ(onboardingOutcome(offline, false)->text,
              "2 apps still need checking or attention. Tandrel has not confirmed that they\u2019re up to date. 1 could "
              "not be checked because this computer is offline. Check the connection, then scan again.");
    OnboardingLibrarySummary empty;
    EXPECT_FALSE(onboardingOutcome(empty, true));
    EXPECT_TRUE(onboardingOutcome(empty, false)->showsScanLocations);
    OnboardingLibrarySummary current;
    current.apps = {row("A", "1.0")};
    current.upToDateCount = 1;
    EXPECT_EQ(onboardingOutcome(current, false)->text, "The apps checked here are up to date. Your library is ready to explore.");
    OnboardingLibrarySummary updates = current;
    updates.updates = current.apps;
    updates.upToDateCount = 0;
    EXPECT_FALSE(onboardingOutcome(updates, false));

    EXPECT_TRUE(onboardingIsBusy({}));                                     // before the first scan
    EXPECT_FALSE(onboardingIsBusy({false, false, false, false, true}));   // an error stops the wait
    EXPECT_TRUE(onboardingIsBusy({false, false, true, true, false}));     // a check runs
    EXPECT_FALSE(onboardingIsBusy({false, false, false, true, false}));
}

TEST(OnboardingHandOver, TheGuidedApplicationIsSelectedAndOnboardingIsStoredAsDone) {
    test::TempDir dir;
    ManualMainExecutor main;
    ManualClock clock;
    UserDefaults defaults(dir / "config", "com.tandrel.pro");
    PreferencesStore::Options options;
    options.homeFolder = dir / "home";
    PreferencesStore store(defaults, main, clock, options);
    AppState state(defaults);
    state.setSearchText("zoom");
    state.setIsSearchActive(true);
    const AppWithUpdate candidate = row("Editor", "2.0");

    startFirstUpdateGuide(&candidate, state, store);
    EXPECT_EQ(state.searchText(), "");
    EXPECT_FALSE(state.isSearchActive());
    EXPECT_EQ(state.filter(), AppFilter::libraryApps);
    EXPECT_EQ(state.selectedAppId(), candidate.installation.id);
    ASSERT_TRUE(state.onboardingUpdateGuide());
    EXPECT_EQ(state.onboardingUpdateGuide()->appName, "Editor");
    EXPECT_TRUE(UserDefaults(dir / "config", "com.tandrel.pro").boolForKey("hasCompletedOnboarding"));

    // The guide remembers each new state once; the last one stays after the operation is gone.
    int changes = 0;
    auto subscription = state.didChange.subscribe([&](AppState::Field field) {
        if (field == AppState::Field::onboardingUpdateGuide) ++changes;
    });
    for (UpdateOperationState s : {UpdateOperationState::running, UpdateOperationState::running, UpdateOperationState::completed})
        rememberGuideState(state, s);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(state.onboardingUpdateGuide()->lastOperationState, UpdateOperationState::completed);
    EXPECT_EQ(firstUpdateMessage(*state.onboardingUpdateGuide()->lastOperationState).title, "Your first update is complete");

    // Without an application: no selection, no guide; a state published later brings none back.
    startFirstUpdateGuide(nullptr, state, store);
    EXPECT_FALSE(state.selectedAppId());
    EXPECT_FALSE(state.onboardingUpdateGuide());
    rememberGuideState(state, UpdateOperationState::failed);
    EXPECT_FALSE(state.onboardingUpdateGuide());
}

TEST(OnboardingGuide, TheGuideFollowsTheLastOperationOfItsApplication) {
    const AppInstallation app = row("Editor", "2.0").installation;
    const AppInstallation other = row("Other", "2.0").installation;
    const auto operationOf = [](const Uuid& installation) {
        DetailOperation operation;
        operation.id = Uuid::random();
        operation.installationId = installation;
        return operation;
    };
    const DetailOperation first = operationOf(app.id);
    const DetailOperation second = operationOf(app.id);
    const DetailOperation unrelated = operationOf(other.id);
    EXPECT_EQ(guidedOperation({first, second, unrelated}, app.id), second);
    EXPECT_EQ(guidedOperation({unrelated}, app.id), std::nullopt);
    const std::vector<std::pair<UpdateOperationState, std::string>> messages = {
        {UpdateOperationState::completed, "You can find the result in Recently Updated. Choose another app whenever you\u2019re ready."},
        {UpdateOperationState::requiresUserAction, "Follow the requested steps. Tandrel has not confirmed a completed update yet."},
        {UpdateOperationState::recoveryRequired, "The update needs attention. Review the details below before trying again."},
        {UpdateOperationState::cancelled, "The update was cancelled. You can review it and try again when you\u2019re ready."},
        {UpdateOperationState::downloading, "Follow the progress below. Tandrel will confirm the result when the update finishes."},
    };
    for (const auto& [state, message] : messages) EXPECT_EQ(firstUpdateMessage(state).message, message);
}

}  // namespace
}  // namespace tandrel

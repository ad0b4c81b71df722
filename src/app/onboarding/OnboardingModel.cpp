/*
 * Holds the rules behind onboarding's results and its first-update guide. librarySummary() sorts
 * the library's rows into counts and offered updates, firstUpdateCandidate() picks one of those
 * updates, and startFirstUpdateGuide() hands it to the main window. From there guidedOperation(),
 * rememberGuideState() and firstUpdateMessage() follow the update. The functions keep no state of
 * their own; what must last is written to AppState or the preferences.
 */
#include "app/onboarding/OnboardingModel.h"

#include <unistd.h>

#include <algorithm>

#include "base/LocaleFormats.h"
#include "base/NameCollation.h"
#include "model/UpdateSourceAdapterDescriptor.h"
#include "model/UpdateSourceAdapterRegistry.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

namespace {

bool isLive(const AppWithUpdate& row) { return std::holds_alternative<UpdateInfoOrigin::Live>(row.updateInfoOrigin.value); }

// The first descriptor with the row's provider decides. A row without a provider, or with one the
// registry doesn't list, has no known source.
bool hasKnownSource(const AppWithUpdate& row) {
    const auto& provider = row.installation.providerIdentifier;
    if (!provider) return false;
    for (const auto& descriptor : UpdateSourceAdapterRegistry::adapterDescriptors())
        if (descriptor.providerIdentifier == *provider) return descriptor.sourceType != AppSourceType::unknown;
    return false;
}

}  // namespace

// Filters first and counts afterwards, so a hidden or ignored application appears in none of the
// numbers.
OnboardingLibrarySummary librarySummary(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds,
                                        bool hideSelfManagedApps) {
    OnboardingLibrarySummary summary;
    for (const AppWithUpdate& row : apps) {
        if (row.isCellarApp || ignoredAppIds.contains(row.installation.id)) continue;
        if (hideSelfManagedApps && !hasKnownSource(row)) continue;
        summary.apps.push_back(row);
    }
    for (const AppWithUpdate& row : summary.apps) {
        // Rows whose update information isn't live are neither updates nor up to date. They remain
        // in apps and so fall into the attention count.
        if (!isLive(row)) continue;
        const AppStatus status = row.status();
        if (status == AppStatus::updateAvailable) summary.updates.push_back(row);
        if (status == AppStatus::upToDate) ++summary.upToDateCount;
    }
    // The sort is stable, so applications whose names compare equal keep the order of the input.
    std::stable_sort(summary.updates.begin(), summary.updates.end(), [](const AppWithUpdate& a, const AppWithUpdate& b) {
        return compareNamesNumerically(a.installation.name, b.installation.name) < 0;
    });
    // Whatever is neither an update nor confirmed up to date needs attention. Ten kept
    // applications with 3 updates and 5 up to date leave 2. The signed casts keep the subtraction
    // out of unsigned arithmetic.
    summary.attentionCount =
        std::int64_t(summary.apps.size()) - std::int64_t(summary.updates.size()) - summary.upToDateCount;
    // Counted on its own over the kept rows; it isn't taken out of the attention count.
    for (const AppWithUpdate& row : summary.apps)
        if (row.checkFailure && row.checkFailure->kind == CandidateRefreshFailureKind::offline) ++summary.offlineCount;
    return summary;
}

// Walks the rows in the order given, so the caller's sorting decides who is offered first. Rows
// without update information or with another kind of action are skipped.
std::optional<AppWithUpdate> firstUpdateCandidate(
    const std::vector<AppWithUpdate>& updates, const std::function<std::optional<bool>(const AppWithUpdate&)>& acceptsNow) {
    for (const AppWithUpdate& row : updates) {
        if (!row.updateInfo) continue;
        const UpdateAction action =
            UpdateSourceAdapterRegistry::updateAction(row.updateInfo->providerIdentifier, row.updateInfo->actionPayload);
        switch (action.kind()) {
            case UpdateAction::Kind::appStore:
            case UpdateAction::Kind::runHomebrewCommand:
            case UpdateAction::Kind::downloadAndInstall: {
                if (!acceptsNow) return row;
                const std::optional<bool> accepted = acceptsNow(row);
                // Going on would offer a later row and then swap it once this one is accepted.
                // With answers false, none and true for three rows, nothing is offered until the
                // second is known.
                if (!accepted) return std::nullopt;  // still judged: the offer waits for it
                if (*accepted) return row;
                break;
            }
            default: break;
        }
    }
    return std::nullopt;
}

// Replacing an application changes entries of its parent folder, so that folder is tested: for
// /opt/foo it is /opt. Write and search permission are both required, and a folder that doesn't
// exist gives false.
bool inAFolderThisUserCanChange(const AppWithUpdate& row) {
    const std::filesystem::path folder = row.installation.installLocation.parent_path();
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// A null application means onboarding ends without a first update: the selection and any guide are
// cleared, but onboarding is still recorded as completed.
void startFirstUpdateGuide(const AppWithUpdate* application, AppState& appState, PreferencesStore& preferences) {
    appState.setSearchText("");
    appState.setIsSearchActive(false);
    appState.setFilter(AppFilter::libraryApps);
    appState.setSelectedAppId(application ? std::optional<Uuid>(application->installation.id) : std::nullopt);
    if (application)
        appState.setOnboardingUpdateGuide(OnboardingUpdateGuide{application->installation.id, application->installation.name,
                                                                std::nullopt});
    else
        appState.setOnboardingUpdateGuide(std::nullopt);
    preferences.setHasCompletedOnboarding(true);
}

// Before the first scan has completed the library counts as busy even if nothing runs. An error
// message lifts that, or a failed first scan would look busy without end.
bool onboardingIsBusy(const OnboardingEngineState& state) {
    return state.hasRefreshPhase || state.isScanning || state.isCheckingUpdates ||
           (!state.hasCompletedInitialScan && !state.hasErrorMessage);
}

// The order of the checks matters: applications needing attention are reported even while work
// goes on, whereas the other outcomes wait until it has ended.
std::optional<OnboardingOutcome> onboardingOutcome(const OnboardingLibrarySummary& summary, bool busy) {
    if (summary.attentionCount >= 1) {
        std::string text = localized(
            "%lld apps still need checking or attention. Tandrel has not confirmed that they\u2019re up to date.");
        // The 4 is the length of "%lld". If a translated text lacks the placeholder, it is left as
        // it is.
        if (const auto at = text.find("%lld"); at != std::string::npos)
            text.replace(at, 4, formatCount(std::int64_t(summary.attentionCount)));
        // A first run without a network says so: the checks did not fail for the apps' sake.
        if (summary.offlineCount >= 1) {
            std::string offline = localized(
                " %lld could not be checked because this computer is offline. Check the connection, then scan again.");
            if (const auto at = offline.find("%lld"); at != std::string::npos)
                offline.replace(at, 4, formatCount(std::int64_t(summary.offlineCount)));
            text += offline;
        }
        return OnboardingOutcome{std::move(text), false};
    }
    // An empty library or an empty update list means nothing yet while a scan or check may still
    // add rows.
    if (busy) return std::nullopt;
    if (summary.apps.empty())
        return OnboardingOutcome{
            localized("No apps appeared in your library. Check your scan locations and enabled sources in Settings."), true};
    if (summary.updates.empty())
        return OnboardingOutcome{localized("The apps checked here are up to date. Your library is ready to explore."), false};
    // Updates are there and nothing needs attention, so there is no outcome to tell in place of
    // the offer.
    return std::nullopt;
}

FirstUpdateMessage firstUpdateMessage(UpdateOperationState state) {
    using S = UpdateOperationState;
    // Only completed speaks of a finished update. States not listed fall to the default, which
    // describes the update as still in progress.
    switch (state) {
        case S::completed:
            return {localized("Your first update is complete"),
                    localized("You can find the result in Recently Updated. Choose another app whenever you\u2019re ready.")};
        case S::awaitingConfirmation:
        case S::requiresUserAction:
            return {localized("Your first update"),
                    localized("Follow the requested steps. Tandrel has not confirmed a completed update yet.")};
        case S::failed:
        case S::recoveryRequired:
            return {localized("Your first update"),
                    localized("The update needs attention. Review the details below before trying again.")};
        case S::cancelled:
            return {localized("Your first update"),
                    localized("The update was cancelled. You can review it and try again when you\u2019re ready.")};
        default:
            return {localized("Your first update"),
                    localized("Follow the progress below. Tandrel will confirm the result when the update finishes.")};
    }
}

// Searches from the end, so if an application has several operations, such as a failed one and a
// later try, the last in the list counts.
std::optional<DetailOperation> guidedOperation(const std::vector<DetailOperation>& operations, const Uuid& appID) {
    for (auto it = operations.rbegin(); it != operations.rend(); ++it)
        if (it->installationId == appID) return *it;
    return std::nullopt;
}

void rememberGuideState(AppState& appState, UpdateOperationState state) {
    // An unchanged state writes nothing. FirstUpdateGuide::refresh() relies on this, because it
    // calls here and is itself called when the guide changes.
    const auto& guide = appState.onboardingUpdateGuide();
    if (!guide || guide->lastOperationState == state) return;
    // The guide is copied and written back whole, which keeps its application id and name and goes
    // through the setter.
    OnboardingUpdateGuide changed = *guide;
    changed.lastOperationState = state;
    appState.setOnboardingUpdateGuide(std::move(changed));
}

}  // namespace tandrel

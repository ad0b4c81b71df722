/*
 * Decides when a release screen is due and holds the request while it is shown. Changes in the app
 * state or the update service lead to reevaluate(), which gathers the inputs, asks the pure
 * decision function and starts a settle wait for a new result. The wait posts back to the main
 * thread, where settled() checks that the same request is still due before publishing it. Showing
 * and closing both run through setPopup(), which evaluates again, while markPresented() records
 * the version so that it is not offered automatically again.
 */
#include "app/about/TandrelReleasePopup.h"

#include <algorithm>
#include <utility>

#include "base/ThreadPriority.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/MainExecutor.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"

namespace tandrel {

// Serves as the key of a settle wait. Notes are not part of it, so edited notes for the same
// version leave a running wait alone; the full comparison in settled() notices them.
std::string TandrelReleasePopupRequest::id() const {
    return std::string(content.isAvailableUpdate ? "available" : "installed") + ":" + content.version;
}

std::optional<TandrelReleasePopupRequest> pendingTandrelReleasePopup(const TandrelReleasePopupInputs& in) {
    using InstallState = SelfUpdateService::InstallState;
    // A download does not prevent the screen, but installing and relaunching do, as does a popup
    // already held.
    const bool eligible = !in.isBlocked && in.isKey && !in.hasPopup && in.installState != InstallState::installing &&
                          in.installState != InstallState::relaunching;
    auto contentOfUpdate = [&] {
        if (!in.updateAvailable) return TandrelReleaseScreenContent::make(std::nullopt, std::nullopt, in.installedVersion);
        return TandrelReleaseScreenContent::make(in.updateAvailable->tag_name, in.updateAvailable->body,
                                                 in.installedVersion);
    };
    // An explicit request skips the curated list and the recorded versions, so a screen already
    // seen can be opened again.
    if (in.showReleaseNotes && eligible) return TandrelReleasePopupRequest{contentOfUpdate()};
    if (!eligible) return std::nullopt;
    if (in.updateAvailable) {
        auto content = contentOfUpdate();
        // The comparison uses the version after make() has dropped a leading "v": tag "v1.2.0"
        // matches a recorded "1.2.0". An update already shown ends the decision here and does not
        // fall through to the installed release.
        if (content.version.empty() || content.version == in.lastAvailableVersion) return std::nullopt;
        return TandrelReleasePopupRequest{std::move(content)};
    }
    const bool curated = std::ranges::find(installedReleasePopupVersions, std::string_view(in.installedVersion)) !=
                         installedReleasePopupVersions.end();
    if (!curated || in.installedVersion == in.lastInstalledVersion) return std::nullopt;
    return TandrelReleasePopupRequest{TandrelReleaseScreenContent::make(std::nullopt, std::nullopt, in.installedVersion)};
}

PresentTandrelReleasePopup::PresentTandrelReleasePopup(Dependencies dependencies) : d_(std::move(dependencies)) {
    stateChanges_ = d_.appState.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::showReleaseNotes || field == AppState::Field::showAbout ||
            field == AppState::Field::showUpdateProgress || field == AppState::Field::showHomebrewSelectionGuide ||
            field == AppState::Field::onboardingUpdateGuide)
            reevaluate();
    });
    serviceChanges_ = d_.service.changed().subscribe([this](SelfUpdateService::Field field) {
        if (field == SelfUpdateService::Field::updateAvailable || field == SelfUpdateService::Field::installState)
            reevaluate();
    });
}

PresentTandrelReleasePopup::~PresentTandrelReleasePopup() {
    *alive_ = false;
    // The subscriptions go first so that no signal can start another wait. The join then ensures
    // that the thread no longer uses this object, and a callback already queued finds its shared
    // alive flag false.
    stateChanges_.reset();
    serviceChanges_.reset();
    if (wait_.joinable()) {
        wait_.request_stop();
        wait_.join();
    }
}

std::optional<TandrelReleasePopupRequest> PresentTandrelReleasePopup::pendingRequest() const {
    const auto state = d_.service.state();
    TandrelReleasePopupInputs in;
    in.isBlocked = d_.isBlocked ? d_.isBlocked() : false;
    in.isKey = d_.isKey ? d_.isKey() : true;
    in.hasPopup = popup_.has_value();
    in.showReleaseNotes = d_.appState.showReleaseNotes();
    in.updateAvailable = state.updateAvailable;
    in.installState = state.installState;
    in.installedVersion = d_.installedVersion;
    // With nothing recorded yet, the empty text differs from every real version, so the first
    // screen counts as unseen.
    in.lastInstalledVersion = d_.defaults.stringForKey(lastInstalledVersionKey).value_or("");
    in.lastAvailableVersion = d_.defaults.stringForKey(lastAvailableVersionKey).value_or("");
    return pendingTandrelReleasePopup(in);
}

void PresentTandrelReleasePopup::reevaluate() {
    const auto pending = pendingRequest();
    std::optional<std::string> key = pending ? std::optional(pending->id()) : std::nullopt;
    // Repeated signals for the same request must not restart the wait, or frequent changes could
    // postpone the screen indefinitely.
    if (key == waitingFor_) return;
    // The key changed: the running wait ends unserved and a new one starts for the new key.
    waitingFor_ = key;
    // A finished wait may already have queued its callback, which stopping the thread cannot
    // recall; the new number makes settled() ignore it.
    ++generation_;
    if (wait_.joinable()) {
        wait_.request_stop();
        wait_.join();
    }
    if (!pending || d_.isTestHost) return;
    // The generation, request and alive flag are copied because the main thread may change the
    // members meanwhile. Using d_ through this is valid since the destructor joins the thread.
    wait_ = std::jthread([this, generation = generation_, first = *pending, alive = alive_](std::stop_token stop) {
        enterBackgroundPriority();
        if (!d_.clock.sleepFor(settleSeconds, stop)) return;
        d_.main.post([this, generation, first, alive] {
            if (*alive) settled(generation, first);
        });
    });
}

void PresentTandrelReleasePopup::settled(std::uint64_t generation, const TandrelReleasePopupRequest& first) {
    if (generation != generation_) return;
    // Cleared before evaluating again, since reevaluate() would otherwise find an equal key and
    // return without starting a wait.
    waitingFor_.reset();
    // Conditions may have changed during the wait, so the whole request is compared, including its
    // content. A different one has to settle for its own full period.
    if (pendingRequest() == first) setPopup(first);
    else reevaluate();
}

void PresentTandrelReleasePopup::setPopup(std::optional<TandrelReleasePopupRequest> popup) {
    if (popup_ == popup) return;
    popup_ = std::move(popup);
    changed.emit();
    // While a popup is held nothing is pending, so this clears the waiting key. After a close it
    // can start the wait for the next request that is due.
    reevaluate();
}

// Expected while the popup is still held: clearing the flag signals a change, and the held popup
// keeps that evaluation from queuing a second screen. A failed write is only logged, so the same
// version may come up again later.
void PresentTandrelReleasePopup::markPresented(const TandrelReleaseScreenContent& content) {
    d_.appState.setShowReleaseNotes(false);
    const auto key = content.isAvailableUpdate ? lastAvailableVersionKey : lastInstalledVersionKey;
    if (auto stored = d_.defaults.setString(key, content.version); !stored)
        writeLog("Could not record the shown release " + content.version + ": " + stored.error().description(),
                 UpdateLogLevel::error, "SelfUpdate");
}

void PresentTandrelReleasePopup::installUpdate() {
    if (!popup_) return;
    const auto release = d_.service.state().updateAvailable;
    if (!release) return;
    // The service may have found another release since the sheet opened. Both versions are
    // normalized by make(), so "v1.2.0" matches a sheet for "1.2.0", while "v1.2.1" starts
    // nothing.
    if (TandrelReleaseScreenContent::make(release->tag_name, release->body, "").version != popup_->content.version)
        return;
    d_.startInstall(*release);
}

void PresentTandrelReleasePopup::closePopup() { setPopup(std::nullopt); }

void PresentTandrelReleasePopup::customizeShortcuts() {
    setPopup(std::nullopt);
    // The tab is selected before Preferences is opened, so the window can come up on the right
    // page.
    d_.appState.setSelectedPreferencesTab(PreferencesTab::keyboardShortcuts);
    if (d_.openPreferences) d_.openPreferences();
}

void PresentTandrelReleasePopup::exploreCommandLine() {
    setPopup(std::nullopt);
    d_.appState.setFilter(AppFilter::updatesCommandLine);
}

void openTandrelReleaseNotes(AppState& appState, const std::function<void()>& raiseMainWindow) {
    appState.setShowAbout(false);
    appState.setShowReleaseNotes(true);
    if (raiseMainWindow) raiseMainWindow();
}

}  // namespace tandrel

#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/about/TandrelReleaseScreenContent.h"
#include "base/Observable.h"
#include "selfupdate/SelfUpdateService.h"

namespace tandrel {

class AppState;
class Clock;
class MainExecutor;
class UserDefaults;

// One request to show the program's own release screen.
struct TandrelReleasePopupRequest {
    TandrelReleaseScreenContent content;

    // "available:<version>" or "installed:<version>".
    std::string id() const;
    bool operator==(const TandrelReleasePopupRequest&) const = default;
};

// The installed versions whose release screen is shown once on their first launch.
inline constexpr std::array<std::string_view, 4> installedReleasePopupVersions{"1.1.33", "1.1.32", "1.1.31", "1.1.30"};

// Everything the decision reads, taken at one moment.
struct TandrelReleasePopupInputs {
    bool isBlocked = false;
    bool isKey = true;  // the main window is the key window
    bool hasPopup = false;
    bool showReleaseNotes = false;
    std::optional<TandrelRelease> updateAvailable;
    SelfUpdateService::InstallState installState = SelfUpdateService::InstallState::idle;
    std::string installedVersion;
    std::string lastInstalledVersion;
    std::string lastAvailableVersion;
};

// The release screen to show now, if any: on request, for a newer release not yet shown, or for a
// curated installed release not yet shown. Pure.
std::optional<TandrelReleasePopupRequest> pendingTandrelReleasePopup(const TandrelReleasePopupInputs& inputs);

// Decides when the main window shows the program's own release screen: once per version, after the
// window has settled for 0.45 s, and on request. The UI shows a sheet while popup() holds a request
// (announced by `changed`) and calls the actions. Main thread only; the settle wait sleeps on the
// injected clock on a thread of its own and posts its outcome back.
class PresentTandrelReleasePopup {
public:
    static constexpr std::string_view lastInstalledVersionKey = "tandrel.lastPresentedInstalledReleasePopupVersion";
    static constexpr std::string_view lastAvailableVersionKey = "tandrel.lastPresentedAvailableReleaseNotesVersion";
    static constexpr double settleSeconds = 0.45;

    struct Dependencies {
        AppState& appState;
        SelfUpdateService& service;
        UserDefaults& defaults;
        Clock& clock;
        MainExecutor& main;
        std::string installedVersion;  // the empty text when the bundle names none
        std::function<bool()> isBlocked;
        std::function<bool()> isKey;
        // Starts the service's download and installation of a release off the main thread.
        std::function<void(const TandrelRelease&)> startInstall;
        std::function<void()> openPreferences;
        // Automatic work stays off inside a test host: no sheet ever.
        bool isTestHost = false;
    };

    explicit PresentTandrelReleasePopup(Dependencies dependencies);
    ~PresentTandrelReleasePopup();
    PresentTandrelReleasePopup(const PresentTandrelReleasePopup&) = delete;
    PresentTandrelReleasePopup& operator=(const PresentTandrelReleasePopup&) = delete;

    const std::optional<TandrelReleasePopupRequest>& popup() const { return popup_; }
    std::optional<TandrelReleasePopupRequest> pendingRequest() const;
    // Looks again at what the window shows; the owner calls it when blocking or focus change
    // (the app state and the service are watched here).
    void reevaluate();

    // The sheet appeared: the request is served and its version recorded.
    void markPresented(const TandrelReleaseScreenContent& content);
    void installUpdate();
    void closePopup();
    void customizeShortcuts();
    void exploreCommandLine();

    Signal<> changed;  // popup() changed

private:
    void setPopup(std::optional<TandrelReleasePopupRequest> popup);
    void settled(std::uint64_t generation, const TandrelReleasePopupRequest& first);

    Dependencies d_;
    std::optional<TandrelReleasePopupRequest> popup_;
    std::optional<std::string> waitingFor_;  // the key of the running wait
    std::uint64_t generation_ = 0;
    std::jthread wait_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    SignalSubscription stateChanges_;
    SignalSubscription serviceChanges_;
};

// The "What’s New" and "View Update" buttons: closes About, asks for the release screen and brings
// the main window forward (`raiseMainWindow` may find none).
void openTandrelReleaseNotes(AppState& appState, const std::function<void()>& raiseMainWindow);

}  // namespace tandrel

#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <optional>

#include "app/onboarding/FirstUpdateJudge.h"
#include "app/onboarding/OnboardingModel.h"
#include "base/Observable.h"
#include "ui/preferences/AdvancedSection.h"

class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tandrel {

class AppState;
class PreferencesStore;
class RequirementsPage;
class OnboardingResults;

// The first-run window over the main window: the results of the first scan and check with one
// application offered for a guided first update, and the optional setup page. It starts no engine
// work of its own (only "Scan Again" does) and is redrawn from the engine's, the settings' and the
// main-window state's changes. Every way out marks onboarding completed; the window's own close
// button and the platform's gestures do not close it. Main thread only.
class OnboardingView final : public QDialog {
    Q_OBJECT
public:
    struct Dependencies {
        PreferencesStore& preferences;
        AppState& appState;
        std::unique_ptr<OnboardingResults> results;  // the engine as the results page reads it
        AdvancedServices setup;                        // the setup page's tools and helper
        std::function<void()> startLibraryRefresh;     // the main window's refresh of the library
        std::function<void()> openPreferences;         // the Preferences window, on the state's tab
        // Whether the program would take an offered update as it stands; none: it takes every one.
        std::shared_ptr<FirstUpdateJudge> judge = nullptr;
    };

    static constexpr int width = 620;
    static constexpr int height = 640;

    explicit OnboardingView(Dependencies dependencies, QWidget* parent = nullptr);
    ~OnboardingView() override;

    bool showsSetup() const { return showSetup_; }
    QWidget* resultsPage() const { return results_; }
    RequirementsPage* setupPage() const { return setup_; }
    // The buttons by their titles, on the page shown (tests and screenshots).
    QPushButton* button(const std::string& title) const;
    // Runs a pending redraw now.
    void flush();

    void scanAgain();
    void finishToLibrary();
    void openScanLocations();
    void reviewFirstUpdate();
    void setShowSetup(bool show);

    // Escape: "Back to My Apps" on the setup page, "Open My Library" on the results.
    void reject() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // The update the card offers: chosen once no scan or check is running and the updates before it
    // in name order are judged, then kept while it stays offered and possible.
    std::optional<AppWithUpdate> offeredUpdate(const OnboardingLibrarySummary& summary, bool refreshing);

private:
    void scheduleRedraw();
    void buildResults();
    void buildSetup();

    Dependencies d_;
    bool showSetup_ = false;
    QVBoxLayout* layout_;
    QWidget* results_ = nullptr;
    RequirementsPage* setup_ = nullptr;
    QWidget* page_ = nullptr;
    bool redrawPending_ = false;
    SignalSubscription resultsChanges_;
    SignalSubscription storeChanges_;
    SignalSubscription stateChanges_;
    SignalSubscription judgements_;
    std::optional<Uuid> offered_;
};

}  // namespace tandrel

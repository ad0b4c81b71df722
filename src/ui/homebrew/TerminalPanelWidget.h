#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

#include "base/MainExecutor.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "base/WorkerPool.h"
#include "app/homebrew/TerminalPanelModel.h"

namespace tandrel {

class AppState;
class BrewJobManager;
class HomebrewOutdatedPackagesViewModel;
class HomebrewUpgradeCoordinator;
class PreferencesStore;
class ShortcutActionHub;
class TerminalLogWidget;
class UserDefaults;

// The terminal card along the bottom of the main window: a header (title, the presented batch's
// summary, "View Results", minimise) over the job list and the shown job's log. Its height and
// minimised state live in the user defaults; it publishes the terminal shortcut set. The log is
// read (and redacted) on the worker pool and drawn on the main thread.
class TerminalPanelWidget final : public QWidget {
public:
    struct Dependencies {
        BrewJobManager& jobs;
        HomebrewUpgradeCoordinator& upgrades;
        HomebrewOutdatedPackagesViewModel& formulae;
        HomebrewOutdatedPackagesViewModel& casks;
        AppState& appState;
        UserDefaults& defaults;
        ShortcutActionHub& hub;
        MainExecutor& main;
        WorkerPool& pool;
        // The text scale's changes reach the header through it.
        PreferencesStore& preferences;
    };

    explicit TerminalPanelWidget(Dependencies dependencies, QWidget* parent = nullptr);
    ~TerminalPanelWidget() override;

    // 65 % of the space the window gives its content.
    void setMaximumPanelHeight(double height);
    double maximumPanelHeight() const { return maximumHeight_; }
    bool isMinimized() const;
    // The expanded card's height within its bounds (also while minimised).
    double effectiveHeight() const;
    // Minimises or expands at once (the menu's shortcut).
    void toggleMinimized();
    // The same, with the card's height following a spring (the header's button).
    void toggleMinimizedWithSpring();
    void growHeight();
    void shrinkHeight();
    std::optional<Uuid> selectedJobId() const { return selectedJobId_; }
    void selectJob(const Uuid& id);
    TerminalLogWidget& log() const { return *log_; }
    // Re-reads the shown job's log now (the timer does it every 2 s while a job runs).
    void refreshLog();
    void showResults();

    void resizeDragged(double translationDown, bool ended);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void sync();
    void present(bool shown);
    void placeCard();
    double savedHeight() const;
    void syncHeight();
    // Sends the height's spring towards `target`, from where the card is and as fast as it moves.
    void springTo(double target);
    void loadLog(const Uuid& id);
    void publishShortcuts();
    void confirmClearFinishedJobs();
    // The header's title, symbol and chevron in the program's text scale, set again the moment the
    // scale moves.
    void applyTextScale();

    Dependencies d_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    double maximumHeight_ = 500;
    std::optional<double> dragStartHeight_;
    std::optional<Uuid> selectedJobId_;
    std::int64_t seenRevision_ = 0;
    std::uint64_t readGeneration_ = 0;
    std::shared_ptr<TerminalPanelModel::LogReader> reader_ = std::make_shared<TerminalPanelModel::LogReader>();
    QWidget* card_ = nullptr;
    QWidget* handle_ = nullptr;
    // How far the card has come in: 0 out of view below the edge and transparent, 1 in place.
    double arrival_ = 1;
    bool presented_ = false;
    // The card's entrance and exit ("terminalCardTransition"): it moves in from the window's bottom
    // edge as it fades in, and leaves the same way before the panel hides. Only a panel on screen
    // animates.
    QVariantAnimation* transition_ = nullptr;
    // The height's spring on minimise and expand ("terminalMinimizeSpring"), its running state
    // (where it set out from and where it goes) and whether the next height change takes it.
    QVariantAnimation* heightSpring_ = nullptr;
    TerminalPanelModel::SpringState springStart_;
    double springTarget_ = 0;
    bool springNext_ = false;
    double appliedTextScale_ = 0;
    QLabel* title_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* results_ = nullptr;
    QToolButton* minimize_ = nullptr;
    QWidget* body_ = nullptr;
    QListWidget* list_ = nullptr;
    TerminalLogWidget* log_ = nullptr;
    QToolButton* autoScroll_ = nullptr;
    QTimer refresh_;
    SignalSubscription jobsChanged_;
    SignalSubscription preferencesChanged_;
    QLabel* symbol_ = nullptr;
};

}  // namespace tandrel

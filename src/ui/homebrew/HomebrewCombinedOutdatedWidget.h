#pragma once

#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QWidget>

#include "base/Observable.h"
#include "ui/homebrew/HomebrewOutdatedWidget.h"

namespace tandrel {

// Outdated formulae and casks together: loading, an error with "Retry", all caught up, one kind
// alone, or both under "Formulae (n)" / "Casks (n)" tabs. The list is a fresh
// HomebrewOutdatedWidget for each tab and kind, so switching clears its selection.
class HomebrewCombinedOutdatedWidget final : public QWidget {
public:
    struct Dependencies {
        HomebrewOutdatedPackagesViewModel& formulae;
        HomebrewOutdatedPackagesViewModel& casks;
        HomebrewPackagesViewModel& packages;
        BrewJobManager& jobs;
        HomebrewUpgradeCoordinator& upgrades;
        AppState& appState;
        UserDefaults& defaults;
        AppWorkspace* workspace = nullptr;
        std::function<void(std::optional<TandrelShortcutActions>)> publishShortcuts = {};
    };

    explicit HomebrewCombinedOutdatedWidget(Dependencies dependencies, QWidget* parent = nullptr);
    ~HomebrewCombinedOutdatedWidget() override;
    HomebrewOutdatedWidget* embeddedList() const { return embedded_; }
    QTabBar* tabs() const { return tabs_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void sync();
    void embed(HomebrewOutdatedKind kind);

    Dependencies d_;
    HomebrewOutdatedKind selectedTab_ = HomebrewOutdatedKind::formula;
    QStackedWidget* states_ = nullptr;
    QWidget* loadingPage_ = nullptr;
    QLabel* loadingText_ = nullptr;
    QWidget* errorPage_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* retry_ = nullptr;
    QWidget* caughtUpPage_ = nullptr;
    QWidget* listPage_ = nullptr;
    QTabBar* tabs_ = nullptr;
    HomebrewOutdatedWidget* embedded_ = nullptr;
    std::optional<HomebrewOutdatedKind> embeddedKind_;
    bool syncingTabs_ = false;
    SignalSubscription formulaeChanged_, casksChanged_, jobsChanged_;
};

}  // namespace tandrel

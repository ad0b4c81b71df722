#pragma once

#include <QWidget>

#include <functional>

#include "base/Observable.h"

class QVBoxLayout;

namespace tandrel {

class AppState;
class BrewJobManager;
class HomebrewOutdatedPackagesViewModel;
class HomebrewUpgradeCoordinator;

// The presented batch's results: one row per job with its status, targets, outcome, one follow-up
// action (Cancel, Open Apps, Open instructions or Retry) and "View details". It follows the job
// manager and the upgrade coordinator while it is open, so a running job's row changes as the
// job ends, and it is blank when no batch is presented. `close` closes whatever holds it.
class BrewUpgradeResultsWidget final : public QWidget {
public:
    struct Dependencies {
        BrewJobManager& jobs;
        HomebrewUpgradeCoordinator& upgrades;
        HomebrewOutdatedPackagesViewModel& formulae;
        HomebrewOutdatedPackagesViewModel& casks;
        AppState& appState;
        std::function<void()> close;
    };

    explicit BrewUpgradeResultsWidget(Dependencies dependencies, QWidget* parent = nullptr);
    ~BrewUpgradeResultsWidget() override;

private:
    void rebuild();

    Dependencies d_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
    SignalSubscription jobsChanged_, preparingChanged_;
};

}  // namespace tandrel

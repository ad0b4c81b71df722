#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "app/main/TandrelShortcutActions.h"
#include "base/Observable.h"
#include "homebrew/BrewJob.h"

namespace tandrel {

class AppState;
class AppWorkspace;
class BrewJobManager;
class HomebrewOutdatedPackagesViewModel;
class HomebrewPackagesViewModel;
class HomebrewUpgradeCoordinator;
class UserDefaults;

// The outdated formulae or casks: a progress state, an error with "Retry", an empty state or the
// list with its header (title, count, Select…/Done, the selection bar, "Preparing upgrades…")
// and, when wide enough, the selected package's details or the selection's summary. The rules
// are HomebrewOutdatedScreenModel's; the selection lives here.
class HomebrewOutdatedWidget final : public QWidget {
public:
    struct Dependencies {
        HomebrewOutdatedKind kind;
        HomebrewOutdatedPackagesViewModel& model;
        HomebrewPackagesViewModel& packages;
        BrewJobManager& jobs;
        HomebrewUpgradeCoordinator& upgrades;
        AppState& appState;
        UserDefaults& defaults;
        AppWorkspace* workspace = nullptr;
        bool loadsOnAppear = true;
        // Where the screen's "updateSelected" and "copyName" actions go (the menus).
        std::function<void(std::optional<TandrelShortcutActions>)> publishShortcuts = {};
    };

    explicit HomebrewOutdatedWidget(Dependencies dependencies, QWidget* parent = nullptr);
    ~HomebrewOutdatedWidget() override;

    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> names);
    void upgradeSelected();
    QListWidget* list() const { return list_; }
    // Starts the upgrade of the items and returns at once.
    void startUpgrade(const std::vector<HomebrewOutdatedItem>& items);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<HomebrewOutdatedItem> visibleItems() const;
    std::set<std::string> busyNames() const;
    void sync();
    void syncDetail();
    void prune();
    void maybeShowGuide();
    bool guideRuleHolds() const;
    void loadSelectedPackageInfo(bool again);
    QWidget* makeRow(const HomebrewOutdatedItem& item, bool busy);
    QWidget* makeDetail(const HomebrewOutdatedItem& item);
    void showEmptyState(bool searching);

    Dependencies d_;
    std::set<std::string> selection_;
    bool selectionMode_ = false;
    bool syncing_ = false;
    std::string infoLoadedFor_;  // the package whose brew info the details pane asked for
    bool guideRuleHeld_ = false;
    bool shown_ = false;
    std::optional<bool> emptyShowsSearch_;  // which empty state is on screen
    QStackedWidget* states_ = nullptr;
    QWidget* progressPage_ = nullptr;
    QLabel* progress_ = nullptr;
    QWidget* errorPage_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    QWidget* empty_ = nullptr;
    QWidget* search_ = nullptr;
    QWidget* column_ = nullptr;
    QWidget* listPage_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* count_ = nullptr;
    QAbstractButton* selectMode_ = nullptr;
    QWidget* selectionBar_ = nullptr;
    QPushButton* upgradeSelected_ = nullptr;
    QWidget* preparingRow_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* detail_ = nullptr;
    QWidget* detailContent_ = nullptr;
    SignalSubscription modelChanged_, packagesChanged_, jobsChanged_, preparingChanged_, searchChanged_;
};

}  // namespace tandrel

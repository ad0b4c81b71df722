#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/main/TandrelShortcutActions.h"
#include "app/homebrew/HomebrewPackagesScreenModel.h"
#include "base/Observable.h"

namespace tandrel {

class AppState;
class AppWorkspace;
class HomebrewPackagesViewModel;
class WindowSearchField;

// The installed Homebrew packages ("Command Line"): the title with the count and a refresh
// button, the Formulae/Casks switch, the window's search field, the list (or "Fetching
// packages…", the error with "Retry", "No formulae found.") and, from 680 points of width, the
// selected package's details. The state is HomebrewPackagesScreenModel's.
class HomebrewPackagesWidget final : public QWidget {
public:
    struct Dependencies {
        HomebrewPackagesViewModel& packages;
        AppState& appState;
        AppWorkspace* workspace = nullptr;
        // Where the screen's "copyName" action goes (the menus); none publishes nothing.
        std::function<void(std::optional<TandrelShortcutActions>)> publishShortcuts;
    };

    explicit HomebrewPackagesWidget(Dependencies dependencies, QWidget* parent = nullptr);
    ~HomebrewPackagesWidget() override;
    QListWidget* list() const { return list_; }
    QTabBar* tabs() const { return tabs_; }
    QLabel* count() const { return count_; }
    QToolButton* refreshButton() const { return refresh_; }
    const HomebrewPackagesScreenModel& model() const { return screen_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void syncList();
    void syncDetail();
    void syncLayout();
    void publish();

    Dependencies d_;
    HomebrewPackagesScreenModel screen_;
    QWidget* column_ = nullptr;
    QWidget* divider_ = nullptr;
    QWidget* detailArea_ = nullptr;
    QLabel* count_ = nullptr;
    QToolButton* refresh_ = nullptr;
    QTabBar* tabs_ = nullptr;
    WindowSearchField* search_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* loadingPage_ = nullptr;
    QWidget* errorPage_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* empty_ = nullptr;
    QListWidget* list_ = nullptr;
    QScrollArea* detail_ = nullptr;
    bool syncing_ = false;
    SignalSubscription changed_, searchChanged_;
};

}  // namespace tandrel

#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollArea>
#include <QTabBar>
#include <QWidget>

#include "base/Observable.h"

namespace tandrel {

class AppWorkspace;
class HomebrewPackagesViewModel;

// The installed Homebrew packages: "Formulae (n)" and "Casks (n)" tabs, a search field, the list
// and the selected package's details (brew info, loading or its error).
class HomebrewPackagesWidget final : public QWidget {
public:
    HomebrewPackagesWidget(HomebrewPackagesViewModel& packages, AppWorkspace* workspace, QWidget* parent = nullptr);
    ~HomebrewPackagesWidget() override;
    QListWidget* list() const { return list_; }
    QTabBar* tabs() const { return tabs_; }
    QLineEdit* search() const { return search_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void syncList();
    void syncDetail();
    std::string kind() const { return tabs_->currentIndex() == 0 ? "formula" : "cask"; }

    HomebrewPackagesViewModel& packages_;
    AppWorkspace* workspace_;
    QTabBar* tabs_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* state_ = nullptr;
    QListWidget* list_ = nullptr;
    QScrollArea* detail_ = nullptr;
    std::string selected_;
    SignalSubscription changed_;
};

}  // namespace tandrel

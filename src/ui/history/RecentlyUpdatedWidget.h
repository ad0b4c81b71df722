#pragma once

#include <QWidget>
#include <memory>

#include "base/Observable.h"

class QButtonGroup;
class QStackedLayout;
class QVBoxLayout;
class QWidget;

namespace tandrel {

class PreferencesStore;
class RecentlyUpdatedView;
class UpdateEngine;
class WorkspaceIconProviding;

// The "Recently Updated" pane: the header with its title, the Apps / Formulae / Casks picker and
// "Clear History", then the loading indicator, the day sections of history cards, or the tab's
// empty state. The history loads when the pane first comes on screen. Every card's icon is looked
// for when the list is drawn (the engine's applications, the scan folders, the cask names, the
// workspace). Main thread only.
class RecentlyUpdatedWidget final : public QWidget {
public:
    RecentlyUpdatedWidget(std::shared_ptr<RecentlyUpdatedView> view, UpdateEngine& engine, PreferencesStore& preferences,
                          WorkspaceIconProviding& workspace, QWidget* parent = nullptr);
    ~RecentlyUpdatedWidget() override;

    RecentlyUpdatedView& view() const { return *view_; }
    // Draws the view's state now (it also follows every change by itself).
    void render();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void renderList();

    std::shared_ptr<RecentlyUpdatedView> view_;
    UpdateEngine& engine_;
    PreferencesStore& preferences_;
    WorkspaceIconProviding& workspace_;
    QButtonGroup* tabs_ = nullptr;
    QStackedLayout* pages_ = nullptr;
    QWidget* loadingPage_ = nullptr;
    QWidget* listPage_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    SignalSubscription changes_;
};

}  // namespace tandrel

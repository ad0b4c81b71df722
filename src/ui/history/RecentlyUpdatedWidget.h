#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "base/Observable.h"

class QButtonGroup;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;
class QWidget;

class QTimer;

namespace tandrel {

class PreferencesStore;
class RecentlyUpdatedView;
class AppListEngine;
class UpdateHistoryCardWidget;
class WorkspaceIconProviding;
struct UpdateHistoryEntry;

// The "Recently Updated" pane: the header with its title, the Apps / Formulae / Casks picker and
// "Clear History", then the loading indicator, the day sections of history cards, or the tab's
// empty state. The history loads when the pane first comes on screen. Cards are built without their
// icons; a card's icon is looked for (the engine's applications, the scan folders, the cask names,
// the workspace) once the card scrolls into view, and one drawing of the list asks the workspace
// each question at most once (one look at the running applications, not one per card).
// Main thread only.
class RecentlyUpdatedWidget final : public QWidget {
public:
    RecentlyUpdatedWidget(std::shared_ptr<RecentlyUpdatedView> view, AppListEngine& engine, PreferencesStore& preferences,
                          WorkspaceIconProviding& workspace, QWidget* parent = nullptr);
    ~RecentlyUpdatedWidget() override;

    RecentlyUpdatedView& view() const { return *view_; }
    // Draws the view's state now (it also follows every change by itself).
    void render();

    // Cards still waiting for their icon (for tests).
    std::size_t cardsWithoutIcon() const;
    // Draws the list again once a minute while shown, so that each card's time ("5 minutes ago")
    // stays relative to the current moment.
    QTimer* timesRefresh() const { return timesRefresh_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct PendingIcon;
    void renderList();
    // Gives the cards now in view their icons.
    void resolveVisibleIcons();
    void scheduleIconResolution();

    std::shared_ptr<RecentlyUpdatedView> view_;
    AppListEngine& engine_;
    PreferencesStore& preferences_;
    WorkspaceIconProviding& workspace_;
    QButtonGroup* tabs_ = nullptr;
    QStackedLayout* pages_ = nullptr;
    QWidget* loadingPage_ = nullptr;
    QScrollArea* listPage_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    std::vector<PendingIcon> pendingIcons_;
    std::unique_ptr<WorkspaceIconProviding> lookups_;  // the answers of one drawing of the list
    bool resolutionScheduled_ = false;
    QTimer* timesRefresh_ = nullptr;
    SignalSubscription changes_;
};

}  // namespace tandrel

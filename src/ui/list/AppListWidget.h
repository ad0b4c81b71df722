#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/list/AppListView.h"
#include "app/list/ListPlaceholderMessages.h"
#include "ui/list/AllAppsListModel.h"

class QFrame;
class QLabel;
class QStackedWidget;
class QToolButton;

namespace tandrel {

class AllAppsMasterListWidget;
class AppIconCache;
class AppIconProvider;
class BusySpinner;
class LiquidGlassSearchField;

// The content of the main window beside the sidebar: what the filter asks for (the scanning
// indicator, a placeholder, the other subsystems' views), and for the application filters the list
// column (header with the refresh state or row count and the sort menu, the search row, the
// sectioned list) with, from 800 points of width, a separator and the detail column. The behaviour
// is AppListView's; this widget draws it. Main thread only.
class AppListWidget final : public QWidget {
    Q_OBJECT
public:
    // The list view's own dependencies, then what only the drawing needs.
    struct Dependencies : AppListView::Dependencies {
        AppIconCache& icons;
        // The placeholders' draw of a message (the system's random generator when empty).
        ListPlaceholderMessages::RandomIndex random;
    };

    static constexpr int kDetailThreshold = 800;
    static constexpr int kListWidth = 320;
    static constexpr int kListMinimumWidth = 280;
    static constexpr int kDetailMinimumWidth = 480;

    explicit AppListWidget(Dependencies dependencies, QWidget* parent = nullptr);
    ~AppListWidget() override;

    // Starts the derivation and the history load (the view came on screen).
    void start();
    // Draws every text again in the current language.
    void retranslate();

    // The widget the detail column shows for the selected row (the detail pane); it is shown while
    // a row is selected and replaced by the placeholders otherwise. The list takes ownership; a
    // previous widget is deleted. Until one is set, a small summary of the row stands in.
    void setDetailWidget(QWidget* detail);
    // The row the detail column shows, or none.
    const std::optional<AppWithUpdate>& selectedRow() const { return selectedRow_; }
    // The selection's shortcut actions for the menus, or none.
    const std::optional<TandrelShortcutActions>& selectionShortcuts() const { return selectionShortcuts_; }
    // Shows the architecture-migration confirmation for the row (its sheet calls
    // view().clearPendingMigrationApp() when it closes). Without it a pending request is dropped.
    std::function<void(const AppWithUpdate&)> presentMigrationSheet;
    // Makes the "Recently Updated" pane (the list owns it while that filter is chosen); without it
    // the filter shows its title only.
    std::function<QWidget*()> makeRecentlyUpdated;
    // The Homebrew screen of a content (outdated formulae or casks, both, the installed
    // packages); made afresh each time the content is chosen. None: the titled empty page.
    std::function<QWidget*(AppListView::Content)> makeHomebrewScreen;
    QWidget* homebrewScreen() const { return homebrewScreen_; }
    // The Homebrew screen's own selection actions (its "updateSelected" and "copyName"): they
    // stand for the selection's while that screen is shown.
    void publishScreenShortcuts(std::optional<TandrelShortcutActions> shortcuts);
    // The "Recently Updated" pane while it is shown.
    QWidget* recentlyUpdatedPane() const { return recentlyUpdated_; }

    AppListView& view() { return *view_; }
    AllAppsMasterListWidget* masterList() const { return masterList_; }
    QLabel* headerCount() const { return headerCount_; }
    LiquidGlassSearchField* searchField() const { return searchField_; }
    AppIconProvider& icons() const { return *icons_; }
    // What the area shows now (for tests and the menus).
    AppListView::Content content() const { return content_; }
    bool detailColumnShown() const;
    QWidget* currentDetail() const;
    QWidget* currentListArea() const;

    // The list column's minimum: the detail column comes and goes with the width.
    QSize minimumSizeHint() const override { return {kListMinimumWidth, 200}; }

Q_SIGNALS:
    void selectedRowChanged();
    void selectionShortcutsChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void render();
    void renderOnce();
    // Gives the list the identity of its drawn order under `rows`' sort, with or without a search text.
    void applyListIdentity(const AppListView::DerivedApps& rows, bool hasSearchText);
    void applyWidths();
    // One place that shows the filter's empty content; rebuilt only when what it shows changes,
    // keeping its message while it stays the same kind of placeholder.
    struct EmptySlot {
        QWidget* host = nullptr;
        QPointer<QWidget> widget;
        QString signature;
        int kind = -1;
        std::size_t message = 0;
    };
    void showEmptyContent(EmptySlot& slot, const AppListView::Screen& screen);
    void rebuildSortMenu();

    Dependencies dependencies_;
    std::unique_ptr<AppListView> view_;
    std::unique_ptr<AppIconProvider> icons_;
    ListPlaceholderMessages::RandomIndex random_;

    QStackedWidget* pages_ = nullptr;
    QWidget* scanningPage_ = nullptr;
    QWidget* otherViewPage_ = nullptr;
    QWidget* recentlyUpdated_ = nullptr;
    QWidget* homebrewScreen_ = nullptr;
    std::optional<AppListView::Content> homebrewContent_;
    QLabel* otherViewTitle_ = nullptr;
    QWidget* columnsPage_ = nullptr;

    QWidget* listColumn_ = nullptr;
    QLabel* headerTitle_ = nullptr;
    BusySpinner* headerSpinner_ = nullptr;
    QLabel* headerStatus_ = nullptr;
    QLabel* headerCount_ = nullptr;
    QToolButton* sortButton_ = nullptr;
    QWidget* searchRow_ = nullptr;
    LiquidGlassSearchField* searchField_ = nullptr;
    QStackedWidget* listArea_ = nullptr;
    class UnavailableContentWidget* noResults_ = nullptr;
    AllAppsMasterListWidget* masterList_ = nullptr;
    QFrame* separator_ = nullptr;
    QStackedWidget* detailColumn_ = nullptr;
    QWidget* detailSlot_ = nullptr;
    QWidget* detailWidget_ = nullptr;
    class DetailSummary* detailSummary_ = nullptr;
    QWidget* selectAppView_ = nullptr;

    AppListView::Content content_ = AppListView::Content::columns;
    EmptySlot emptySlot_;
    EmptySlot detailEmptySlot_;
    QString noResultsFor_;
    std::optional<AppWithUpdate> selectedRow_;
    std::optional<TandrelShortcutActions> selectionShortcuts_;
    std::optional<TandrelShortcutActions> screenShortcuts_;
    std::optional<Uuid> presentedMigration_;
    std::optional<SortOption> sortMenuFor_;
    std::optional<AppListView::ListSectionKey> listKey_;
    bool identityHasSearchText_ = false;  // whether the list's identity was given with a search text
    std::optional<std::uint64_t> appliedRevision_;
    // After a search text is cleared: the rows it was cleared over; once the rows without it have
    // come, the selected row is scrolled into view.
    std::optional<std::optional<std::uint64_t>> revealSelectionAfter_;
    bool rendering_ = false;
    bool renderAgain_ = false;
    bool shownFirstRows_ = false;
    Signal<>::Subscription changes_;
};

}  // namespace tandrel

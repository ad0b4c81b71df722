#pragma once

#include <QListView>
#include <QPointer>
#include <functional>
#include <optional>

#include "app/list/AllAppsMasterListView.h"
#include "app/list/AppListView.h"
#include "ui/list/AllAppsListModel.h"

class QMenu;
class QMessageBox;
class QPushButton;

namespace tandrel {

class AppIconProvider;
class AllAppsRowDelegate;
class HomebrewAdoptionChoiceDialog;

// The sectioned, selectable list of applications: header rows with their Update All and Adopt All
// buttons, one drawn row per application, the row context menu, and the bulk-adoption
// confirmation, cask choice sheet and failure alert. The behaviour is AllAppsMasterListView's;
// this widget draws its state and hands it the user's choices. Main thread only.
class AllAppsMasterListWidget final : public QListView {
    Q_OBJECT
public:
    using ContextMenuContent = std::function<std::vector<AppListView::MenuItem>(const AppWithUpdate&)>;

    AllAppsMasterListWidget(AppListEngine& engine, AppIconProvider& icons, QWidget* parent = nullptr);
    ~AllAppsMasterListWidget() override;

    // A new derivation result and settings, sectioned.
    void setContent(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                    AllAppsListModel::RowSettings settings);
    // The list's identity: a new one starts the list afresh (scrolled to the top).
    void setIdentity(std::size_t identity);
    // Rows replaced where they stood (see AllAppsListModel::replaceRows); the selection and the
    // scroll position stay.
    void replaceRows(const AppListView::DerivedApps& rows, const std::vector<Uuid>& replaced,
                     const std::map<Uuid, std::string>& recoveryHolds);
    // Replaced rows moved where the order puts them (see AllAppsListModel::moveRows); the selection
    // stays.
    void moveRows(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                  const std::vector<Uuid>& replaced, const std::map<Uuid, std::string>& recoveryHolds);
    // Selects the row of the installation (none: no selection), without reporting it back.
    void setSelectedId(const std::optional<Uuid>& id);
    // Scrolls the selected row into view (none selected: nothing moves).
    void revealSelection();
    void setContextMenuContent(ContextMenuContent content) { contextMenuContent_ = std::move(content); }

    AllAppsListModel& listModel() { return *model_; }
    AllAppsMasterListView& bulkActions() { return bulk_; }
    // The header buttons of the section shown at this model row (for tests): none when absent.
    QPushButton* updateAllButton(int headerRow) const;
    QPushButton* adoptAllButton(int headerRow) const;
    // The context menu of a model row, built now; the caller owns it.
    QMenu* makeContextMenu(int row);

    QMessageBox* confirmationDialog() const;
    HomebrewAdoptionChoiceDialog* choiceDialog() const;
    QMessageBox* failureAlert() const;

Q_SIGNALS:
    // The user selected a row.
    void selectionRequested(const QString& installationId);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void verticalScrollbarValueChanged(int value) override;

private:
    // Runs a content change and puts the current row back on the same installation.
    void keepingSelection(const std::function<void()>& change);
    void refreshHeaders();
    void presentBulkState();
    void sectionAction(const std::string& sectionId, bool adopt);

    std::unique_ptr<AllAppsListModel> model_;
    AllAppsRowDelegate* delegate_;
    AllAppsMasterListView bulk_;
    ContextMenuContent contextMenuContent_;
    std::optional<std::size_t> identity_;
    bool settingSelection_ = false;
    bool paintedFirstRow_ = false;
    // Where the pointer was last seen over the rows, in the viewport's coordinates (none once it left).
    std::optional<QPointF> pointer_;
    // Header widgets of sections that went, hidden, for the next sections that need one.
    std::vector<QPointer<QWidget>> spareHeaders_;
    QPointer<QMessageBox> confirmation_;
    QPointer<HomebrewAdoptionChoiceDialog> choice_;
    QPointer<QMessageBox> failure_;
};

}  // namespace tandrel

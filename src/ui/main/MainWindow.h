#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <vector>

#include "app/MainWindowShellModel.h"
#include "base/Observable.h"

class QLabel;
class QListWidget;
class QVBoxLayout;

namespace tandrel {

class AppSidebarRow;
class AppUpgradeDetailPane;
class UpdateEngineDetailAdapter;
class PreferencesStore;
class UpdateEngine;

// The main window's frame: the sidebar of filters, the toolbar (refresh, search, status), the
// application list and the detail area, drawn in the design tokens. Tagged "tandrel.mainWindow".
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> refresh;
        std::function<void()> openSettings;
    };

    MainWindow(UpdateEngine& engine, PreferencesStore& preferences, Actions actions, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Rebuilds the sidebar counts, the list and the status from the engine and the settings.
    void refresh();
    MainWindowShellModel::Filter selectedFilter() const { return filter_; }
    void selectFilter(MainWindowShellModel::Filter filter);
    // Selects the application's row in the list, which shows it in the detail pane.
    void selectApp(const Uuid& id);
    AppUpgradeDetailPane* detailPane() const { return detailPane_; }
    UpdateEngineDetailAdapter& detailEngine() const { return *detailEngine_; }
    // Puts the application list (its list and detail columns) beside the sidebar in place of the
    // frame's own simple list; the detail pane must have been moved into the list's detail column
    // before. The window takes ownership; selectApp goes to `select` from then on.
    void setListContent(QWidget* content, std::function<void(const Uuid&)> select);

Q_SIGNALS:
    void shown();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showDetail(int row);

    UpdateEngine& engine_;
    PreferencesStore& preferences_;
    Actions actions_;
    MainWindowShellModel::Filter filter_ = MainWindowShellModel::Filter::updates;
    std::vector<AppSidebarRow*> sidebarRows_;
    std::vector<MainWindowShellModel::Row> rows_;
    QLabel* status_ = nullptr;
    QLabel* listTitle_ = nullptr;
    QListWidget* list_ = nullptr;
    std::unique_ptr<UpdateEngineDetailAdapter> detailEngine_;
    AppUpgradeDetailPane* detailPane_ = nullptr;
    std::function<void(const Uuid&)> selectInList_;
    Signal<std::string_view>::Subscription engineChanges_;
    Signal<std::string_view>::Subscription settingsChanges_;
};

}  // namespace tandrel

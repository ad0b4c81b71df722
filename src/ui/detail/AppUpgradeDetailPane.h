#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/list/AppWorkspace.h"
#include "app/detail/AppUpgradeDetailView.h"
#include "base/Observable.h"

class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tandrel {

class AppIconProvider;
class DetailStatusRowWidget;

// The detail column of the main window for the selected application: the header with its icon,
// versions, status badge and actions, the status row with the facts and the update's progress,
// the notes and licence card, and the slots of the version-branch picker, the editions note and
// What's New. Everything it shows comes from the plain AppUpgradeDetailView; the widgets are
// rebuilt (once per event-loop turn) whenever it changes. Tagged "detail.pane".
class AppUpgradeDetailPane final : public QWidget {
    Q_OBJECT
public:
    // The sections other parts of the window provide; each is created for the shown application
    // and replaced when another application is shown (a new row for the same one keeps it).
    using WhatsNewFactory = std::function<QWidget*(const AppUpgradeDetailPresentation&)>;
    using VersionBranchPickerFactory = std::function<QWidget*(const AppWithUpdate&)>;
    using EditionsNoteFactory = std::function<QWidget*(const AppWithUpdate& row, const AppInstallation& newerEdition)>;

    // `workspace` opens and reveals the application and holds the clipboard (the list uses the same
    // one); `openURL` may be left empty for the desktop's handler of web addresses.
    AppUpgradeDetailPane(AppDetailEngine& engine, PreferencesStore& preferences, AppWorkspace& workspace,
                         QWidget* parent = nullptr, std::function<void(const Url&)> openURL = {},
                         DetailDateFormatting dateFormatting = {});
    ~AppUpgradeDetailPane() override;

    void setApp(const AppWithUpdate& app);
    void clearApp();
    AppUpgradeDetailView& model() { return *model_; }

    // What's New (placeholder: the release notes as plain text until a factory is set).
    void setWhatsNewFactory(WhatsNewFactory factory);
    void setVersionBranchPickerFactory(VersionBranchPickerFactory factory);
    void setEditionsNoteFactory(EditionsNoteFactory factory);
    // Where the header's icon comes from: the list's provider, so both show the same icon. Without
    // one the header shows the placeholder.
    void setIconProvider(AppIconProvider* icons);

    // Rebuilds at once (tests; the pane otherwise rebuilds two event-loop turns later and shows the
    // new widgets on the turn after).
    void refreshNow();
    // Without motion the licence card appears and leaves at once (off by default).
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

private:
    void scheduleRefresh();
    void rebuild();
    // Shows the column rebuilt with its widgets hidden (see rebuild).
    void showRebuilt();
    void rebuildSlots(const AppWithUpdate& row, bool applicationChanged);
    void presentDialogs();
    QWidget* buildHeader(const AppWithUpdate& row);
    QWidget* buildHeaderActions(const AppWithUpdate& row);
    QWidget* buildNotes(const AppWithUpdate& row);

    AppIconProvider* icons_ = nullptr;
    std::unique_ptr<AppUpgradeDetailView> model_;
    WhatsNewFactory whatsNewFactory_;
    VersionBranchPickerFactory pickerFactory_;
    EditionsNoteFactory editionsFactory_;

    QLabel* placeholder_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* column_ = nullptr;
    QWidget* top_ = nullptr;
    QWidget* pickerSlot_ = nullptr;
    QWidget* editionsSlot_ = nullptr;
    QWidget* notes_ = nullptr;
    QWidget* whatsNewSlot_ = nullptr;
    // Everything the header, the status row and the notes are built from, read once per rebuild:
    // the engine announces far more changes (every batch of a check run) than change what the pane
    // shows, and laying the pane out again costs a frame.
    struct Shown {
        AppWithUpdate row;
        AppUpgradeDetailPresentation presentation;
        DetailVersionLine versionLine;
        DetailStatusBadge statusBadge;
        DetailStatusRow statusRow;
        DetailContentSections sections;
        HeaderActionsContent actions;
        std::optional<DetailOperation> operation;  // the progress strip's
        bool collapsed = false;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> shown_;
    std::optional<Uuid> slotsFor_;
    std::optional<Uuid> editionsFor_;  // the newer edition the editions note was made for
    bool refreshPending_ = false;
    bool showPending_ = false;
    QTimer* rebuildTimer_ = nullptr;
    QTimer* showTimer_ = nullptr;
    bool reduceMotion_ = false;
    std::optional<bool> shownCollapsed_;

    QPointer<QWidget> migrationDialog_;
    QPointer<QWidget> adoptionDialog_;
    QPointer<QWidget> choiceDialog_;
    QPointer<QWidget> errorDialog_;
    Signal<>::Subscription modelChanges_;
};

}  // namespace tandrel

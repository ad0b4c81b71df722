#pragma once

#include <QDialog>
#include <functional>

#include "app/detail/ArchitectureMigrationSheet.h"

namespace tandrel {

// The confirmation sheet of an arm64 switch as a window-modal dialog: "Not Now" (Escape),
// "Keep Intel" when an Intel build exists, and "Install arm64 Build" (Return). A confirmation
// hands the approved row to `onConfirm` before the dialog closes. Tagged "detail.migrationSheet".
class ArchitectureMigrationSheetDialog final : public QDialog {
    Q_OBJECT
public:
    ArchitectureMigrationSheetDialog(const AppWithUpdate& app, std::function<void(const AppWithUpdate&)> onConfirm,
                                     QWidget* parent = nullptr);

    // Shows the sheet for `app` on `parent`; `onConfirm` starts the update, `onClosed` runs once
    // however the sheet closes.
    static ArchitectureMigrationSheetDialog* present(const AppWithUpdate& app,
                                                     std::function<void(const AppWithUpdate&)> onConfirm,
                                                     std::function<void()> onClosed, QWidget* parent);

private:
    ArchitectureMigrationConfirmationSheet sheet_;
};

}  // namespace tandrel

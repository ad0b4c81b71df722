#pragma once

#include <QWidget>

#include "app/whatsnew/EditionActions.h"

class QPushButton;

namespace tandrel {

// The editions note of the detail pane: the newer edition's version, the maintenance line, and
// "Open newer version", "Check maintenance updates" and "Remove older copy…" with its
// confirmation and failure alerts. The flow and its state are EditionActions'.
class EditionsNoteWidget final : public QWidget {
public:
    EditionsNoteWidget(EditionActions& actions, AppWithUpdate displayed, AppInstallation newerEdition,
                       QWidget* parent = nullptr);
    QPushButton* removeButton() const { return remove_; }

private:
    void confirmRemoval();
    void showFailureIfAny();

    EditionActions& actions_;
    AppWithUpdate displayed_;
    AppInstallation newerEdition_;
    QPushButton* remove_ = nullptr;
};

}  // namespace tandrel

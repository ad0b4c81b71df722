#pragma once

#include <QWidget>
#include <vector>
#include <memory>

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
    // Follows the engine: "Remove older copy…" is enabled only while no update is unfinished.
    void refresh();

    // Keeps a subscription or other token alive as long as the widget.
    void keepAlive(std::shared_ptr<void> token) { tokens_.push_back(std::move(token)); }

private:
    void confirmRemoval();
    void showFailureIfAny();

    EditionActions& actions_;
    AppWithUpdate displayed_;
    AppInstallation newerEdition_;
    QPushButton* remove_ = nullptr;
    std::vector<std::shared_ptr<void>> tokens_;
};

}  // namespace tandrel

#pragma once

#include <QDialog>
#include <memory>

#include "app/list/HomebrewAdoptionChoiceSheet.h"

namespace tandrel {

// The cask choice sheet as a window-modal dialog: one drop-down per application that matches
// several casks, preset to its first cask; "Adopt with Selected Casks" hands the completed choices
// to the sheet's adopt callback, "Cancel" (and closing the dialog any other way) its cancel
// callback. Used by the list's Adopt All and by the detail pane.
class HomebrewAdoptionChoiceDialog final : public QDialog {
    Q_OBJECT
public:
    HomebrewAdoptionChoiceDialog(std::vector<AppInstallation> apps, std::function<void()> onCancel,
                                 std::function<void(std::map<Uuid, std::string>)> onAdopt, QWidget* parent = nullptr);

    const HomebrewAdoptionChoiceSheet& sheet() const { return *sheet_; }

    void reject() override;

private:
    std::unique_ptr<HomebrewAdoptionChoiceSheet> sheet_;
    bool answered_ = false;
};

}  // namespace tandrel

#pragma once

#include <QWidget>
#include <vector>
#include <memory>
#include <functional>
#include <optional>

#include "app/whatsnew/VersionBranchPicker.h"

class QComboBox;
class QLabel;

namespace tandrel {

// The version-branch panel: "Version branch" with its menu and the caption. It draws a
// VersionBranchPicker and hands a choice to `choose` (the host calls the engine's
// changeVersionBranch); the menu then shows the stored pin again until the host draws a new state.
class VersionBranchPickerWidget final : public QWidget {
public:
    using Choose = std::function<void(const std::optional<VersionBranchSelection>&)>;

    explicit VersionBranchPickerWidget(Choose choose, QWidget* parent = nullptr);
    void setPicker(VersionBranchPicker picker);
    QComboBox* menu() const { return menu_; }

    // Keeps a subscription or other token alive as long as the widget.
    void keepAlive(std::shared_ptr<void> token) { tokens_.push_back(std::move(token)); }

protected:
    bool event(QEvent* event) override;

private:
    // Shown while the picker is, once placed in another widget. Made without a parent, the widget
    // is shown by the one it is placed in: shown before, it would open a window of its own (which
    // closes any menu open in the program).
    void applyVisibility();

    Choose choose_;
    VersionBranchPicker picker_;
    QComboBox* menu_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* progress_ = nullptr;  // the busy spinner beside a caption of progress
    bool filling_ = false;
    std::vector<std::shared_ptr<void>> tokens_;
};

}  // namespace tandrel

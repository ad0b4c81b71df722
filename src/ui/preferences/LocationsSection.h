#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "ui/preferences/SettingsSectionWidget.h"

class QAbstractButton;

namespace tandrel {

// Asks the user for one folder, showing `message`; none when the chooser was cancelled.
using FolderChooser = std::function<std::optional<std::filesystem::path>(const std::string& message)>;

// The desktop's folder chooser (folders only, one at a time, application-modal).
std::optional<std::filesystem::path> chooseFolderWithDialog(const std::string& message);

// The Locations section: the folders the library scan searches ("Scan Paths") and the folders it
// skips ("Excluded Paths"), each entry with its remove button and an add row that asks for a
// folder. The lists belong to the settings store; a change takes effect at the next scan.
class LocationsSection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    LocationsSection(PreferencesStore& store, FolderChooser chooseFolder, QWidget* parent = nullptr);

    static constexpr std::string_view scanChooserMessage = "Choose a folder to scan for apps";
    static constexpr std::string_view exclusionChooserMessage = "Choose a folder to exclude from scanning";

protected:
    void build(QVBoxLayout* layout) override;
    std::string structure() const override;

private:
    FolderChooser chooseFolder_;
};

}  // namespace tandrel

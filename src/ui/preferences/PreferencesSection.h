#pragma once

#include "ui/preferences/SettingsSectionWidget.h"

namespace tandrel {

// The General section (the "Preferences" tab): the interface language, launch at login, where the
// program shows itself with the badges that belong there, and the filters of the main window's
// sidebar. Every control writes through the settings store, which saves and applies the change.
class PreferencesSection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    explicit PreferencesSection(PreferencesStore& store, QWidget* parent = nullptr);

protected:
    void build(QVBoxLayout* layout) override;
    std::string structure() const override;
};

}  // namespace tandrel

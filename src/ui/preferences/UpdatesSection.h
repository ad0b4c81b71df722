#pragma once

#include "ui/preferences/SettingsSectionWidget.h"

namespace tandrel {

// The Updates section: which update sources are consulted ("Sources") and when background checks
// run ("Behavior": automatic checks, the custom schedule with its schedule row, hiding
// applications that update themselves). The engine's settings binding re-arms the check timer and
// starts a fresh check after a source switch; the section only writes the settings.
class UpdatesSection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    explicit UpdatesSection(PreferencesStore& store, QWidget* parent = nullptr);

protected:
    void build(QVBoxLayout* layout) override;
    std::string structure() const override;
};

}  // namespace tandrel

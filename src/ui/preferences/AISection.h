#pragma once

#include "ui/preferences/SettingsSectionWidget.h"

namespace tandrel {

// The "Tandrel AI" section: one switch for the automatic AI summary of release notes.
class AISection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    explicit AISection(PreferencesStore& store, QWidget* parent = nullptr);

protected:
    void build(QVBoxLayout* layout) override;
};

}  // namespace tandrel

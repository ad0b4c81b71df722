#pragma once

#include "ui/preferences/SettingsSectionWidget.h"

namespace tandrel {

// The "Tandrel AI" section: one switch for the automatic AI summary of release notes. Without a
// configured AI service the switch is unavailable and the section says why and how to set one.
class AISection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    static constexpr const char* unavailableReason =
        "Unavailable: no AI service is configured, so release notes are not summarized. To use one, set "
        "\"aiServiceHost\" to the service's host in ~/.config/Tandrel/com.tandrel.pro.plist and restart Tandrel.";

    AISection(PreferencesStore& store, bool serviceConfigured, QWidget* parent = nullptr);

protected:
    void build(QVBoxLayout* layout) override;

private:
    bool serviceConfigured_;
};

}  // namespace tandrel

#pragma once

#include <functional>
#include <memory>

#include "base/Uuid.h"
#include "ui/preferences/SettingsSectionWidget.h"

class QPushButton;

namespace tandrel {

class AppListEngine;
class UserSourceTrustStore;

// Asks the user to confirm unattended installs from trusted sources; true for "Allow Unattended
// Installs", false for "Cancel" (or the alert closed any other way).
using UnattendedTrustConfirmation = std::function<bool(QWidget* parent)>;
bool confirmUnattendedTrustWithAlert(QWidget* parent);

// The Apps section: automatic installation and its schedule ("Installation"), the user's trusted
// sources for applications without a verified publisher ("Trusted Sources"), the versions skipped
// ("Skipped Updates") and the ignored applications with "Restore" ("Ignored Apps"). Settings go
// through the settings store, sources through the trust store; a restored application present in
// the engine's list is checked again.
class AppsSection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    AppsSection(PreferencesStore& store, AppListEngine& engine, std::shared_ptr<UserSourceTrustStore> sourceTrust,
                UnattendedTrustConfirmation confirm = confirmUnattendedTrustWithAlert, QWidget* parent = nullptr);

    // Removes the application from the ignored settings, then re-checks it when the engine lists it.
    void restoreIgnoredApp(const Uuid& id);

protected:
    void build(QVBoxLayout* layout) override;
    std::string structure() const override;

private:
    void buildTrustedSources(QVBoxLayout* layout);

    AppListEngine& engine_;
    std::shared_ptr<UserSourceTrustStore> sourceTrust_;
    UnattendedTrustConfirmation confirm_;
    SignalSubscription trustChanges_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel

#pragma once

#include <QWidget>
#include <memory>

#include "app/preferences/AdvancedSectionModel.h"
#include "base/Observable.h"
#include "ui/preferences/AdvancedSection.h"

class QLabel;
class QPushButton;

namespace tandrel {

class CommandField;
class GlassSwitch;
class PreferencesStore;

// The optional-setup page of the first run: Homebrew, the mas command line, the privileged helper
// and starting at login ("Recommended"), each with its state worked out when the page is shown and
// one button; and three switches of the settings store ("Preferences"). The states are the page's
// own; a button's work runs to its end even when the page has gone, and its result is dropped then.
class RequirementsPage final : public QWidget {
    Q_OBJECT
public:
    enum class Requirement { homebrew, mas, helper, loginItems };

    RequirementsPage(PreferencesStore& preferences, AdvancedServices services, QWidget* parent = nullptr);
    ~RequirementsPage() override;

    const DependencyStatus& status(Requirement requirement) const;
    QPushButton* button(Requirement requirement) const;
    QLabel* caption(Requirement requirement) const;
    CommandField* command(Requirement requirement) const;  // shown while the row has a command to run
    GlassSwitch* launchAtLoginSwitch() const { return switches_[0]; }
    GlassSwitch* autoCheckSwitch() const { return switches_[1]; }
    GlassSwitch* menuBarIconSwitch() const { return switches_[2]; }

    void checkRequirements();
    void requestHomebrewInstall();
    void installHelper();
    void openLoginItemsSettings();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        DependencyStatus status;
        QLabel* caption = nullptr;
        QPushButton* button = nullptr;
        QLabel* badge = nullptr;
        CommandField* command = nullptr;
    };
    template <class T>
    void inBackground(std::function<T()> work, std::function<void(T)> then);
    void set(Requirement requirement, DependencyStatus status);
    void render();
    void checkLoginItems(double delay);

    PreferencesStore& preferences_;
    AdvancedServices services_;
    Row rows_[4];
    GlassSwitch* switches_[3] = {nullptr, nullptr, nullptr};
    SignalSubscription storeChanges_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tandrel

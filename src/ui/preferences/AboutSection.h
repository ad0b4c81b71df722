#pragma once

#include <functional>
#include <string>

#include "base/Observable.h"
#include "ui/preferences/SettingsSectionWidget.h"

namespace tandrel {

class AppState;
class SelfUpdateService;

// What the About section shows beside the settings store.
struct AboutSectionServices {
    SelfUpdateService& service;
    AppState& appState;
    std::string version;        // the bundle's short version, "1.0" when it names none
    std::string systemVersion;  // the running system's name, version and kernel
    std::function<void()> raiseMainWindow;
    // "Retry": a foreground check of the program's own release channel, off the main thread.
    std::function<void()> checkForUpdates;
};

// The About tab: the identity panel with "What’s New", the two self-update switches with the live
// status row, the privacy statement and the publisher's links. It keeps no state: every row is
// derived from the store and the service's published state at each rebuild. Main thread only.
class AboutSection final : public SettingsSectionWidget {
    Q_OBJECT
public:
    AboutSection(PreferencesStore& store, AboutSectionServices services, QWidget* parent = nullptr);

protected:
    void build(QVBoxLayout* layout) override;
    std::string structure() const override;

private:
    AboutSectionServices services_;
    SignalSubscription serviceChanges_;
};

}  // namespace tandrel

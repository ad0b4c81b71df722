#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "base/Observable.h"

class QVBoxLayout;

namespace tandrel {

class PreferencesStore;
class TitledGlassPanel;

// The frame of a Preferences section: its panels, stacked 20 points apart, built from the
// settings store. The section keeps no setting of its own: every control shows the store's value
// and writes through the store. After a change of the store (made here or elsewhere) the section
// shows the new values in place; when the rows to show differ (a switch that reveals rows, a
// folder added) it is built again, on the next turn of the event loop, so a control is never
// destroyed while it reports its own change. Main thread only.
class SettingsSectionWidget : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSectionWidget(PreferencesStore& store, QWidget* parent = nullptr);

    // The titled panels in order (tests and the window read them).
    std::vector<TitledGlassPanel*> panels() const;
    TitledGlassPanel* panel(const std::string& title) const;
    // Runs a pending refresh now.
    void flush();

protected:
    // Builds the panels into `layout` from the store's values.
    virtual void build(QVBoxLayout* layout) = 0;
    // What decides the rows shown; a change rebuilds the section. Empty: rows never change.
    virtual std::string structure() const { return {}; }
    // Called from the subclass's constructor, once the object is complete.
    void start();
    // A function that shows the store's current value in a control built by `build`.
    void addRefresher(std::function<void()> refresher) { refreshers_.push_back(std::move(refresher)); }

    // Shows the store's values again (or rebuilds) on the next turn of the event loop; sections that
    // show other services call it when those change.
    void scheduleRefresh();

    PreferencesStore& store_;

private:
    void rebuild();

    QVBoxLayout* layout_;
    QWidget* body_ = nullptr;
    std::string builtStructure_;
    std::vector<std::function<void()>> refreshers_;
    bool refreshPending_ = false;
    SignalSubscription storeChanges_;
};

}  // namespace tandrel

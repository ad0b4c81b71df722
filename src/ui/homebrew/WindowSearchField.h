#pragma once

#include <QWidget>

#include "base/Observable.h"

namespace tandrel {

class AppState;
class LiquidGlassSearchField;

// The main window's search field as a Homebrew screen shows it above its list: shown while the
// window's search is active, its text the window's search text, focused when the window asks
// for it; Escape on an empty field hides it, empties the text and gives up the focus.
class WindowSearchField final : public QWidget {
public:
    WindowSearchField(AppState& appState, const QString& placeholder, QWidget* parent = nullptr);
    ~WindowSearchField() override;

    void setPlaceholder(const QString& placeholder);
    LiquidGlassSearchField* field() const { return field_; }

private:
    void sync();

    AppState& appState_;
    LiquidGlassSearchField* field_ = nullptr;
    SignalSubscription changed_;
};

}  // namespace tandrel

#pragma once

#include <QPalette>
#include <optional>
#include <string>

#include "settings/DisplaySettings.h"

class QWidget;

namespace tandrel {

class QtApplicationControl;

// The display settings made visible with Qt: the named appearance becomes the application's
// palette (built from the design tokens) and the palette's notion of dark; the activation policy
// and activation go to the application control.
class QtDisplayEffects final : public DisplayEffects {
public:
    explicit QtDisplayEffects(QtApplicationControl& application);

    std::optional<std::string> applicationAppearance() const override { return appearance_; }
    void setApplicationAppearance(const std::optional<std::string>& appearance) override;
    void setWindowAppearances(const std::optional<std::string>& appearance) override;
    void setActivationPolicy(ActivationPolicy policy) override;
    void activateIgnoringOtherApps() override;

    // Whether the desktop itself draws dark (read once from the platform's palette at start).
    bool systemIsDark() const { return systemIsDark_; }

    // The palette for a drawing appearance (dark or light) in the current theme.
    static QPalette paletteFor(bool dark);

    // Thin overlay-style scroll bars for every scroll area of a window.
    static void applyThinScrollBars(QWidget* window);

private:
    void apply();

    QtApplicationControl& application_;
    std::optional<std::string> appearance_;
    bool systemIsDark_ = false;
};

}  // namespace tandrel

/*
 * Holds the appearance and text scale in force as process-wide values and carries an appearance
 * out to the desktop. The two are separate: applyAppearance changes what is visible through
 * DisplayEffects but does not update the stored mode, so a caller that wants both must do both.
 */
#include "settings/DisplaySettings.h"

#include <atomic>

#include "settings/Localization.h"

namespace tandrel {

namespace {

// Atomic so that reads from other threads are well defined. Relaxed order suffices because each
// value stands alone; a reader may see a new mode together with the old scale.
std::atomic<AppearanceMode> gAppearanceMode{AppearanceMode::automatic};
std::atomic<double> gTextScale{1.0};

}  // namespace

std::string displayName(AppearanceMode mode) {
    if (mode == AppearanceMode::funky) return "Funky";
    return localized(rawValue(mode));
}

AppearanceMode currentAppearanceMode() { return gAppearanceMode.load(std::memory_order_relaxed); }
double currentTextScale() { return gTextScale.load(std::memory_order_relaxed); }
void setCurrentAppearanceMode(AppearanceMode mode) { gAppearanceMode.store(mode, std::memory_order_relaxed); }
void setCurrentTextScale(double scale) { gTextScale.store(scale, std::memory_order_relaxed); }

void applyAppearance(AppearanceMode mode, DisplayEffects& effects) {
    // Stays empty for automatic, which means following the system. Funky has no named appearance
    // of its own and uses the dark one.
    std::optional<std::string> target;
    if (mode == AppearanceMode::light) target = std::string(kLightAppearance);
    if (mode == AppearanceMode::dark || mode == AppearanceMode::funky) target = std::string(kDarkAppearance);

    // Going from dark to funky gives "DarkAqua" both times, so everything is set to "Aqua" first
    // and then back. An empty target skips this step, having no opposite to switch to.
    if (target && effects.applicationAppearance() == target) {
        const std::string other(*target == kDarkAppearance ? kLightAppearance : kDarkAppearance);
        effects.setApplicationAppearance(other);
        effects.setWindowAppearances(other);
    }
    effects.setApplicationAppearance(target);
    effects.setWindowAppearances(target);
}

}  // namespace tandrel

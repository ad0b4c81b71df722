#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"

namespace tandrel {

// Where the program shows itself.
enum class DisplayMode { dockAndMenuBar, dockOnly, menuBarOnly };

template <>
struct JsonEnumCases<DisplayMode> {
    static constexpr std::string_view typeName = "DisplayMode";
    static constexpr std::array cases = {
        std::pair{DisplayMode::dockAndMenuBar, std::string_view("Dock & Menu Bar")},
        std::pair{DisplayMode::dockOnly, std::string_view("Dock Only")},
        std::pair{DisplayMode::menuBarOnly, std::string_view("Menu Bar Only")},
    };
};

// The colour theme.
enum class AppearanceMode { automatic, light, dark, funky };

template <>
struct JsonEnumCases<AppearanceMode> {
    static constexpr std::string_view typeName = "AppearanceMode";
    static constexpr std::array cases = {
        std::pair{AppearanceMode::automatic, std::string_view("Auto")},
        std::pair{AppearanceMode::light, std::string_view("Light")},
        std::pair{AppearanceMode::dark, std::string_view("Dark")},
        std::pair{AppearanceMode::funky, std::string_view("Funky")},
    };
};

// The interface language.
enum class AppLanguage { system, en, ptBR, nl };

template <>
struct JsonEnumCases<AppLanguage> {
    static constexpr std::string_view typeName = "AppLanguage";
    static constexpr std::array cases = {
        std::pair{AppLanguage::system, std::string_view("system")},
        std::pair{AppLanguage::en, std::string_view("en")},
        std::pair{AppLanguage::ptBR, std::string_view("pt-BR")},
        std::pair{AppLanguage::nl, std::string_view("nl")},
    };
};

inline std::string_view rawValue(DisplayMode mode) { return enumRawValue(mode); }
inline std::string_view rawValue(AppearanceMode mode) { return enumRawValue(mode); }
inline std::string_view rawValue(AppLanguage language) { return enumRawValue(language); }
// Exact, case-sensitive matches of the raw values.
inline std::optional<DisplayMode> displayModeFromRaw(std::string_view raw) { return enumFromRawValue<DisplayMode>(raw); }
inline std::optional<AppearanceMode> appearanceModeFromRaw(std::string_view raw) {
    return enumFromRawValue<AppearanceMode>(raw);
}
inline std::optional<AppLanguage> appLanguageFromRaw(std::string_view raw) { return enumFromRawValue<AppLanguage>(raw); }

// The title shown to the user: "Auto", "Light" and "Dark" in the chosen language; "Funky" always
// as it is.
std::string displayName(AppearanceMode mode);

// The appearance and text scale in force, for code that holds no settings store (the colour
// palette, the text styles). Written by the settings store on the main thread only.
AppearanceMode currentAppearanceMode();
double currentTextScale();
void setCurrentAppearanceMode(AppearanceMode mode);
void setCurrentTextScale(double scale);

// The named appearances the desktop offers.
inline constexpr std::string_view kLightAppearance = "Aqua";
inline constexpr std::string_view kDarkAppearance = "DarkAqua";

// How the program is present on the desktop.
enum class ActivationPolicy {
    regular,    // a window in the task bar and the Dock
    accessory,  // only the menu-bar (tray) item
};

// The visible effects of the display settings; the application shell implements them.
// Main thread only.
class DisplayEffects {
public:
    virtual ~DisplayEffects() = default;
    // The appearance of the application object: a named appearance or none (follow the system).
    virtual std::optional<std::string> applicationAppearance() const = 0;
    virtual void setApplicationAppearance(const std::optional<std::string>& appearance) = 0;
    // Sets every window's appearance, then invalidates its shadow and redisplays it.
    virtual void setWindowAppearances(const std::optional<std::string>& appearance) = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    // Brings the application to the front, ignoring other applications.
    virtual void activateIgnoringOtherApps() = 0;
};

// Applies an appearance to the application and its windows. Applying the appearance already in
// force first switches everything to the other named appearance, so every view redraws.
void applyAppearance(AppearanceMode mode, DisplayEffects& effects);

}  // namespace tandrel

#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/JsonError.h"

namespace tandrel {

// Where an installed application's updates come from. Stored and sent as its raw value.
enum class AppSourceType {
    appStore,
    sparkle,
    homebrew,
    googleUpdate,
    github,
    custom,
    unknown,
};

template <>
struct JsonEnumCases<AppSourceType> {
    static constexpr std::string_view typeName = "AppSourceType";
    static constexpr std::array cases = {
        std::pair{AppSourceType::appStore, std::string_view("app_store")},
        std::pair{AppSourceType::sparkle, std::string_view("sparkle")},
        std::pair{AppSourceType::homebrew, std::string_view("homebrew")},
        std::pair{AppSourceType::googleUpdate, std::string_view("google_update")},
        std::pair{AppSourceType::github, std::string_view("github")},
        std::pair{AppSourceType::custom, std::string_view("custom")},
        std::pair{AppSourceType::unknown, std::string_view("unknown")},
    };
};

// Every case, in declaration order (appStore first, unknown last).
inline constexpr std::array<AppSourceType, 7> kAllAppSourceTypes = {
    AppSourceType::appStore, AppSourceType::sparkle, AppSourceType::homebrew, AppSourceType::googleUpdate,
    AppSourceType::github,   AppSourceType::custom,  AppSourceType::unknown,
};

// "app_store", "sparkle", "homebrew", "google_update", "github", "custom", "unknown".
inline std::string_view rawValue(AppSourceType type) { return enumRawValue(type); }

// Exact, case-sensitive, untrimmed match on the seven raw values.
inline std::optional<AppSourceType> appSourceTypeFromRaw(std::string_view raw) {
    return enumFromRawValue<AppSourceType>(raw);
}

// The English display name ("App Store", ..., "Other" for unknown); it is also the key under
// which a translation is looked up.
std::string_view displayName(AppSourceType type);

}  // namespace tandrel

/*
 * Maps an update source to its fixed English display name through one switch.
 */
#include "model/AppSourceType.h"

namespace tandrel {

std::string_view displayName(AppSourceType type) {
    switch (type) {
        case AppSourceType::appStore: return "App Store";
        case AppSourceType::sparkle: return "Sparkle";
        case AppSourceType::homebrew: return "Homebrew";
        case AppSourceType::googleUpdate: return "Google Update";
        case AppSourceType::github: return "GitHub";
        case AppSourceType::custom: return "Custom";
        case AppSourceType::unknown: return "Other";
    }
    // Reached only by a value outside the named cases, such as a cast integer.
    return "Other";
}

}  // namespace tandrel

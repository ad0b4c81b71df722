#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Url.h"

namespace tandrel {

// What sort of action a user is asked for when an update cannot finish by itself.
enum class UpdateUserActionKind { publisherWebsite, vendorUpdater, manualInstallation };

template <>
struct JsonEnumCases<UpdateUserActionKind> {
    static constexpr std::string_view typeName = "UpdateUserActionKind";
    static constexpr std::array cases = {
        std::pair{UpdateUserActionKind::publisherWebsite, std::string_view("publisherWebsite")},
        std::pair{UpdateUserActionKind::vendorUpdater, std::string_view("vendorUpdater")},
        std::pair{UpdateUserActionKind::manualInstallation, std::string_view("manualInstallation")},
    };
};

inline std::string_view rawValue(UpdateUserActionKind kind) { return enumRawValue(kind); }

// What the user must do before an update can go on: a stable code beginning "update." (for
// example "update.requiresUserAction.vendorUpdater"), the texts shown, and what the action opens.
struct UpdateUserActionRequirement {
    std::string code;
    UpdateUserActionKind kind = UpdateUserActionKind::manualInstallation;
    std::string title;
    std::string message;
    std::optional<std::string> actionTitle;
    std::optional<Url> actionURL;

    bool operator==(const UpdateUserActionRequirement&) const = default;
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/AppSourceType.h"
#include "settings/UpdateHistoryEntry.h"

namespace tandrel {

// The symbol of a source's badge on a history card.
std::string_view historySourceSymbol(AppSourceType source);

// What one history card shows: the name, the two versions exactly as stored (also when they are
// the same), the source badge, and when the update happened as a relative text and a clock time.
struct UpdateHistoryCardContent {
    std::string appName;
    std::string fromVersion;
    std::string toVersion;
    std::string sourceTitle;   // the source's display name
    std::string sourceSymbol;
    std::string relativeTime;  // "2 hours ago", relative to `now`
    std::string clockTime;     // the locale's short time style

    bool operator==(const UpdateHistoryCardContent&) const = default;

    // `now` in seconds since 1970; an empty locale or no time zone: the system's.
    static UpdateHistoryCardContent of(const UpdateHistoryEntry& entry, double now, std::string_view locale = {},
                                       std::optional<std::string_view> timeZoneId = std::nullopt);
};

}  // namespace tandrel

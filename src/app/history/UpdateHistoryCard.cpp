/*
 * Turns one stored history entry into the finished texts of its card. UpdateHistoryCardContent::of
 * copies the name and versions, looks up the source's title and symbol, and formats the update
 * time twice, once relative to the given time and once as a clock time.
 */
#include "app/history/UpdateHistoryCard.h"

#include "base/Dates.h"
#include "settings/Localization.h"

namespace tandrel {

std::string_view historySourceSymbol(AppSourceType source) {
    switch (source) {
        case AppSourceType::appStore: return "app.badge.fill";
        case AppSourceType::sparkle: return "sparkles";
        case AppSourceType::homebrew: return "cup.and.saucer.fill";
        case AppSourceType::googleUpdate: return "globe";
        case AppSourceType::github: return "chevron.left.forwardslash.chevron.right";
        case AppSourceType::custom: return "gearshape.fill";
        case AppSourceType::unknown: return "questionmark.circle.fill";
    }
    // A value outside the enumeration gets the same symbol as an unknown source.
    return "questionmark.circle.fill";
}

UpdateHistoryCardContent UpdateHistoryCardContent::of(const UpdateHistoryEntry& entry, double now,
                                                      std::string_view locale,
                                                      std::optional<std::string_view> timeZoneId) {
    UpdateHistoryCardContent content;
    content.appName = entry.appName;
    content.fromVersion = entry.fromVersion;
    content.toVersion = entry.toVersion;
    content.sourceTitle = localized(displayName(entry.sourceType));
    content.sourceSymbol = std::string(historySourceSymbol(entry.sourceType));
    // Depends on now, so the text ages and the content must be built again to stay current.
    content.relativeTime = formatRelativeDateTime(entry.updateDate, now, locale);
    // The time zone affects only this text.
    content.clockTime =
        formatDateWithStyles(entry.updateDate, DateFormatStyle::none, DateFormatStyle::shortStyle, locale, timeZoneId);
    return content;
}

}  // namespace tandrel

/*
 * Turns sort orders and sidebar filters into text and restores the sort order of the window state.
 * Filter titles are made in two stages: englishTitle gives the fixed English text, which is the
 * translation key and usually the sidebar row label too, and title passes it through localized.
 * The AppState constructor looks up the stored raw text, maps it back to a sort order and applies
 * it through the ordinary setter.
 */
#include "settings/AppState.h"

#include "platform/UserDefaults.h"
#include "settings/Localization.h"

namespace tandrel {

std::string title(SortOption option) {
    switch (option) {
        case SortOption::name: return localized("Name");
        case SortOption::source: return localized("Source");
        case SortOption::status: return localized("Status");
        case SortOption::lastUpdated: return localized("Last Updated");
        case SortOption::architecture: return localized("Architecture");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks enum switches can point out a new order that has no title yet.
    return localized("Name");
}

// The view points at a string literal, so it stays valid for the whole run. Titles are not unique:
// updatesApps and libraryApps both give "Apps", so a filter cannot be found back from its title.
std::string_view englishTitle(AppFilter filter) {
    switch (filter) {
        case AppFilter::all: return "All Apps";
        case AppFilter::upToDate: return "Up to Date";
        case AppFilter::recentlyUpdated: return "Recently Updated";
        case AppFilter::ignored: return "Ignored";
        case AppFilter::appStore: return "App Store";
        case AppFilter::sparkle: return "Sparkle";
        case AppFilter::homebrew: return "Homebrew";
        case AppFilter::homebrewAdoptable: return "Homebrew Adoptable";
        case AppFilter::homebrewOutdatedCasks: return "Outdated Casks";
        case AppFilter::homebrewOutdatedFormulae: return "Outdated Formulae";
        case AppFilter::homebrewPackages: return "Homebrew Packages";
        case AppFilter::github: return "GitHub";
        case AppFilter::custom: return "Custom";
        case AppFilter::unknown: return "Unknown";
        case AppFilter::updatesApps: return "Apps";
        case AppFilter::updatesCommandLine: return "Command Line";
        case AppFilter::libraryApps: return "Apps";
        case AppFilter::libraryCommandLine: return "Command Line";
    }
    return "All Apps";
}

std::string title(AppFilter filter) { return localized(englishTitle(filter)); }

std::optional<SidebarPlacement> sidebarPlacement(AppFilter filter) {
    switch (filter) {
        case AppFilter::upToDate:
        case AppFilter::recentlyUpdated:
        case AppFilter::ignored: return SidebarPlacement{"Activity", englishTitle(filter)};
        case AppFilter::appStore:
        case AppFilter::sparkle:
        case AppFilter::homebrew:
        case AppFilter::homebrewAdoptable:
        case AppFilter::github: return SidebarPlacement{"Sources", englishTitle(filter)};
        // The one row whose label differs from its title: the filter is titled "Unknown" but
        // listed as "Other".
        case AppFilter::unknown: return SidebarPlacement{"Sources", "Other"};
        case AppFilter::updatesApps:
        case AppFilter::updatesCommandLine: return SidebarPlacement{"Updates", englishTitle(filter)};
        case AppFilter::libraryApps:
        case AppFilter::libraryCommandLine: return SidebarPlacement{"Library", englishTitle(filter)};
        // These filters have a title but no row, so a caller must be ready for an empty result.
        case AppFilter::all:
        case AppFilter::homebrewOutdatedCasks:
        case AppFilter::homebrewOutdatedFormulae:
        case AppFilter::homebrewPackages:
        case AppFilter::custom: return std::nullopt;
    }
    return std::nullopt;
}

AppState::AppState(UserDefaults& defaults) : defaults_(defaults) {
    // A missing or unrecognised text leaves the order at the member's default, name.
    if (auto stored = defaults_.stringForKey(sortOptionKey))
        if (auto option = sortOptionFromRaw(*stored)) setSortOption(*option);
}

void AppState::setSortOption(SortOption value) {
    assign(sortOption_, value, AppState::Field::sortOption);
    // A sort change comes from the window: the file is written by the store's own writer, so the
    // list never waits for the disk.
    defaults_.writeInBackground([&] { (void)defaults_.setString(sortOptionKey, std::string(rawValue(value))); });
}

}  // namespace tandrel

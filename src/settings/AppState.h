/*
 * Defines the choices of the main window and the observable object that holds its current state.
 * Each enum is paired with a JsonEnumCases table of raw texts, which rawValue and the FromRaw
 * functions use to convert in both directions. AppState keeps one private member per field; a
 * setter passes the new value and the matching Field to assign, which emits willChange, stores the
 * value and emits didChange. The sort order is the exception in that its setter lives in the
 * source file, because it also deals with the defaults.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Observable.h"
#include "base/Uuid.h"
#include "settings/UpdateOperationState.h"

namespace tandrel {

// A forward declaration is enough, since this header only holds and passes references to it.
class UserDefaults;

// The orders of the application list.
enum class SortOption { name, source, status, lastUpdated, architecture };

// The raw texts are what a stored sort order is matched against, so renaming one makes values
// saved under the old text unknown. The enumerator may be renamed freely: lastUpdated is stored as
// "last_updated".
template <>
struct JsonEnumCases<SortOption> {
    static constexpr std::string_view typeName = "SortOption";
    // The array's size is deduced from the entries, which must then all have one type; that is why
    // each text is wrapped in a string_view.
    static constexpr std::array cases = {
        std::pair{SortOption::name, std::string_view("name")},
        std::pair{SortOption::source, std::string_view("source")},
        std::pair{SortOption::status, std::string_view("status")},
        std::pair{SortOption::lastUpdated, std::string_view("last_updated")},
        std::pair{SortOption::architecture, std::string_view("architecture")},
    };
};

// Listed by hand, unlike the filters below: a new order has to be added here as well as to the
// table above, and the count of 5 raised.
inline constexpr std::array<SortOption, 5> kAllSortOptions = {
    SortOption::name, SortOption::source, SortOption::status, SortOption::lastUpdated, SortOption::architecture};

inline std::string_view rawValue(SortOption option) { return enumRawValue(option); }
inline std::optional<SortOption> sortOptionFromRaw(std::string_view raw) { return enumFromRawValue<SortOption>(raw); }
// "Name", "Source", "Status", "Last Updated", "Architecture", in the chosen language.
std::string title(SortOption option);

// The sidebar filters of the main window.
enum class AppFilter {
    // Keep this order and that of the table below the same, because kAllAppFilters takes its order
    // from the table.
    all,
    upToDate,
    recentlyUpdated,
    ignored,
    appStore,
    sparkle,
    homebrew,
    homebrewAdoptable,
    homebrewOutdatedCasks,
    homebrewOutdatedFormulae,
    homebrewPackages,
    github,
    custom,
    unknown,
    updatesApps,
    updatesCommandLine,
    libraryApps,
    libraryCommandLine,
};

template <>
struct JsonEnumCases<AppFilter> {
    static constexpr std::string_view typeName = "AppFilter";
    static constexpr std::array cases = {
        std::pair{AppFilter::all, std::string_view("all")},
        std::pair{AppFilter::upToDate, std::string_view("up_to_date")},
        std::pair{AppFilter::recentlyUpdated, std::string_view("recently_updated")},
        std::pair{AppFilter::ignored, std::string_view("ignored")},
        std::pair{AppFilter::appStore, std::string_view("app_store")},
        std::pair{AppFilter::sparkle, std::string_view("sparkle")},
        std::pair{AppFilter::homebrew, std::string_view("homebrew")},
        std::pair{AppFilter::homebrewAdoptable, std::string_view("homebrew_adoptable")},
        std::pair{AppFilter::homebrewOutdatedCasks, std::string_view("homebrew_outdated_casks")},
        std::pair{AppFilter::homebrewOutdatedFormulae, std::string_view("homebrew_outdated_formulae")},
        std::pair{AppFilter::homebrewPackages, std::string_view("homebrew_packages")},
        std::pair{AppFilter::github, std::string_view("github")},
        std::pair{AppFilter::custom, std::string_view("custom")},
        std::pair{AppFilter::unknown, std::string_view("unknown")},
        std::pair{AppFilter::updatesApps, std::string_view("updates_apps")},
        std::pair{AppFilter::updatesCommandLine, std::string_view("updates_command_line")},
        std::pair{AppFilter::libraryApps, std::string_view("library_apps")},
        std::pair{AppFilter::libraryCommandLine, std::string_view("library_command_line")},
    };
};

// Every filter in declaration order.
inline constexpr std::array<AppFilter, 18> kAllAppFilters = [] {
    // The size is fixed by hand at 18. With fewer table entries the loop would index past the end,
    // which a constant expression turns into a compile error; with more, the extra entries would
    // be left out without a message.
    std::array<AppFilter, 18> all{};
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = JsonEnumCases<AppFilter>::cases[i].first;
    return all;
}();

inline std::string_view rawValue(AppFilter filter) { return enumRawValue(filter); }
inline std::optional<AppFilter> appFilterFromRaw(std::string_view raw) { return enumFromRawValue<AppFilter>(raw); }
// The English title ("All Apps", "Up to Date", ...), also the key of its translation.
std::string_view englishTitle(AppFilter filter);
// The title in the chosen language.
std::string title(AppFilter filter);

// Where the sidebar offers a filter: its section heading and its row label (the title unless the
// row says otherwise). Filters without a row have no section.
struct SidebarPlacement {
    // Both views refer to string literals, so a placement can be copied and kept freely. The texts
    // are English and not yet translated.
    std::string_view section;  // "Activity", "Sources", "Updates" or "Library"
    std::string_view rowLabel;
};
// Tells the section of a filter but not its place within it. The order of the rows under "Sources"
// comes from the array below, which must hold the same filters that this function assigns to that
// section.
std::optional<SidebarPlacement> sidebarPlacement(AppFilter filter);
// The rows under "Sources", in sidebar order.
inline constexpr std::array<AppFilter, 6> kSidebarSourceRows = {AppFilter::appStore,          AppFilter::homebrew,
                                                                AppFilter::homebrewAdoptable, AppFilter::sparkle,
                                                                AppFilter::github,            AppFilter::unknown};

// The tabs of the preferences window, in order.
enum class PreferencesTab {
    preferences,
    appearance,
    keyboardShortcuts,
    locations,
    updates,
    apps,
    tandrelAI,
    advanced,
    about,
};

template <>
struct JsonEnumCases<PreferencesTab> {
    // These raw texts repeat the enumerators in camel case, such as "keyboardShortcuts", whereas
    // the two tables above use underscores.
    static constexpr std::string_view typeName = "PreferencesTab";
    static constexpr std::array cases = {
        std::pair{PreferencesTab::preferences, std::string_view("preferences")},
        std::pair{PreferencesTab::appearance, std::string_view("appearance")},
        std::pair{PreferencesTab::keyboardShortcuts, std::string_view("keyboardShortcuts")},
        std::pair{PreferencesTab::locations, std::string_view("locations")},
        std::pair{PreferencesTab::updates, std::string_view("updates")},
        std::pair{PreferencesTab::apps, std::string_view("apps")},
        std::pair{PreferencesTab::tandrelAI, std::string_view("tandrelAI")},
        std::pair{PreferencesTab::advanced, std::string_view("advanced")},
        std::pair{PreferencesTab::about, std::string_view("about")},
    };
};

// The first-update guide that onboarding hands to the main window.
struct OnboardingUpdateGuide {
    Uuid appID;
    std::string appName;
    // Empty when no operation state is known for the app.
    std::optional<UpdateOperationState> lastOperationState;

    // Compares all three members, so two guides for the same app differ as soon as their last
    // operation state does.
    bool operator==(const OnboardingUpdateGuide&) const = default;
};

// The shared state of the main window and the windows around it. Main thread only; views read
// and write the fields. Only the sort order is stored (under "sortOption" in the application's
// defaults); everything else starts afresh at every launch.
//
// Observers: willChange is told the field's name before it changes, didChange after.
class AppState {
public:
    // Keeps a reference to the defaults, which must therefore outlive this object.
    explicit AppState(UserDefaults& defaults);
    // The windows have to share one object: a change made to a copy would not appear in the
    // original. Deleting the copy operations also rules out moving.
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // An order saved under another key is not found at launch, so changing this text resets the
    // user's choice to the default.
    static constexpr std::string_view sortOptionKey = "sortOption";

    // What observers are told changed.
    enum class Field {
        // A new field needs an enumerator here, a getter, and a setter that hands this enumerator
        // to assign. The compiler does not notice a setter that passes the wrong one; observers
        // would then be told of the wrong field.
        filter, focusSearchTick, isSearchActive, onboardingUpdateGuide, searchFieldShouldFocus, searchText,
        selectedAppId, selectedPreferencesTab, showAbout, showHomebrewSelectionGuide, showPreferences,
        showReleaseNotes, showUpdateProgress, sortOption,
    };

    // The signals carry the name of the field and not its value. An observer reads the value
    // through the getter, which gives the old one during willChange and the new one during
    // didChange.
    Signal<Field> willChange;
    Signal<Field> didChange;

    bool showPreferences() const { return showPreferences_; }
    bool showAbout() const { return showAbout_; }
    bool showReleaseNotes() const { return showReleaseNotes_; }
    bool showUpdateProgress() const { return showUpdateProgress_; }
    bool showHomebrewSelectionGuide() const { return showHomebrewSelectionGuide_; }
    // This getter and the others that return a reference give access to the member itself, so the
    // result changes with the next set. Copy it to compare old and new values.
    const std::optional<Uuid>& selectedAppId() const { return selectedAppId_; }
    const std::optional<OnboardingUpdateGuide>& onboardingUpdateGuide() const { return onboardingUpdateGuide_; }
    AppFilter filter() const { return filter_; }
    const std::string& searchText() const { return searchText_; }
    SortOption sortOption() const { return sortOption_; }
    std::int64_t focusSearchTick() const { return focusSearchTick_; }
    bool isSearchActive() const { return isSearchActive_; }
    bool searchFieldShouldFocus() const { return searchFieldShouldFocus_; }
    PreferencesTab selectedPreferencesTab() const { return selectedPreferencesTab_; }

    // The show flags are independent: setting one does not clear another, and choosing a
    // preferences tab does not open the preferences.
    void setShowPreferences(bool value) { assign(showPreferences_, value, AppState::Field::showPreferences); }
    void setShowAbout(bool value) { assign(showAbout_, value, AppState::Field::showAbout); }
    void setShowReleaseNotes(bool value) { assign(showReleaseNotes_, value, AppState::Field::showReleaseNotes); }
    void setShowUpdateProgress(bool value) { assign(showUpdateProgress_, value, AppState::Field::showUpdateProgress); }
    void setShowHomebrewSelectionGuide(bool value) {
        assign(showHomebrewSelectionGuide_, value, AppState::Field::showHomebrewSelectionGuide);
    }
    // An empty value clears the selection. The id is not checked against any list of applications.
    void setSelectedAppId(std::optional<Uuid> value) { assign(selectedAppId_, std::move(value), AppState::Field::selectedAppId); }
    void setOnboardingUpdateGuide(std::optional<OnboardingUpdateGuide> value) {
        assign(onboardingUpdateGuide_, std::move(value), AppState::Field::onboardingUpdateGuide);
    }
    void setFilter(AppFilter value) { assign(filter_, value, AppState::Field::filter); }
    void setSearchText(std::string value) { assign(searchText_, std::move(value), AppState::Field::searchText); }
    // Also writes the raw value under "sortOption" at once.
    void setSortOption(SortOption value);
    // The caller supplies the complete new number; nothing here counts up. To advance it by one,
    // pass focusSearchTick() + 1.
    void setFocusSearchTick(std::int64_t value) { assign(focusSearchTick_, value, AppState::Field::focusSearchTick); }
    void setIsSearchActive(bool value) { assign(isSearchActive_, value, AppState::Field::isSearchActive); }
    void setSearchFieldShouldFocus(bool value) { assign(searchFieldShouldFocus_, value, AppState::Field::searchFieldShouldFocus); }
    void setSelectedPreferencesTab(PreferencesTab value) {
        assign(selectedPreferencesTab_, value, AppState::Field::selectedPreferencesTab);
    }

private:
    // T and V are separate so that a moved string or optional is moved into the field instead of
    // copied.
    template <class T, class V>
    void assign(T& field, V&& value, Field name) {
        // There is no comparison with the old value: setting "abc" over "abc" still emits both
        // signals. An observer that sets the same field in reply must therefore make its own
        // check, as nothing here ends such a round.
        willChange.emit(name);
        field = std::forward<V>(value);
        didChange.emit(name);
    }

    // Not owned.
    UserDefaults& defaults_;
    bool showPreferences_ = false;
    bool showAbout_ = false;
    bool showReleaseNotes_ = false;
    bool showUpdateProgress_ = false;
    bool showHomebrewSelectionGuide_ = false;
    // Empty while no application is selected.
    std::optional<Uuid> selectedAppId_;
    std::optional<OnboardingUpdateGuide> onboardingUpdateGuide_;
    // The window starts on the applications with updates, not on the list of all applications.
    AppFilter filter_ = AppFilter::updatesApps;
    std::string searchText_;
    // Stays in force unless the constructor finds a stored order it recognises.
    SortOption sortOption_ = SortOption::name;
    std::int64_t focusSearchTick_ = 0;
    bool isSearchActive_ = false;
    bool searchFieldShouldFocus_ = false;
    PreferencesTab selectedPreferencesTab_ = PreferencesTab::preferences;
};

}  // namespace tandrel

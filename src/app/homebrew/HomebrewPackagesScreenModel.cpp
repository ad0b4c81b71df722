/*
 * Keeps the tab and selection of the installed-packages browser and derives its content state and
 * texts from them. Changing either one also drives the shared view model, which loads or clears
 * the package info. The lists are filtered anew on each query, so nothing here has to be refreshed
 * when they change.
 */
#include "app/homebrew/HomebrewPackagesScreenModel.h"

#include <algorithm>

#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {
// Fills the first "%@" only; a format without one comes back unchanged.
std::string withArgument(std::string format, const std::string& argument) {
    if (const auto at = format.find("%@"); at != std::string::npos) format.replace(at, 2, argument);
    return format;
}
}  // namespace

void HomebrewPackagesScreenModel::selectTab(Tab tab) {
    if (tab == tab_) return;
    tab_ = tab;
    // A name belongs to the tab it was picked in. If it were kept, picking the same name in the
    // other tab would look like no change and load nothing.
    selected_.reset();
    packages_.clearPackageInfo();
}

void HomebrewPackagesScreenModel::selectPackage(std::optional<std::string> name) {
    // Picking the selected package again doesn't reload its info.
    if (name == selected_) return;
    selected_ = std::move(name);
    if (selected_) packages_.loadPackageInfo(*selected_, kindWord());
}

std::vector<std::string> HomebrewPackagesScreenModel::filteredPackages(const std::string& searchText) const {
    return tab_ == Tab::formulae ? packages_.filteredFormulae(searchText) : packages_.filteredCasks(searchText);
}

HomebrewPackagesScreenModel::Content HomebrewPackagesScreenModel::content(const std::string& searchText) const {
    // Loading and error win even over rows already held, unlike listState on the outdated screens.
    if (packages_.isLoading()) return Content::loading;
    if (packages_.errorMessage()) return Content::error;
    if (filteredPackages(searchText).empty()) return Content::empty;
    return Content::list;
}

std::string HomebrewPackagesScreenModel::emptyText() const {
    std::string text = withArgument(localized("No %@ found."), lowerTabName());
    if (tab_ != Tab::formulae) text += " " + localized(HomebrewOutdatedScreenModel::kCasksOnLinuxNote);
    return text;
}

std::string HomebrewPackagesScreenModel::searchPlaceholder() const {
    return localized("Search ") + lowerTabName() + "\u2026";
}

std::string HomebrewPackagesScreenModel::detailHint() const {
    return withArgument(localized("Pick a %@ on the left to see its details."), kindWord());
}

std::optional<TandrelShortcutActions> HomebrewPackagesScreenModel::selectionShortcutActions(
    const std::string& searchText, const std::function<void(const std::string&)>& copy) const {
    if (!selected_) return std::nullopt;
    const auto visible = filteredPackages(searchText);
    // A search can hide the selected package without deselecting it; the action returns once the
    // name is visible again.
    if (std::ranges::find(visible, *selected_) == visible.end()) return std::nullopt;
    TandrelShortcutActions set;
    set.actions["copyName"] = [copy, name = *selected_] { copy(name); };
    return set;
}

}  // namespace tandrel

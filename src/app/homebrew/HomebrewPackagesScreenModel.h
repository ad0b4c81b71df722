#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/main/TandrelShortcutActions.h"

namespace tandrel {

class HomebrewPackagesViewModel;

// The state of the installed-packages browser: the tab shown (formulae or casks) and the package
// selected in it, the texts that depend on them and what changing them asks of the shared model
// (a new selection loads its brew info; a new tab drops the selection and the info). The widget
// draws it; the lists and the info live in HomebrewPackagesViewModel. Main thread only.
class HomebrewPackagesScreenModel {
public:
    enum class Tab { formulae, casks };
    // Wide from 680 points on: a 280-point column, a divider and the details.
    static constexpr int kWideWidth = 680;
    static constexpr int kColumnWidth = 280;
    static bool isWide(int width) { return width >= kWideWidth; }

    enum class Content { loading, error, empty, list };

    explicit HomebrewPackagesScreenModel(HomebrewPackagesViewModel& packages) : packages_(packages) {}

    Tab tab() const { return tab_; }
    const std::optional<std::string>& selectedPackage() const { return selected_; }
    // "formula" or "cask": what loads and the details are told.
    std::string kindWord() const { return tab_ == Tab::formulae ? "formula" : "cask"; }

    // A new tab: no selection, the info cleared (its running load cancelled). Same tab: nothing.
    void selectTab(Tab tab);
    // A new selection loads its info; no selection leaves the info and any running load alone.
    void selectPackage(std::optional<std::string> name);

    // The names of the tab containing the search text, ignoring case.
    std::vector<std::string> filteredPackages(const std::string& searchText) const;
    Content content(const std::string& searchText) const;

    std::string emptyText() const;          // "No formulae found." / "No casks found."
    std::string searchPlaceholder() const;  // "Search formulae…" / "Search casks…"
    std::string detailHint() const;         // "Pick a formula on the left to see its details."

    // "copyName" copying the selected name, published only while that name is visible.
    std::optional<TandrelShortcutActions> selectionShortcutActions(
        const std::string& searchText, const std::function<void(const std::string&)>& copy) const;

private:
    std::string lowerTabName() const { return tab_ == Tab::formulae ? "formulae" : "casks"; }

    HomebrewPackagesViewModel& packages_;
    Tab tab_ = Tab::formulae;
    std::optional<std::string> selected_;
};

}  // namespace tandrel

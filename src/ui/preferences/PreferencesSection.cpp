/*
 * Builds the general panel and the sidebar filter panel, with controls that write straight to the
 * settings store. Which general rows appear, and in what order, comes from a table chosen by the
 * display mode, so structure() returns that mode. The other values can change without altering the
 * set of rows; for them build() registers refreshers that read the store again and update the
 * existing control.
 */
#include "ui/preferences/PreferencesSection.h"

#include <QComboBox>
#include <QVBoxLayout>

#include "app/preferences/PreferencesModel.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

namespace {

// Gives the position of the first match, or nullopt when the value is not among the options. With
// options {a, b, c}, b gives 1 and d gives nullopt. The pickers need this because they work with
// positions, not values.
template <class T, std::size_t N>
std::optional<std::size_t> indexOf(const std::array<T, N>& options, const T& value) {
    for (std::size_t i = 0; i < N; ++i)
        if (options[i] == value) return i;
    return std::nullopt;
}

}  // namespace

PreferencesSection::PreferencesSection(PreferencesStore& store, QWidget* parent) : SettingsSectionWidget(store, parent) {
    // Called from this constructor, not the base one, so that the overrides of build() and
    // structure() are already in effect.
    start();
}

std::string PreferencesSection::structure() const { return std::string(rawValue(store_.settings().displayMode)); }

void PreferencesSection::build(QVBoxLayout* layout) {
    PreferencesStore& store = store_;
    // Used only while building. The lambdas that outlive this call go through the store instead,
    // so they see the values current when they run.
    const Settings& settings = store.settings();

    auto* general = new TitledGlassPanel(localized("General"));
    for (const auto& row : generalPanelRows(settings.displayMode)) {
        const std::string label = localized(row.label);
        switch (row.row) {
            case GeneralRow::language: {
                std::vector<std::string> titles;
                // The titles follow the order of kLanguageOptions, because the picker reports a
                // position that is used as an index into that same array.
                for (AppLanguage language : kLanguageOptions) titles.push_back(languageOptionTitle(language));
                auto* picker = new GlassPickerRow(label, std::nullopt, row.showDivider, titles,
                                                  indexOf(kLanguageOptions, settings.appLanguage),
                                                  [&store](std::size_t i) { store.setAppLanguage(kLanguageOptions[i]); });
                // Keeps the picker in step when the language is changed elsewhere, without
                // replacing the row.
                addRefresher([&store, combo = picker->picker()] {
                    showPickerSelection(combo, indexOf(kLanguageOptions, store.settings().appLanguage));
                });
                general->addRow(picker);
                break;
            }
            case GeneralRow::displayMode: {
                std::vector<std::string> titles;
                for (DisplayMode mode : kDisplayModeOptions) titles.push_back(localized(displayModeTitle(mode)));
                auto* picker = new GlassPickerRow(label, std::nullopt, row.showDivider, titles,
                                                  indexOf(kDisplayModeOptions, settings.displayMode),
                                                  [&store](std::size_t i) { store.setDisplayMode(kDisplayModeOptions[i]); });
                // No refresher is added for this row: a new display mode changes the text
                // structure() returns, as it can change the rows themselves.
                general->addRow(picker);
                break;
            }
            case GeneralRow::launchAtLogin:
            case GeneralRow::menuBarOnlyWithUpdates:
            case GeneralRow::showMenuBarBadge:
            case GeneralRow::showDockIconBadge: {
                // One reader serves both the initial state and the refresher, so the two cannot
                // disagree. It copies the row kind, since the loop variable is gone when the
                // refresher runs.
                const auto value = [which = row.row](const Settings& s) {
                    switch (which) {
                        case GeneralRow::launchAtLogin: return s.launchAtLogin;
                        case GeneralRow::menuBarOnlyWithUpdates: return s.menuBarOnlyWithUpdates;
                        case GeneralRow::showMenuBarBadge: return s.showMenuBarBadgeCount;
                        // Within this group of cases the default can only be showDockIconBadge. A
                        // further toggle row needs its own case here and in the setter below, or
                        // it would read and write the Dock badge setting.
                        default: return s.showBadgeCount;
                    }
                };
                auto* toggle = new GlassToggleRow(label, std::nullopt, row.showDivider, value(settings),
                                                  [&store, which = row.row](bool on) {
                                                      switch (which) {
                                                          case GeneralRow::launchAtLogin:
                                                              store.setLaunchAtLoginPreference(on);
                                                              break;
                                                          case GeneralRow::menuBarOnlyWithUpdates:
                                                              store.setMenuBarOnlyWithUpdates(on);
                                                              break;
                                                          case GeneralRow::showMenuBarBadge:
                                                              store.setShowMenuBarBadgeCount(on);
                                                              break;
                                                          default: store.setShowBadgeCount(on); break;
                                                      }
                                                  });
                addRefresher([&store, toggle, value] { toggle->showValue(value(store.settings())); });
                general->addRow(toggle);
                break;
            }
        }
    }
    layout->addWidget(general);

    auto* sidebar = new TitledGlassPanel(localized("Sidebar Navigation"));
    for (const SidebarFilterToggle& entry : kSidebarNavigationToggles) {
        // The store holds the visible filters as a set of raw values; a filter missing from it
        // counts as hidden. The lookup is repeated on each call, so the refresher below can reuse
        // it.
        const auto visible = [&store, filter = entry.filter] {
            return store.settings().sidebarVisibleFilters.contains(std::string(rawValue(filter)));
        };
        auto* toggle = new GlassToggleRow(localized(entry.label), std::nullopt, entry.showDivider, visible(),
                                          [&store, filter = entry.filter](bool on) {
                                              // Only this one filter is passed on; the store
                                              // changes the set, and the other toggles are left
                                              // alone.
                                              store.setSidebarFilterVisible(filter, on);
                                          });
        addRefresher([toggle, visible] { toggle->showValue(visible()); });
        sidebar->addRow(toggle);
    }
    layout->addWidget(sidebar);
}

}  // namespace tandrel

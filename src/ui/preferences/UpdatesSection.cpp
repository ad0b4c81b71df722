/*
 * Fills two panels, one for the update sources and one for the check behavior, from row tables and
 * the store's current settings. Each control starts with the current value, writes through a
 * callback to the store and has a refresher that reads the store again, so a change returns to the
 * control by way of the base class. The behavior rows depend on the settings; structure condenses
 * that choice into a key, and a different key makes the base class build the section again.
 */
#include "ui/preferences/UpdatesSection.h"

#include <QVBoxLayout>

#include "app/preferences/PreferencesModel.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/preferences/GlassControls.h"
#include "ui/preferences/SchedulePickerRow.h"

namespace tandrel {

UpdatesSection::UpdatesSection(PreferencesStore& store, QWidget* parent) : SettingsSectionWidget(store, parent) {
    // Called here because build and structure resolve to this class's versions only once its own
    // constructor runs.
    start();
}

// The key is the number of each behavior row in order, then one mark for the weekday picker: rows
// numbered 0, 1 and 2 give "012d" with the picker and "012-" without it. The picker needs its own
// mark because a SchedulePickerRow fixes its set of menus when it is constructed, so showValues
// cannot add one later.
std::string UpdatesSection::structure() const {
    const Settings& s = store_.settings();
    std::string key;
    for (const auto& row : behaviorPanelRows(s)) key += std::to_string(int(row.row));
    key += showsCheckDayPicker(s) ? "d" : "-";
    return key;
}

void UpdatesSection::build(QVBoxLayout* layout) {
    // Lambdas that capture this local reference refer to the store object itself, so they stay
    // valid after build returns, as long as the store outlives the section.
    PreferencesStore& store = store_;

    auto* sources = new TitledGlassPanel(localized("Sources"));
    for (const auto& row : kUpdatesSourceRows) {
        // One reader serves both the toggle's first state and its refresher. It asks the store at
        // each call and copies only the row's source, so it does not depend on the loop variable.
        const auto value = [&store, which = row.row] {
            const Settings& s = store.settings();
            switch (which) {
                case UpdatesSourceRow::appStore: return s.enableAppStore;
                case UpdatesSourceRow::sparkle: return s.enableSparkle;
                case UpdatesSourceRow::homebrew: return s.enableHomebrew;
                case UpdatesSourceRow::github: return s.enableGitHub;
            }
            return true;
        };
        auto* toggle = new GlassToggleRow(localized(row.label), std::nullopt, row.showDivider, value(),
                                          [&store, which = row.row](bool on) {
                                              // Mirrors the reader above. A new source needs a
                                              // case in both switches; without them its toggle
                                              // would show as on and write nothing.
                                              switch (which) {
                                                  case UpdatesSourceRow::appStore: store.setEnableAppStore(on); break;
                                                  case UpdatesSourceRow::sparkle: store.setEnableSparkle(on); break;
                                                  case UpdatesSourceRow::homebrew: store.setEnableHomebrew(on); break;
                                                  case UpdatesSourceRow::github: store.setEnableGitHub(on); break;
                                              }
                                          });
        // The raw pointer to the toggle holds because rebuild clears the refreshers before it
        // gives up the old body.
        addRefresher([toggle, value] { toggle->showValue(value()); });
        sources->addRow(toggle);
    }
    layout->addWidget(sources);

    auto* behavior = new TitledGlassPanel(localized("Behavior"));
    const Settings& settings = store.settings();
    for (const auto& row : behaviorPanelRows(settings)) {
        const std::optional<std::string> subtitle =
            row.subtitle ? std::optional<std::string>(localized(*row.subtitle)) : std::nullopt;
        switch (row.row) {
            case BehaviorRow::checkAutomatically: {
                auto* toggle = new GlassToggleRow(localized(row.label), subtitle, row.showDivider, settings.autoCheckForUpdates,
                                                  [&store](bool on) { store.setAutoCheckForUpdates(on); });
                addRefresher([&store, toggle] { toggle->showValue(store.settings().autoCheckForUpdates); });
                behavior->addRow(toggle);
                break;
            }
            case BehaviorRow::customCheckSchedule: {
                auto* toggle = new GlassToggleRow(localized(row.label), subtitle, row.showDivider,
                                                  settings.useCustomCheckSchedule,
                                                  [&store](bool on) { store.setUseCustomCheckSchedule(on); });
                addRefresher([&store, toggle] { toggle->showValue(store.settings().useCustomCheckSchedule); });
                behavior->addRow(toggle);
                break;
            }
            case BehaviorRow::schedule: {
                SchedulePickerRow::Binding binding;
                binding.frequency = settings.updateCheckInterval;
                binding.day = settings.updateCheckDay;
                binding.hour = settings.updateCheckHour;
                binding.minute = settings.updateCheckMinute;
                binding.setFrequency = [&store](double value) { store.setUpdateCheckInterval(value); };
                binding.setDay = [&store](std::int64_t value) { store.setUpdateCheckDay(value); };
                binding.setHour = [&store](std::int64_t value) { store.setUpdateCheckHour(value); };
                binding.setMinute = [&store](std::int64_t value) { store.setUpdateCheckMinute(value); };
                // The frequency menu is always included and the row is always enabled; only the
                // weekday menu depends on the settings.
                auto* picker = new SchedulePickerRow(std::move(binding), showsCheckDayPicker(settings), true, false);
                picker->setObjectName(QStringLiteral("checkSchedule"));
                // All four values are passed each time; showValues skips the day when the row was
                // built without a weekday menu.
                addRefresher([&store, picker] {
                    const Settings& s = store.settings();
                    picker->showValues(s.updateCheckInterval, s.updateCheckDay, s.updateCheckHour, s.updateCheckMinute);
                });
                behavior->addRow(new GlassRow(localized(row.label), subtitle, row.showDivider, picker));
                break;
            }
            case BehaviorRow::hideSelfManagedApps: {
                auto* toggle = new GlassToggleRow(localized(row.label), subtitle, row.showDivider,
                                                  settings.hideSelfManagedApps,
                                                  [&store](bool on) { store.setHideSelfManagedApps(on); });
                addRefresher([&store, toggle] { toggle->showValue(store.settings().hideSelfManagedApps); });
                behavior->addRow(toggle);
                break;
            }
        }
    }
    layout->addWidget(behavior);
}

}  // namespace tandrel

/*
 * Builds a panel with a single switch bound to the store's autoSummarizeReleaseNotes setting. A
 * flip writes to the store and a refresher brings the stored value back to the switch; without a
 * configured service the row has neither callback nor refresher.
 */
#include "ui/preferences/AISection.h"

#include <QVBoxLayout>

#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

AISection::AISection(PreferencesStore& store, bool serviceConfigured, QWidget* parent)
    : SettingsSectionWidget(store, parent), serviceConfigured_(serviceConfigured) {
    // Runs last because build() reads serviceConfigured_, and a virtual call made in the base
    // constructor would not reach this class's build().
    start();
}

void AISection::build(QVBoxLayout* layout) {
    PreferencesStore& store = store_;
    auto* panel = new TitledGlassPanel(localized("Tandrel AI"));
    if (!serviceConfigured_) {
        // Nothing could be summarized: the switch shows off and cannot be turned on.
        auto* summarize = new GlassToggleRow(localized("Summarize Release Notes"), localized(unavailableReason), false,
                                             false, {}, true);
        summarize->subtitleText()->setObjectName(QStringLiteral("ai.unavailable"));
        panel->addRow(summarize);
        layout->addWidget(panel);
        // Returning before addRefresher() keeps the switch off even when the stored setting is
        // true.
        return;
    }
    auto* summarize = new GlassToggleRow(localized("Summarize Release Notes"),
                                         localized("Automatically summarize release notes into clear categories using AI"),
                                         false, store.settings().autoSummarizeReleaseNotes,
                                         [&store](bool on) { store.setAutoSummarizeReleaseNotes(on); });
    addRefresher([&store, summarize] { summarize->showValue(store.settings().autoSummarizeReleaseNotes); });
    panel->addRow(summarize);
    layout->addWidget(panel);
}

}  // namespace tandrel

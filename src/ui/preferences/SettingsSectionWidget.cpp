/*
 * Keeps a section's controls in step with the settings store. A store change sets one pending flag
 * and queues one zero-delay timer; flush then runs the refreshers or, when the structure key
 * differs from the one last built, replaces the whole body. Subclasses supply build and structure
 * and have to call start themselves, because a virtual call from the base constructor would not
 * reach their versions.
 */
#include "ui/preferences/SettingsSectionWidget.h"

#include <QTimer>
#include <QVBoxLayout>

#include "settings/PreferencesStore.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

SettingsSectionWidget::SettingsSectionWidget(PreferencesStore& store, QWidget* parent)
    : QWidget(parent), store_(store), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    storeChanges_ = store_.didChange.subscribe([this](PreferencesStore::Field) { scheduleRefresh(); });
}

void SettingsSectionWidget::start() { rebuild(); }

void SettingsSectionWidget::rebuild() {
    // The refreshers point at controls of the old body, so they are dropped before build registers
    // new ones.
    refreshers_.clear();
    if (body_) {
        // deleteLater leaves the old body in place until the event loop deletes it; hiding it
        // keeps it from showing beside the new one.
        body_->hide();
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* panels = new QVBoxLayout(body_);
    panels->setContentsMargins(0, 0, 0, 0);
    panels->setSpacing(20);
    build(panels);
    panels->addStretch(1);
    layout_->addWidget(body_);
    builtStructure_ = structure();
}

void SettingsSectionWidget::scheduleRefresh() {
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

void SettingsSectionWidget::flush() {
    if (!refreshPending_) return;
    // Cleared before the work, so a store change made during it queues another pass.
    refreshPending_ = false;
    if (structure() != builtStructure_) {
        rebuild();
        return;
    }
    for (const auto& refresh : refreshers_) refresh();
}

std::vector<TitledGlassPanel*> SettingsSectionWidget::panels() const {
    std::vector<TitledGlassPanel*> result;
    if (!body_) return result;
    for (QObject* child : body_->children())
        if (auto* panel = qobject_cast<TitledGlassPanel*>(child)) result.push_back(panel);
    return result;
}

TitledGlassPanel* SettingsSectionWidget::panel(const std::string& title) const {
    for (TitledGlassPanel* candidate : panels())
        if (candidate->titleText()->text() == title) return candidate;
    return nullptr;
}

}  // namespace tandrel

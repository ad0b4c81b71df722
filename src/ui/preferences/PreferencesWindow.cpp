/*
 * Lays out the Preferences window as a sidebar of tabs beside a scrolling column that holds one
 * section at a time. A click on a tab only changes the selected tab in the application state; the
 * window learns of it through its subscription, marks the row, sets the title and asks for a new
 * section. Changes of appearance, language or text scale arrive from the settings store in the
 * same way. Such requests go through schedule(), which gathers them until the event loop turns,
 * and flush() then rebuilds what was asked for. Section and sidebar widgets are therefore
 * short-lived, and lasting state belongs in the store or the application state.
 */
#include "ui/preferences/PreferencesWindow.h"
#include "ui/design/FocusRing.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "app/preferences/PreferencesModel.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/AppSidebarRow.h"
#include "ui/preferences/KeyboardShortcutsPane.h"
#include "ui/preferences/AISection.h"
#include "ui/preferences/AboutSection.h"
#include "ui/preferences/AppearanceSection.h"
#include "ui/preferences/GlassControls.h"
#include "ui/preferences/PreferencesSection.h"
#include "ui/preferences/UpdatesSection.h"
#include "ui/shell/QtDisplayEffects.h"
#include "ui/design/WindowCloseShortcuts.h"

namespace tandrel {

namespace {

// A plain area filled with a palette token, resolved at every repaint.
class TokenBackground final : public QWidget {
public:
    // Keeps the token rather than a colour, so a palette change shows at the next repaint without
    // a new widget.
    explicit TokenBackground(TDPalette::Token token) : token_(token) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), TDPalette::color(token_));
    }

private:
    TDPalette::Token token_;
};

// What a tab shows while its section is not part of this version.
QWidget* unavailableSection(PreferencesTab tab) {
    // Returned without a parent; buildSection() puts it into its column, which takes ownership.
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new TitledGlassPanel(title(tab));
    panel->addRow(new GlassRow(localized("This section is not available in this version yet."), std::nullopt, false, nullptr));
    layout->addWidget(panel);
    layout->addStretch(1);
    return section;
}

}  // namespace

// The initial tab is read through the member dependencies_, since the parameter has been moved
// from by then. This relies on dependencies_ being declared before shownTab_, as members are
// initialised in the order of declaration.
PreferencesWindow::PreferencesWindow(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), dependencies_(std::move(dependencies)), shownTab_(dependencies_.appState.selectedPreferencesTab()) {
    setObjectName(QString::fromLatin1(windowIdentifier.data(), int(windowIdentifier.size())));
    setFixedSize(width, height);
    addWindowCloseShortcuts(*this);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The sidebar column, fixed at 220 points: no divider to drag.
    sidebarHost_ = new TokenBackground(TDPalette::Token::sidebarBackground);
    sidebarHost_->setObjectName(QStringLiteral("preferences.sidebar"));
    sidebarHost_->setFixedWidth(sidebarWidth);
    auto* sidebarOuter = new QVBoxLayout(sidebarHost_);
    sidebarOuter->setContentsMargins(0, 0, 0, 0);
    sidebarOuter->setSpacing(0);
    // On the desktop the title bar is the window's own, so the rows begin level with the section.
    sidebarOuter->addSpacing(16);
    auto* sidebarScroll = new QScrollArea;
    sidebarScroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(sidebarScroll);  // its frameless style shows no focus
    sidebarScroll->setWidgetResizable(true);
    sidebarScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebarScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Leaves the viewport unfilled, so the sidebar colour painted by the host behind it shows
    // through.
    sidebarScroll->viewport()->setAutoFillBackground(false);
    auto* sidebarCanvas = new TokenBackground(TDPalette::Token::sidebarBackground);
    sidebarLayout_ = new QVBoxLayout(sidebarCanvas);
    sidebarLayout_->setContentsMargins(0, 0, 0, 0);
    sidebarLayout_->setSpacing(0);
    sidebarScroll->setWidget(sidebarCanvas);
    sidebarOuter->addWidget(sidebarScroll, 1);
    layout->addWidget(sidebarHost_);

    // The content column.
    content_ = new QScrollArea;
    content_->setObjectName(QStringLiteral("preferences.content"));
    content_->setFrameShape(QFrame::NoFrame);
    ringFocusOf(content_);  // its frameless style shows no focus
    content_->setWidgetResizable(true);
    content_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(content_, 1);

    QtDisplayEffects::applyThinScrollBars(this);

    storeChanges_ = dependencies_.preferences.didChange.subscribe([this](PreferencesStore::Field field) {
        switch (field) {
            case PreferencesStore::Field::appearanceMode:
            // Both columns are rebuilt, because their texts and icons are set when the widgets are
            // made.
            case PreferencesStore::Field::languageRevision: schedule(true, true); break;
            // While the Appearance tab is shown only the sidebar is rebuilt, so the controls in
            // that section survive a change of scale made while they are in use.
            case PreferencesStore::Field::textScale: schedule(true, shownTab_ != PreferencesTab::appearance); break;
            default: break;
        }
    });
    stateChanges_ = dependencies_.appState.didChange.subscribe([this](AppState::Field field) {
        if (field != AppState::Field::selectedPreferencesTab) return;
        const PreferencesTab tab = dependencies_.appState.selectedPreferencesTab();
        // Setting the tab that is already shown ends here, so the section and what the user has
        // entered in it are kept.
        if (tab == shownTab_) return;
        shownTab_ = tab;
        // The rows stay and only their marking changes, which is why the request below leaves the
        // sidebar out.
        for (auto& [candidate, row] : rows_) row->setActive(candidate == tab);
        setWindowTitle(QString::fromStdString(title(tab)));
        schedule(false, true);
    });
    // The first build is done directly, so the window is complete when the constructor returns.
    rebuildAll();
}

PreferencesWindow::~PreferencesWindow() = default;

void PreferencesWindow::rebuildAll() {
    buildSidebar();
    buildSection();
    setWindowTitle(QString::fromStdString(title(shownTab_)));
}

// Merges requests: a flag once set stays set until flush() takes it, and one timer at most is
// waiting. For example, schedule(true, false) followed by schedule(false, true) in the same turn
// leads to one flush that builds each column once.
void PreferencesWindow::schedule(bool sidebar, bool section) {
    sidebarPending_ = sidebarPending_ || sidebar;
    sectionPending_ = sectionPending_ || section;
    if (flushQueued_ || (!sidebarPending_ && !sectionPending_)) return;
    flushQueued_ = true;
    // The delay lets the handler that caused the change return before its widgets are replaced.
    // With the window as context, the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, this, [this] { flush(); });
}

void PreferencesWindow::flush() {
    // The flags are cleared before anything is built, so a change reported during a build queues
    // another flush instead of being lost.
    flushQueued_ = false;
    const bool sidebar = std::exchange(sidebarPending_, false);
    const bool section = std::exchange(sectionPending_, false);
    if (sidebar) buildSidebar();
    if (section) buildSection();
    if (sidebar || section) setWindowTitle(QString::fromStdString(title(shownTab_)));
}

void PreferencesWindow::buildSidebar() {
    ++sidebarBuilds_;
    // The map holds plain pointers to the old rows, so it is emptied before they are given up for
    // deletion.
    rows_.clear();
    if (sidebarList_) {
        // Hidden at once so that the old list takes no room beside the new one; deleted later
        // because the rebuild may have been set off from one of its rows.
        sidebarList_->hide();
        sidebarList_->deleteLater();
    }
    sidebarList_ = new QWidget;
    sidebarList_->setObjectName(QStringLiteral("preferences.sidebar.rows"));
    auto* groups = new QVBoxLayout(sidebarList_);
    groups->setContentsMargins(10, 0, 10, 20);
    groups->setSpacing(16);
    QVBoxLayout* group = nullptr;
    int groupNumber = 0;
    for (const PreferencesTabInfo& info : kPreferencesTabs) {
        // A new group starts where the number differs from the previous entry's. Groups 1, 1, 2
        // give two blocks, of two rows and one. The table must keep a group's entries together and
        // must not use 0, or the first row would have no layout to go into.
        if (info.group != groupNumber) {
            groupNumber = info.group;
            group = new QVBoxLayout;
            group->setContentsMargins(0, 0, 0, 0);
            group->setSpacing(2);
            groups->addLayout(group);
        }
        const PreferencesTab tab = info.tab;
        // The row does not switch the section itself. It sets the state, and the subscription does
        // the rest, so a tab selected from elsewhere takes the same path.
        auto* row = new AppSidebarRow(std::string(info.icon), title(tab), std::nullopt, tab == shownTab_,
                                      [this, tab] { dependencies_.appState.setSelectedPreferencesTab(tab); });
        // Kept on the widget for sidebarGroups(), which reads the grouping back from there.
        row->setProperty("preferencesGroup", info.group);
        rows_[tab] = row;
        group->addWidget(row);
    }
    groups->addStretch(1);
    sidebarLayout_->addWidget(sidebarList_);
}

// Builds the section for shownTab_ as it is now, not as it was when the rebuild was requested; two
// tab changes in one turn build only the last one.
void PreferencesWindow::buildSection() {
    ++sectionBuilds_;
    // The old host goes with the scroll area's takeWidget; deleted once this turn of the loop ends.
    if (QWidget* old = content_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    contentHost_ = new TokenBackground(TDPalette::Token::windowBackground);
    auto* column = new QVBoxLayout(contentHost_);
    column->setContentsMargins(24, 16, 24, 20);
    column->setSpacing(20);

    PreferencesStore& store = dependencies_.preferences;
    // There is no default case, so a new tab needs its own case; otherwise section_ would still
    // point to the previous section, which is about to be deleted.
    switch (shownTab_) {
        case PreferencesTab::preferences: section_ = new PreferencesSection(store); break;
        case PreferencesTab::appearance: section_ = new AppearanceSection(store); break;
        case PreferencesTab::keyboardShortcuts: section_ = new KeyboardShortcutsPane(dependencies_.shortcuts); break;
        case PreferencesTab::locations: section_ = new LocationsSection(store, dependencies_.chooseFolder); break;
        case PreferencesTab::updates: section_ = new UpdatesSection(store); break;
        case PreferencesTab::apps:
            // The engine is an optional dependency and is dereferenced only after this check;
            // without it the tab shows the placeholder.
            if (dependencies_.engine)
                section_ = new AppsSection(store, *dependencies_.engine, dependencies_.sourceTrust,
                                           dependencies_.confirmUnattendedTrust);
            else
                section_ = unavailableSection(shownTab_);
            break;
        case PreferencesTab::tandrelAI: section_ = new AISection(store, dependencies_.aiServiceConfigured); break;
        case PreferencesTab::advanced:
            if (dependencies_.advanced)
                section_ = new AdvancedSection(*dependencies_.advanced);
            else
                section_ = unavailableSection(shownTab_);
            break;
        case PreferencesTab::about:
            if (dependencies_.about)
                section_ = new AboutSection(store, *dependencies_.about);
            else
                section_ = unavailableSection(shownTab_);
            break;
    }
    section_->setObjectName(QStringLiteral("preferences.section"));
    section_->setMaximumWidth(sectionMaximumWidth);
    column->addWidget(section_);
    column->addStretch(1);
    // Set last, once the column is filled. The scroll area now owns the host and all it contains,
    // until the next build takes it out again.
    content_->setWidget(contentHost_);
}

// Gives null for a tab without a row. The pointer is good only until the next sidebar rebuild, so
// callers should not keep it.
AppSidebarRow* PreferencesWindow::sidebarRow(PreferencesTab tab) const {
    auto found = rows_.find(tab);
    return found == rows_.end() ? nullptr : found->second;
}

// Reports the groups as the sidebar really holds them: the table gives the order, the rows' own
// property the grouping, and tabs without a row are skipped. Rows numbered 1, 1, 2 come back as
// one list of two tabs and one of a single tab.
std::vector<std::vector<PreferencesTab>> PreferencesWindow::sidebarGroups() const {
    std::vector<std::vector<PreferencesTab>> groups;
    int current = 0;
    for (const PreferencesTabInfo& info : kPreferencesTabs) {
        auto* row = sidebarRow(info.tab);
        if (!row) continue;
        const int group = row->property("preferencesGroup").toInt();
        if (group != current) {
            groups.emplace_back();
            current = group;
        }
        groups.back().push_back(info.tab);
    }
    return groups;
}

}  // namespace tandrel

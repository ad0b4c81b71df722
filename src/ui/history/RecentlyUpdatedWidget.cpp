/*
 * Draws the update history from a shared view object and turns clicks on the tabs and the clear
 * button into calls on it. The constructor builds the header and three pages once; render() then
 * restyles the tabs, picks the page for the view's current content and refills it. A change in the
 * view and the minute timer both end in render(), which for a list throws away the old cards and
 * makes new ones. Icons follow a separate path: renderList() queues the cards, and showing,
 * scrolling or resizing schedules a deferred pass that serves those in view. The queue and the
 * remembered workspace answers belong to one drawing and are replaced together.
 */
#include "ui/history/RecentlyUpdatedWidget.h"
#include "ui/design/FocusRing.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <map>
#include <QTimer>
#include <QScrollBar>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/history/HistoryIcon.h"
#include "app/history/RecentlyUpdatedView.h"
#include "app/list/AppListEngine.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/history/SystemWorkspace.h"
#include "ui/history/UpdateHistoryCardWidget.h"
#include "ui/whatsnew/CardFrame.h"
#include "ui/list/ListStatusWidgets.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// The order here is the left-to-right order of the buttons; each value also serves as its button's
// id in the group.
constexpr RecentlyUpdatedTab kTabs[] = {RecentlyUpdatedTab::apps, RecentlyUpdatedTab::formulae, RecentlyUpdatedTab::casks};

// Plain text format keeps characters such as "<" in a value literal instead of letting the label
// guess at markup. The label has no parent until a layout takes it.
QLabel* label(const QString& value, double size, QFont::Weight weight, Token colour, const QString& name) {
    auto* l = new QLabel(value);
    l->setTextFormat(Qt::PlainText);
    l->setFont(scaledFont(size, weight));
    bindTextColour(l, colour);
    l->setObjectName(name);
    return l;
}

// The workspace's answers kept for one drawing of the list: every card asks the same questions
// (the running applications above all, a walk of /proc), so each is put to the workspace once.
class RememberingWorkspace final : public WorkspaceIconProviding {
public:
    // Only a reference is kept, so the wrapped workspace must outlive this object.
    explicit RememberingWorkspace(WorkspaceIconProviding& workspace) : workspace_(workspace) {}

    std::vector<RunningApplicationInfo> runningApplications() override {
        // The optional tells "not asked yet" from "nothing is running": an empty list is stored
        // too and is not asked for again.
        if (!running_) running_ = workspace_.runningApplications();
        return *running_;
    }
    std::optional<std::filesystem::path> urlForApplication(const std::string& bundleIdentifier) override {
        auto found = urls_.find(bundleIdentifier);
        // A failed search is stored as nullopt as well. If five cards carry the same unknown
        // identifier, the folders are searched once, not five times.
        if (found == urls_.end()) found = urls_.emplace(bundleIdentifier, workspace_.urlForApplication(bundleIdentifier)).first;
        return found->second;
    }
    WorkspaceImageRef iconForFile(const std::filesystem::path& path) override {
        auto found = files_.find(path.string());
        // A null image counts as an answer here and is remembered like an icon.
        if (found == files_.end()) found = files_.emplace(path.string(), workspace_.iconForFile(path)).first;
        return found->second;
    }
    WorkspaceImageRef iconForContentType(std::string_view contentType) override {
        // Content types, raw image data and symbols go straight through; their answers are not
        // kept.
        return workspace_.iconForContentType(contentType);
    }
    std::optional<std::filesystem::path> applicationURL(const std::string& name) override {
        auto found = names_.find(name);
        if (found == names_.end()) found = names_.emplace(name, workspace_.applicationURL(name)).first;
        return found->second;
    }
    WorkspaceImageRef imageFromData(const std::string& bytes) override { return workspace_.imageFromData(bytes); }
    WorkspaceImageRef symbolImage(std::string_view symbolName, std::string_view description, int pointSize) override {
        return workspace_.symbolImage(symbolName, description, pointSize);
    }

private:
    WorkspaceIconProviding& workspace_;
    std::optional<std::vector<RunningApplicationInfo>> running_;
    std::map<std::string, std::optional<std::filesystem::path>> urls_;
    std::map<std::string, WorkspaceImageRef> files_;
    std::map<std::string, std::optional<std::filesystem::path>> names_;
};

// Empties a layout completely. takeAt() only detaches an item, and its widget would stay a child
// of the page, so both are deleted; for a stretch widget() is null and the first delete does
// nothing. Widgets inside a nested layout would not be reached, so callers add only widgets and
// stretches directly. Deletion is immediate, so this must not run from an event of a widget in
// that layout.
void clear(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

}  // namespace

RecentlyUpdatedWidget::RecentlyUpdatedWidget(std::shared_ptr<RecentlyUpdatedView> view, AppListEngine& engine,
                                             PreferencesStore& preferences, WorkspaceIconProviding& workspace,
                                             QWidget* parent)
    : QWidget(parent), view_(std::move(view)), engine_(engine), preferences_(preferences), workspace_(workspace) {
    setObjectName(QStringLiteral("recentlyUpdated"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Header on the panel fill.
    auto* header = new CardFrame(0, [] { return TDPalette::color(Token::panelBackground); });
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 14, 16, 14);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(label(qs(localized(RecentlyUpdatedView::kTitle)), 17, QFont::DemiBold, Token::primaryText,
                            QStringLiteral("history.title")));
    titles->addWidget(label(qs(localized(RecentlyUpdatedView::kSubtitle)), 10, QFont::Normal, Token::secondaryText,
                            QStringLiteral("history.subtitle")));
    headerLayout->addLayout(titles);
    headerLayout->addStretch(1);

    // The segmented picker, 260 points wide.
    auto* picker = new CardFrame(8, [] { return TDPalette::color(Token::sidebarBackground); },
                                 [] { return TDPalette::color(Token::subtleFill); });
    picker->setObjectName(QStringLiteral("history.tabs"));
    picker->setFixedWidth(260);
    auto* pickerLayout = new QHBoxLayout(picker);
    pickerLayout->setContentsMargins(2, 2, 2, 2);
    pickerLayout->setSpacing(0);
    tabs_ = new QButtonGroup(this);
    // Checking one button unchecks the others, which render() relies on when it reads isChecked()
    // for the colours.
    tabs_->setExclusive(true);
    for (RecentlyUpdatedTab tab : kTabs) {
        auto* button = new QToolButton;
        button->setObjectName(QStringLiteral("history.tab.") + qs(rawValue(tab)));
        button->setText(qs(rawValue(tab)));
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        pickerLayout->addWidget(button);
        // The enum value becomes the id, which the click handler casts back to a tab and render()
        // uses to find the selected tab's button.
        tabs_->addButton(button, int(tab));
    }
    // idClicked reports clicks but not setChecked(), so the setChecked() in render() does not come
    // back here as a new selection.
    connect(tabs_, &QButtonGroup::idClicked, this, [this](int id) { view_->setSelectedTab(RecentlyUpdatedTab(id)); });
    headerLayout->addWidget(picker);

    auto* clearButton = new QPushButton(symbolIcon("trash"), qs(localized(RecentlyUpdatedView::kClearHistory)));
    clearButton->setObjectName(QStringLiteral("history.clear"));
    connect(clearButton, &QPushButton::clicked, this, [this] { view_->clearHistory(); });
    headerLayout->addWidget(clearButton);
    layout->addWidget(header);

    auto* body = new QWidget;
    pages_ = new QStackedLayout(body);
    layout->addWidget(body, 1);

    // Loading.
    loadingPage_ = new QWidget;
    auto* loading = new QHBoxLayout(loadingPage_);
    loading->addStretch(1);
    loading->addWidget(new BusySpinner(16));
    loading->addWidget(label(qs(localized(RecentlyUpdatedView::kLoadingText)), 11, QFont::Normal, Token::secondaryText,
                             QStringLiteral("history.loading")));
    loading->addStretch(1);
    pages_->addWidget(loadingPage_);

    // The day sections.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("history.list"));
    // A scroll can bring waiting cards into view. Many steps in a row cost little, since at most
    // one pass is queued at a time.
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { scheduleIconResolution(); });
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    sections_ = new QVBoxLayout(list);
    sections_->setContentsMargins(16, 16, 16, 16);
    sections_->setSpacing(12);
    scroll->setWidget(list);
    listPage_ = scroll;
    pages_->addWidget(listPage_);

    // The tab's empty state.
    emptyPage_ = new QWidget;
    // The parent takes the layout, and render() gets it back through emptyPage_->layout(). It
    // stays empty until there is an empty state to show.
    new QVBoxLayout(emptyPage_);
    pages_->addWidget(emptyPage_);

    timesRefresh_ = new QTimer(this);
    timesRefresh_->setInterval(60 * 1000);
    // The loading and empty pages show no relative times, so a tick does nothing while one of them
    // is up.
    connect(timesRefresh_, &QTimer::timeout, this, [this] {
        if (view_->content() == RecentlyUpdatedView::Content::groups) render();
    });

    // Subscribing comes after all pages and the tab group exist, because render() uses them
    // without a check. The call below draws the state as it stands, without waiting for a change.
    changes_ = view_->changed.subscribe([this] { render(); });
    render();
}

// A card waiting for its icon. The guarded pointer turns null when the card is deleted, so a stale
// item can be recognised; the entry is a copy and does not depend on the view's groups staying
// alive.
struct RecentlyUpdatedWidget::PendingIcon {
    QPointer<UpdateHistoryCardWidget> card;
    UpdateHistoryEntry entry;
};

// The view is shared and can live longer than the widget, so the subscription ends first and no
// change can reach render() while the rest is being destroyed.
RecentlyUpdatedWidget::~RecentlyUpdatedWidget() { changes_.reset(); }

std::size_t RecentlyUpdatedWidget::cardsWithoutIcon() const { return pendingIcons_.size(); }

void RecentlyUpdatedWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    view_->appear();
    // A pass that runs while the list is hidden leaves its cards waiting, so becoming visible has
    // to ask for another.
    scheduleIconResolution();
    timesRefresh_->start();
}

void RecentlyUpdatedWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timesRefresh_->stop();
}

void RecentlyUpdatedWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A taller pane uncovers cards that no scroll event would report.
    scheduleIconResolution();
}

// Queues one icon pass for the next turn of the event loop. However many requests arrive before it
// runs, the flag lets only the first through; with nothing waiting no timer is started. Passing
// this as context drops the call if the widget is deleted first.
void RecentlyUpdatedWidget::scheduleIconResolution() {
    if (resolutionScheduled_ || pendingIcons_.empty()) return;
    resolutionScheduled_ = true;
    // After the layout has placed the cards.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work, so that a request made during the pass can queue the next one.
        resolutionScheduled_ = false;
        resolveVisibleIcons();
    });
}

// Walks the queue once: returning true takes a card off it, returning false leaves it for a later
// pass. lookups_ is null until the first list has been drawn, and a hidden list has no cards in
// view.
void RecentlyUpdatedWidget::resolveVisibleIcons() {
    if (pendingIcons_.empty() || !lookups_ || !listPage_->isVisible()) return;
    QWidget* viewport = listPage_->viewport();
    const QRect visible = viewport->rect();
    const std::vector<AppWithUpdate>& apps = engine_.apps();
    const std::vector<Url>& scanFolders = preferences_.settings().scanPaths;
    std::erase_if(pendingIcons_, [&](const PendingIcon& pending) {
        if (!pending.card) return true;
        if (!pending.card->isVisibleTo(viewport)) return false;
        // The card's rectangle in viewport coordinates, so the scroll position is already
        // included. With a viewport 400 high and a card 80 high, a top at 350 overlaps and gets
        // its icon, while a top at 420 keeps waiting.
        const QRect at(pending.card->mapTo(viewport, QPoint(0, 0)), pending.card->size());
        if (!at.intersects(visible)) return false;
        // The card leaves the queue even when the search yields a null image, so a fruitless
        // search is not repeated until the list is drawn again.
        pending.card->setIcon(SystemWorkspace::imageOf(
            historyIcon(pending.entry, apps, scanFolders, view_->caskAppNames(), *lookups_)));
        return true;
    });
}

// Brings the whole pane in line with the view. The selected tab is checked first because the loop
// below derives each button's colours from its checked state.
void RecentlyUpdatedWidget::render() {
    if (QAbstractButton* current = tabs_->button(int(view_->selectedTab()))) current->setChecked(true);
    for (QAbstractButton* button : tabs_->buttons()) {
        const bool selected = button->isChecked();
        button->setFont(scaledFont(11, QFont::Medium));
        // The selection is captured by value, while the palette is read each time the function is
        // called.
        bindStyleSheet(button, [selected] {
            const QColor fill = selected ? TDPalette::color(Token::accent) : QColor(Qt::transparent);
            const QColor colour = selected ? QColor(Qt::white) : TDPalette::color(Token::primaryText);
            // HexArgb keeps the alpha channel: transparent becomes #00000000, whereas the default
            // form would give #000000, a black button.
            return QStringLiteral("QToolButton { border: none; border-radius: 6px; padding: 4px 0px;"
                                  " background: %1; color: %2; }")
                .arg(fill.name(QColor::HexArgb), colour.name(QColor::HexArgb));
        });
    }
    switch (view_->content()) {
        case RecentlyUpdatedView::Content::loading: pages_->setCurrentWidget(loadingPage_); break;
        case RecentlyUpdatedView::Content::groups:
            // The icon pass scheduled in here is deferred, so by the time it runs the list is the
            // current page and passes the visibility check.
            renderList();
            pages_->setCurrentWidget(listPage_);
            break;
        case RecentlyUpdatedView::Content::empty: {
            QLayout* layout = emptyPage_->layout();
            // The symbol and texts depend on the selected tab, so the page is rebuilt at each
            // drawing instead of growing with it.
            clear(layout);
            const RecentlyUpdatedView::EmptyState state = RecentlyUpdatedView::emptyState(view_->selectedTab());
            // The cast holds because the constructor gave this page a QVBoxLayout.
            auto* column = static_cast<QVBoxLayout*>(layout);
            column->addStretch(1);
            auto* symbol = new QLabel;
            setSymbolPixmap(symbol, state.symbol, 40, Token::secondaryText);
            symbol->setAlignment(Qt::AlignHCenter);
            column->addWidget(symbol);
            QLabel* title = label(qs(localized(state.title)), 17, QFont::DemiBold, Token::primaryText,
                                  QStringLiteral("history.emptyTitle"));
            title->setAlignment(Qt::AlignHCenter);
            column->addWidget(title);
            QLabel* description = label(qs(localized(state.description)), 12, QFont::Normal, Token::secondaryText,
                                        QStringLiteral("history.emptyDescription"));
            description->setAlignment(Qt::AlignHCenter);
            description->setWordWrap(true);
            column->addWidget(description);
            column->addStretch(1);
            pages_->setCurrentWidget(emptyPage_);
            break;
        }
    }
}

// Rebuilds the day sections from nothing. The old cards go first, then the queue that pointed to
// them, then the remembered answers, so an application started since the last drawing can be found
// by this one.
void RecentlyUpdatedWidget::renderList() {
    clear(sections_);
    pendingIcons_.clear();
    lookups_ = std::make_unique<RememberingWorkspace>(workspace_);
    // Read once, so that all cards of a drawing measure their relative time from the same moment.
    const double now = view_->now();
    for (const HistoryGroup& group : view_->groupedEntries()) {
        auto* header = new QWidget;
        auto* headerLayout = new QHBoxLayout(header);
        headerLayout->setContentsMargins(4, 8, 4, 0);
        headerLayout->addWidget(label(qs(view_->dayTitle(group)), 13, QFont::DemiBold, Token::secondaryText,
                                      QStringLiteral("history.day")));
        headerLayout->addStretch(1);
        sections_->addWidget(header);
        for (const UpdateHistoryEntry& entry : group.entries) {
            // The null image leaves the icon square empty for now; the queue entry below is what
            // gets it filled.
            auto* card = new UpdateHistoryCardWidget(entry, QImage(), now);
            pendingIcons_.push_back(PendingIcon{card, entry});
            sections_->addWidget(card);
        }
    }
    // Takes the spare height, so that a short list stays at the top instead of spreading over the
    // pane.
    sections_->addStretch(1);
    scheduleIconResolution();
}

}  // namespace tandrel

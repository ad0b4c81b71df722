/*
 * Builds the app list screen and keeps it in step with the shared state. One stack of pages shows
 * either the scan, a title or special screen, an empty-content placeholder, or the two columns of
 * list and detail. User input is written to dependencies_.appState or view_, and view_->changed
 * leads back to render(), which asks view_ what to show and pushes it into the widgets. Remembered
 * keys, such as listKey_, the slots' signatures and sortMenuFor_, let a pass leave unchanged parts
 * alone. Both construction and teardown depend on their order, because render() and the callbacks
 * reach view_ and the child widgets directly.
 */
#include "ui/list/AppListWidget.h"
#include "ui/design/FocusRing.h"

#include <QActionGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/LocaleFormats.h"
#include "base/Log.h"
#include "model/OtherSourceGroup.h"
#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "settings/PerformanceSignposts.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/list/AllAppsMasterListWidget.h"
#include "ui/list/AppIconProvider.h"
#include "ui/list/ListStatusWidgets.h"
#include "ui/list/LiquidGlassSearchField.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

// Callers pass the unscaled design size; the text scale is read at the moment of the call. A font
// made here does not follow a later change of scale, so the header's fonts are made again in each
// render pass.
QFont pixelFont(QFont font, double size, QFont::Weight weight) {
    return TDComponentTokens::font(size, weight, currentTextScale(), std::move(font));
}

void setColour(QWidget* widget, Token colour) { bindTextColour(widget, colour); }

// A panel filled with a palette token, resolved at every paint.
class TokenFill final : public QWidget {
public:
    explicit TokenFill(Token fill, QWidget* parent = nullptr) : QWidget(parent), fill_(fill) {}

protected:
    // The temporary painter ends with the statement, so no painter is left active on the widget
    // when the event returns.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), TDPalette::color(fill_)); }

private:
    Token fill_;
};

// A stacked widget that clears to a palette token behind its pages.
class TokenStack final : public QStackedWidget {
public:
    explicit TokenStack(Token fill) : fill_(fill) {}

protected:
    // Replaces the frame painting a QStackedWidget would do, so only the fill is drawn behind the
    // pages.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), TDPalette::color(fill_)); }

private:
    Token fill_;
};

// The sort menu lists the options in this order, and an option that is not here cannot be chosen
// from it.
constexpr std::array<SortOption, 5> kSortOptions = {SortOption::name, SortOption::source, SortOption::status,
                                                    SortOption::lastUpdated, SortOption::architecture};

}  // namespace

// What the detail column shows for the selected row until the detail pane is set: the icon, the
// name and the versions.
class DetailSummary final : public QWidget {
public:
    explicit DetailSummary(AppIconProvider& icons) : icons_(icons) {
        setObjectName(QStringLiteral("detailSummary"));
        // The first paint of an icon that is not decoded draws a placeholder and starts a load.
        // The signal names only a path, so it is compared with the shown row's, and loads for
        // other rows cause no repaint here.
        connect(&icons_, &AppIconProvider::iconReady, this, [this](const QString& bundlePath) {
            if (row_ && row_->installation.installLocation.native() == bundlePath.toStdString()) update();
        });
    }
    // Keeps its own copy of the row, so later paints do not depend on the caller's row staying
    // alive.
    void setRow(const AppWithUpdate& row) {
        row_ = row;
        update();
    }

protected:
    // Text starts 16 to the right of the icon, at 28 + 80 + 16 = 124, and ends 24 before the right
    // edge: at a width of 400 each line has 400 − 124 − 24 = 252. Nothing is drawn until a row has
    // been set.
    void paintEvent(QPaintEvent*) override {
        if (!row_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double scale = currentTextScale();
        const QRectF icon(28, 28, 80, 80);
        icons_.paint(painter, icon, row_->installation, scale);
        const double x = icon.right() + 16;
        painter.setPen(TDPalette::color(Token::primaryText));
        painter.setFont(pixelFont(font(), 22, QFont::Bold));
        painter.drawText(QRectF(x, 34, width() - x - 24, 30), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromStdString(row_->installation.name));
        QString versions = QString::fromStdString(row_->installation.currentVersion);
        // A candidate outside the installed edition is not offered as an update, so such a row
        // shows just its installed version in the secondary colour. The colour follows this flag
        // alone, while the arrow and the new version also need updateInfo.
        const bool update = row_->baseIsUpdateAvailable && !row_->candidateOutsideInstalledEdition();
        if (update && row_->updateInfo)
            versions += QStringLiteral("  \u2192  ") + QString::fromStdString(row_->updateInfo->latestVersion);
        painter.setPen(TDPalette::color(update ? Token::warning : Token::secondaryText));
        painter.setFont(pixelFont(font(), 13, QFont::Medium));
        painter.drawText(QRectF(x, 66, width() - x - 24, 20), Qt::AlignLeft | Qt::AlignVCenter, versions);
        painter.setPen(TDPalette::color(Token::secondaryText));
        painter.setFont(pixelFont(font(), 12, QFont::Normal));
        painter.drawText(QRectF(x, 88, width() - x - 24, 18), Qt::AlignLeft | Qt::AlignVCenter,
                         QString::fromUtf8(sourceSortLabel(row_->installation)));
        painter.setPen(QPen(TDPalette::color(Token::hoverFill), 1));
        // At y = 128.5 a pen one unit wide covers exactly 128 to 129, so on an unscaled display
        // the antialiased line fills one pixel row and does not blur over two.
        painter.drawLine(QPointF(24, 128.5), QPointF(width() - 24, 128.5));
    }

private:
    AppIconProvider& icons_;
    std::optional<AppWithUpdate> row_;
};

// The parameter has been moved from by the time the other members are made, so they read the
// stored dependencies_. All widgets are built before the subscription, since render() uses them
// without null checks, and the closing render() fills them from the state as it stands.
AppListWidget::AppListWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent),
      dependencies_(std::move(dependencies)),
      view_(std::make_unique<AppListView>(static_cast<const AppListView::Dependencies&>(dependencies_))),
      icons_(std::make_unique<AppIconProvider>(dependencies_.icons)),
      random_(dependencies_.random ? dependencies_.random : ListPlaceholderMessages::systemRandom()) {
    setObjectName(QStringLiteral("appList"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // Keeps the pages' minimum sizes from becoming this widget's own, so it can be narrowed past
    // the width at which applyWidths() hides the detail column.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    pages_ = new TokenStack(Token::windowBackground);
    outer->addWidget(pages_);

    scanningPage_ = new ScanningWidget;
    pages_->addWidget(scanningPage_);

    otherViewPage_ = new QWidget;
    otherViewPage_->setObjectName(QStringLiteral("otherView"));
    auto* otherLayout = new QVBoxLayout(otherViewPage_);
    otherLayout->setContentsMargins(0, 0, 0, 0);
    otherViewTitle_ = new QLabel;
    otherViewTitle_->setAlignment(Qt::AlignCenter);
    otherViewTitle_->setFont(pixelFont(otherViewTitle_->font(), 17, QFont::DemiBold));
    otherLayout->addWidget(otherViewTitle_);
    pages_->addWidget(otherViewPage_);

    // The host stays in the stack for good and showEmptyContent() swaps only the widget inside it,
    // so the page can be selected whatever placeholder it holds.
    emptySlot_.host = new QWidget;
    emptySlot_.host->setObjectName(QStringLiteral("emptyContent"));
    new QVBoxLayout(emptySlot_.host);
    emptySlot_.host->layout()->setContentsMargins(0, 0, 0, 0);
    pages_->addWidget(emptySlot_.host);

    // The two columns.
    columnsPage_ = new QWidget;
    columnsPage_->setObjectName(QStringLiteral("columns"));
    auto* columns = new QHBoxLayout(columnsPage_);
    columns->setContentsMargins(0, 0, 0, 0);
    columns->setSpacing(0);

    listColumn_ = new TokenFill(Token::windowBackground);
    listColumn_->setObjectName(QStringLiteral("listColumn"));
    auto* listLayout = new QVBoxLayout(listColumn_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("listHeader"));
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(16, 10, 16, 6);
    headerLayout->setSpacing(8);
    headerTitle_ = new QLabel;
    headerTitle_->setObjectName(QStringLiteral("listHeader.title"));
    headerLayout->addWidget(headerTitle_);
    headerSpinner_ = new BusySpinner(12);
    headerLayout->addWidget(headerSpinner_);
    headerStatus_ = new QLabel;
    headerStatus_->setObjectName(QStringLiteral("listHeader.status"));
    headerLayout->addWidget(headerStatus_);
    // The stretch keeps title, spinner and status at the left and pushes count and sort button to
    // the right.
    headerLayout->addStretch(1);
    headerCount_ = new QLabel;
    headerCount_->setObjectName(QStringLiteral("listHeader.count"));
    headerLayout->addWidget(headerCount_);
    sortButton_ = new QToolButton;
    sortButton_->setObjectName(QStringLiteral("listHeader.sort"));
    sortButton_->setToolTip(text(localized("Sort")));
    sortButton_->setAccessibleName(text(localized("Sort")));
    sortButton_->setAutoRaise(true);
    // A click opens the menu directly. The menu is created empty here and gets its entries from
    // rebuildSortMenu() in the first render pass.
    sortButton_->setPopupMode(QToolButton::InstantPopup);
    sortButton_->setText(QStringLiteral("\u21C5"));
    sortButton_->setStyleSheet(QStringLiteral("QToolButton { border: none; } QToolButton::menu-indicator { image: none; }"));
    ringFocusOf(sortButton_);  // its borderless style sheet shows no focus
    // The menu is not the button's child, so the button's style sheet does not hide its marks.
    sortButton_->setMenu(new QMenu(this));
    headerLayout->addWidget(sortButton_);
    listLayout->addWidget(header);

    searchRow_ = new QWidget;
    searchRow_->setObjectName(QStringLiteral("searchRow"));
    auto* searchLayout = new QVBoxLayout(searchRow_);
    searchLayout->setContentsMargins(0, 0, 0, 0);
    searchLayout->setSpacing(0);
    searchField_ = new LiquidGlassSearchField(text(localized("Search apps\u2026")));
    searchLayout->addWidget(searchField_);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    // The style is given as a function, not a finished string, so the token's colour can be looked
    // up again later. HexArgb keeps the colour's alpha, which the plain name() would drop.
    bindStyleSheet(divider, [] {
        return QStringLiteral("QFrame { border: none; background: %1; }").arg(TDPalette::color(Token::hoverFill).name(QColor::HexArgb));
    });
    searchLayout->addWidget(divider);
    listLayout->addWidget(searchRow_);

    listArea_ = new QStackedWidget;
    masterList_ = new AllAppsMasterListWidget(dependencies_.engine, *icons_);
    // The menu's content is asked of view_ for the row at hand, so it reflects the state at that
    // time and not at construction.
    masterList_->setContextMenuContent([this](const AppWithUpdate& row) { return view_->rowContextMenu(row); });
    // The title stays empty here because it comes from the screen's noResultsTitle; renderOnce()
    // writes it into the label before showing this page.
    noResults_ = new UnavailableContentWidget(QStringLiteral("\u2315"), QString(), text(localized("Check the spelling or try a new search.")));
    noResults_->setObjectName(QStringLiteral("noResults"));
    listArea_->addWidget(masterList_);
    listArea_->addWidget(noResults_);
    listLayout->addWidget(listArea_, 1);
    columns->addWidget(listColumn_);

    separator_ = new QFrame;
    separator_->setObjectName(QStringLiteral("columnSeparator"));
    separator_->setFixedWidth(1);
    bindStyleSheet(separator_, [] {
        return QStringLiteral("QFrame { border: none; background: %1; }").arg(TDPalette::color(Token::hoverFill).name(QColor::HexArgb));
    });
    columns->addWidget(separator_);

    // Holds three pages, of which renderOnce() picks one from screen.detail: the slot with the
    // selected row's detail, the slot for empty content, and the prompt to select an app.
    detailColumn_ = new TokenStack(Token::panelBackground);
    detailColumn_->setObjectName(QStringLiteral("detailColumn"));
    detailColumn_->setMinimumWidth(kDetailMinimumWidth);
    detailSlot_ = new QWidget;
    detailSlot_->setObjectName(QStringLiteral("detailSlot"));
    new QVBoxLayout(detailSlot_);
    detailSlot_->layout()->setContentsMargins(0, 0, 0, 0);
    // The summary stays in the slot for good. setDetailWidget() hides it while a detail pane is
    // set and shows it again when the pane is taken away.
    detailSummary_ = new DetailSummary(*icons_);
    detailSlot_->layout()->addWidget(detailSummary_);
    detailColumn_->addWidget(detailSlot_);
    detailEmptySlot_.host = new QWidget;
    detailEmptySlot_.host->setObjectName(QStringLiteral("detailEmptyContent"));
    new QVBoxLayout(detailEmptySlot_.host);
    detailEmptySlot_.host->layout()->setContentsMargins(0, 0, 0, 0);
    detailColumn_->addWidget(detailEmptySlot_.host);
    selectAppView_ = new UnavailableContentWidget(QStringLiteral("\u25E7"), text(localized("Select an App")),
                                                text(localized("Pick an app on the left to see what the latest version brings.")));
    selectAppView_->setObjectName(QStringLiteral("selectAnApp"));
    detailColumn_->addWidget(selectAppView_);
    columns->addWidget(detailColumn_, 1);
    pages_->addWidget(columnsPage_);

    // The user's input goes to the shared state; the state comes back through render().
    connect(masterList_, &AllAppsMasterListWidget::selectionRequested, this, [this](const QString& id) {
        // The list hands over ids as strings. One that does not parse as a Uuid is ignored and
        // leaves the selection as it was.
        if (auto uuid = Uuid::parse(id.toStdString())) dependencies_.appState.setSelectedAppId(*uuid);
    });
    connect(searchField_, &LiquidGlassSearchField::textEdited, this,
            [this](const QString& value) { dependencies_.appState.setSearchText(value.toStdString()); });
    connect(searchField_, &LiquidGlassSearchField::focusChanged, this,
            [this](bool focused) { view_->setSearchIsFocused(focused); });
    searchField_->onDismiss = [this] { view_->dismissSearch(); };

    changes_ = view_->changed.subscribe([this] { render(); });
    render();
}

// The subscription goes first, so that no notice from view_ can start a render pass on a widget
// that is being taken apart.
AppListWidget::~AppListWidget() {
    changes_.reset();
    // The Homebrew screen goes first, while this widget still answers what it publishes.
    delete std::exchange(homebrewScreen_, nullptr);
    // The search field is a child widget, deleted only by the QWidget base after members such as
    // view_ are gone. Without this reset its callback could still reach view_ in between.
    searchField_->onDismiss = nullptr;
}

// The actions are stored even when homebrewScreen_ is null. That is the case while
// makeHomebrewScreen() is still building a screen, whose pointer is assigned only on return: no
// signal is sent then, and the end of the same render pass picks up the stored actions. Once the
// screen is in place, they are passed on at once.
void AppListWidget::publishScreenShortcuts(std::optional<TandrelShortcutActions> shortcuts) {
    screenShortcuts_ = std::move(shortcuts);
    if (!homebrewScreen_) return;
    selectionShortcuts_ = screenShortcuts_;
    Q_EMIT selectionShortcutsChanged();
}

void AppListWidget::start() { view_->start(); }

// Texts set once in the constructor are written again directly. The rest is renewed by clearing
// the keys that mark it as up to date, after which render() makes it anew.
void AppListWidget::retranslate() {
    sortButton_->setToolTip(text(localized("Sort")));
    sortButton_->setAccessibleName(text(localized("Sort")));
    searchField_->lineEdit()->setPlaceholderText(text(localized("Search apps\u2026")));
    searchField_->lineEdit()->setAccessibleName(text(localized("Search apps\u2026")));
    // Finds a label by its object name inside the view. A view without a label of that name is
    // passed over silently, so these names must match the ones the view gives its labels.
    const auto relabel = [](QWidget* view, const char* name, std::string_view english) {
        if (auto* label = view->findChild<QLabel*>(QString::fromLatin1(name))) label->setText(text(localized(english)));
    };
    relabel(noResults_, "description", "Check the spelling or try a new search.");
    relabel(selectAppView_, "title", "Select an App");
    relabel(selectAppView_, "description", "Pick an app on the left to see what the latest version brings.");
    // The placeholders, the sort menu and the no-results title are made again.
    emptySlot_.signature.clear();
    // Only the signature is cleared. The slot's kind and message index stay, so the placeholder is
    // rebuilt in the new language with the same message and does not draw another one.
    detailEmptySlot_.signature.clear();
    sortMenuFor_.reset();
    noResultsFor_.clear();
    render();
}

// Takes ownership: the pane becomes a child of detailSlot_ through its layout, and the pane before
// it is deleted. Setting the same pane again must return early, or it would be deleted and then
// used. Null brings the summary back.
void AppListWidget::setDetailWidget(QWidget* detail) {
    if (detailWidget_ == detail) return;
    delete detailWidget_;
    detailWidget_ = detail;
    if (detail) {
        detailSlot_->layout()->addWidget(detail);
        detailSummary_->hide();
    } else {
        detailSummary_->show();
    }
}

// Asks isHidden() and not isVisible(), because it reads the column's own flag as set by
// applyWidths(). The answer therefore holds even before the window is on screen.
bool AppListWidget::detailColumnShown() const {
    return content_ == AppListView::Content::columns && !detailColumn_->isHidden();
}

// Returns the widget inside a slot, not the slot's host. It goes by the column's current page, so
// it also answers while a narrow window hides the column.
QWidget* AppListWidget::currentDetail() const {
    if (detailColumn_->currentWidget() == detailSlot_) return detailWidget_ ? detailWidget_ : detailSummary_;
    if (detailColumn_->currentWidget() == detailEmptySlot_.host) return detailEmptySlot_.widget;
    return detailColumn_->currentWidget();
}

QWidget* AppListWidget::currentListArea() const { return listArea_->currentWidget(); }

void AppListWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyWidths();
}

// Runs on each resize and at the end of each render pass. With the widths given below, a widget
// 800 wide leaves 800 − 320 − 1 = 479 for the detail column, while at 799 the separator and detail
// column are hidden and the list gets it all.
void AppListWidget::applyWidths() {
    // From 800 points the detail column exists and the list is 320 wide; below, the list takes
    // the whole width, never less than 280.
    const int available = width();
    const bool wide = available >= kDetailThreshold;
    if (wide) {
        // Equal minimum and maximum fix the list's width, so the extra room of a wider window goes
        // to the detail column.
        listColumn_->setMinimumWidth(kListWidth);
        listColumn_->setMaximumWidth(kListWidth);
    } else {
        listColumn_->setMinimumWidth(kListMinimumWidth);
        // Lifts the maximum set in the wide layout; without this the list would stay at its fixed
        // width after the window has been narrowed.
        listColumn_->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    separator_->setVisible(wide);
    detailColumn_->setVisible(wide);
}

// Fills a slot with the placeholder the screen asks for, unless the one in it was made for the
// same key. An equal key leaves the old widget standing, so emptyContentKey has to change with
// everything a placeholder shows, such as the error text or the number of failed checks.
void AppListWidget::showEmptyContent(EmptySlot& slot, const AppListView::Screen& screen) {
    const AppFilter filter = dependencies_.appState.filter();
    const auto phase = dependencies_.engine.refreshPhase();
    const auto error = dependencies_.engine.errorMessage();
    const std::size_t failedChecks = screen.failedChecks;
    const auto kind = screen.emptyContent;
    const QString signature = QString::fromStdString(screen.emptyContentKey);
    if (slot.widget && slot.signature == signature) return;
    // The same kind of placeholder keeps its message; a new one draws its own.
    const bool sameKind = slot.widget && slot.kind == int(kind);
    // Read before the switch below, which overwrites slot.message for the kinds that carry a
    // message.
    const std::size_t kept = slot.message;
    // Stands in for the random source when the kind is unchanged. If the slot shows message 3 and
    // a new key arrives for the same kind, the new widget draws index 3 again; another kind draws
    // from random_.
    const ListPlaceholderMessages::RandomIndex draw =
        sameKind ? ListPlaceholderMessages::RandomIndex([kept](std::size_t) { return kept; }) : random_;
    // Deleting the widget also takes it out of the host's layout, so the host holds one
    // placeholder at a time. slot.widget is stale from here until it is assigned after the switch,
    // so nothing in between may return early or read it.
    delete slot.widget;
    QWidget* made = nullptr;
    switch (kind) {
        case AppListView::EmptyContent::emptyState: {
            auto* view = new UnavailableContentWidget(
                QStringLiteral("\u25A6"), text(localized("No Apps Found")),
                text(localized("Click 'Scan for Apps' to search for installed applications, or check Settings for scan paths.")));
            view->setObjectName(QStringLiteral("noAppsFound"));
            if (error) view->addErrorLine(QString::fromStdString(*error));
            view->addAction(text(localized("Scan for Apps")), [this] { view_->startScan(); })
                ->setObjectName(QStringLiteral("scanForApps"));
            made = view;
            break;
        }
        case AppListView::EmptyContent::updatesRefreshing:
            // The phase comes from the engine and not from the screen, and it must be set whenever
            // the screen asks for this kind.
            made = new UpdatesRefreshingWidget(*phase);
            break;
        case AppListView::EmptyContent::allCaughtUp: {
            auto* view = new AllCaughtUpWidget([this] { view_->rescanAction(); }, draw);
            slot.message = view->messageIndex();
            made = view;
            break;
        }
        // The translated sentence keeps the placeholder %lld, whose four characters are replaced
        // by the count in the locale's format: 3 failed checks give "3 apps could not be checked."
        // A translation without the placeholder is shown as it is.
        case AppListView::EmptyContent::checksFailed: {
            std::string description = localized("%lld apps could not be checked. Select one in App Library to see why.");
            if (const auto at = description.find("%lld"); at != std::string::npos)
                description.replace(at, 4, formatCount(std::int64_t(failedChecks)));
            auto* view = new UnavailableContentWidget(QStringLiteral("\u26A0"), text(localized("Some Checks Failed")),
                                                    text(description));
            view->setObjectName(QStringLiteral("checksFailed"));
            view->addAction(text(localized("Scan for Updates")), [this] { view_->rescanAction(); })
                ->setObjectName(QStringLiteral("scanForUpdates"));
            made = view;
            break;
        }
        case AppListView::EmptyContent::emptyCategory: {
            auto* view = new EmptyCategoryWidget(filter, draw);
            slot.message = view->messageIndex();
            made = view;
            break;
        }
    }
    slot.widget = made;
    slot.kind = int(kind);
    slot.signature = signature;
    slot.host->layout()->addWidget(made);
}

// Does nothing while the menu was built for the option now in force, so most render passes leave
// it alone. Resetting sortMenuFor_ forces a rebuild, for a new language or after a choice.
void AppListWidget::rebuildSortMenu() {
    const SortOption current = dependencies_.appState.sortOption();
    if (sortMenuFor_ == current) return;
    sortMenuFor_ = current;
    QMenu* menu = sortButton_->menu();
    menu->clear();
    // Clearing the menu removes its actions but not the groups parented to it, so without this
    // each rebuild would leave one more group behind.
    qDeleteAll(menu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly));
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    for (SortOption option : kSortOptions) {
        QAction* action = menu->addAction(QString::fromStdString(title(option)));
        group->addAction(action);
        action->setObjectName(QString::fromStdString("sort." + std::string(rawValue(option))));
        action->setCheckable(true);
        action->setChecked(option == current);
        connect(action, &QAction::triggered, this, [this, option] {
            // Choosing the current option again still stores it.
            dependencies_.appState.setSortOption(option);
            // Makes render() build the menu again even when the chosen option equals the current
            // one, so the check mark comes from the stored option and not from the click.
            sortMenuFor_.reset();
            render();
        });
    }
}

// Must run after the rows have been put into masterList_, because the identity is made from the
// display order its model has at that moment. It also records whether a search text was part of
// the identity, which renderOnce() compares to notice a search starting or ending.
void AppListWidget::applyListIdentity(const AppListView::DerivedApps& rows, bool hasSearchText) {
    identityHasSearchText_ = hasSearchText;
    masterList_->setIdentity(
        AppListView::listIdentity(rows.sortOption, masterList_->listModel().displayOrder(), hasSearchText));
}

// A pass can itself change the state and be called back, for instance when the selection moves to
// another row. Such a call only asks for another pass, so passes never nest, and several notices
// during one pass lead to a single further one.
void AppListWidget::render() {
    if (rendering_) {
        renderAgain_ = true;
        return;
    }
    rendering_ = true;
    // The list's own share of the main thread, for a profiler.
    const auto interval = PerformanceSignposts::beginInterval("list.render");
    do {
        // Cleared before the pass and not after it, so that a request made during the pass is
        // kept.
        renderAgain_ = false;
        renderOnce();
    } while (renderAgain_);
    PerformanceSignposts::endInterval(interval);
    rendering_ = false;
}

// One pass in a fixed order: rows and selection are settled first, then the page, header, search
// row, list and detail column are filled, and the signals come near the end, when the widgets
// already show the new state.
void AppListWidget::renderOnce() {
    const auto& settings = dependencies_.preferences.settings();
    // The stored rows are read in place; before the first result they are derived now.
    std::optional<AppListView::DerivedApps> firstRows;
    if (!view_->hasStoredResult()) firstRows = view_->rows();
    // A reference either to firstRows or to the result kept by view_, so it is not to be held
    // beyond this pass.
    const AppListView::DerivedApps& rows = firstRows ? *firstRows : view_->storedRows();
    AppListView::Screen screen = view_->screen(rows);
    content_ = screen.content;
    // Noted so that a change made by followListedRows() can be seen. Only screen is read again
    // after such a change; content_ keeps its first value, and the page shown in this pass follows
    // that.
    const std::optional<Uuid> selectedBefore = dependencies_.appState.selectedAppId();
    view_->followListedRows(rows, content_ == AppListView::Content::columns);
    // New rows without the selected one hand the selection to another row: the screen is read
    // again, so that the detail column does not show the prompt (and the pane its placeholder)
    // for the moment between the two, which would lay the column out and paint it twice.
    if (dependencies_.appState.selectedAppId() != selectedBefore) screen = view_->screen(rows);

    const bool showsHomebrew = content_ == AppListView::Content::homebrewOutdatedCasks ||
                               content_ == AppListView::Content::homebrewOutdatedFormulae ||
                               content_ == AppListView::Content::homebrewPackages ||
                               content_ == AppListView::Content::updatesCommandLine;
    // The title label, the history view and the Homebrew screen share otherViewPage_. A view that
    // no longer applies is removed and the label shown again before the switch, which hides the
    // label if another view takes the place.
    if (!showsHomebrew && homebrewScreen_) {
        delete homebrewScreen_;
        homebrewScreen_ = nullptr;
        screenShortcuts_.reset();
        homebrewContent_.reset();
        otherViewTitle_->show();
    }
    if (content_ != AppListView::Content::recentlyUpdated && recentlyUpdated_) {
        delete recentlyUpdated_;
        recentlyUpdated_ = nullptr;
        otherViewTitle_->show();
    }
    switch (content_) {
        case AppListView::Content::scanning: pages_->setCurrentWidget(scanningPage_); break;
        case AppListView::Content::recentlyUpdated:
            // Without a factory the case falls through and ends on the plain page with the title.
            // The test of content_ in the next branch keeps the history from being given a
            // Homebrew screen on that way.
            if (makeRecentlyUpdated) {
                // A new history view each time the filter is chosen: it loads once in its life.
                if (!recentlyUpdated_) {
                    recentlyUpdated_ = makeRecentlyUpdated();
                    otherViewPage_->layout()->addWidget(recentlyUpdated_);
                }
                otherViewTitle_->hide();
                pages_->setCurrentWidget(otherViewPage_);
                break;
            }
            [[fallthrough]];
        case AppListView::Content::homebrewOutdatedCasks:
        case AppListView::Content::homebrewOutdatedFormulae:
        case AppListView::Content::homebrewPackages:
        case AppListView::Content::updatesCommandLine:
            if (content_ != AppListView::Content::recentlyUpdated && makeHomebrewScreen) {
                // A screen is made for one content, so going from casks to formulae, for example,
                // replaces it.
                if (!homebrewScreen_ || homebrewContent_ != content_) {
                    // The order matters. The pointer is null before the old screen is deleted, so
                    // actions it publishes while going are only stored and then dropped by the
                    // reset. The new screen is made after the reset, so actions it publishes while
                    // being built are kept.
                    delete std::exchange(homebrewScreen_, nullptr);
                    screenShortcuts_.reset();
                    homebrewScreen_ = makeHomebrewScreen(content_);
                    homebrewContent_ = content_;
                    otherViewPage_->layout()->addWidget(homebrewScreen_);
                }
                otherViewTitle_->hide();
                pages_->setCurrentWidget(otherViewPage_);
                break;
            }
            otherViewTitle_->setText(QString::fromStdString(screen.title));
            pages_->setCurrentWidget(otherViewPage_);
            break;
        case AppListView::Content::emptyContent:
            showEmptyContent(emptySlot_, screen);
            pages_->setCurrentWidget(emptySlot_.host);
            break;
        case AppListView::Content::columns: pages_->setCurrentWidget(columnsPage_); break;
    }

    // Header: title, then the refresh state or the row count, then the sort menu.
    headerTitle_->setText(QString::fromStdString(screen.title));
    // Set in each pass because the text scale may have changed since the last one.
    headerTitle_->setFont(pixelFont(font(), 13, QFont::DemiBold));
    setColour(headerTitle_, Token::primaryText);
    // Spinner and status take the place of the row count while a refresh status exists, so the two
    // are never shown together.
    headerSpinner_->setVisible(screen.refreshStatus.has_value());
    headerStatus_->setVisible(screen.refreshStatus.has_value());
    if (screen.refreshStatus) headerStatus_->setText(QString::fromStdString(*screen.refreshStatus));
    headerStatus_->setFont(pixelFont(font(), 11, QFont::Medium));
    setColour(headerStatus_, Token::secondaryText);
    headerCount_->setVisible(!screen.refreshStatus.has_value());
    headerCount_->setText(QString::fromStdString(formatCount(std::int64_t(screen.rowCount))));
    QFont countFont = pixelFont(font(), 12, QFont::Medium);
    countFont.setStyleHint(QFont::Monospace);
    headerCount_->setFont(countFont);
    setColour(headerCount_, Token::tertiaryText);
    sortButton_->setFont(pixelFont(font(), 13 * 1.2, QFont::Normal));
    setColour(sortButton_, Token::secondaryText);
    rebuildSortMenu();

    // Search row.
    searchRow_->setVisible(screen.searchShown);
    searchField_->setText(QString::fromStdString(screen.searchText));
    // Focus is pushed only where field and view_ disagree, since the field reports its focus
    // changes back to view_ and a needless push could start another round. The row is made visible
    // above first, because a hidden widget cannot take the focus.
    if (screen.searchShown && view_->searchIsFocused() != searchField_->isFocused())
        searchField_->setExternalFocus(view_->searchIsFocused());

    // List area.
    if (screen.noResultsTitle) {
        const QString title = QString::fromStdString(*screen.noResultsTitle);
        if (title != noResultsFor_) {
            noResultsFor_ = title;
            if (auto* label = noResults_->findChild<QLabel*>(QStringLiteral("title"))) label->setText(title);
        }
        listArea_->setCurrentWidget(noResults_);
    } else {
        listArea_->setCurrentWidget(masterList_);
    }
    // The list is sectioned again only when what it is drawn from changed (see listSectionKey).
    const AllAppsMasterSectionStyle style =
        view_->otherSourceStyle() ? AllAppsMasterSectionStyle::otherSourceBreakdown : AllAppsMasterSectionStyle::standard;
    // The key stands for everything the list is drawn from. Comparing it with the one last applied
    // chooses between patching some rows, filling the list anew and leaving it alone.
    const AppListView::ListSectionKey listKey = view_->listSectionKey(rows, firstRows.has_value());
    // Rows replaced, and nothing else drawn from changed: only those rows are made again.
    const AppListView::RowsPatch* patch =
        !firstRows && listKey_ && listKey_->rowsRevision ? view_->patchSince(*listKey_->rowsRevision) : nullptr;
    // The old key with the new rows revision put in. If it equals the new key, the revision is all
    // that changed: going from revision 7 to 8 with the rest equal allows the patch, while any
    // other difference leads to a full refill. With no old key patch is null, so the default key
    // made here is never acted on.
    AppListView::ListSectionKey drawnSince = listKey_ ? *listKey_ : AppListView::ListSectionKey{};
    drawnSince.rowsRevision = listKey.rowsRevision;
    if (patch && drawnSince == listKey) {
        listKey_ = listKey;
        // Holds are asked for the patched rows alone. An id without an entry has no hold or is no
        // longer among the rows.
        std::map<Uuid, std::string> holds;
        for (const Uuid& id : patch->ids)
            if (const AppWithUpdate* row = rows.find(id))
                if (auto hold = dependencies_.engine.recoveryHold(row->installation)) holds.emplace(id, std::move(*hold));
        // Rows replaced in place keep the display order, so the list's identity stands. Moved rows
        // change that order, so the identity is made again after the move.
        if (patch->inPlace) {
            masterList_->replaceRows(rows, patch->ids, holds);
        } else {
            masterList_->moveRows(rows, style, patch->ids, holds);
            applyListIdentity(rows, screen.hasSearchText);
        }
    } else if (listKey != listKey_ || firstRows) {
        // The full refill. Rows derived before the first stored result come this way in each pass,
        // because there is no earlier revision to patch from.
        listKey_ = listKey;
        AllAppsListModel::RowSettings rowSettings;
        for (const AppWithUpdate* row : rows.apps) {
            if (auto hold = dependencies_.engine.recoveryHold(row->installation))
                rowSettings.recoveryHolds.emplace(row->installation.id, std::move(*hold));
        }
        rowSettings.iconSize = settings.appListIconSize;
        rowSettings.showArchBadge = settings.showArchitectureBadge;
        rowSettings.showUpToDateDots = settings.showUpToDateDots;
        rowSettings.textScale = settings.textScale;
        // Taken from the key and not asked for again, so the failures drawn are the same ones the
        // next comparison goes by.
        rowSettings.failedUpdates = listKey.failedUpdates;
        masterList_->setContent(rows, style, std::move(rowSettings));
        applyListIdentity(rows, screen.hasSearchText);
    }
    // Starting or clearing a search text changes the list's identity at once (the ids enter or
    // leave it); the rows the search narrows to come with its derivation.
    if (listKey_ && identityHasSearchText_ != screen.hasSearchText) {
        // Cleared, the list starts again at its top; the selection is brought into view once the
        // whole list's rows are in it.
        if (identityHasSearchText_) revealSelectionAfter_ = listKey_->rowsRevision;
        // Updates identityHasSearchText_, so the test above, which needs the old value to tell a
        // cleared search from a new one, has to come first.
        applyListIdentity(rows, screen.hasSearchText);
    }
    // A new search cancels a reveal still waiting from the search cleared before it.
    if (screen.hasSearchText) revealSelectionAfter_.reset();
    // A new derivation's rows, or a check's, are in the list (for a profiler: search, sort and
    // check results reaching the window).
    if (listKey_ && listKey_->rowsRevision && listKey_->rowsRevision != appliedRevision_) {
        appliedRevision_ = listKey_->rowsRevision;
        PerformanceSignposts::event("list.rowsApplied");
    }
    // Once a launch: when its first rows reached the list, whole or as a check's batch (how long a
    // large library's saved rows, or a first check's results, take to appear).
    if (!shownFirstRows_ && !rows.apps.empty() && content_ == AppListView::Content::columns) {
        shownFirstRows_ = true;
        PerformanceSignposts::event("coldLaunch.list.firstRows");
        // The search row is first shown by a key (Ctrl+F), and first drawn again with the letter
        // typed next: what those would wait for is made ready now, while the list is idle.
        QTimer::singleShot(0, searchField_, [field = searchField_] { field->prepare(); });
    }
    // Comes after the list's content has been updated, so that a newly selected row is already in
    // it.
    masterList_->setSelectedId(dependencies_.appState.selectedAppId());
    // Waits for rows newer than those listed when the search was cleared. If that was at revision
    // 12, passes still at 12 do nothing and the first one at another revision scrolls to the
    // selection, once.
    if (revealSelectionAfter_ && listKey_ && listKey_->rowsRevision != *revealSelectionAfter_) {
        revealSelectionAfter_.reset();
        masterList_->revealSelection();
    }

    // Detail column: the selected row's detail, else the filter's empty content, else the prompt.
    switch (screen.detail) {
        case AppListView::Screen::Detail::row:
            // For this detail kind screen.selected must be set. The summary is given the row even
            // while a detail pane hides it, so it is up to date if the pane is removed.
            detailSummary_->setRow(*screen.selected);
            detailColumn_->setCurrentWidget(detailSlot_);
            break;
        case AppListView::Screen::Detail::emptyContent:
            // This slot keeps its own signature and message, separate from the full-page slot, so
            // showing one does not disturb the other.
            showEmptyContent(detailEmptySlot_, screen);
            detailColumn_->setCurrentWidget(detailEmptySlot_.host);
            break;
        case AppListView::Screen::Detail::selectPrompt: detailColumn_->setCurrentWidget(selectAppView_); break;
    }
    const AppFilter filter = dependencies_.appState.filter();
    std::optional<AppWithUpdate> selectedRow =
        screen.selected ? std::optional<AppWithUpdate>(*screen.selected) : std::nullopt;
    // Compares the whole row and not just its id, so new data for the same app, such as a found
    // update, also counts as a change.
    const bool rowChanged = selectedRow != selectedRow_;
    if (rowChanged) {
        // Stored before the signal, so a listener that asks for the row gets the new one. If a
        // listener changes the state in turn, render() only notes it for the next pass.
        selectedRow_ = std::move(selectedRow);
        Q_EMIT selectedRowChanged();
    }

    // The selection's shortcuts for the menus, told when the row or the offered actions changed.
    std::optional<TandrelShortcutActions> shortcuts =
        homebrewScreen_ ? screenShortcuts_ : view_->selectionShortcutActions(selectedRow_, filter);
    // A changed row counts even if the same actions are offered, because those actions were made
    // for the row before it.
    const bool shortcutsChanged = rowChanged || AppListView::shortcutActionsChanged(selectionShortcuts_, shortcuts);
    selectionShortcuts_ = std::move(shortcuts);
    if (shortcutsChanged) Q_EMIT selectionShortcutsChanged();

    // A row waiting for the architecture-migration confirmation.
    if (const auto& pending = view_->pendingMigrationApp()) {
        // The request stays pending over several passes, and remembering its id keeps the sheet
        // from being presented again in each of them.
        if (presentedMigration_ != pending->installation.id) {
            presentedMigration_ = pending->installation.id;
            if (presentMigrationSheet) {
                presentMigrationSheet(*pending);
            } else {
                // Logged before the request is cleared, since pending refers to what view_ holds
                // and has no value to read afterwards.
                writeLog("No confirmation sheet for the architecture switch of " + pending->installation.name +
                             "; the request was dropped",
                         UpdateLogLevel::warning, "AppList");
                view_->clearPendingMigrationApp();
            }
        }
    } else {
        // Forgotten once nothing is pending, so a later request for the same app presents the
        // sheet again.
        presentedMigration_.reset();
    }
    // Called here as well so that the first pass, run from the constructor, sets the column widths
    // without waiting for a resize.
    applyWidths();
}

}  // namespace tandrel

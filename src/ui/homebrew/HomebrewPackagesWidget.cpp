/*
 * Shows the installed formulae or casks in a searchable column and, when the window is wide
 * enough, the selected package's details beside it. The screen model holds the tab and the
 * selection, the packages view model holds the loaded data, and the widgets are redrawn from both.
 * User input goes into the screen model first; syncList and syncDetail then rebuild their halves
 * from scratch. Changes in the view model or the search text arrive through subscriptions and end
 * in the same two methods. The syncing_ flag keeps the widget signals raised by a rebuild from
 * being taken for user input.
 */
#include "ui/homebrew/HomebrewPackagesWidget.h"
#include "ui/design/ThemeBinding.h"
#include "ui/design/FocusRing.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollBar>
#include <QVBoxLayout>

#include "base/LocaleFormats.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "app/homebrew/HomebrewPackagesViewModel.h"
#include "app/homebrew/TerminalPanelModel.h"
#include "settings/AppState.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/homebrew/BrewInfoWidget.h"
#include "ui/homebrew/StatusSymbol.h"
#include "ui/homebrew/WindowSearchField.h"
#include "ui/list/ListStatusWidgets.h"

namespace tandrel {

namespace {

using Tab = HomebrewPackagesScreenModel::Tab;
using Token = TDPalette::Token;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Plain text format keeps package names and brew's error output from being read as rich text.
// Without a colour the label keeps its palette's text colour.
QLabel* text(const QString& value, int pixels, QFont::Weight weight, std::optional<Token> colour) {
    auto* label = new QLabel(value);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setWeight(weight);
    label->setFont(font);
    if (colour) bindTextColour(label, *colour);
    return label;
}

// Returns the widget it was given, so the call can be nested inside addWidget. Without
// autoFillBackground a plain child widget would not paint the bound window colour.
QWidget* filled(QWidget* widget, Token token) {
    widget->setAutoFillBackground(true);
    bindWindowColour(widget, token);
    return widget;
}

void copyName(const std::string& name) { QApplication::clipboard()->setText(qs(name)); }

// The details of the selected package: its brew info while it loads, once it arrived, or the
// failure with the orange symbol; the hint when the model holds none of them.
QWidget* infoPane(const std::string& name, const std::string& kind, const HomebrewPackagesViewModel& packages,
                  AppWorkspace* workspace) {
    namespace O = HomebrewOutdatedScreenModel;
    // The choice rests on three flags alone; the dereferences of packageInfo and infoError below
    // rely on infoBody naming a state only when its value is present.
    const auto body = O::infoBody(packages.isLoadingInfo(), packages.packageInfo().has_value(),
                                  packages.infoError().has_value());
    if (body == O::InfoBody::info) return new BrewInfoWidget(name, kind, *packages.packageInfo(), workspace);
    auto* pane = new QWidget;
    pane->setObjectName(QStringLiteral("infoPane"));
    auto* stack = new QVBoxLayout(pane);
    // The deep top margin and the closing stretch hold the spinner, error or hint near the top
    // instead of centring it in a tall pane.
    stack->setContentsMargins(24, 100, 24, 24);
    stack->setSpacing(12);
    switch (body) {
    case O::InfoBody::loading: {
        stack->addWidget(new BusySpinner(24), 0, Qt::AlignHCenter);
        stack->addWidget(text(qs(localized("Fetching package info…")), 13, QFont::Normal, Token::secondaryText), 0,
                         Qt::AlignHCenter);
        break;
    }
    case O::InfoBody::error: {
        auto* symbol = new QLabel;
        setStatusSymbol(symbol, "exclamationmark.triangle.fill", 32, Token::warning);
        stack->addWidget(symbol, 0, Qt::AlignHCenter);
        auto* message = text(qs(*packages.infoError()), 12, QFont::Normal, Token::secondaryText);
        message->setObjectName(QStringLiteral("infoError"));
        message->setWordWrap(true);
        message->setAlignment(Qt::AlignCenter);
        stack->addWidget(message);
        break;
    }
    default: {
        auto* hint = text(qs(localized("Select a package to view its details.")), 13, QFont::Normal, Token::secondaryText);
        hint->setObjectName(QStringLiteral("infoHint"));
        hint->setAlignment(Qt::AlignCenter);
        stack->addWidget(hint);
        break;
    }
    }
    stack->addStretch(1);
    return pane;
}

}  // namespace

// The parameter has been moved from by the time screen_ is built, so screen_ must take its model
// from d_, which has to be initialised first. The subscriptions and the first sync come last
// because they touch widgets from the whole constructor.
HomebrewPackagesWidget::HomebrewPackagesWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(std::move(dependencies)), screen_(d_.packages) {
    setObjectName(QStringLiteral("homebrewPackages"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    column_ = new QWidget;
    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(16, 10, 16, 0);
    headerRow->setSpacing(8);
    headerRow->addWidget(text(qs(localized("Command Line")), 13, QFont::DemiBold, std::nullopt));
    headerRow->addStretch(1);
    count_ = text({}, 12, QFont::Medium, Token::tertiaryText);
    count_->setObjectName(QStringLiteral("count"));
    headerRow->addWidget(count_);
    refresh_ = new QToolButton;
    refresh_->setObjectName(QStringLiteral("refresh"));
    refresh_->setAutoRaise(true);
    refresh_->setIcon(symbolIcon("arrow.clockwise", TDPalette::color(Token::secondaryText)));
    // Without the icon the button would be blank, so a text arrow takes its place.
    if (!hasSymbol("arrow.clockwise")) refresh_->setText(QStringLiteral("\u21BB"));
    refresh_->setToolTip(qs(localized("Refresh")));
    refresh_->setAccessibleName(qs(localized("Refresh")));
    connect(refresh_, &QToolButton::clicked, this, [this] { d_.packages.loadPackages(true); });
    headerRow->addWidget(refresh_);
    layout->addLayout(headerRow);
    layout->addSpacing(8);
    tabs_ = new QTabBar;
    tabs_->setExpanding(true);
    tabs_->setDrawBase(false);
    tabs_->addTab(QStringLiteral("Formulae"));
    tabs_->addTab(QStringLiteral("Casks"));
    // Connected only after both tabs were added: adding the first tab to an empty bar makes it
    // current and emits this signal, while search_ is not created until further down. Index 0 is
    // formulae and 1 is casks, the mapping syncList uses in reverse.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        if (syncing_) return;
        screen_.selectTab(index == 0 ? Tab::formulae : Tab::casks);
        search_->setPlaceholder(qs(screen_.searchPlaceholder()));
        syncList();
        syncDetail();
    });
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(16, 0, 16, 6);
    tabRow->addWidget(tabs_);
    layout->addLayout(tabRow);
    search_ = new WindowSearchField(d_.appState, qs(screen_.searchPlaceholder()));
    layout->addWidget(search_);

    content_ = new QStackedWidget;
    loadingPage_ = new QWidget;
    {
        auto* stack = new QVBoxLayout(loadingPage_);
        stack->addStretch(1);
        stack->addWidget(new BusySpinner(20), 0, Qt::AlignHCenter);
        auto* label = text(qs(localized("Fetching packages…")), 13, QFont::Normal, Token::secondaryText);
        label->setObjectName(QStringLiteral("fetching"));
        stack->addWidget(label, 0, Qt::AlignHCenter);
        stack->addStretch(1);
    }
    content_->addWidget(loadingPage_);
    {
        const ErrorPage page = makeErrorPage(12, 11, 12, [this] { d_.packages.loadPackages(true); });
        errorPage_ = page.page;
        error_ = page.message;
    }
    content_->addWidget(errorPage_);
    empty_ = text({}, 13, QFont::Normal, Token::secondaryText);
    empty_->setObjectName(QStringLiteral("empty"));
    empty_->setAlignment(Qt::AlignCenter);
    content_->addWidget(empty_);
    list_ = new QListWidget;
    list_->setFrameShape(QFrame::NoFrame);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    // An empty selection becomes nullopt, which brings back the "Select a Package" pane. The list
    // is rebuilt too, since the selected row's icon has its own colour.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (syncing_) return;
        const auto items = list_->selectedItems();
        screen_.selectPackage(items.isEmpty() ? std::nullopt
                                              : std::optional(items.front()->data(Qt::UserRole).toString().toStdString()));
        syncList();
        syncDetail();
    });
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        auto* item = list_->itemAt(at);
        if (!item) return;
        QMenu menu;
        // The name is copied into the handler because exec runs its own event loop, during which a
        // model change can rebuild the list and delete the item.
        connect(menu.addAction(qs(localized("Copy name"))), &QAction::triggered, this,
                [name = item->data(Qt::UserRole).toString().toStdString()] { copyName(name); });
        menu.exec(list_->viewport()->mapToGlobal(at));
    });
    content_->addWidget(list_);
    layout->addWidget(content_, 1);
    row->addWidget(filled(column_, Token::windowBackground));

    divider_ = filled(new QWidget, Token::hoverFill);
    divider_->setFixedWidth(1);
    row->addWidget(divider_);
    detail_ = new QScrollArea;
    detail_->setWidgetResizable(true);
    detail_->setFrameShape(QFrame::NoFrame);
    ringFocusOf(detail_);  // its frameless style shows no focus
    // The details take what the 280-point column leaves (400 points at the least width of the wide
    // layout); a least width here would keep the screen from turning narrow.
    detailArea_ = filled(detail_, Token::panelBackground);
    row->addWidget(detail_, 1);

    // The four fields that shape the list or its state pages rebuild the column; other fields,
    // such as the brew info, redraw only the details. That leaves the list alone while info loads.
    changed_ = d_.packages.didChange.subscribe([this](HomebrewPackagesViewModel::Field field) {
        using F = HomebrewPackagesViewModel::Field;
        if (field == F::formulae || field == F::casks || field == F::isLoading || field == F::errorMessage) syncList();
        else syncDetail();
    });
    searchChanged_ = d_.appState.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::searchText) syncList();
    });
    syncList();
    syncDetail();
    syncLayout();
}

// The callbacks capture this, so they are dropped before the members and child widgets they use
// are destroyed.
HomebrewPackagesWidget::~HomebrewPackagesWidget() {
    changed_.reset();
    searchChanged_.reset();
}

// Publishing is repeated here because publish does nothing while the widget is hidden, so earlier
// syncs, the constructor's included, may not have reached the menus.
void HomebrewPackagesWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    d_.packages.loadPackages(false);
    publish();
}

// Withdraws the actions so that the menus don't keep acting on a screen that is out of sight.
void HomebrewPackagesWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (d_.publishShortcuts) d_.publishShortcuts(std::nullopt);
}

void HomebrewPackagesWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    syncLayout();
}

void HomebrewPackagesWidget::syncLayout() {
    const bool wide = HomebrewPackagesScreenModel::isWide(width());
    if (wide) column_->setFixedWidth(HomebrewPackagesScreenModel::kColumnWidth);
    else {
        // setFixedWidth set both the minimum and the maximum, so both must be lifted before the
        // column can fill a narrow window.
        column_->setMinimumWidth(0);
        column_->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    divider_->setVisible(wide);
    detail_->setVisible(wide);
    // The cast holds because the constructor installs a QHBoxLayout. In the wide layout the column
    // has stretch 0 and the details take the spare width; in the narrow one the column takes it
    // all.
    static_cast<QHBoxLayout*>(layout())->setStretchFactor(column_, wide ? 0 : 1);
}

// Redraws the count, the tab, the state page and the rows. The count is that of the filtered
// names, so it shrinks as the search narrows.
void HomebrewPackagesWidget::syncList() {
    const std::string& search = d_.appState.searchText();
    const auto names = screen_.filteredPackages(search);
    count_->setText(qs(formatCount(std::int64_t(names.size()))));
    refresh_->setEnabled(!d_.packages.isLoading());
    search_->setEnabled(!d_.packages.isLoading());
    // Held until the rows are filled: setCurrentIndex, clear and setSelected can all emit signals
    // whose handlers would call back into this method.
    syncing_ = true;
    tabs_->setCurrentIndex(screen_.tab() == Tab::formulae ? 0 : 1);
    switch (screen_.content(search)) {
    case HomebrewPackagesScreenModel::Content::loading: content_->setCurrentWidget(loadingPage_); break;
    case HomebrewPackagesScreenModel::Content::error:
        // Relies on content() answering error only when errorMessage holds a value.
        error_->setText(qs(*d_.packages.errorMessage()));
        content_->setCurrentWidget(errorPage_);
        break;
    case HomebrewPackagesScreenModel::Content::empty:
        empty_->setText(qs(screen_.emptyText()));
        content_->setCurrentWidget(empty_);
        break;
    case HomebrewPackagesScreenModel::Content::list: content_->setCurrentWidget(list_); break;
    }
    // Read before clear(), which empties the list and can lose the offset.
    const int scrolled = list_->verticalScrollBar()->value();
    list_->clear();
    const std::string symbol = screen_.tab() == Tab::formulae ? "testtube.2" : "shippingbox";
    QFont nameFont = list_->font();
    nameFont.setPixelSize(13);
    nameFont.setWeight(QFont::Medium);
    nameFont.setFamilies({QStringLiteral("monospace")});
    for (const auto& name : names) {
        // With nothing selected the optional equals no name, so no row is marked.
        const bool selected = screen_.selectedPackage() == name;
        // The kind's symbol, or its text stand-in where the icon theme lacks it.
        auto* item = hasSymbol(symbol)
                         ? new QListWidgetItem(
                               symbolIcon(symbol, selected ? QColor(Qt::white) : TDPalette::color(Token::secondaryText)),
                               qs(name))
                         : new QListWidgetItem(qs(TerminalPanelModel::statusGlyph(symbol)) + QStringLiteral("  ") + qs(name));
        // The bare name is kept apart from the row's text, which may start with a glyph; selecting
        // and copying read this one.
        item->setData(Qt::UserRole, qs(name));
        item->setFont(nameFont);
        // Only the height is set: a font 16 pixels high gives a row of 24.
        item->setSizeHint(QSize(0, QFontMetrics(nameFont).height() + 8));
        list_->addItem(item);
        if (selected) item->setSelected(true);
    }
    // The scroll bar limits the value to its range, so an offset from a longer list does no harm.
    list_->verticalScrollBar()->setValue(scrolled);
    syncing_ = false;
    publish();
}

// Builds the new content before discarding the old. takeWidget hands ownership back, so the old
// pane is deleted here; on the first call it returns null and the delete does nothing.
void HomebrewPackagesWidget::syncDetail() {
    QWidget* content = nullptr;
    if (const auto& name = screen_.selectedPackage())
        content = infoPane(*name, screen_.kindWord(), d_.packages, d_.workspace);
    else
        content = new UnavailableContentWidget(QStringLiteral(">_"), qs(localized("Select a Package")),
                                               qs(screen_.detailHint()));
    delete detail_->takeWidget();
    detail_->setWidget(content);
}

// Called after each list rebuild because the actions depend on the selection and the search text.
// The visibility check keeps a hidden screen that still receives model changes from replacing the
// actions of the one on view.
void HomebrewPackagesWidget::publish() {
    if (!d_.publishShortcuts || !isVisible()) return;
    d_.publishShortcuts(screen_.selectionShortcutActions(d_.appState.searchText(), copyName));
}

}  // namespace tandrel

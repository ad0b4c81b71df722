/*
 * Shows the applications in sections and turns what the user does there into selection signals,
 * context menus and bulk actions. Content enters the model through setContent, moveRows or
 * replaceRows, each followed by refreshHeaders, which fills the header rows' widgets again. A
 * header's button goes by section id to sectionAction and on to bulk_, whose onChange leads back
 * to presentBulkState for the headers and dialogs. settingSelection_ is set around the selection
 * changes made by the code itself, so that those emit no selectionRequested.
 */
#include "ui/list/AllAppsMasterListWidget.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPushButton>
#include <QScrollBar>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "settings/PerformanceSignposts.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/list/AllAppsRowDelegate.h"
#include "ui/list/AppIconProvider.h"
#include "ui/list/HomebrewAdoptionChoiceDialog.h"
#include "ui/design/TDComponentTokens.h"

namespace tandrel {

namespace {

// The length is passed on, so the view need not end in a null character.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

// The header row of a section: its title, then the section's bulk buttons.
class SectionHeader final : public QWidget {
public:
    // `action` is told the id of the section shown when a button is pressed: a header moves on to
    // another section when the one it showed is gone.
    explicit SectionHeader(std::function<void(const std::string& sectionId, bool adopt)> action) {
        setAttribute(Qt::WA_TranslucentBackground);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(4 + 8, 12, 4 + 8, 6);
        title_ = new QLabel;
        title_->setObjectName(QStringLiteral("section.title"));
        layout->addWidget(title_);
        layout->addStretch(1);
        updateAll_ = makeButton(QStringLiteral("section.updateAll"), text(localized("Update All")));
        adoptAll_ = makeButton(QStringLiteral("section.adoptAll"), text(localized("Adopt All")));
        layout->addWidget(updateAll_);
        layout->addWidget(adoptAll_);
        connect(updateAll_, &QPushButton::clicked, this, [this, action] { action(sectionId_, false); });
        connect(adoptAll_, &QPushButton::clicked, this, [this, action] { action(sectionId_, true); });
    }

    // Hides QWidget::show(): this one fills the header with a section's content, while
    // setIndexWidget makes the widget visible.
    void show(const AllAppsSection& section, const AllAppsMasterListView::HeaderActions& actions, double textScale) {
        sectionId_ = section.id;
        title_->setText(QString::fromStdString(section.title.value_or("")));
        title_->setFont(TDComponentTokens::font(11, QFont::Medium, textScale, title_->font()));
        bindTextColour(title_, TDPalette::Token::secondaryText);
        updateAll_->setVisible(actions.updateAll);
        adoptAll_->setVisible(actions.adoptAll);
        adoptAll_->setText(QString::fromStdString(actions.adoptAllTitle));
        adoptAll_->setEnabled(actions.adoptAllEnabled);
    }

    QPushButton* updateAll_;
    QPushButton* adoptAll_;

private:
    QPushButton* makeButton(const QString& name, const QString& label) {
        auto* button = new QPushButton(label);
        button->setObjectName(name);
        // The selectors in sheet() match this property; without it the button would keep the
        // platform's look.
        button->setProperty("sectionButton", true);
        button->setCursor(Qt::PointingHandCursor);
        // A click leaves the keyboard focus where it was, so the arrow keys go on moving through
        // the list.
        button->setFocusPolicy(Qt::NoFocus);
        QFont font = button->font();
        font.setPixelSize(11);
        button->setFont(font);
        return button;  // drawn by the list's style sheet (see sheet())
    }

    QLabel* title_;
    std::string sectionId_;
};

// The list's style sheet, which also draws the section headers' buttons (only those: the list's
// dialogs are its children too): one sheet for every header, so that a new header parses none.
QString sheet() {
    const QColor accent = TDPalette::color(TDPalette::Token::accent);
    // The places are, in order, the text, the border, the fill and the disabled colour. The fill
    // is the accent at alpha 30 of 255, about 12 %. HexArgb writes the alpha first, here as "#1e"
    // before the six colour digits; plain name() would drop it and give a solid fill.
    return QStringLiteral("QListView { background: transparent; }"
                          "QPushButton[sectionButton=\"true\"] { color: %1; border: 1px solid %2;"
                          " border-radius: 5px; padding: 2px 8px; background: %3; }"
                          "QPushButton[sectionButton=\"true\"]:disabled { color: %4; border-color: %4; }")
        .arg(accent.name(), accent.name(QColor::HexArgb),
             QColor(accent.red(), accent.green(), accent.blue(), 30).name(QColor::HexArgb),
             TDPalette::color(TDPalette::Token::tertiaryText).name(QColor::HexArgb));
}

}  // namespace

AllAppsMasterListWidget::AllAppsMasterListWidget(AppListEngine& engine, AppIconProvider& icons, QWidget* parent)
    : QListView(parent), model_(std::make_unique<AllAppsListModel>()), bulk_(engine) {
    setObjectName(QStringLiteral("allAppsList"));
    delegate_ = new AllAppsRowDelegate(icons, this);
    // The list deletes the widget of a header row that goes (a sort to fewer sections); it is kept
    // hidden instead, for the next section that needs one (a sort back).
    delegate_->keepsReleasedWidget = [this](QWidget* widget) {
        auto* header = dynamic_cast<SectionHeader*>(widget);
        if (!header) return false;
        spareHeaders_.emplace_back(header);
        return true;
    };
    // Must come before selectionModel() is used below: there is none until a model is set, and
    // each setModel() makes a new one, to which earlier connections do not carry over.
    setModel(model_.get());
    setItemDelegate(delegate_);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // With uniform sizes Qt would measure the first row, which is a header, and give every row
    // that height.
    setUniformItemSizes(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setMouseTracking(true);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    viewport()->setAutoFillBackground(false);
    bindStyleSheet(this, sheet);
    // An icon that came is drawn where its rows are on screen; one whose rows scrolled away meanwhile
    // asks for no paint at all.
    connect(&icons, &AppIconProvider::iconReady, viewport(), [this](const QString& bundlePath) {
        const std::string path = bundlePath.toStdString();
        const QRect shown = viewport()->rect();
        // Starts at the topmost row on screen and stops at the first one below the edge, so a list
        // of thousands costs little more than the rows in view. With no row at that corner it
        // starts from row 0. A match does not end the walk, so each row in view with that path is
        // repainted.
        const QModelIndex top = indexAt(shown.topLeft());
        for (int row = top.isValid() ? top.row() : 0; row < model_->rowCount(); ++row) {
            const QRect rect = visualRect(model_->index(row));
            if (rect.top() > shown.bottom()) break;
            const AllAppsMasterRowView* view = model_->rowView(row);
            if (view && view->app.installation.installLocation.native() == path) viewport()->update(rect);
        }
    });
    // Tells the owner of a new current row. A change made under settingSelection_ or the loss of
    // the current row is not a request, and rowView() is null for a header, so landing on one
    // emits nothing.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        if (settingSelection_ || !current.isValid()) return;
        if (const AllAppsMasterRowView* row = model_->rowView(current.row()))
            Q_EMIT selectionRequested(QString::fromStdString(row->app.installation.id.text()));
    });
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex index = indexAt(at);
        if (!index.isValid()) return;
        // There is no menu for a header row, or while no menu content has been supplied. The menu
        // is the timer's context object too, so if it is destroyed before the timer fires, the
        // popup is dropped with it. The position is mapped to the screen now, so a scroll in
        // between does not shift it.
        if (QMenu* menu = makeContextMenu(index.row())) {
            menu->setAttribute(Qt::WA_DeleteOnClose);
            // The press that asked for the menu may also have selected the row, and the detail
            // pane answers a new selection with posted work that builds its widgets again; a menu
            // open at that moment is closed by it. The menu opens once that work has run.
            QTimer::singleShot(0, menu, [menu, global = viewport()->mapToGlobal(at)] { menu->popup(global); });
        }
    });
    bulk_.onChange = [this] { presentBulkState(); };
}

// Records where the pointer last was, in the viewport's coordinates, for
// verticalScrollbarValueChanged, and then handles the event as usual. The wheel is included
// because its event arrives before the scroll it causes, so the position is current at the first
// step. Leaving clears it, so a later scroll from the keyboard does not hover a row the pointer is
// no longer over.
bool AllAppsMasterListWidget::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
            pointer_ = static_cast<QMouseEvent*>(event)->position();
            break;
        case QEvent::HoverEnter:
        case QEvent::HoverMove: pointer_ = static_cast<QHoverEvent*>(event)->position(); break;
        case QEvent::Enter: pointer_ = static_cast<QEnterEvent*>(event)->position(); break;
        case QEvent::Wheel: pointer_ = static_cast<QWheelEvent*>(event)->position(); break;
        case QEvent::Leave:
        case QEvent::HoverLeave: pointer_.reset(); break;
        default: break;
    }
    return QListView::viewportEvent(event);
}

void AllAppsMasterListWidget::verticalScrollbarValueChanged(int value) {
    // Qt's own asks the display server where the pointer is, a round trip at every step of a scroll
    // (several milliseconds each on a busy computer), to move the hover to the row now under it.
    // The pointer's last position over the rows does the same without asking: the row under it
    // becomes the hovered one, as after a move of the mouse.
    if (verticalScrollBar()->maximum() == value && model_->canFetchMore(rootIndex())) model_->fetchMore(rootIndex());
    // The last position can lie outside the rows, for instance after the list was made smaller;
    // then the hover stays as it is.
    if (!pointer_ || !viewport()->rect().contains(pointer_->toPoint())) return;
    // No button is reported, so the view takes this as a hover and not as a drag. It goes straight
    // to the base handler, past viewportEvent, so pointer_ is not written again.
    QMouseEvent move(QEvent::MouseMove, *pointer_, viewport()->mapToGlobal(*pointer_), Qt::NoButton, Qt::NoButton,
                     QGuiApplication::keyboardModifiers());
    QListView::mouseMoveEvent(&move);
}

void AllAppsMasterListWidget::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (paintedFirstRow_) return;
    // Once a launch: the first paint that drew an application row (what a user first sees of a
    // large library's saved rows, after the list laid them out).
    const QRect painted = event->rect();
    // The same walk as for a newly loaded icon, over the painted area: from its topmost row to the
    // first row below it.
    const QModelIndex top = indexAt(painted.topLeft());
    for (int row = top.isValid() ? top.row() : 0; row < model_->rowCount(); ++row) {
        const QRect rect = visualRect(model_->index(row));
        if (rect.top() > painted.bottom()) break;
        // A header does not count, nor does a row outside the painted area. An empty list
        // therefore leaves the flag unset, and the next paint looks again.
        if (rect.intersects(painted) && model_->kind(row) == AllAppsListModel::Kind::app) {
            paintedFirstRow_ = true;
            PerformanceSignposts::event("coldLaunch.list.firstRowPainted");
            break;
        }
    }
}

// The order matters. The callbacks go first, so that header widgets released from here on are not
// kept as spares and bulk_ cannot call into a list being destroyed. The model is then taken off
// the view while it still exists, because model_, a member, is destroyed before the QListView base
// that would go on pointing to it.
AllAppsMasterListWidget::~AllAppsMasterListWidget() {
    delegate_->keepsReleasedWidget = nullptr;
    bulk_.onChange = nullptr;
    setModel(nullptr);
}

void AllAppsMasterListWidget::setContent(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                                         AllAppsListModel::RowSettings settings) {
    keepingSelection([&] { model_->setContent(rows, sectionStyle, std::move(settings)); });
}

void AllAppsMasterListWidget::moveRows(const AppListView::DerivedApps& rows, AllAppsMasterSectionStyle sectionStyle,
                                       const std::vector<Uuid>& replaced,
                                       const std::map<Uuid, std::string>& recoveryHolds) {
    keepingSelection([&] { model_->moveRows(rows, sectionStyle, replaced, recoveryHolds); });
}

// Runs a change that may move rows and puts the current row back on the same installation. It is
// remembered by id and not by row number: an application at row 5 may stand at row 40 after a
// sort. If the id does not parse as a Uuid or is no longer listed, nothing is put back.
void AllAppsMasterListWidget::keepingSelection(const std::function<void()>& change) {
    const std::optional<QString> selected = [&]() -> std::optional<QString> {
        const QModelIndex current = currentIndex();
        if (!current.isValid()) return std::nullopt;
        return current.data(AllAppsListModel::IdRole).toString();
    }();
    // Covers the change as well as the restoring, since either can move the current index and
    // would otherwise pass for the user's choice.
    settingSelection_ = true;
    change();
    if (selected) {
        if (auto id = Uuid::parse(selected->toStdString())) {
            const int row = model_->rowOf(*id);
            if (row >= 0) setCurrentIndex(model_->index(row));
        }
    }
    settingSelection_ = false;
    // Runs last, when the rows are final, as the change may have brought header rows that have no
    // widget yet.
    refreshHeaders();
}

// The rows stay in their places here, so the current index remains right by itself and
// keepingSelection is not needed.
void AllAppsMasterListWidget::replaceRows(const AppListView::DerivedApps& rows, const std::vector<Uuid>& replaced,
                                          const std::map<Uuid, std::string>& recoveryHolds) {
    model_->replaceRows(rows, replaced, recoveryHolds);
    refreshHeaders();  // a header's actions read its rows
}

// Scrolls back to the top when the list starts to show something else. The first identity is only
// recorded: from unset, 7 is stored without a scroll, 7 again does nothing, and 9 then scrolls to
// the top.
void AllAppsMasterListWidget::setIdentity(std::size_t identity) {
    if (identity_ == identity) return;
    const bool first = !identity_;
    identity_ = identity;
    if (!first) scrollToTop();
}

// Takes over a selection decided elsewhere, without emitting selectionRequested in return. A row
// that is already current and selected is left alone, so a repeated call does not pull the list
// back after the user has scrolled away; revealSelection() is there for that.
void AllAppsMasterListWidget::setSelectedId(const std::optional<Uuid>& id) {
    settingSelection_ = true;
    const int row = id ? model_->rowOf(*id) : -1;
    if (row < 0) {
        selectionModel()->clearSelection();
        // clearSelection() leaves the current index standing, so it is cleared as well. NoUpdate
        // moves the index without touching the selection.
        selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    } else if (currentIndex().row() != row || !selectionModel()->isSelected(model_->index(row))) {
        setCurrentIndex(model_->index(row));
        scrollTo(model_->index(row));
    }
    settingSelection_ = false;
}

void AllAppsMasterListWidget::revealSelection() {
    if (currentIndex().isValid() && selectionModel()->isSelected(currentIndex())) scrollTo(currentIndex());
}

// Gives each header row a widget and fills it with the section's present title and actions. It
// runs after content changes and after each change of bulk_, as both can alter what the buttons
// offer. A header that already has its widget keeps it.
void AllAppsMasterListWidget::refreshHeaders() {
    const double textScale = currentTextScale();
    for (int row = 0; row < model_->rowCount(); ++row) {
        if (model_->kind(row) != AllAppsListModel::Kind::header) continue;
        const QModelIndex index = model_->index(row);
        auto* header = dynamic_cast<SectionHeader*>(indexWidget(index));
        const AllAppsSection* section = model_->section(row);
        if (!header) {
            // A spare's pointer may have become null, so spares are taken from the back until a
            // live one turns up. The cast holds because the delegate's callback lets nothing but
            // SectionHeader in.
            while (!header && !spareHeaders_.empty()) {
                header = static_cast<SectionHeader*>(spareHeaders_.back().data());
                spareHeaders_.pop_back();
            }
            if (!header) header = new SectionHeader([this](const std::string& id, bool adopt) { sectionAction(id, adopt); });
            // The view takes ownership and shows the widget, which also brings back a spare that
            // was hidden.
            setIndexWidget(index, header);
        }
        header->show(*section, bulk_.headerActions(*section), textScale);
    }
}

// Null if the row has no header widget or the section does not offer the button. isHidden() is
// asked and not isVisible(), because a button in a list that is not on screen is not visible
// although it is offered.
QPushButton* AllAppsMasterListWidget::updateAllButton(int headerRow) const {
    auto* header = dynamic_cast<SectionHeader*>(indexWidget(model_->index(headerRow)));
    return header && !header->updateAll_->isHidden() ? header->updateAll_ : nullptr;
}

QPushButton* AllAppsMasterListWidget::adoptAllButton(int headerRow) const {
    auto* header = dynamic_cast<SectionHeader*>(indexWidget(model_->index(headerRow)));
    return header && !header->adoptAll_->isHidden() ? header->adoptAll_ : nullptr;
}

// Each of these three is null unless its dialog is open; the finished handlers in presentBulkState
// reset them.
QMessageBox* AllAppsMasterListWidget::confirmationDialog() const { return confirmation_; }
HomebrewAdoptionChoiceDialog* AllAppsMasterListWidget::choiceDialog() const { return choice_; }
QMessageBox* AllAppsMasterListWidget::failureAlert() const { return failure_; }

// Looks the section up by id among the model's present sections; if it is gone by now, the press
// does nothing.
void AllAppsMasterListWidget::sectionAction(const std::string& sectionId, bool adopt) {
    // The section as it is now (the header's widget may outlive a content change).
    for (const AllAppsSection& section : model_->sections()) {
        if (section.id != sectionId) continue;
        if (adopt)
            bulk_.adoptAllAction(section);
        else
            bulk_.updateAll(section);
        // Nothing may read `section` or go on with the loop after the action: if that replaced the
        // content, both would refer to sections that no longer exist.
        return;
    }
}

// Builds the menu from the content callback, or returns null for a header row or when no callback
// is set. The list is the menu's parent, and the caller arranges its deletion on close.
QMenu* AllAppsMasterListWidget::makeContextMenu(int row) {
    const AllAppsMasterRowView* view = model_->rowView(row);
    if (!view || !contextMenuContent_) return nullptr;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rowContextMenu"));
    for (const AppListView::MenuItem& item : contextMenuContent_(view->app)) {
        if (item.isDivider()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(symbolIcon(item.symbol), QString::fromStdString(item.title));
        // The action is copied into the handler, which runs after this loop is done with its
        // items. An item without an action closes the menu and does nothing more.
        connect(action, &QAction::triggered, this, [run = item.action] {
            if (run) run();
        });
    }
    return menu;
}

// Brings the headers and dialogs in line with bulk_ whenever it changes. The three checks are
// independent, and each dialog's pointer keeps a second one from opening when another change
// arrives while it is up. The dialogs open without blocking; their answers go back into bulk_,
// which may lead here again.
void AllAppsMasterListWidget::presentBulkState() {
    refreshHeaders();
    if (!bulk_.pendingBulkAdoptionApps().empty() && !confirmation_) {
        auto* box = new QMessageBox(this);
        box->setObjectName(QStringLiteral("bulkAdoptionConfirmation"));
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Question);
        box->setText(QString::fromStdString(bulk_.confirmationTitle()));
        box->setInformativeText(QString::fromStdString(AllAppsMasterListView::confirmationMessage()));
        QPushButton* adopt = box->addButton(text(localized("Adopt All with Homebrew")), QMessageBox::AcceptRole);
        adopt->setObjectName(QStringLiteral("confirm.adopt"));
        box->addButton(text(localized("Cancel")), QMessageBox::RejectRole)->setObjectName(QStringLiteral("confirm.cancel"));
        connect(box, &QMessageBox::finished, this, [this, box, adopt] {
            // Closing it in any way other than the adopt button is a cancel.
            const bool confirmed = box->clickedButton() == adopt;
            // Cleared before bulk_ gets the answer: that can call presentBulkState again at once,
            // and a new confirmation opens only if this is null.
            confirmation_ = nullptr;
            if (confirmed)
                bulk_.confirmBulkAdoption();
            else
                bulk_.cancelBulkAdoption();
        });
        confirmation_ = box;
        box->open();
    }
    if (!bulk_.pendingBulkAdoptionChoiceApps().empty() && !choice_) {
        std::vector<AppInstallation> installations;
        // The dialog gets its own copies, so it does not depend on the pending rows while it is
        // open.
        for (const AppWithUpdate& row : bulk_.pendingBulkAdoptionChoiceApps()) installations.push_back(row.installation);
        auto* dialog = new HomebrewAdoptionChoiceDialog(
            std::move(installations), [this] { bulk_.cancelCaskChoice(); },
            [this](std::map<Uuid, std::string> tokens) { bulk_.adoptWithChosenCasks(std::move(tokens)); }, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Only the pointer is reset here; the choice or the cancel reaches bulk_ through the two
        // callbacks above.
        connect(dialog, &QDialog::finished, this, [this] { choice_ = nullptr; });
        choice_ = dialog;
        dialog->open();
    }
    if (bulk_.bulkAdoptionError() && !failure_) {
        auto* box = new QMessageBox(this);
        box->setObjectName(QStringLiteral("bulkAdoptionFailure"));
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Warning);
        box->setText(text(localized("Homebrew Adoption Failed")));
        box->setInformativeText(QString::fromStdString(*bulk_.bulkAdoptionError()));
        box->addButton(text(localized("OK")), QMessageBox::RejectRole);
        connect(box, &QMessageBox::finished, this, [this] {
            failure_ = nullptr;
            // If the error stayed set, the next change of bulk_ would open the same alert again,
            // as failure_ is null by now.
            bulk_.dismissBulkAdoptionError();
        });
        failure_ = box;
        box->open();
    }
}

}  // namespace tandrel

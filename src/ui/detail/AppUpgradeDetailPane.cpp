/*
 * Shows the selected application's update in a column of widgets built from the model. A change in
 * the model reaches scheduleRefresh, which lets the event loop turn before rebuild runs. rebuild
 * compares a snapshot of the model with the one last shown, replaces the header, status row and
 * notes, and refills the slots only when their application or edition has changed. The column
 * stays hidden until showRebuilt, one turn later, while refreshNow does all of it at once. Clicks
 * go to the model, and presentDialogs opens the dialogs the model asks for.
 */
#include "ui/detail/AppUpgradeDetailPane.h"
#include "ui/design/FocusRing.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "model/VersionBranchSelection.h"
#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "settings/PreferencesStore.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/TDResponsiveDetailHeader.h"
#include "ui/detail/ArchitectureMigrationSheetDialog.h"
#include "ui/detail/DetailWidgets.h"
#include "ui/detail/FirstFitRow.h"
#include "ui/detail/LicenseCardWidget.h"
#include "ui/detail/ProgressStripWidget.h"
#include "ui/list/AppIconProvider.h"
#include "ui/shell/QtAlertPresenter.h"
#include "ui/list/HomebrewAdoptionChoiceDialog.h"

namespace tandrel {

namespace {

QString L(std::string_view english) { return qtext(localized(english)); }

// A panel filled with the pane's background token.
class PanelBackground final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBackground));
    }
};

// A one-point line in the panel border colour.
class Divider final : public QWidget {
public:
    Divider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), TDPalette::color(TDPalette::Token::panelBorder));
    }
};

// The version line: in one row when it fits, else stacked (the latest version under the installed
// one).
QWidget* versionLineWidget(const DetailVersionLine& line) {
    auto* container = new FirstFitRow(6, 3);
    container->setObjectName(QStringLiteral("detail.versionLine"));
    auto* installed = new DetailTextLabel(qtext(line.installedVersion), DetailColor::secondary, detailFont(13));
    installed->setObjectName(QStringLiteral("detail.installedVersion"));
    container->addLeading(installed);
    if (line.latestVersion) {
        auto* arrow = new QLabel;
        // The colour is passed as a function, so the amber is resolved again when the theme
        // changes. At text scale 1 the size is int(14.3) = 14.
        setSymbolPixmap(arrow, "arrow.right", int(11 * currentTextScale() * 1.3), ThemeColour([] { return detailColor(DetailColor::amber); }));
        container->addSecond(arrow);
        auto* latest = new DetailTextLabel(qtext(*line.latestVersion), DetailColor::amber, detailFont(13, QFont::DemiBold));
        latest->setObjectName(QStringLiteral("detail.latestVersion"));
        container->addSecond(latest);
        // Nested under the latest version, so the pill is left out when there is none.
        if (line.stabilityPill) {
            auto* pill = new DetailPill(qtext(*line.stabilityPill));
            pill->setObjectName(QStringLiteral("detail.stabilityPill"));
            container->addSecond(pill);
        }
    }
    return container;
}

// The application's icon in the header, 80 points, from the list's icon provider (the placeholder
// until it has loaded, or without a provider).
class HeaderIcon final : public QWidget {
public:
    HeaderIcon(AppIconProvider* icons, QString bundlePath, QString revision)
        : icons_(icons), bundlePath_(std::move(bundlePath)), revision_(std::move(revision)) {
        setObjectName(QStringLiteral("detail.icon"));
        setFixedSize(80, 80);
        // A soft shadow around the icon: radius 2, black at 33 %, no offset.
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(4);
        shadow->setOffset(0, 0);
        // 0.33 of 255 is 84.15, hence the alpha of 84.
        shadow->setColor(QColor(0, 0, 0, 84));
        setGraphicsEffect(shadow);
        if (icons_) {
            // The signal names the bundle whose icon has arrived. Other paths are ignored, so a
            // list full of loading icons does not keep repainting the header. With `this` as
            // context the connection ends with the widget, which is replaced at each rebuild of
            // the header.
            connect(icons_, &AppIconProvider::iconReady, this, [this](const QString& path) {
                if (path == bundlePath_) update();
            });
        }
    }
    QString bundlePath() const { return bundlePath_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRectF square(rect());
        if (icons_) {
            // The provider is asked at each paint and no pixmap is kept here, so a plain update()
            // is enough to replace the placeholder with the loaded icon.
            icons_->paint(painter, square, bundlePath_, revision_, currentTextScale());
        } else {
            AppIconProvider::paintPlaceholder(painter, square, currentTextScale());
        }
    }

private:
    AppIconProvider* icons_;
    QString bundlePath_;
    QString revision_;
};

// The pane's scroll area. It measures its column again at every layout request, and a column
// being rebuilt (hidden, see AppUpgradeDetailPane::rebuild) asks for one as its new widgets come:
// measuring all of them for a column no one sees is as long as laying them out. A hidden column
// is measured once it is shown again.
class DetailScrollArea final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    bool event(QEvent* event) override {
        // Returning true ends the event here, before QScrollArea measures the column. isHidden is
        // true only for a column hidden itself; unlike a test of isVisible, it does not count one
        // that is merely inside a hidden parent.
        if (event->type() == QEvent::LayoutRequest && widget() && widget()->isHidden()) return true;
        return QScrollArea::event(event);
    }
    bool viewportEvent(QEvent* event) override {
        // The column is a child of the viewport, so its layout requests arrive here, while the one
        // showRebuilt posts goes to event(). Both handlers need the test.
        if (event->type() == QEvent::LayoutRequest && widget() && widget()->isHidden()) return true;
        return QScrollArea::viewportEvent(event);
    }
};

// Fades a widget in over 0.18 s (ease in and out).
void fadeIn(QWidget* widget) {
    // A widget holds one graphics effect, and setting this one deletes any it had, so use the fade
    // only on widgets without an effect of their own. The effect and the animation belong to the
    // widget, so a rebuild that drops it in the middle of a fade ends both.
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(0);
    widget->setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", widget);
    animation->setDuration(180);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // Removing the effect deletes it and lets the widget paint directly again, without being
    // rendered through an off-screen image.
    QObject::connect(animation, &QPropertyAnimation::finished, widget, [widget] { widget->setGraphicsEffect(nullptr); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace

// ---- the status row ----

class DetailStatusRowWidget final : public QWidget {
public:
    // Builds the row once from `row` and does not update it afterwards; a change of state means a
    // new widget. The click handlers hold the model by reference, so it must live as long as the
    // row can be clicked.
    DetailStatusRowWidget(const DetailStatusRow& row, AppUpgradeDetailView& model) {
        setObjectName(QStringLiteral("detail.statusRow"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        row_ = new FirstFitRow(16, 8);
        row_->setMinimumLineHeight(28);
        const auto fact = [](const DetailFact& value, const char* name) {
            auto* label = new DetailSymbolLabel(value.label, 11, 10);
            label->setObjectName(QString::fromLatin1(name));
            label->setToolTip(qtext(value.help));
            return label;
        };
        row_->addLeading(fact(row.source, "fact.source"));
        row_->addLeading(fact(row.architecture, "fact.architecture"));
        row_->addLeading(fact(row.freshness, "fact.freshness"));
        if (row.website) {
            auto* link = new DetailSymbolLabel({localized("Website"), "globe", DetailColor::accent}, 11, 10);
            link->setObjectName(QStringLiteral("fact.website"));
            link->setToolTip(qtext(row.website->help));
            link->setCursor(Qt::PointingHandCursor);
            connect(link, &DetailSymbolLabel::clicked, link, [&model] { model.openWebsite(); });
            row_->addSecond(link);
        }
        // Declared outside the branch because the reason is added below the row, after the row
        // itself has gone into the layout.
        std::optional<std::string> failureReason;
        if (row.showsProgress) {
            // Asked of the model and not carried in `row`, and it may be empty, in which case
            // neither strip nor reason appears. A new operation still gets a new row, because the
            // pane's snapshot includes activeOperation.
            if (const auto operation = model.activeOperation()) {
                row_->addTrailing(new ProgressStripWidget(*operation, model.displayedApp(), model.progress()));
                failureReason = MetadataUpdateProgress::failureReason(MetadataUpdateProgress::content(*operation));
            }
        }
        if (row.showsLicenseWarningButton) {
            auto* button = new DetailIconButton("exclamationmark.triangle.fill", DetailColor::amber, 12, 28);
            button->setBackgroundOpacity(0.10);
            button->setObjectName(QStringLiteral("detail.showLicenseWarning"));
            button->setToolTip(L("Show license warning"));
            button->setAccessibleName(L("Show license warning"));
            button->setAccessibleDescription(L("Expands the licensing details for this update"));
            // The click changes only the model. The button itself goes when the next rebuild reads
            // the new state.
            connect(button, &QAbstractButton::clicked, button, [&model] { model.setLicenseWarningCollapsed(false); });
            row_->addTrailing(button);
        }
        layout->addWidget(row_);
        // Why the update failed, where the user looks after seeing "Update Failed".
        if (failureReason) {
            auto* reason = new DetailTextLabel(qtext(*failureReason), DetailColor::red, detailFont(11));
            reason->setObjectName(QStringLiteral("detail.failureReason"));
            // Keeps markup characters in a failure message visible as typed, where Qt might
            // otherwise take them for rich text.
            reason->setTextFormat(Qt::PlainText);
            reason->setWordWrap(true);
            reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(reason);
        }
    }

private:
    FirstFitRow* row_;
};

// ---- the pane ----

AppUpgradeDetailPane::AppUpgradeDetailPane(AppDetailEngine& engine, PreferencesStore& preferences,
                                           AppWorkspace& workspace, QWidget* parent,
                                           std::function<void(const Url&)> openURL, DetailDateFormatting dateFormatting)
    : QWidget(parent) {
    setObjectName(QStringLiteral("detail.pane"));
    // Calling an empty std::function would throw, so the desktop's URL handler stands in when the
    // caller gives none.
    if (!openURL) {
        openURL = [](const Url& url) { QDesktopServices::openUrl(QUrl(qtext(url.absoluteString()))); };
    }
    // Comes after the default above, because openURL is moved into the services here and is not
    // usable afterwards.
    model_ = std::make_unique<AppUpgradeDetailView>(
        AppUpgradeDetailView::Services{engine, preferences, workspace, std::move(openURL), std::move(dateFormatting)});

    // The containers made from here on are permanent. The background holds the placeholder and the
    // scroll area, of which rebuild shows one at a time, and the column stacks its sections in the
    // order they are added below. A rebuild only empties and refills these containers.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* background = new PanelBackground;
    auto* backgroundLayout = new QVBoxLayout(background);
    backgroundLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(background);

    placeholder_ = new DetailTextLabel(L("Select an application to see its update."), DetailColor::secondary,
                                       detailFont(13));
    placeholder_->setObjectName(QStringLiteral("detail.placeholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    backgroundLayout->addWidget(placeholder_);

    scroll_ = new DetailScrollArea;
    scroll_->setObjectName(QStringLiteral("detail.scroll"));
    // The area gives the column its own width. With the horizontal bar switched off there is no
    // way to scroll sideways, so long text in the column has to wrap.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll_);  // its frameless style shows no focus
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->verticalScrollBar()->setStyleSheet(QStringLiteral(
        "QScrollBar:vertical { width: 8px; background: transparent; }"
        "QScrollBar::handle:vertical { background: rgba(128,128,128,110); border-radius: 4px; min-height: 24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
    column_ = new QWidget;
    column_->setAutoFillBackground(false);
    auto* columnLayout = new QVBoxLayout(column_);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    top_ = new QWidget;
    // The layout installs itself on the widget passed to it, which then owns it. Later code
    // reaches it through layout(), so these containers must keep theirs.
    new QVBoxLayout(top_);
    top_->layout()->setContentsMargins(0, 0, 0, 0);
    top_->layout()->setSpacing(0);
    pickerSlot_ = new QWidget;
    pickerSlot_->setObjectName(QStringLiteral("detail.versionBranchSlot"));
    new QVBoxLayout(pickerSlot_);
    // The margins belong to the slot, so hiding an empty slot removes its 16 points as well.
    // notes_ has no margins and pads each note separately.
    pickerSlot_->layout()->setContentsMargins(20, 0, 20, 16);
    editionsSlot_ = new QWidget;
    editionsSlot_->setObjectName(QStringLiteral("detail.editionsSlot"));
    new QVBoxLayout(editionsSlot_);
    editionsSlot_->layout()->setContentsMargins(20, 0, 20, 16);
    notes_ = new QWidget;
    new QVBoxLayout(notes_);
    notes_->layout()->setContentsMargins(0, 0, 0, 0);
    notes_->layout()->setSpacing(0);
    whatsNewSlot_ = new QWidget;
    whatsNewSlot_->setObjectName(QStringLiteral("detail.whatsNewSlot"));
    new QVBoxLayout(whatsNewSlot_);
    whatsNewSlot_->layout()->setContentsMargins(20, 20, 20, 20);
    auto* dividerRow = new QWidget;
    auto* dividerLayout = new QVBoxLayout(dividerRow);
    dividerLayout->setContentsMargins(20, 0, 20, 0);
    dividerLayout->addWidget(new Divider);
    columnLayout->addWidget(top_);
    columnLayout->addWidget(pickerSlot_);
    columnLayout->addWidget(editionsSlot_);
    columnLayout->addWidget(notes_);
    columnLayout->addWidget(dividerRow);
    columnLayout->addWidget(whatsNewSlot_);
    // Takes up the spare height, so that short contents stay together at the top of the pane.
    columnLayout->addStretch(1);
    scroll_->setWidget(column_);
    backgroundLayout->addWidget(scroll_);
    // The pane starts on the placeholder; rebuild swaps the two once the model has an application.
    scroll_->hide();

    // The turns of a rebuild (see scheduleRefresh and rebuild).
    const auto turn = [this](auto step) {
        auto* timer = new QTimer(this);
        // Starting a single-shot timer that is already running restarts it, so repeated requests
        // still end in one step.
        timer->setSingleShot(true);
        timer->setInterval(0);
        connect(timer, &QTimer::timeout, this, step);
        return timer;
    };
    rebuildTimer_ = turn([this] {
        // refreshNow may have done the work since the timer was started, and then nothing is left
        // to do. The flag is cleared before rebuild and not after it, so that a change arriving
        // during the rebuild can schedule another one.
        if (!refreshPending_) return;
        refreshPending_ = false;
        rebuild();
    });
    showTimer_ = turn([this] { showRebuilt(); });

    // Subscribed last, when the timers and containers that the callback leads to exist.
    modelChanges_ = model_->changed.subscribe([this] { scheduleRefresh(); });
}

// Drops the subscription before the members are destroyed, so a change sent during teardown cannot
// call scheduleRefresh on a pane that is half gone.
AppUpgradeDetailPane::~AppUpgradeDetailPane() { modelChanges_.reset(); }

// Only the model is told. The widgets follow when its change signal has led through
// scheduleRefresh to a rebuild.
void AppUpgradeDetailPane::setApp(const AppWithUpdate& app) { model_->setApp(app); }

void AppUpgradeDetailPane::clearApp() { model_->clearApp(); }

void AppUpgradeDetailPane::setWhatsNewFactory(WhatsNewFactory factory) {
    whatsNewFactory_ = std::move(factory);
    // With the slots' application forgotten, the next rebuild takes the shown one for a new
    // application. It then calls the new factory even though the snapshot is equal.
    slotsFor_.reset();
    scheduleRefresh();
}

void AppUpgradeDetailPane::setVersionBranchPickerFactory(VersionBranchPickerFactory factory) {
    pickerFactory_ = std::move(factory);
    slotsFor_.reset();
    scheduleRefresh();
}

void AppUpgradeDetailPane::setIconProvider(AppIconProvider* icons) {
    icons_ = icons;
    // The provider is used only in the header, so forgetting the snapshot is enough: the header is
    // made again, while the picker and What's New widgets stay as they are.
    shown_.reset();
    scheduleRefresh();
}

void AppUpgradeDetailPane::setEditionsNoteFactory(EditionsNoteFactory factory) {
    editionsFactory_ = std::move(factory);
    slotsFor_.reset();
    scheduleRefresh();
}

void AppUpgradeDetailPane::refreshNow() {
    // Does in one call what scheduleRefresh spreads over several turns. Clearing the flag first
    // means that a rebuild timer already on its way finds nothing to do.
    refreshPending_ = false;
    rebuild();
    showRebuilt();
}

void AppUpgradeDetailPane::showRebuilt() {
    // Both the show timer and a direct call may get here; the first one does the work and the
    // other returns.
    if (!showPending_) return;
    showPending_ = false;
    column_->show();
    // The scroll area dropped the layout requests sent while the column was hidden, so one is
    // posted now that it is shown. Without it the area could keep the measurements of the old
    // contents.
    QCoreApplication::postEvent(scroll_, new QEvent(QEvent::LayoutRequest));
    // Comes last, so that painting resumes only with the new column in place.
    scroll_->setUpdatesEnabled(true);
}

void AppUpgradeDetailPane::scheduleRefresh() {
    // Several changes before the rebuild lead to one rebuild, which loses nothing because rebuild
    // reads the model's whole state and not the single change.
    if (refreshPending_) return;
    refreshPending_ = true;
    // Two turns of the event loop: what brought the change (a search narrowing the list to another
    // selected row) is painted in the first, which runs the window's pending paint after the posted
    // calls; the pane is rebuilt on a zero timer after it, so the list's new rows never wait for
    // the pane, and input and timers already due (animations) come between the two.
    QTimer::singleShot(0, this, [this] { rebuildTimer_->start(); });
}

namespace {

void clearLayout(QWidget* container) {
    QLayout* layout = container->layout();
    // Empties the container but keeps its layout for the next contents. takeAt(0) moves the rest
    // down, so the loop ends when it returns null.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Taking the item leaves the widget a child of the container. Unless hidden, it could
            // still be seen beside its replacement until it is deleted.
            widget->hide();
            // Deferred, because a rebuild may be running while one of these widgets is still
            // handling an event.
            widget->deleteLater();
        }
        // A taken item no longer belongs to the layout. Deleting it does not delete its widget.
        delete item;
    }
}

QWidget* padded(QWidget* content, int left, int top, int right, int bottom) {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->addWidget(content);
    return box;
}

DetailTextLabel* noteLabel(const QString& text, double points) {
    auto* label = new DetailTextLabel(text, DetailColor::secondary, detailFont(points, QFont::Normal, false));
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Brings the widgets into line with the model in one of three ways. Without an application the
// column is emptied and the placeholder shown; with an unchanged snapshot only the dialogs are
// checked; otherwise the header, status row and notes are made again, and the slots as far as
// rebuildSlots finds it necessary.
void AppUpgradeDetailPane::rebuild() {
    if (!model_->hasApp()) {
        scroll_->hide();
        placeholder_->show();
        // With the snapshot and the slot keys forgotten, the next application is built in full,
        // even if it is the one just cleared.
        shown_.reset();
        slotsFor_.reset();
        editionsFor_.reset();
        shownCollapsed_.reset();
        clearLayout(top_);
        clearLayout(notes_);
        clearLayout(pickerSlot_);
        clearLayout(editionsSlot_);
        clearLayout(whatsNewSlot_);
        // An earlier rebuild may have left the column hidden and painting switched off. This
        // undoes both at once, without waiting for the show timer.
        showRebuilt();
        return;
    }
    placeholder_->hide();
    scroll_->show();
    // The snapshot decides whether anything is rebuilt. A value shown in the column but not
    // included here would not refresh the pane when it alone changes.
    Shown shown{model_->displayedApp(),       model_->presentation(), model_->versionLine(),
                model_->statusBadge(),        model_->statusRow(),    model_->contentSections(),
                model_->headerActionsContent(), model_->activeOperation(), model_->isLicenseWarningCollapsed()};
    // Dialogs are checked even when nothing else has changed, because the requests for them are
    // not part of the snapshot.
    if (shown == shown_ && slotsFor_ == shown.row.id()) {
        presentDialogs();
        return;
    }
    shown_ = std::move(shown);
    // Refers into shown_, so it holds only until shown_ is next assigned or reset. Handlers that
    // outlive this call copy the row instead.
    const AppWithUpdate& row = shown_->row;

    // The column is hidden while its widgets are made again and shown once they are all in it, on
    // the next turn of the event loop (laying the new widgets out is as long as making them: each
    // turn stays short). Added to a shown column, each widget would be shown on a later turn and
    // lay the window out again, with the pane painted empty in between. Until it is shown the pane
    // keeps what it last painted.
    scroll_->setUpdatesEnabled(false);
    column_->hide();
    // showRebuilt acts only while this is set, so the timer does no harm if refreshNow has shown
    // the column in the meantime.
    showPending_ = true;
    showTimer_->start();
    clearLayout(top_);
    top_->layout()->addWidget(padded(buildHeader(row), 20, 20, 20, 0));
    auto* statusRow = new DetailStatusRowWidget(shown_->statusRow, *model_);
    top_->layout()->addWidget(padded(statusRow, 20, 16, 20, 16));

    clearLayout(notes_);
    notes_->layout()->addWidget(buildNotes(row));

    // Worked out before rebuildSlots runs, since that sets slotsFor_ to the new id and the
    // difference would be lost.
    const bool applicationChanged = slotsFor_ != row.id();
    // A change of the licence card's state animates what appears (the card or the row's button).
    const bool collapsed = model_->isLicenseWarningCollapsed();
    // shownCollapsed_ is empty on the first build, so nothing fades in when an application is
    // first shown. Later, a change from expanded to collapsed fades in the row's button, and the
    // opposite change the card.
    if (!applicationChanged && shownCollapsed_ && *shownCollapsed_ != collapsed && !reduceMotion_) {
        const char* appearing = collapsed ? "detail.showLicenseWarning" : "detail.licenseCard";
        // The status row and the notes were made again above, so the search can find the new
        // widget. A null result means that this application shows none, and nothing is faded.
        if (auto* widget = findChild<QWidget*>(QString::fromLatin1(appearing))) fadeIn(widget);
    }
    shownCollapsed_ = collapsed;
    rebuildSlots(row, applicationChanged);
    presentDialogs();
}

// Unlike the header and notes, the slots keep their widgets while the same application stays
// shown, so whatever state those widgets hold survives a rebuild caused by, say, a new operation.
void AppUpgradeDetailPane::rebuildSlots(const AppWithUpdate& row, bool applicationChanged) {
    const DetailContentSections& sections = shown_->sections;
    if (applicationChanged) {
        slotsFor_ = row.id();
        clearLayout(pickerSlot_);
        clearLayout(whatsNewSlot_);
        if (pickerFactory_) {
            // A factory may return null when it has nothing to offer; the slot then stays empty
            // and is hidden below.
            if (QWidget* picker = pickerFactory_(row)) pickerSlot_->layout()->addWidget(picker);
        }
        // Called only when the slots are filled anew, so a widget that must follow later changes
        // to the same application needs its own link to the data.
        QWidget* whatsNew = whatsNewFactory_ ? whatsNewFactory_(shown_->presentation) : nullptr;
        if (!whatsNew) {
            // Until the What's New section is provided: its title and the notes as plain text.
            whatsNew = new QWidget;
            whatsNew->setObjectName(QStringLiteral("detail.whatsNewPlaceholder"));
            auto* layout = new QVBoxLayout(whatsNew);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(8);
            layout->addWidget(new DetailTextLabel(L("What's New"), DetailColor::primary, detailFont(15, QFont::DemiBold)));
            const auto& notes = shown_->presentation.releaseNotesText;
            auto* text = new DetailTextLabel(notes ? qtext(*notes) : L("No release notes available."),
                                             DetailColor::secondary, detailFont(12));
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            layout->addWidget(text);
        }
        whatsNewSlot_->layout()->addWidget(whatsNew);
    }
    // The editions note follows the newer edition found beside the application (a rescan may find
    // or lose one while the application stays shown).
    const std::optional<Uuid> newerEdition =
        row.newerInstalledEdition ? std::optional<Uuid>(row.newerInstalledEdition->id) : std::nullopt;
    // If a rescan finds a newer edition beside the shown application, editionsFor_ goes from empty
    // to that edition's id and only this slot is refilled. If the edition is lost again, the slot
    // is cleared and stays empty.
    if (applicationChanged || newerEdition != editionsFor_) {
        editionsFor_ = newerEdition;
        clearLayout(editionsSlot_);
        if (editionsFactory_ && row.newerInstalledEdition) {
            if (QWidget* note = editionsFactory_(row, *row.newerInstalledEdition)) editionsSlot_->layout()->addWidget(note);
        }
    }
    // The section flag says whether the slot is wanted, the count whether a factory filled it.
    // Both are needed, because an empty slot left visible would still take up its 16-point bottom
    // margin.
    pickerSlot_->setVisible(sections.showsVersionBranchPicker && pickerSlot_->layout()->count() > 0);
    editionsSlot_->setVisible(sections.showsEditionsCard && editionsSlot_->layout()->count() > 0);
}

QWidget* AppUpgradeDetailPane::buildHeader(const AppWithUpdate& row) {
    auto* identity = new QWidget;
    auto* identityLayout = new QHBoxLayout(identity);
    identityLayout->setContentsMargins(0, 0, 0, 0);
    identityLayout->setSpacing(16);
    // The install location is also the key that the icon widget compares with the provider's
    // iconReady signal.
    auto* icon = new HeaderIcon(icons_, QString::fromStdString(row.installation.installLocation.string()),
                                AppIconProvider::revisionOf(row.installation));
    identityLayout->addWidget(icon, 0, Qt::AlignVCenter);

    auto* text = new QWidget;
    auto* textLayout = new QVBoxLayout(text);
    textLayout->setContentsMargins(0, 0, 0, 0);
    textLayout->setSpacing(4);
    const AppUpgradeDetailPresentation& presentation = shown_->presentation;
    auto* name = new DetailTextLabel(qtext(presentation.appName), DetailColor::primary, detailFont(18, QFont::DemiBold));
    name->setObjectName(QStringLiteral("detail.name"));
    // A name of any length: two lines at most, the rest behind an ellipsis and in the tooltip.
    name->setMaximumLines(2);
    textLayout->addWidget(name);
    textLayout->addWidget(versionLineWidget(shown_->versionLine));
    const DetailStatusBadge& badge = shown_->statusBadge;
    auto* badgeLabel = new DetailSymbolLabel(badge.label, 11, 11, QFont::Medium);
    badgeLabel->setObjectName(QStringLiteral("detail.statusBadge"));
    textLayout->addSpacing(badge.hasTopMargin ? 2 : 0);
    textLayout->addWidget(badgeLabel);
    // The stretch gives the text all the width beside the fixed 80-point icon.
    identityLayout->addWidget(text, 1);

    // Neither widget has a parent until this point; the header takes both over.
    return new TDResponsiveDetailHeader(identity, buildHeaderActions(row));
}

// Builds the controls for one form out of the snapshot, while the clicks go to the live
// HeaderActions of the model.
QWidget* AppUpgradeDetailPane::buildHeaderActions(const AppWithUpdate& row) {
    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("detail.actions"));
    auto* layout = new QHBoxLayout(actions);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const HeaderActionsContent& content = shown_->actions;
    using Form = HeaderActionsContent::Form;
    HeaderActions& model = model_->actions();
    switch (content.form) {
        // The empty widget is still returned, because the header reads the size hints of its
        // actions widget and cannot take null.
        case Form::nothing: break;
        case Form::updatingCapsule: {
            // No click handler is connected: the capsule only shows a state, and the arrow cursor
            // says so.
            auto* capsule = new DetailCapsuleButton(L("Updating"));
            capsule->setObjectName(QStringLiteral("detail.updating"));
            capsule->setFillOpacity(0.6);
            capsule->setCursor(Qt::ArrowCursor);
            layout->addWidget(capsule);
            break;
        }
        case Form::updateRow: {
            auto* primary = new DetailCapsuleButton(qtext(content.primaryTitle));
            primary->setObjectName(QStringLiteral("detail.primary"));
            primary->setToolTip(qtext(content.primaryHelp));
            primary->setEnabled(content.primaryEnabled);
            // The row is captured by value, because the reference points into shown_, which the
            // next rebuild replaces while this button may still exist.
            connect(primary, &QAbstractButton::clicked, this, [this, row] { model_->actions().primaryAction(row); });
            layout->addWidget(primary);
            if (!content.primaryEnabled) {
                // The reason the update waits, where the user looks for the button.
                auto* reason = new DetailTextLabel(qtext(content.primaryHelp), DetailColor::secondary, detailFont(11));
                reason->setObjectName(QStringLiteral("detail.recoveryHold"));
                reason->setWordWrap(true);
                reason->setMaximumWidth(320);
                layout->addWidget(reason);
            }
            auto* skip = new DetailSymbolLabel({localized("Skip"), "", DetailColor::secondary}, 0, 13, QFont::Medium);
            skip->setObjectName(QStringLiteral("detail.skip"));
            skip->setToolTip(qtext(content.skipHelp));
            skip->setContentsMargins(12, 6, 12, 6);
            skip->setCursor(Qt::PointingHandCursor);
            connect(skip, &DetailSymbolLabel::clicked, this, [&model, row] { model.skip(row); });
            layout->addWidget(skip);
            if (content.downloadSizeText) {
                auto* size = new DetailTextLabel(qtext(*content.downloadSizeText), DetailColor::secondary,
                                                 detailFont(11, QFont::Medium));
                size->setObjectName(QStringLiteral("detail.downloadSize"));
                layout->addWidget(size);
            }
            break;
        }
        case Form::adoptButton: {
            auto* adopt = new DetailCapsuleButton(qtext(content.adoptTitle));
            adopt->setObjectName(QStringLiteral("detail.adopt"));
            if (!content.adoptBusy) adopt->setLeadingSymbol("arrow.triangle.2.circlepath");
            adopt->setEnabled(content.adoptEnabled);
            adopt->setToolTip(qtext(content.adoptHelp));
            connect(adopt, &QAbstractButton::clicked, this, [&model, row] { model.adopt(row); });
            layout->addWidget(adopt);
            break;
        }
    }
    return actions;
}

// The notes are independent of each other and appear in the order they are added. Each brings its
// own 16 points below and the layout adds no spacing, so an absent note leaves no gap.
QWidget* AppUpgradeDetailPane::buildNotes(const AppWithUpdate&) {
    auto* notes = new QWidget;
    auto* layout = new QVBoxLayout(notes);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const DetailContentSections& sections = shown_->sections;
    if (sections.showsMaintenanceNote) {
        auto* note = noteLabel(L("Maintenance update for this edition. Open Tableau and choose Help > Check for Product "
                                 "Updates, then scan again in Tandrel."),
                               12);
        note->setObjectName(QStringLiteral("detail.maintenanceNote"));
        layout->addWidget(padded(note, 20, 0, 20, 16));
    }
    if (sections.licenseCard) {
        // Collapsing the card changes only the model; the rebuild that follows leaves the card out
        // and fades in the status row's button.
        auto* card = new LicenseCardWidget(*sections.licenseCard, [this] { model_->setLicenseWarningCollapsed(true); });
        layout->addWidget(padded(card, 20, 0, 20, 16));
    }
    if (sections.showsLicenseCaption) {
        auto* caption = noteLabel(
            L("License coverage unverified. Check the publisher\u2019s terms if this app requires a paid license."), 10);
        caption->setObjectName(QStringLiteral("detail.licenseCaption"));
        layout->addWidget(padded(caption, 20, 0, 20, 16));
    }
    if (sections.vendorUpdaterNote) {
        auto* note = new DetailSymbolLabel({*sections.vendorUpdaterNote, "info.circle", DetailColor::secondary}, 12, 12,
                                           QFont::Normal);
        note->setObjectName(QStringLiteral("detail.vendorUpdaterNote"));
        layout->addWidget(padded(note, 20, 0, 20, 16));
    }
    return notes;
}

// Opens the dialogs that the model's flags ask for. It runs at each rebuild with an application,
// so it has to bear repetition: the dialog members keep an open dialog from being opened twice,
// and the answers go back to the model to settle the request.
void AppUpgradeDetailPane::presentDialogs() {
    HeaderActions& actions = model_->actions();
    MetadataUpdateProgress& progress = model_->progress();
    // The approval handlers keep this pointer, so the engine must outlive the dialogs.
    AppDetailEngine* engine = &model_->actions().engine();
    // One dialog serves two sources. A request from the header actions goes first, and one from
    // the progress strip waits for a later call, when the dialog is gone. Each closing handler
    // clears only the source it was opened for.
    if (!migrationDialog_) {
        if (actions.pendingMigrationApp()) {
            migrationDialog_ = ArchitectureMigrationSheetDialog::present(
                *actions.pendingMigrationApp(), [engine](const AppWithUpdate& approved) { engine->performUpdate(approved); },
                [this] { model_->actions().clearPendingMigrationApp(); }, this);
        } else if (progress.pendingMigrationApp()) {
            migrationDialog_ = ArchitectureMigrationSheetDialog::present(
                *progress.pendingMigrationApp(), [engine](const AppWithUpdate& approved) { engine->performUpdate(approved); },
                [this] { model_->progress().clearPendingMigrationApp(); }, this);
        }
    }
    // A copy, because the dialogs stay open after this call returns and the pane may show another
    // application by then. The answer must go to the application the question was about.
    const AppWithUpdate row = model_->displayedApp();
    if (actions.showAdoptionConfirmation() && !adoptionDialog_) {
        auto* box = makeAlertBox(QMessageBox::NoIcon, L("Adopt with Homebrew?"),
                                 qtext(HeaderActions::adoptionConfirmationMessage(row, row.installation.name)),
                                 QMessageBox::NoButton, this);
        box->setObjectName(QStringLiteral("detail.adoptionConfirmation"));
        QPushButton* adopt = box->addButton(L("Adopt with Homebrew"), QMessageBox::AcceptRole);
        box->addButton(L("Cancel"), QMessageBox::RejectRole);
        connect(box, &QMessageBox::finished, this, [this, box, adopt, row](int) {
            // Escape and closing the window also end here, and whatever is not the adopt button
            // counts as a cancellation.
            if (box->clickedButton() == adopt) {
                model_->actions().confirmAdoption(row);
            } else {
                model_->actions().cancelAdoptionConfirmation();
            }
        });
        adoptionDialog_ = box;
        // open() returns at once, so no nested event loop runs in the middle of a rebuild; the
        // answer comes through finished.
        box->open();
    }
    if (actions.showAdoptionChoiceSheet() && !choiceDialog_) {
        // The list's choice dialog; its answer goes to the header actions' own sheet.
        auto sheet = std::make_shared<HomebrewAdoptionChoiceSheet>(actions.makeChoiceSheet(row));
        // Both handlers share ownership of the sheet, which lives until the dialog that holds them
        // is gone. A shared pointer also keeps the lambdas copyable, as std::function requires.
        auto* dialog = new HomebrewAdoptionChoiceDialog(
            {row.installation}, [sheet] { sheet->cancel(); },
            [sheet](std::map<Uuid, std::string> tokens) {
                // The map is the handler's own copy, so the tokens can be moved out of it. The
                // confirmation comes only after the last choice has been recorded.
                for (auto& [id, token] : tokens) sheet->choose(id, std::move(token));
                sheet->confirm();
            },
            this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        choiceDialog_ = dialog;
        dialog->open();
    }
    if (actions.adoptionError() && !errorDialog_) {
        auto* box = makeAlertBox(QMessageBox::Warning, L("Homebrew Adoption Failed"), qtext(*actions.adoptionError()),
                                 QMessageBox::NoButton, this);
        box->setObjectName(QStringLiteral("detail.adoptionError"));
        box->addButton(L("OK"), QMessageBox::RejectRole);
        // Dismissing the error in the model matters as much as closing the box: while the error is
        // set, a later rebuild would open the box again.
        connect(box, &QMessageBox::finished, this, [this](int) { model_->actions().dismissAdoptionError(); });
        errorDialog_ = box;
        box->open();
    }
}

}  // namespace tandrel

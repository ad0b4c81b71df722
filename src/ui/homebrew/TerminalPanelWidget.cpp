/*
 * Draws the terminal panel: a card with a resize strip and a header above a list of jobs, beside
 * the log of the selected one. Job changes, clicks and a two-second timer lead through refreshLog
 * and loadLog, which reads the log on a worker and posts the text back, and through sync, which
 * redraws the widgets from the job manager and the stored settings. The stored height and
 * minimized flag are the shared state: actions write them, then syncHeight turns them into the
 * panel's height, at once or along a spring. A separate transition, counted by arrival_ from 0
 * (away) to 1 (in place), slides and fades the card. loadLog calls sync, so sync must not load a
 * log itself.
 */
#include "ui/homebrew/TerminalPanelWidget.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/main/MainWindowCommands.h"
#include "app/homebrew/HomebrewOutdatedPackagesViewModel.h"
#include "app/homebrew/HomebrewOutdatedScreenModel.h"
#include "app/homebrew/TerminalPanelModel.h"
#include "base/Log.h"
#include "homebrew/BrewJobManager.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "platform/UserDefaults.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"
#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/homebrew/BrewUpgradeResultsWidget.h"
#include "ui/homebrew/StatusSymbol.h"
#include "ui/homebrew/TerminalLogWidget.h"
#include "ui/list/ListStatusWidgets.h"

namespace tandrel {

namespace T = TerminalPanelModel;

// The space between the card and the window's edges (left, right, bottom).
constexpr int kCardInset = 20;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The symbol, or a short text where the icon theme lacks it.
void setSymbol(QToolButton* button, std::string_view symbol, const QString& fallback,
               std::optional<ThemeColour> tint = std::nullopt) {
    // Icon and text are both set on either path, because sync calls this again on the same buttons
    // and the earlier icon or text would otherwise stay beside the new one.
    if (hasSymbol(symbol)) {
        button->setIcon(symbolIcon(symbol, tint));
        button->setText({});
    } else {
        button->setIcon({});
        button->setText(fallback);
    }
}

// The status colours read on both themes; the secondary one is the theme's.
ThemeColour toneColour(T::JobRow::Tone tone) {
    switch (tone) {
    case T::JobRow::Tone::blue: return QColor(0x0a, 0x84, 0xff);
    case T::JobRow::Tone::green: return QColor(0x32, 0xd7, 0x4b);
    case T::JobRow::Tone::red: return QColor(0xff, 0x45, 0x3a);
    case T::JobRow::Tone::secondary: break;
    }
    return TDPalette::Token::secondaryText;
}

// The strip along the card's top edge that resizes it: by dragging, or with Up and Down while it
// has the keyboard focus. Assistive tools see one adjustable element whose value is the height.
class ResizeHandle final : public QWidget {
public:
    explicit ResizeHandle(TerminalPanelWidget& panel) : QWidget(&panel), panel_(panel) {
        // Comes before the strip can be asked for its accessible interface; without the factory Qt
        // would describe it as a plain widget with no value to adjust.
        installAccessibleFactory();
        setObjectName(QStringLiteral("terminalResizeHandle"));
        setFixedHeight(10);
        setCursor(Qt::SizeVerCursor);
        setFocusPolicy(Qt::StrongFocus);
        setToolTip(qs(localized("Drag to resize the terminal panel")));
        setAccessibleName(qs(localized("Terminal panel height")));
    }

    TerminalPanelWidget& panel() const { return panel_; }

protected:
    // Positions are global because the strip itself moves as the panel's height changes, so local
    // ones would shift under a still pointer. A press at y 500 and a move to 470 report -30, the
    // whole way since the press and not since the last event.
    void mousePressEvent(QMouseEvent* event) override { start_ = event->globalPosition().y(); }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (start_) panel_.resizeDragged(event->globalPosition().y() - *start_, false);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (start_) panel_.resizeDragged(event->globalPosition().y() - *start_, true);
        // Until the next press start_ is empty, which makes moves and releases without a press of
        // their own do nothing.
        start_.reset();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Up && event->modifiers() == Qt::NoModifier) {
            panel_.growHeight();
        } else if (event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier) {
            panel_.shrinkHeight();
        } else {
            // The base class ignores the event, so other keys, and Up or Down with a modifier, go
            // on to the parent.
            QWidget::keyPressEvent(event);
        }
    }
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        // Marked when reached from the keyboard, not when a window's activation or a drag gave it the focus.
        const Qt::FocusReason reason = event->reason();
        marked_ = reason != Qt::MouseFocusReason && reason != Qt::ActiveWindowFocusReason &&
                  reason != Qt::PopupFocusReason;
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        marked_ = false;
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // Reached from the keyboard, the grip takes the accent colour, so Up and Down have a visible target.
        painter.setBrush(marked_        ? TDPalette::color(TDPalette::Token::accent)
                         : underMouse() ? TDPalette::color(TDPalette::Token::secondaryText)
                                        : TDPalette::color(TDPalette::Token::panelBorder));
        // The grip is 36 wide and 3 high, centred in the strip: 3.5 + 3 + 3.5 fills the fixed
        // height of 10, and at a width of 400 it runs from 182 to 218.
        painter.drawRoundedRect(QRectF(width() / 2.0 - 18, 3.5, 36, 3), 1.5, 1.5);
    }

private:
    static void installAccessibleFactory();

    // A reference to the parent, which owns the strip and so outlives it.
    TerminalPanelWidget& panel_;
    std::optional<double> start_;
    bool marked_ = false;
};

// The strip as assistive tools see it: a slider labelled "Terminal panel height" whose value reads
// "<n> points"; increasing and decreasing it grow and shrink the card by one step.
class ResizeHandleAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ResizeHandleAccessible(ResizeHandle* handle) : QAccessibleWidget(handle, QAccessible::Slider) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return qs(T::heightText(panel().effectiveHeight()));
        return QAccessibleWidget::text(kind);
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // Qt finds the value interface only through this call. The cast matters: with two base
        // classes the interface lies at its own address inside the object, and a plain this would
        // hand out the wrong one.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QStringList actionNames() const override {
        // Puts the two actions ahead of the inherited ones; doAction and keyBindingsForAction
        // recognise the same names and leave the rest to the base class.
        return QStringList{increaseAction(), decreaseAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == increaseAction()) {
            panel().growHeight();
        } else if (name == decreaseAction()) {
            panel().shrinkHeight();
        } else {
            QAccessibleWidget::doAction(name);
        }
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        if (name == increaseAction()) return {QKeySequence(Qt::Key_Up).toString(QKeySequence::NativeText)};
        if (name == decreaseAction()) return {QKeySequence(Qt::Key_Down).toString(QKeySequence::NativeText)};
        return QAccessibleWidget::keyBindingsForAction(name);
    }

    QVariant currentValue() const override { return int(panel().effectiveHeight()); }
    // A value set by an assistive tool moves the height one step towards it.
    void setCurrentValue(const QVariant& value) override {
        const double wanted = value.toDouble();
        // Only the direction of the wanted value counts, not its distance, and a value equal to
        // the present height changes nothing.
        if (wanted > panel().effectiveHeight()) panel().growHeight();
        else if (wanted < panel().effectiveHeight()) panel().shrinkHeight();
    }
    QVariant maximumValue() const override {
        // In a low window the panel's limit can fall below the minimum height; the larger of the
        // two keeps the reported range from turning upside down, and it then shrinks to a single
        // value.
        return int(std::max(panel().maximumPanelHeight(), T::kMinimumHeight));
    }
    QVariant minimumValue() const override { return int(T::kMinimumHeight); }
    QVariant minimumStepSize() const override { return int(T::kHeightStep); }

private:
    // The cast holds because the constructor accepts nothing but a ResizeHandle.
    TerminalPanelWidget& panel() const { return static_cast<ResizeHandle*>(widget())->panel(); }
};

void ResizeHandle::installAccessibleFactory() {
    // A function-local static runs this once per process, however many panels are built; otherwise
    // each further strip would add the same factory to Qt's list again.
    static const bool installed = [] {
        QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
            // Qt offers the factory objects of other kinds too, and null passes them on to the
            // next factory. The type is tested with a cast, since the class has no Q_OBJECT and
            // its meta-object name is that of QWidget.
            if (auto* handle = dynamic_cast<ResizeHandle*>(object)) return new ResizeHandleAccessible(handle);
            return nullptr;
        });
        return true;
    }();
    (void)installed;
}

// The card's face: the window background inside a rounded rectangle with a 1-point border.
class Card final : public QWidget {
public:
    Card() { setObjectName(QStringLiteral("terminalCard")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath outline;
        // A 1-wide pen is centred on its path, so the half-pixel inset puts the line on whole
        // pixels: an edge at 0.5 covers 0 to 1. Without it half the border would be clipped and
        // the rest blurred.
        outline.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(outline, TDPalette::color(TDPalette::Token::windowBackground));
        painter.setPen(QPen(TDPalette::color(TDPalette::Token::panelBorder), 1));
        painter.drawPath(outline);
    }
};

// One job of the list: status symbol, title, at most two lines of outcome, targets and, while the
// job runs, a small spinner. The selected row is drawn on the accent colour in white.
class JobRowWidget final : public QWidget {
public:
    // A row is a snapshot: it has no way to be updated, and sync builds new ones when something
    // changes.
    explicit JobRowWidget(const T::JobRow& row) : active_(row.isActive) {
        setObjectName(QStringLiteral("jobRow"));
        // Clicks pass through to the list below, which would otherwise not report itemClicked for
        // a row covered by this widget.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 6, 8, 6);
        layout->setSpacing(8);
        const ThemeColour white(Qt::white);
        auto* symbol = new QLabel;
        symbol->setFixedWidth(16);
        setStatusSymbol(symbol, row.symbol, 14, row.isActive ? white : toneColour(row.tone));
        layout->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Adds a label below those already there, so the order of the calls is the order on
        // screen: title, detail if there is one, targets.
        auto text = [&](const QString& value, int pixels, QFont::Weight weight, ThemeColour colour) {
            auto* label = new QLabel(value);
            QFont font = label->font();
            font.setPixelSize(pixels);
            font.setWeight(weight);
            label->setFont(font);
            bindTextColour(label, std::move(colour));
            texts->addWidget(label);
            return label;
        };
        const ThemeColour primary = TDPalette::Token::primaryText;
        const ThemeColour secondary = TDPalette::Token::secondaryText;
        text(qs(row.title), 12, QFont::Medium, row.isActive ? white : primary)->setObjectName(QStringLiteral("title"));
        if (row.detail) {
            auto* detail = text(qs(*row.detail), 10, QFont::Normal, row.isActive ? white : secondary);
            detail->setObjectName(QStringLiteral("detail"));
            detail->setWordWrap(true);
            // At most two lines; the whole text is the tooltip.
            detail->setMaximumHeight(2 * QFontMetrics(detail->font()).lineSpacing());
            detail->setToolTip(qs(*row.detail));
        }
        // An alpha of 204 out of 255 is 80 % white, which keeps the targets fainter than the title
        // on the accent colour too.
        const ThemeColour targetColour = row.isActive ? ThemeColour(QColor(255, 255, 255, 204)) : secondary;
        text(qs(row.targets), 10, QFont::Normal, targetColour)->setObjectName(QStringLiteral("targets"));
        layout->addLayout(texts, 1);
        if (row.showsProgress) {
            auto* spinner = new BusySpinner(12);
            spinner->setObjectName(QStringLiteral("jobProgress"));
            layout->addWidget(spinner);
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Other rows paint nothing, and the list's own background shows through.
        if (!active_) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(TDPalette::color(TDPalette::Token::accent));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }

private:
    bool active_;
};

}  // namespace

TerminalPanelWidget::TerminalPanelWidget(Dependencies dependencies, QWidget* parent)
    : QWidget(parent), d_(dependencies) {
    setObjectName(QStringLiteral("terminalPanel"));
    // The card is inset by 20 on the left, right and bottom of the window's content (placeCard);
    // its shadow falls into that inset.
    auto* card = new Card;
    // The card is a child without a layout around it: placeCard sets its geometry by hand, which
    // lets it slide while the panel stays where it is.
    card->setParent(this);
    card_ = card;
    auto* outer = new QVBoxLayout(card);
    // Leaves free the outermost pixel, where Card draws its border; the children would cover it.
    outer->setContentsMargins(1, 1, 1, 1);
    outer->setSpacing(0);
    handle_ = new ResizeHandle(*this);
    outer->addWidget(handle_);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("terminalHeader"));
    // A plain child widget does not fill its background unless told to, and the bound window
    // colour would not show.
    header->setAutoFillBackground(true);
    bindWindowColour(header, TDPalette::Token::controlBorder);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 10, 16, 10);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("terminalSymbol"));
    symbol_ = icon;
    title_ = new QLabel(qs(localized("Terminal processes")));
    title_->setForegroundRole(QPalette::PlaceholderText);
    summary_ = new QLabel;
    summary_->setForegroundRole(QPalette::PlaceholderText);
    results_ = new QPushButton(qs(localized("View Results")));
    results_->setFlat(true);
    connect(results_, &QPushButton::clicked, this, &TerminalPanelWidget::showResults);
    minimize_ = new QToolButton;
    minimize_->setAutoRaise(true);
    minimize_->setFixedSize(28, 24);
    connect(minimize_, &QToolButton::clicked, this, &TerminalPanelWidget::toggleMinimizedWithSpring);
    headerRow->addWidget(icon);
    headerRow->addWidget(title_);
    headerRow->addWidget(summary_);
    headerRow->addStretch(1);
    headerRow->addWidget(results_);
    headerRow->addWidget(minimize_);
    outer->addWidget(header);

    body_ = new QWidget;
    auto* bodyRow = new QHBoxLayout(body_);
    bodyRow->setContentsMargins(0, 0, 0, 0);
    bodyRow->setSpacing(0);
    list_ = new QListWidget;
    list_->setFixedWidth(200);
    list_->setSpacing(1);
    // The highlight is painted by JobRowWidget from the selected job's id, so the list keeps no
    // selection of its own that could disagree with it.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        // The id is copied out of the item first: loadLog ends in sync, which clears the list and
        // deletes the clicked item. Data that does not parse as an id is ignored.
        if (const auto id = Uuid::parse(item->data(Qt::UserRole).toString().toStdString())) loadLog(*id);
    });
    log_ = new TerminalLogWidget;
    auto* logColumn = new QWidget;
    auto* logLayout = new QVBoxLayout(logColumn);
    logLayout->setContentsMargins(0, 0, 0, 0);
    logLayout->addWidget(log_);
    autoScroll_ = new QToolButton(logColumn);
    autoScroll_->setAutoRaise(true);
    auto* copy = new QToolButton(logColumn);
    copy->setAutoRaise(true);
    setSymbol(copy, "doc.on.doc", qs(localized("Copy")), TDPalette::Token::secondaryText);
    copy->setToolTip(qs(localized("Copy logs")));
    connect(copy, &QToolButton::clicked, this, [this] { QApplication::clipboard()->setText(qs(log_->logText())); });
    connect(autoScroll_, &QToolButton::clicked, this, [this] {
        // The flag lives in the log widget alone; sync then reads it back for the button's symbol
        // and tooltip.
        log_->setAutoScroll(!log_->autoScroll());
        sync();
    });
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 2, 8, 2);
    buttons->addStretch(1);
    buttons->addWidget(autoScroll_);
    buttons->addWidget(copy);
    // Inserted at index 0, so the buttons stand above the log although the log was added first.
    logLayout->insertLayout(0, buttons);
    bodyRow->addWidget(list_);
    bodyRow->addWidget(logColumn, 1);
    outer->addWidget(body_, 1);

    transition_ = new QVariantAnimation(this);
    transition_->setObjectName(QStringLiteral("terminalCardTransition"));
    connect(transition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // Setting up the next run also reports values; only a running transition moves the card.
        if (transition_->state() != QAbstractAnimation::Running) return;
        arrival_ = value.toDouble();
        placeCard();
    });
    connect(transition_, &QVariantAnimation::finished, this, [this] {
        // Fixes the end position exactly and hides the panel only once its way out is complete. A
        // reversal stops the run early, which does not emit finished, so a panel called back
        // halfway is not hidden here.
        arrival_ = presented_ ? 1 : 0;
        placeCard();
        if (!presented_) setVisible(false);
    });

    // The animation only counts the spring's seconds; where the card stands follows from the state
    // the spring set out from (springState).
    heightSpring_ = new QVariantAnimation(this);
    heightSpring_->setObjectName(QStringLiteral("terminalMinimizeSpring"));
    heightSpring_->setDuration(int(std::lround(T::kSpringSeconds * 1000)));
    heightSpring_->setStartValue(0.0);
    heightSpring_->setEndValue(T::kSpringSeconds);
    connect(heightSpring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        // As above, values reported while a run is being set up must not change the height.
        if (heightSpring_->state() != QAbstractAnimation::Running) return;
        setFixedHeight(int(std::lround(T::springState(springStart_, springTarget_, value.toDouble()).position)));
    });
    // The spring is timed and may stop a little off its target. By now it no longer counts as
    // running, so syncHeight sets the exact height directly and tells assistive tools about it.
    connect(heightSpring_, &QVariantAnimation::finished, this, [this] { syncHeight(); });

    refresh_.setInterval(2000);
    connect(&refresh_, &QTimer::timeout, this, [this] {
        // While a job is active its log may grow without a signal, so the log is read again every
        // two seconds; with no active job the tick does nothing.
        if (d_.jobs.activeJobId()) refreshLog();
    });
    refresh_.start();

    jobsChanged_ = d_.jobs.didChange.subscribe([this](BrewJobManager::Field field) {
        switch (field) {
        case BrewJobManager::Field::detailsRequestRevision:
            selectedJobId_ = d_.jobs.selectedJobRequest();
            refreshLog();
            // The request also expands the panel, which the manager stores right after this.
            QMetaObject::invokeMethod(this, [this] { sync(); }, Qt::QueuedConnection);
            break;
        case BrewJobManager::Field::activeJobId:
            // A job that starts takes the selection only when nothing is selected, so it does not
            // pull the reader away from another log.
            if (d_.jobs.activeJobId() && !selectedJobId_) selectedJobId_ = d_.jobs.activeJobId();
            refreshLog();
            break;
        case BrewJobManager::Field::jobs: refreshLog(); break;
        default: break;
        }
        sync();
    });
    // A new text scale resizes the header at once, not at its next redraw.
    preferencesChanged_ = d_.preferences.didChange.subscribe([this](PreferencesStore::Field field) {
        if (field == PreferencesStore::Field::textScale) applyTextScale();
    });
    // The subscriptions report changes only, so the state that exists already is picked up once
    // here.
    selectedJobId_ = T::initialSelection(d_.jobs.jobs(), selectedJobId_, d_.jobs.selectedJobRequest(),
                                         d_.jobs.activeJobId());
    refreshLog();
    sync();
}

TerminalPanelWidget::~TerminalPanelWidget() {
    // Both subscriptions go first, so that no callback enters a half-destroyed panel. The
    // published actions capture this and have to be withdrawn as well.
    preferencesChanged_.reset();
    jobsChanged_.reset();
    d_.hub.publishTerminal(std::nullopt);
}

void TerminalPanelWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Coming on screen: the job another view asked for, else the running one, else the newest (a
    // job that opened the panel is the newest).
    selectedJobId_ = T::initialSelection(d_.jobs.jobs(), selectedJobId_, d_.jobs.selectedJobRequest(),
                                         d_.jobs.activeJobId());
    refreshLog();
    sync();
}

bool TerminalPanelWidget::isMinimized() const { return d_.defaults.boolForKey(T::kMinimizedKey); }

double TerminalPanelWidget::savedHeight() const {
    // The key is tested first so that a height never stored gives the default instead of whatever
    // an absent number reads as.
    return d_.defaults.hasKey(T::kHeightKey) ? d_.defaults.doubleForKey(T::kHeightKey) : T::kDefaultHeight;
}

// Worked out anew on each call from the saved height and the present limit. A smaller window
// changes only the limit, so the saved height is still there when room returns.
double TerminalPanelWidget::effectiveHeight() const { return T::effectiveHeight(savedHeight(), maximumHeight_); }

void TerminalPanelWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeCard();
}

void TerminalPanelWidget::placeCard() {
    // On its way in or out the card stands lower by the part of the panel it has still to cover.
    const int drop = int(std::lround((1 - arrival_) * height()));
    // The card is moved down, not shrunk. With a panel 340 high and arrival_ at 0.25 it keeps its
    // height of 320 and stands 255 lower. The lower bound of 0 covers a panel narrower than its
    // two insets, such as 30 - 40.
    card_->setGeometry(kCardInset, drop, std::max(0, width() - 2 * kCardInset), std::max(0, height() - kCardInset));
    if (arrival_ >= 1) {
        // An effect makes Qt draw the card through an off-screen image, so it is dropped once the
        // card has arrived; the widget owns the effect and deletes it here.
        card_->setGraphicsEffect(nullptr);
    } else {
        auto* fade = qobject_cast<QGraphicsOpacityEffect*>(card_->graphicsEffect());
        if (!fade) {
            fade = new QGraphicsOpacityEffect;
            card_->setGraphicsEffect(fade);
        }
        fade->setOpacity(arrival_);
    }
    // The shadow is painted by the panel and not by the card, so moving the card has to repaint
    // the panel as well.
    update();
}

void TerminalPanelWidget::paintEvent(QPaintEvent*) {
    // The card's shadow: black at 15 % under the card, 5 lower, fading out over 10 around it.
    constexpr int kShadowRadius = 10;
    constexpr double kShadowOpacity = 0.15;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF shadow = QRectF(card_->geometry()).translated(0, 5);
    // Nested outlines, each a little darker: together they fall off linearly from the card's edge.
    const double layer = 1 - std::pow(1 - kShadowOpacity * arrival_, 1.0 / kShadowRadius);
    // From the widest outline to the narrowest, points nearer the card are covered by more layers.
    // Fully arrived, a layer is 1 - 0.85^(1/10), about 0.016 or an alpha of 4; ten of them give
    // close to the full 15 % at the edge, while a point 9.5 away gets only one.
    for (int grow = kShadowRadius; grow > 0; --grow) {
        QPainterPath outline;
        outline.addRoundedRect(shadow.adjusted(-grow, -grow, grow, grow), 12 + grow, 12 + grow);
        painter.fillPath(outline, QColor(0, 0, 0, int(std::lround(layer * 255))));
    }
}

// presented_ is the state wanted, while the widget's own visibility lags behind it on the way out.
// sync calls this often, so asking for the same state again must not restart a transition under
// way.
void TerminalPanelWidget::present(bool shown) {
    const bool running = transition_->state() == QAbstractAnimation::Running;
    if (shown == presented_) {
        if (!running && isHidden() == shown) setVisible(shown);
        return;
    }
    // Set before setVisible, whose show event leads through loadLog and sync back into this
    // method. The nested call then finds the state already reached and returns; otherwise the two
    // would call each other without end.
    presented_ = shown;
    transition_->stop();
    // A transition is worth running only where it can be seen: in a visible window, and for hiding
    // only if the panel is on screen. Otherwise the end state is applied in one step.
    const bool onScreen = window()->isVisible() && (shown || isVisible());
    if (!onScreen) {
        arrival_ = shown ? 1 : 0;
        setVisible(shown);
        placeCard();
        return;
    }
    // A spring-like arrival (0.3 s, hardly any overshoot); a reversal starts from where the card is.
    if (shown && isHidden()) arrival_ = 0;
    setVisible(true);
    const double target = shown ? 1 : 0;
    // The time shrinks with the distance left: a panel hidden again at 0.4 of its arrival takes
    // 300 * 0.4 = 120 ms. At least 1 ms keeps the duration from being zero.
    const int duration = std::max(1, int(std::lround(300 * std::abs(target - arrival_))));
    transition_->setStartValue(arrival_);
    transition_->setEndValue(target);
    transition_->setDuration(duration);
    transition_->setEasingCurve(shown ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    // Puts the card at its starting point now, so that it does not appear for a frame where it
    // last stood.
    placeCard();
    transition_->start();
}

void TerminalPanelWidget::setMaximumPanelHeight(double height) {
    maximumHeight_ = height;
    syncHeight();
}

// Turns the stored state into the panel's height, including the inset below the card: an effective
// height of 300 makes the panel 320. It may be called at any time; while a spring runs, the new
// target is handed to the spring instead of cutting it short.
void TerminalPanelWidget::syncHeight() {
    const int target = static_cast<int>(isMinimized() ? T::kMinimizedHeight : effectiveHeight()) + kCardInset;
    if (heightSpring_->state() == QAbstractAnimation::Running || springNext_) {
        // Cleared before springing, so one request starts one spring and later changes of height
        // are direct again.
        springNext_ = false;
        springTo(target);
        return;
    }
    setFixedHeight(target);
    // Reported only while the strip is shown; minimized, there is no slider whose value could have
    // changed.
    if (handle_->isVisible()) {
        QAccessibleValueChangeEvent changed(handle_, int(effectiveHeight()));
        QAccessible::updateAccessibility(&changed);
    }
}

void TerminalPanelWidget::springTo(double target) {
    const bool running = heightSpring_->state() == QAbstractAnimation::Running;
    // sync can run several times during one spring, and restarting towards the same target would
    // stretch it out each time.
    if (running && target == springTarget_) return;
    // A spring under way sets out again from where it is, at the speed it has; one at rest from the
    // card's height.
    const T::SpringState now = running
        ? T::springState(springStart_, springTarget_, heightSpring_->currentValue().toDouble())
        : T::SpringState{double(height()), 0};
    // Position and speed are read before this point because start() sets the elapsed time back to
    // zero.
    heightSpring_->stop();
    // At rest and already at the target there is no way to travel, so the height is only pinned.
    if (!running && now.position == target) {
        setFixedHeight(int(target));
        return;
    }
    springStart_ = now;
    springTarget_ = target;
    heightSpring_->start();
}

void TerminalPanelWidget::toggleMinimized() {
    // The flag is flipped in the stored settings first, and sync then reads it back to show or
    // hide the body and set the height.
    const bool minimized = !isMinimized();
    (void)d_.defaults.setBool(T::kMinimizedKey, minimized);
    writeLog(minimized ? "Terminal panel minimized" : "Terminal panel expanded", UpdateLogLevel::info, T::kLogCategory);
    sync();
}

void TerminalPanelWidget::toggleMinimizedWithSpring() {
    // Off screen there is nothing to move: the height is set at once.
    springNext_ = isVisible();
    toggleMinimized();
    springNext_ = false;
}

void TerminalPanelWidget::applyTextScale() {
    const double scale = currentTextScale();
    // sync comes through here each time, so fonts and symbols are touched only when the scale has
    // really changed.
    if (scale == appliedTextScale_) return;
    appliedTextScale_ = scale;
    title_->setFont(TDComponentTokens::font(11, QFont::Bold));
    showSymbol(symbol_, "terminal.fill", int(std::lround(14 * scale)), TDPalette::Token::secondaryText);
    // At a scale of 1 this is 13.5, rounded to 14; at 0.5 it would be 7, and the lower bound makes
    // it 8.
    const int chevron = std::max(8, int(std::lround(10 * scale * 1.35)));
    minimize_->setIconSize(QSize(chevron, chevron));
}

void TerminalPanelWidget::growHeight() {
    (void)d_.defaults.setDouble(T::kHeightKey, T::grownHeight(savedHeight(), maximumHeight_));
    // The list and the log do not depend on the height, so syncHeight is enough and the rows are
    // not rebuilt.
    syncHeight();
}

void TerminalPanelWidget::shrinkHeight() {
    (void)d_.defaults.setDouble(T::kHeightKey, T::shrunkHeight(savedHeight(), maximumHeight_));
    syncHeight();
}

void TerminalPanelWidget::resizeDragged(double translationDown, bool ended) {
    // The first call of a drag notes the height it began with. translationDown is counted from the
    // press, so adding it to the current height instead would count earlier movement again with
    // each event.
    if (!dragStartHeight_) dragStartHeight_ = effectiveHeight();
    (void)d_.defaults.setDouble(T::kHeightKey, T::draggedHeight(*dragStartHeight_, translationDown, maximumHeight_));
    syncHeight();
    if (ended) {
        dragStartHeight_.reset();
        const double now = d_.defaults.doubleForKey(T::kHeightKey);
        writeLog(T::resizedLogLine(T::effectiveHeight(now, maximumHeight_)), UpdateLogLevel::info, T::kLogCategory);
    }
}

void TerminalPanelWidget::selectJob(const Uuid& id) { loadLog(id); }

void TerminalPanelWidget::loadLog(const Uuid& id) {
    selectedJobId_ = id;
    const auto& jobs = d_.jobs.jobs();
    const auto found = std::ranges::find(jobs, id, &BrewJob::id);
    // An id no longer in the list leaves the log on screen as it is, and nothing is read.
    if (found == jobs.end()) return;
    // The whole file is read and redacted off the main thread; only the newest read is drawn.
    const std::uint64_t generation = ++readGeneration_;
    // The worker gets its own copies of the job and the directory, because the list may change
    // while it reads. It carries this along but uses it only in the posted function, after that
    // has checked that the panel still exists.
    d_.pool.submit([this, alive = std::weak_ptr<int>(alive_), job = *found, directory = d_.jobs.logsDirectory(),
                    generation, main = &d_.main, reader = reader_] {
        std::string text = reader->read(directory, job);
        main->post([this, alive, generation, text = std::move(text)] {
            // If job A is read as generation 7 and then B as 8, A's text is dropped here even when
            // it arrives last. The weak pointer comes first, since readGeneration_ belongs to a
            // panel that may be gone.
            if (!alive.lock() || generation != readGeneration_) return;
            log_->setLogText(text);
        });
    });
    sync();
}

void TerminalPanelWidget::refreshLog() {
    const auto job = T::jobToShow(d_.jobs.jobs(), selectedJobId_, d_.jobs.activeJobId());
    if (!job) {
        selectedJobId_.reset();
        // Counts on although no read starts, so that one still under way cannot bring its text
        // back into the emptied log.
        ++readGeneration_;
        log_->setLogText({});
        return;
    }
    loadLog(job->id);
}

// Redraws the whole panel from the job manager, the settings and selectedJobId_. It keeps nothing
// between calls, so it can follow any change.
void TerminalPanelWidget::sync() {
    applyTextScale();
    present(d_.jobs.isTerminalVisible() && !d_.jobs.jobs().empty());
    const bool minimized = isMinimized();
    body_->setVisible(!minimized);
    handle_->setVisible(!minimized);
    setSymbol(minimize_, minimized ? "chevron.up" : "chevron.down", minimized ? QStringLiteral("▴") : QStringLiteral("▾"));
    minimize_->setToolTip(qs(localized(minimized ? "Expand terminal panel" : "Minimize to bottom bar")));
    minimize_->setAccessibleName(qs(localized(minimized ? "Expand terminal panel" : "Minimize terminal panel")));
    const auto batch = d_.jobs.presentedBatchJobs();
    summary_->setVisible(!batch.empty());
    results_->setVisible(!batch.empty());
    if (!batch.empty()) summary_->setText(qs(batchSummaryText(batch)));
    setSymbol(autoScroll_, log_->autoScroll() ? "arrow.down.circle.fill" : "arrow.down.circle",
              qs(localized(log_->autoScroll() ? "Auto-scroll on" : "Auto-scroll off")), TDPalette::Token::secondaryText);
    autoScroll_->setToolTip(qs(localized(log_->autoScroll() ? "Disable Auto-scroll" : "Enable Auto-scroll")));

    // Deletes the old items together with their row widgets.
    list_->clear();
    for (const auto& job : d_.jobs.jobs()) {
        const auto row = T::jobRow(job, selectedJobId_, d_.jobs.activeJobId());
        auto* item = new QListWidgetItem;
        item->setData(Qt::UserRole, qs(job.id.text()));
        // The row lets the mouse through to the list, so the item carries the hover text.
        if (row.detail) item->setToolTip(qs(*row.detail));
        auto* rowWidget = new JobRowWidget(row);
        // The list does not ask an item's widget for its size; without the hint the rows would get
        // the height of an empty item and be cut off.
        item->setSizeHint(rowWidget->sizeHint());
        list_->addItem(item);
        // Only after addItem, because the widget is attached to the item's place in the list,
        // which then owns it.
        list_->setItemWidget(item, rowWidget);
    }
    // After the strip has been shown or hidden, because syncHeight looks at its visibility.
    syncHeight();
    publishShortcuts();
}

// Runs with each sync, since the actions hold the ids of the jobs next to the selected one and go
// stale when the list or the selection changes.
void TerminalPanelWidget::publishShortcuts() {
    // The panel's actions (minimize, height, log, jobs) exist only while the panel is shown.
    if (!d_.jobs.isTerminalVisible() || d_.jobs.jobs().empty()) {
        d_.hub.publishTerminal(std::nullopt);
        return;
    }
    const auto set = T::shortcutSet(d_.jobs.jobs(), selectedJobId_, isMinimized());
    TandrelShortcutActions actions;
    auto add = [&](const char* id, std::function<void()> action) {
        // The set decides which actions exist in the present state; one it does not name is left
        // out instead of being published without effect.
        if (set.ids.contains(id)) actions.actions[id] = std::move(action);
    };
    add("minimizeTerminal", [this] { toggleMinimized(); });
    add("growTerminal", [this] { growHeight(); });
    add("shrinkTerminal", [this] { shrinkHeight(); });
    add("copyLog", [this] { QApplication::clipboard()->setText(qs(log_->logText())); });
    add("autoScroll", [this] {
        log_->setAutoScroll(!log_->autoScroll());
        sync();
    });
    // The position is turned into an id now. By the time the key is pressed the list may have
    // changed and the same position could mean another job, while an id that has gone is ignored
    // by loadLog.
    if (set.previousPosition)
        add("previousJob", [this, id = d_.jobs.jobs()[*set.previousPosition].id] { loadLog(id); });
    if (set.nextPosition) add("nextJob", [this, id = d_.jobs.jobs()[*set.nextPosition].id] { loadLog(id); });
    if (set.cancellableJob) add("cancelJob", [this, id = *set.cancellableJob] { d_.jobs.cancelJob(id); });
    add("clearJobs", [this] { confirmClearFinishedJobs(); });
    d_.hub.publishTerminal(std::move(actions));
}

void TerminalPanelWidget::confirmClearFinishedJobs() {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tandrel"),
                                qs(localized("Clear finished terminal jobs?")), QMessageBox::NoButton, window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(
        qs(localized("Finished jobs will be removed from the terminal history. Active jobs will continue.")));
    QPushButton* cancel = box->addButton(qs(localized("Cancel")), QMessageBox::RejectRole);
    QPushButton* clear = box->addButton(qs(localized("Clear Finished Jobs")), QMessageBox::AcceptRole);
    // Return then cancels, so the history is not cleared by a stray key.
    box->setDefaultButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, clear](int) {
        // Compared by button, because the result number has no fixed meaning for buttons added by
        // hand. Closing with Escape is not a click on clear and leaves the jobs alone.
        if (box->clickedButton() == clear) d_.jobs.clearFinishedJobs();
    });
    // Returns at once, without an event loop of its own; the answer comes through finished, and
    // the box deletes itself on closing.
    box->open();
}

void TerminalPanelWidget::showResults() {
    auto* popup = new QDialog(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    popup->setObjectName(QStringLiteral("brewUpgradeResults"));
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    // Keeps the popup at the size its contents ask for, also when they change.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new BrewUpgradeResultsWidget(
        {d_.jobs, d_.upgrades, d_.formulae, d_.casks, d_.appState, [popup] { popup->close(); }}));
    // The size has to be settled before the move, which uses it. With a button 100 wide and a
    // popup of 360 by 200 the offset is -260, -200: the right edges line up and the popup stands
    // directly above the button.
    popup->adjustSize();
    popup->move(results_->mapToGlobal(QPoint(results_->width() - popup->width(), -popup->height())));
    popup->show();
}

}  // namespace tandrel

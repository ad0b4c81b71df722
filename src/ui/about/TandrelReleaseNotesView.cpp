/*
 * Builds the release-notes dialog in its constructor, in order: header, scrolling body, divider,
 * footer. The version string steers the body: it picks the banner's wording and artwork, then
 * either curated highlights or the parsed note blocks. After construction, setInstallState is the
 * way in for change: it stores the new state, rebuilds the footer's action area and replaces the
 * error row at the end of the body. This relies on body_ ending in a stretch and on the footer
 * actions having a container of their own. Closing goes through reject, which hands the decision
 * to the onClose callback.
 */
#include "ui/about/TandrelReleaseNotesView.h"
#include "ui/design/FocusRing.h"

#include <QDesktopServices>
#include <QFrame>
#include <QUrl>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/about/AboutWidgets.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDComponentTokens.h"
#include "app/main/ShortcutDefinition.h"
#include "ui/preferences/KeyboardShortcutsPane.h"

namespace tandrel {

namespace {

using Token = TDPalette::Token;

// Declared ahead because ShieldEmblem paints with it before its definition further down.
std::string availableSymbol(const std::string& symbol);

// A rounded card: a fill, an optional gradient of the accent over it and a border inside its edge.
class CardBackground final : public QWidget {
public:
    // With accentGradient false the card is a flat fill with its border, as the checklist, the
    // highlight tiles and the manual-install card use it; the banner passes true.
    CardBackground(double radius, ThemeColour fill, ThemeColour border, bool accentGradient)
        : radius_(radius), fill_(std::move(fill)), border_(std::move(border)), gradient_(accentGradient) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A pen one unit wide straddles its path by half a unit on each side, so the half-unit
        // inset keeps the whole stroke within the widget. A 36 by 36 tile gets a box from 0.5 to
        // 35.5 and a stroke reaching exactly 0 and 36.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(box, radius_, radius_);
        // The colours are kept as ThemeColour and resolved at each paint, not fixed when the card
        // is built.
        painter.fillPath(path, fill_.resolve());
        if (gradient_) {
            // Runs corner to corner and ends transparent, so the plain fill shows through
            // unchanged at the bottom right.
            QLinearGradient gradient(box.topLeft(), box.bottomRight());
            gradient.setColorAt(0, about::token(Token::accent, 0.13));
            gradient.setColorAt(1, Qt::transparent);
            painter.fillPath(path, gradient);
        }
        // The border comes last; drawn earlier, the fills would cover the inner half of its
        // stroke.
        painter.setPen(QPen(border_.resolve(), 1));
        painter.drawPath(path);
    }

private:
    double radius_;
    ThemeColour fill_, border_;
    bool gradient_;
};

// The shield emblem: a faint ring, an accent arc and the shield symbol.
class ShieldEmblem final : public QWidget {
public:
    ShieldEmblem() { setFixedSize(82, 82); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(about::token(Token::accent, 0.16).resolve(), 1));
        painter.drawEllipse(box);
        QPen arc(about::token(Token::accent, 0.65).resolve(), 3);
        arc.setCapStyle(Qt::RoundCap);
        painter.setPen(arc);
        // The arc runs 7 units inside the ring: the 81-unit box leaves a 67-unit circle. drawArc
        // counts in sixteenths of a degree, so the start is 80 - 14.4 = 65.6 degrees, or 1049
        // after truncation, and the span is 0.68 of 360 = 244.8 degrees, or -3916. The negative
        // span makes it run clockwise.
        const QRectF inner = box.adjusted(7, 7, -7, -7);
        // From 4 % to 72 % of the circle, turned by -80 degrees (Qt counts counter-clockwise).
        painter.drawArc(inner, int((-(0.04 * 360) + 80) * 16), int(-(0.68 * 360) * 16));
        // Goes through availableSymbol because the filled shield may be absent from the symbol
        // table. At 38 units in an 82-unit widget it starts at 22, 22.
        const QPixmap shield = tintedSymbol(availableSymbol("checkmark.shield.fill"), 38, about::token(Token::accent));
        painter.drawPixmap(QPointF((width() - 38) / 2.0, (height() - 38) / 2.0), shield);
    }
};

// Artwork only: the names are fixed, nothing is read from the installed packages and the boxes are
// pictures that take no clicks.
QWidget* packageChecklist() {
    auto* card = new CardBackground(14, about::token(Token::windowBackground, 0.7), about::token(Token::accent, 0.2), false);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(10);
    for (const char* name : {"helm", "k3d", "vfkit"}) {
        auto* row = new QHBoxLayout;
        row->setSpacing(9);
        // The comparison needs a string_view, since == on two const char pointers would compare
        // addresses instead of text. helm and vfkit come out checked, k3d open.
        const bool checked = std::string_view(name) != "k3d";
        auto* box = new QLabel;
        box->setPixmap(tintedSymbol(checked ? "checkmark.square.fill" : "square", 14,
                                    checked ? about::token(Token::accent) : about::secondary()));
        row->addWidget(box);
        auto* label = about::text(name, 12, QFont::Medium, about::token(Token::primaryText), false, false);
        QFont font = label->font();
        font.setFamily(QStringLiteral("monospace"));
        // The style hint guides Qt to a fixed-pitch font where no family of the given name is
        // found.
        font.setStyleHint(QFont::Monospace);
        label->setFont(font);
        row->addWidget(label);
        // Takes the spare width, so the box and name stay together at the left edge.
        row->addStretch(1);
        layout->addLayout(row);
    }
    return card;
}

QWidget* shortcutArtwork() {
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    // Two of the default chords (Scan for Updates, Show/Hide Sidebar), named as this desktop's keys.
    const auto keycaps = [](std::int64_t modifiers, const char* key) {
        // Modifier labels come first and the key is appended last, which puts it at the end of the
        // list handed to ShortcutKeycaps.
        std::vector<std::string> labels = ShortcutChord::modifierSymbols(modifiers);
        labels.emplace_back(key);
        return new ShortcutKeycaps(std::move(labels), true, false);
    };
    layout->addWidget(keycaps(EventModifiers::command, "R"), 0, Qt::AlignHCenter);
    layout->addWidget(keycaps(EventModifiers::control | EventModifiers::command, "S"), 0, Qt::AlignHCenter);
    return box;
}

// The symbol, or a near one the desktop's symbol table has where it lacks the named one.
std::string availableSymbol(const std::string& symbol) {
    if (hasSymbol(symbol)) return symbol;
    for (const char* near : {"checkmark.shield", "checkmark.circle", "sparkles"})
        if (symbol.find(std::string_view(near).substr(0, std::string_view(near).find('.'))) != std::string::npos &&
            hasSymbol(near))
            return near;
    // The last resort is returned without asking hasSymbol.
    return "sparkles";
}

// Every symbol drawn through here gets the fallback of availableSymbol, so callers may name a
// symbol the desktop lacks.
QLabel* symbolLabel(const std::string& symbol, int size, const QColor& colour) {
    auto* label = new QLabel;
    label->setPixmap(tintedSymbol(availableSymbol(symbol), size, colour));
    return label;
}

}  // namespace

// The order matters: content_ and actions_ are set before any builder reads them, body_ exists
// before buildScrollBody, and footerActionsLayout_ before rebuildFooterActions. Both callbacks and
// content are moved in, so the dialog does not depend on the caller's copies.
TandrelReleaseNotesView::TandrelReleaseNotesView(TandrelReleaseScreenContent content, Actions actions, QWidget* parent)
    : QDialog(parent), content_(std::move(content)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("tandrel.releaseNotes"));
    setWindowTitle(QString::fromStdString(localized("What\u2019s New")));
    setMinimumSize(540, 540);
    resize(680, 760);
    setAutoFillBackground(true);
    bindWindowColour(this, Token::windowBackground);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* headerRow = new QWidget;
    auto* headerLayout = new QHBoxLayout(headerRow);
    headerLayout->setContentsMargins(24, 24, 24, 24);
    headerLayout->setSpacing(10);
    headerLayout->addWidget(header());
    layout->addWidget(headerRow);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("releaseNotes.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    // The canvas follows the viewport's width, so wrapped text reflows when the dialog is resized;
    // with the horizontal bar off, content can only scroll vertically.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* canvas = new QWidget;
    canvas->setAutoFillBackground(false);
    body_ = new QVBoxLayout(canvas);
    body_->setContentsMargins(28, 0, 28, 28);
    body_->setSpacing(24);
    scroll->setWidget(canvas);
    // The stretch factor gives all extra height to the scroll area, while header, divider and
    // footer keep their own.
    layout->addWidget(scroll, 1);
    buildScrollBody();

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(1);
    // Passed as a function, so the token is resolved when the sheet is built and not captured here
    // as a finished colour.
    bindStyleSheet(divider, [] {
        return QStringLiteral("background: %1; border: none;").arg(about::token(Token::panelBorder).resolve().name());
    });
    layout->addWidget(divider);

    auto* footer = new QWidget;
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(20, 20, 20, 20);
    footerLayout->setSpacing(12);
    footerLayout->addWidget(about::linkButton(localized("All releases"), tandrelChangelogURL(), 12, about::secondary(),
                                              "arrow.up.right"));
    footerLayout->addStretch(1);
    // A container of its own lets rebuildFooterActions empty the action area without touching the
    // changelog link or the close button beside it.
    footerActions_ = new QWidget;
    footerActions_->setObjectName(QStringLiteral("releaseNotes.footerActions"));
    footerActionsLayout_ = new QHBoxLayout(footerActions_);
    footerActionsLayout_->setContentsMargins(0, 0, 0, 0);
    footerActionsLayout_->setSpacing(12);
    footerLayout->addWidget(footerActions_);
    auto* close = new QPushButton(QString::fromStdString(tandrelReleaseNotesCloseTitle(content_)));
    close->setObjectName(QStringLiteral("releaseNotes.close"));
    // Push buttons in a QDialog are auto-default unless told otherwise; turning it off keeps Enter
    // for the main action button that rebuildFooterActions marks as default.
    close->setAutoDefault(false);
    // Shares the path Escape takes, so both end in the onClose callback.
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    footerLayout->addWidget(close);
    layout->addWidget(footer);
    // The first fill uses the idle state and zero progress set in the class, until setInstallState
    // brings real values.
    rebuildFooterActions();
}

QWidget* TandrelReleaseNotesView::header() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* icon = new QLabel;
    icon->setPixmap(about::applicationIcon(30));
    icon->setFixedSize(30, 30);
    // Fits whatever pixmap size applicationIcon returns into the fixed 30 by 30 box.
    icon->setScaledContents(true);
    layout->addWidget(icon);
    layout->addWidget(about::text(localized("What\u2019s New"), 16, QFont::DemiBold, about::token(Token::primaryText)));
    auto* version = about::text(content_.version, 11, QFont::Medium, about::token(Token::primaryText));
    version->setObjectName(QStringLiteral("releaseNotes.version"));
    version->setContentsMargins(8, 4, 8, 4);
    // QColor::name() leaves out alpha by default, so the components are written one by one to keep
    // the capsule at its faint 0.06.
    bindStyleSheet(version, [] {
        const QColor capsule = about::token(Token::primaryText, 0.06);
        return QStringLiteral("QLabel { background: rgba(%1,%2,%3,%4); border-radius: 9px; }")
            .arg(capsule.red())
            .arg(capsule.green())
            .arg(capsule.blue())
            .arg(capsule.alphaF());
    });
    layout->addWidget(version);
    layout->addStretch(1);
    // One flag drives symbol, colour and wording together, so the three cannot disagree.
    const bool available = content_.isAvailableUpdate;
    const ThemeColour statusColour = available ? about::token(Token::accent) : about::secondary();
    layout->addWidget(symbolLabel(available ? "arrow.down.circle" : "checkmark.circle.fill", 12, statusColour));
    auto* status = about::text(localized(available ? "Update available" : "Installed"), 11, QFont::Medium, statusColour);
    status->setObjectName(QStringLiteral("releaseNotes.status"));
    layout->addWidget(status);
    return row;
}

// Stacks an eyebrow row over a main row of headline, summary and artwork. The caller adds the
// returned card to a layout, which gives it its parent.
QWidget* TandrelReleaseNotesView::banner() {
    auto* card = new CardBackground(20, about::token(Token::panelBackground), about::token(Token::accent, 0.16), true);
    card->setObjectName(QStringLiteral("releaseNotes.banner"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(22);

    const std::string& version = content_.version;
    // Matches the whole version string, so "1.1.31" gets the keycaps but "1.1.310" would not. At
    // most one flag is true; with none, the generic eyebrow, symbol and artwork apply. A release
    // with its own look needs an entry in the eyebrow, the eyebrow symbol and the artwork chain
    // below.
    const bool shortcuts = version == "1.1.31", reliability = version == "1.1.32", selection = version == "1.1.33";
    const char* eyebrow = shortcuts     ? "MADE FOR YOUR FLOW"
                          : reliability ? "BUILT FOR PEACE OF MIND"
                          : selection   ? "SELECT. UPGRADE. DONE."
                                        : "WHAT\u2019S NEW";
    const char* eyebrowSymbol = shortcuts ? "keyboard" : reliability ? "checkmark.shield" : selection ? "checklist" : "app.badge";

    auto* eyebrowRow = new QHBoxLayout;
    // The symbol grows with the text scale, plus 2: 12 units at scale 1, and 14 at 1.25, where
    // 12.5 is cut to 12 first.
    eyebrowRow->addWidget(symbolLabel("sparkles", int(10 * currentTextScale()) + 2, about::token(Token::accent)));
    auto* eyebrowText = about::text(localized(eyebrow), 10, QFont::DemiBold, about::token(Token::accent));
    QFont spaced = eyebrowText->font();
    spaced.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    eyebrowText->setFont(spaced);
    eyebrowText->setObjectName(QStringLiteral("releaseNotes.eyebrow"));
    eyebrowRow->addWidget(eyebrowText);
    eyebrowRow->addStretch(1);
    eyebrowRow->addWidget(symbolLabel(eyebrowSymbol, 22, about::secondary()));
    layout->addLayout(eyebrowRow);

    auto* mainRow = new QHBoxLayout;
    mainRow->setSpacing(20);
    auto* column = new QVBoxLayout;
    column->setSpacing(10);
    auto* headline = about::text(localized(content_.headline()), 34, QFont::Bold, about::token(Token::primaryText), true);
    QFont tight = headline->font();
    tight.setLetterSpacing(QFont::AbsoluteSpacing, -1);
    headline->setFont(tight);
    headline->setObjectName(QStringLiteral("releaseNotes.headline"));
    headline->setAccessibleName(headline->text());
    column->addWidget(headline);
    auto* summary = about::text(localized(content_.summary()), 13, QFont::Normal, about::secondary(), true);
    summary->setObjectName(QStringLiteral("releaseNotes.summary"));
    column->addWidget(summary);
    // The stretch lets the text column take the spare width, and the artwork keeps its own size at
    // the right.
    mainRow->addLayout(column, 1);
    QWidget* artwork = nullptr;
    // Every branch assigns a widget, so artwork is not null when it is added to the row.
    if (shortcuts) artwork = shortcutArtwork();
    else if (reliability) artwork = new ShieldEmblem;
    else if (selection) artwork = packageChecklist();
    else {
        artwork = symbolLabel("sparkles", 44, about::token(Token::accent));
        artwork->setFixedSize(72, 80);
        // The cast holds because symbolLabel returned a QLabel in this branch; only the variable's
        // type is the wider QWidget.
        static_cast<QLabel*>(artwork)->setAlignment(Qt::AlignCenter);
    }
    mainRow->addWidget(artwork, 0, Qt::AlignVCenter);
    layout->addLayout(mainRow);
    return card;
}

// Runs once, from the constructor. The banner comes first, then the highlights or the notes, and
// the stretch must stay the last item because setInstallState inserts the error row just before
// it.
void TandrelReleaseNotesView::buildScrollBody() {
    body_->addWidget(banner());
    const std::string& version = content_.version;
    if (TandrelReleaseScreenContent::isCurated(version)) {
        auto* rows = new QVBoxLayout;
        rows->setSpacing(20);
        for (const auto& highlight : TandrelReleaseScreenContent::highlights(version)) {
            auto* row = new QHBoxLayout;
            row->setSpacing(14);
            // The transparent border colour makes the card's outline invisible, leaving just the
            // tinted square behind the symbol.
            auto* tile = new CardBackground(10, about::token(Token::accent, 0.08), Qt::transparent, false);
            tile->setFixedSize(36, 36);
            auto* tileLayout = new QVBoxLayout(tile);
            tileLayout->setContentsMargins(0, 0, 0, 0);
            auto* symbol = symbolLabel(highlight.icon, 18, about::token(Token::accent));
            symbol->setAlignment(Qt::AlignCenter);
            tileLayout->addWidget(symbol);
            row->addWidget(tile, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(5);
            texts->addWidget(about::text(localized(highlight.title), 14, QFont::DemiBold, about::token(Token::primaryText)));
            texts->addWidget(about::text(localized(highlight.detail), 12, QFont::Normal, about::secondary(), true));
            row->addLayout(texts, 1);
            rows->addLayout(row);
        }
        body_->addLayout(rows);
        // Where the notes equal the text composed for this version, the toggle would only repeat
        // the highlights above, so it is left out.
        if (content_.notes != TandrelReleaseScreenContent::composedNotes(version)) {
            auto* group = new QWidget;
            auto* groupLayout = new QVBoxLayout(group);
            groupLayout->setContentsMargins(0, 0, 0, 0);
            groupLayout->setSpacing(12);
            auto* toggle = new QToolButton;
            toggle->setObjectName(QStringLiteral("releaseNotes.fullNotes"));
            toggle->setText(QString::fromStdString(localized("Full release notes")));
            toggle->setCheckable(true);
            toggle->setChecked(false);
            toggle->setArrowType(Qt::RightArrow);
            toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            toggle->setAutoRaise(true);
            toggle->setFont(TDComponentTokens::font(12, QFont::Medium, currentTextScale(), toggle->font()));
            groupLayout->addWidget(toggle);
            auto* blocks = new QWidget;
            auto* blocksLayout = new QVBoxLayout(blocks);
            blocksLayout->setContentsMargins(0, 0, 0, 0);
            // The blocks are built at once and start hidden; the toggle merely shows or hides
            // them, so opening costs no rebuild.
            addNoteBlocks(blocksLayout);
            blocks->setVisible(false);
            groupLayout->addWidget(blocks);
            // With blocks as the context object, the connection ends when blocks is destroyed, so
            // the lambda cannot run on a deleted widget.
            connect(toggle, &QToolButton::toggled, blocks, [toggle, blocks](bool open) {
                blocks->setVisible(open);
                toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            });
            body_->addWidget(group);
        }
    } else {
        // This sits in the branch for versions that are not curated, so adding "1.1.30" to the
        // curated set would make the notice disappear.
        if (version == "1.1.30") body_->addWidget(manualInstallNotice());
        auto* blocks = new QVBoxLayout;
        addNoteBlocks(blocks);
        body_->addLayout(blocks);
    }
    // Pushes short content to the top and marks the place before which the error row goes.
    body_->addStretch(1);
}

// Fills the given layout, so the same code serves the collapsible full notes and the plain body of
// a release without highlights.
void TandrelReleaseNotesView::addNoteBlocks(QVBoxLayout* layout) {
    layout->setSpacing(16);
    const ThemeColour primary = about::token(Token::primaryText);
    for (const ReleaseNotesBlock& block : content_.noteBlocks()) {
        // Headings and paragraphs set label and are finished after the switch; bullets add their
        // own rows and continue past it. A new kind has to do one or the other, or the null label
        // would be dereferenced below.
        QLabel* label = nullptr;
        switch (block.kind) {
            case ReleaseNotesBlock::Kind::heading:
                label = about::text(localized(block.text), 16, QFont::DemiBold, primary, true, true, true);
                break;
            case ReleaseNotesBlock::Kind::paragraph:
                label = about::text(localized(block.text), 13, QFont::Normal, primary, true, true, true);
                break;
            case ReleaseNotesBlock::Kind::bullets: {
                auto* list = new QVBoxLayout;
                list->setSpacing(10);
                for (const std::string& item : block.items) {
                    auto* row = new QHBoxLayout;
                    row->setSpacing(10);
                    // Top alignment keeps the bullet beside the first line of an item that wraps
                    // over several.
                    row->addWidget(about::text("\u2022", 13, QFont::Normal, about::token(Token::accent)), 0, Qt::AlignTop);
                    auto* text = about::text(localized(item), 13, QFont::Normal, primary, true, true, true);
                    text->setTextInteractionFlags(Qt::TextBrowserInteraction);
                    row->addWidget(text, 1);
                    list->addLayout(row);
                }
                layout->addLayout(list);
                continue;
            }
        }
        // Lets the reader select the text and reach its links by mouse or keyboard.
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
        layout->addWidget(label);
    }
}

QWidget* TandrelReleaseNotesView::manualInstallNotice() {
    // Takes the accent from the widget's palette here, not from the accent token the other cards
    // use. Fill and border are copies of it that differ only in alpha.
    const QColor accent = palette().color(QPalette::Highlight);
    QColor fill = accent, border = accent;
    fill.setAlphaF(0.08);
    border.setAlphaF(0.25);
    auto* card = new CardBackground(14, fill, border, false);
    card->setObjectName(QStringLiteral("releaseNotes.manualInstall"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);
    const QColor primary = about::token(Token::primaryText);
    auto* title = new QHBoxLayout;
    title->addWidget(symbolLabel("arrow.down.app", 14, primary));
    title->addWidget(about::text(localized("Updating from an older version?"), 13, QFont::DemiBold, primary));
    title->addStretch(1);
    layout->addLayout(title);
    layout->addWidget(about::text(localized("If Tandrel is stuck on Installing, you need to install this release manually "
                                            "once. This update fixes the installer used by future updates."),
                                  13, QFont::Normal, primary, true));
    auto* steps = new QVBoxLayout;
    steps->setSpacing(8);
    for (const char* step : {"1. Download Tandrel from the website and open the disk image.",
                             "2. Quit Tandrel. If it does not respond, end it from the system monitor.",
                             "3. Copy Tandrel into the Applications folder, replacing the old copy.",
                             "4. Open Tandrel from Applications."})
        steps->addWidget(about::text(localized(step), 12, QFont::Normal, primary, true));
    layout->addLayout(steps);
    // Shown when the screen describes the installed release; for an available update the steps
    // above still apply, so the reassurance is left out.
    if (!content_.isAvailableUpdate)
        layout->addWidget(about::text(localized("Already running this version? You\u2019re all set\u2014there\u2019s no need to "
                                                "reinstall."),
                                      12, QFont::Medium, primary, true));
    auto* download = new QPushButton(QIcon(tintedSymbol("arrow.down.circle", 14, Qt::white)),
                                     QString::fromStdString(localized("Download from website")));
    download->setObjectName(QStringLiteral("releaseNotes.download"));
    download->setDefault(false);
    // Captures nothing, and asks for the page's URL at the moment of the click.
    connect(download, &QPushButton::clicked, download,
            [] { QDesktopServices::openUrl(QUrl(QString::fromStdString(tandrelDownloadPageURL()))); });
    layout->addWidget(download, 0, Qt::AlignLeft);
    // The address doubles as the link's own text, so it can also be read and typed elsewhere.
    auto* address = about::linkButton(tandrelDownloadPageURL(), tandrelDownloadPageURL(), 11, about::secondary());
    layout->addWidget(address, 0, Qt::AlignLeft);
    return card;
}

// Safe to call repeatedly with the same values. The fields are stored first because
// rebuildFooterActions reads them.
void TandrelReleaseNotesView::setInstallState(SelfUpdateService::InstallState state, double downloadProgress,
                                              const std::optional<std::string>& error) {
    installState_ = state;
    downloadProgress_ = downloadProgress;
    rebuildFooterActions();
    // Progress updates that leave the error unchanged stop here, so the error row is not rebuilt
    // and a text selection in it survives.
    if (error == error_) return;
    error_ = error;
    if (errorLine_) {
        // Deletes the whole row, symbol included, since the label's parent is the row widget;
        // deleting it also takes it out of body_. The pointer must be cleared at once, as
        // errorLine() hands it out and null means no error.
        delete errorLine_->parentWidget();
        errorLine_ = nullptr;
    }
    // An absent error leaves the row removed; a present but empty string would still get one.
    if (!error_) return;
    // The error closes the scroll body, after everything else.
    auto* row = new QWidget;
    row->setObjectName(QStringLiteral("releaseNotes.errorRow"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    const QColor red = TDPalette::qcolor(TDPalette::dangerRed);
    layout->addWidget(symbolLabel("exclamationmark.circle", 12, red), 0, Qt::AlignTop);
    errorLine_ = about::text(*error_, 12, QFont::Normal, red, true);
    errorLine_->setObjectName(QStringLiteral("releaseNotes.error"));
    errorLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(errorLine_, 1);
    // With banner, highlights and stretch, count() is 3, so the row goes in at index 2 and the
    // stretch moves to 3.
    body_->insertWidget(body_->count() - 1, row);  // before the closing stretch
}

// Clears the action area and builds it again from the stored state.
// tandrelReleaseNotesFooterAction decides what to show; this method only turns its answer into
// widgets.
void TandrelReleaseNotesView::rebuildFooterActions() {
    // takeAt hands over the layout item but not its widget's lifetime, so both are deleted;
    // deleting the item alone would leave the old widget on screen.
    while (QLayoutItem* item = footerActionsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    using Kind = TandrelReleaseNotesFooterAction::Kind;
    // The two flags tell the decision only whether the optional callbacks are set; an empty one
    // means that button is not offered.
    const auto action = tandrelReleaseNotesFooterAction(content_, installState_, downloadProgress_,
                                                        bool(actions_.onCustomizeShortcuts),
                                                        bool(actions_.onExploreCommandLine));
    auto callout = [&] { return about::text(action.text, 12, QFont::Normal, about::token(Token::primaryText)); };
    switch (action.kind) {
        case Kind::none: break;
        case Kind::busy: {
            auto* spinner = new QProgressBar;
            // A range of 0 to 0 turns the bar into Qt's busy indicator, for stages without a
            // measurable progress.
            spinner->setRange(0, 0);
            spinner->setFixedSize(60, 8);
            spinner->setTextVisible(false);
            footerActionsLayout_->addWidget(spinner);
            footerActionsLayout_->addWidget(callout());
            break;
        }
        case Kind::downloading: {
            auto* bar = new QProgressBar;
            bar->setObjectName(QStringLiteral("releaseNotes.downloadBar"));
            bar->setRange(0, 1000);
            // The bar counts in thousandths, so a progress of 0.25 becomes 250.
            bar->setValue(int(action.progress * 1000));
            bar->setFixedWidth(80);
            bar->setTextVisible(false);
            footerActionsLayout_->addWidget(bar);
            footerActionsLayout_->addWidget(callout());
            break;
        }
        case Kind::install:
        case Kind::exploreCommandLine:
        case Kind::customizeShortcuts: {
            auto* button = new QPushButton(QString::fromStdString(action.text));
            button->setObjectName(QStringLiteral("releaseNotes.primary"));
            // Makes Enter run the main action while the dialog has focus.
            button->setDefault(true);
            if (!action.tooltip.empty()) button->setToolTip(QString::fromStdString(action.tooltip));
            const std::function<void()>& run = action.kind == Kind::install              ? actions_.onInstall
                                               : action.kind == Kind::exploreCommandLine ? actions_.onExploreCommandLine
                                                                                         : actions_.onCustomizeShortcuts;
            // The capture copies the function, though run is a reference here, so the click does
            // not depend on this local. The check covers an empty onInstall, which is not tested
            // beforehand.
            connect(button, &QPushButton::clicked, this, [run] {
                if (run) run();
            });
            footerActionsLayout_->addWidget(button);
            break;
        }
    }
}

// Does not call QDialog::reject, so the dialog hides only if onClose does it; without a callback
// it stays open. QDialog's own handling of a window close request also arrives here.
void TandrelReleaseNotesView::reject() {
    if (actions_.onClose) actions_.onClose();
}

}  // namespace tandrel

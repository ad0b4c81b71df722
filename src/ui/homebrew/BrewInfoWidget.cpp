/*
 * Shows what is known about a Homebrew package as a column of sections, and lays out chips that
 * wrap onto further rows. The package name, kind and raw text become a presentation first, and the
 * constructor then adds a section only for parts that have content. Links go to the workspace,
 * while the copy button writes to the clipboard. The chip widget uses the same measured sizes to
 * report its height and to place its chips, so the two agree.
 */
#include "ui/homebrew/BrewInfoWidget.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/list/AppWorkspace.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"

namespace tandrel {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The title is looked up for translation as given and put in capitals only afterwards, so callers
// pass the untranslated, mixed-case text.
QLabel* sectionTitle(const std::string& title) {
    auto* label = new QLabel(qs(localized(title)).toUpper());
    QFont font = label->font();
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

// Without the height-for-width flag a parent layout would not call heightForWidth(), and the space
// reserved would not follow the number of rows.
FlowLayoutWidget::FlowLayoutWidget(double spacing, QWidget* parent) : QWidget(parent), flow_{spacing} {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The widget becomes the chip's parent and so deletes it; the list holds plain pointers, so a chip
// must not be deleted elsewhere while it is listed. The new chip is only positioned at the next
// resize.
void FlowLayoutWidget::addChip(QWidget* chip) {
    chip->setParent(this);
    chips_.push_back(chip);
    updateGeometry();
}

// One size per chip, in the order of chips_, which resizeEvent() needs to match points to chips.
// Measured anew at each call, so a changed text or font is taken into account.
std::vector<FlowLayout::Size> FlowLayoutWidget::sizes() const {
    std::vector<FlowLayout::Size> result;
    for (const auto* chip : chips_) result.push_back({double(chip->sizeHint().width()), double(chip->sizeHint().height())});
    return result;
}

int FlowLayoutWidget::heightForWidth(int width) const {
    return static_cast<int>(flow_.sizeThatFits(double(width), sizes()).height);
}

// The real width is not known yet, so the hint assumes 300 and gives the height the chips need at
// that width.
QSize FlowLayoutWidget::sizeHint() const { return {300, heightForWidth(300)}; }

// Places the chips for the new width, each at its preferred size. This relies on place() returning
// one point per size, in the same order.
void FlowLayoutWidget::resizeEvent(QResizeEvent*) {
    const auto points = flow_.place(0, 0, width(), sizes());
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        chips_[i]->move(int(points[i].x), int(points[i].y));
        chips_[i]->resize(chips_[i]->sizeHint());
    }
}

// The presentation is a member and is built before the body, which reads it through a reference.
// The click handlers copy the addresses and texts they need, but hold the workspace as a plain
// pointer: it may be null, and otherwise must outlive this widget.
BrewInfoWidget::BrewInfoWidget(const std::string& packageName, const std::string& kind, const std::string& rawInfo,
                               AppWorkspace* workspace, QWidget* parent)
    : QWidget(parent), presentation_(BrewInfoPresentation::make(packageName, kind, rawInfo)) {
    const auto& p = presentation_;
    setObjectName(QStringLiteral("brewInfo"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 16);
    column->setSpacing(12);

    const QColor tint = p.orangeTint ? QColor(0xff, 0x9f, 0x0a) : QColor(0x0a, 0x84, 0xff);
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* tile = new QLabel;
    tile->setFixedSize(56, 56);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(tintedSymbol(p.symbol, 24, tint));
    // The tile is the tint at an alpha of 31 out of 255, about 12 %: the orange gives
    // rgba(255,159,10,31) behind a symbol in full orange.
    tile->setStyleSheet(QStringLiteral("background: rgba(%1,%2,%3,31); border-radius: 14px;")
                            .arg(tint.red()).arg(tint.green()).arg(tint.blue()));
    header->addWidget(tile);
    auto* names = new QVBoxLayout;
    auto* name = new QLabel(qs(p.packageName));
    QFont big = name->font();
    big.setPixelSize(20);
    big.setBold(true);
    name->setFont(big);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* kindTitle = new QLabel(qs(p.kindTitle));
    kindTitle->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(name);
    names->addWidget(kindTitle);
    header->addLayout(names, 1);
    auto* copy = new QPushButton(symbolIcon("doc.on.doc"), qs(localized("Copy Install")));
    copy->setObjectName(QStringLiteral("copyInstall"));
    // The command is worked out now and stored in the handler, so a click only has to copy it.
    connect(copy, &QPushButton::clicked, this,
            [command = p.installCommand()] { QApplication::clipboard()->setText(qs(command)); });
    header->addWidget(copy);
    if (p.homepage) {
        auto* homepage = new QPushButton(symbolIcon("globe"), qs(localized("Homepage")));
        connect(homepage, &QPushButton::clicked, this, [workspace, url = *p.homepage] {
            // Without a workspace the button is still shown, but a click does nothing.
            if (workspace) workspace->openURL(url);
        });
        header->addWidget(homepage);
    }
    column->addLayout(header);

    if (!p.pills.empty()) {
        auto* pills = new QHBoxLayout;
        pills->setSpacing(8);
        for (const auto& pill : p.pills) {
            auto* button = new QToolButton;
            button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            button->setIcon(symbolIcon(pill.icon));
            button->setText(qs(pill.label));
            button->setAutoRaise(true);
            // A pill without an address gets neither the hand cursor nor a handler and serves only
            // as a label.
            if (pill.url) {
                button->setCursor(Qt::PointingHandCursor);
                connect(button, &QToolButton::clicked, this, [workspace, url = *pill.url] {
                    if (workspace) workspace->openURL(url);
                });
            }
            pills->addWidget(button);
        }
        pills->addStretch(1);
        column->addLayout(pills);
    }

    // Captures the local column by reference, so it can be used only while the constructor runs.
    // Titles are passed untranslated, since sectionTitle() looks them up.
    auto addSection = [&](const std::string& title, QWidget* content) {
        column->addWidget(sectionTitle(title));
        column->addWidget(content);
    };
    auto text = [](const std::string& t, bool mono = false) {
        auto* label = new QLabel(qs(t));
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (mono) label->setFont(QFont(QStringLiteral("monospace")));
        return label;
    };
    // From here on the order of the statements is the order on screen, and a missing part leaves
    // out its title as well.
    if (p.parsed.description) addSection("Description", text(*p.parsed.description));
    if (!p.parsed.installDetails.empty()) {
        std::string lines;
        // The line break goes before each line but the first, so "a" and "b" become "a\nb" without
        // an empty line at the end.
        for (const auto& detail : p.parsed.installDetails) lines += (lines.empty() ? "" : "\n") + detail;
        addSection("Installation", text(lines, true));
    }
    if (!p.sourceText.empty()) {
        auto* source = new QLabel;
        source->setObjectName(QStringLiteral("source"));
        if (p.sourceLink) {
            // Opened through the workspace (which takes web addresses only), never by the label.
            source->setText(QStringLiteral("<a href=\"#\">%1</a>").arg(qs(p.sourceText).toHtmlEscaped()));
            // The "#" the label reports is ignored; the address opened is the one captured here.
            // The visible text is escaped above, so a "<" in it cannot break the link's markup.
            connect(source, &QLabel::linkActivated, this, [workspace, url = *p.sourceLink](const QString&) {
                if (workspace) workspace->openURL(url);
            });
        } else {
            // The text is not escaped in this branch, so the format is set to plain to show it
            // literally.
            source->setTextFormat(Qt::PlainText);
            source->setText(qs(p.sourceText));
        }
        addSection("Source", source);
    }
    if (!p.parsed.dependencies.empty()) {
        // Filled before it joins the column, so the layout measures it with its chips in place.
        auto* chips = new FlowLayoutWidget(6);
        for (const auto& dependency : p.parsed.dependencies) {
            auto* chip = new QLabel(qs(dependency));
            chip->setContentsMargins(8, 4, 8, 4);
            chip->setStyleSheet(QStringLiteral("background: palette(midlight); border-radius: 6px;"));
            chips->addChip(chip);
        }
        column->addWidget(sectionTitle(p.dependenciesTitle));
        column->addWidget(chips);
    }
    if (!p.parsed.analyticsLines.empty()) {
        std::string lines;
        for (const auto& line : p.parsed.analyticsLines) lines += (lines.empty() ? "" : "\n") + line;
        addSection("Analytics", text(lines));
    }
    if (p.parsed.caveats) {
        auto* caveats = text(*p.parsed.caveats, true);
        caveats->setStyleSheet(QStringLiteral("color: #ff9f0a; background: rgba(255,159,10,20); padding: 12px; border-radius: 8px;"));
        addSection("Caveats", caveats);
    }
    auto* raw = new QToolButton;
    raw->setText(qs(localized("Raw Output")));
    raw->setCheckable(true);
    raw->setAutoRaise(true);
    auto* rawText = new QPlainTextEdit(qs(rawInfo));
    rawText->setReadOnly(true);
    // Hidden to match the unchecked button. From then on toggled() carries the checked state
    // straight to the visibility, so the two stay in step.
    rawText->setVisible(false);
    connect(raw, &QToolButton::toggled, rawText, &QWidget::setVisible);
    column->addWidget(raw);
    column->addWidget(rawText);
    // Takes the height left over, so that the sections stay together at the top.
    column->addStretch(1);
}

}  // namespace tandrel

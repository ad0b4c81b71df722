/*
 * Builds and shows the modal dialog that asks whether an application should move to its arm64
 * build. The texts, the facts and which choices are offered come from sheet_, and the dialog only
 * lays them out and reports the clicked choice back to it. Choosing Keep Intel or the install
 * button tells sheet_ first and then accepts, while Not Now and Escape just reject. Callers that
 * use present() get a window-modal dialog that deletes itself, with one callback run after it
 * finishes, whichever way it was closed.
 */
#include "ui/detail/ArchitectureMigrationSheetDialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings/Localization.h"
#include "ui/design/TDPalette.h"
#include "ui/detail/DetailWidgets.h"

namespace tandrel {

namespace {

// The rounded backdrop behind the fact rows. It paints only the background; the labels are child
// widgets and draw themselves on top.
class FactBox final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = TDPalette::color(TDPalette::Token::quaternaryText);
        // Scales the token's own alpha instead of replacing it, so a colour that is already
        // translucent gets fainter still: 0.5 would become 0.225.
        fill.setAlphaF(0.45f * fill.alphaF());
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(rect(), 8, 8);
    }
};

}  // namespace

// The sheet's last callback is left empty because closing is done here, through accept() and
// reject().
ArchitectureMigrationSheetDialog::ArchitectureMigrationSheetDialog(const AppWithUpdate& app,
                                                                   std::function<void(const AppWithUpdate&)> onConfirm,
                                                                   QWidget* parent)
    : QDialog(parent), sheet_(app, std::move(onConfirm), [] {}) {
    setObjectName(QStringLiteral("detail.migrationSheet"));
    setWindowTitle(qtext(ArchitectureMigrationConfirmationSheet::title()));
    // With the width fixed, a longer message wraps and makes the dialog taller, not wider.
    setFixedWidth(430);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(18);

    // The widgets below are created without a parent; the dialog takes ownership once their layout
    // is added to the outer one.
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* symbol = new QLabel;
    symbol->setFixedSize(44, 44);
    setSymbolPixmap(symbol, "cpu", 36, ThemeColour([] { return detailColor(DetailColor::accent); }));
    symbol->setAlignment(Qt::AlignCenter);
    header->addWidget(symbol);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = new DetailTextLabel(qtext(ArchitectureMigrationConfirmationSheet::title()), DetailColor::primary,
                                      detailFont(15, QFont::DemiBold, false));
    title->setObjectName(QStringLiteral("migration.title"));
    titles->addWidget(title);
    auto* name = new DetailTextLabel(qtext(app.installation.name), DetailColor::secondary, detailFont(11, QFont::Normal, false));
    name->setMaximumLines(2);
    titles->addWidget(name);
    header->addLayout(titles, 1);
    layout->addLayout(header);

    auto* message = new DetailTextLabel(qtext(sheet_.message()), DetailColor::primary, detailFont(10, QFont::Normal, false));
    message->setWordWrap(true);
    message->setObjectName(QStringLiteral("migration.message"));
    layout->addWidget(message);

    auto* box = new FactBox;
    box->setObjectName(QStringLiteral("migration.facts"));
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    int row = 0;
    for (const auto& fact : sheet_.facts()) {
        auto* label = new DetailTextLabel(qtext(fact.label), DetailColor::secondary, detailFont(9, QFont::Medium, false));
        label->setFixedWidth(70);
        auto* value = new DetailTextLabel(qtext(fact.value), DetailColor::primary, detailFont(9, QFont::Normal, false));
        value->setObjectName(QStringLiteral("migration.fact.%1").arg(row));
        // Plain text keeps a value that happens to contain markup from being rendered as rich
        // text.
        value->setTextFormat(Qt::PlainText);
        // The label has to exist first, since its own font measures the text. Eliding in the
        // middle keeps both the start and the end of a long value visible.
        value->setText(value->fontMetrics().elidedText(qtext(fact.value), Qt::ElideMiddle, 290));
        grid->addWidget(label, row, 0);
        grid->addWidget(value, row, 1);
        ++row;
    }
    layout->addWidget(box);

    auto* buttons = new QHBoxLayout;
    auto* notNow = new QPushButton(qtext(localized("Not Now")));
    notNow->setObjectName(QStringLiteral("migration.notNow"));
    // Buttons in a QDialog are auto-default unless told otherwise, so without this Enter could
    // trigger this button when it has the focus.
    notNow->setAutoDefault(false);
    buttons->addWidget(notNow);
    buttons->addStretch(1);
    if (sheet_.showsKeepIntel()) {
        auto* keepIntel = new QPushButton(qtext(localized("Keep Intel")));
        keepIntel->setObjectName(QStringLiteral("migration.keepIntel"));
        keepIntel->setAutoDefault(false);
        connect(keepIntel, &QPushButton::clicked, this, [this] {
            // The sheet is told before accept(), which emits finished, so a caller's onClosed runs
            // after the choice was passed on.
            sheet_.keepIntel();
            accept();
        });
        buttons->addWidget(keepIntel);
    }
    auto* install = new QPushButton(qtext(localized("Install arm64 Build")));
    install->setObjectName(QStringLiteral("migration.install"));
    install->setEnabled(sheet_.installAppleSiliconEnabled());
    // Enter triggers the install only while it can be chosen; a disabled button is not made the
    // default.
    install->setDefault(sheet_.installAppleSiliconEnabled());
    connect(install, &QPushButton::clicked, this, [this] {
        sheet_.installAppleSilicon();
        accept();
    });
    buttons->addWidget(install);
    layout->addLayout(buttons);
    // "Not Now" and Escape close without installing anything.
    connect(notNow, &QPushButton::clicked, this, &QDialog::reject);
}

ArchitectureMigrationSheetDialog* ArchitectureMigrationSheetDialog::present(
    const AppWithUpdate& app, std::function<void(const AppWithUpdate&)> onConfirm, std::function<void()> onClosed,
    QWidget* parent) {
    auto* dialog = new ArchitectureMigrationSheetDialog(app, std::move(onConfirm), parent);
    // The returned pointer dangles once the dialog has closed, so a caller that keeps it needs a
    // QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // finished covers accept and reject alike, and the result code is ignored. An empty onClosed
    // is allowed; calling it unchecked would throw.
    QObject::connect(dialog, &QDialog::finished, dialog, [onClosed = std::move(onClosed)](int) {
        if (onClosed) onClosed();
    });
    // open() returns at once, so the choice arrives later through the callbacks.
    dialog->open();
    return dialog;
}

}  // namespace tandrel

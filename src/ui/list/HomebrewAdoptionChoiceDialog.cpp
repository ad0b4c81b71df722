/*
 * Builds a window-modal dialog with one combo box for each installation whose cask has to be
 * picked. The choices are held by the sheet object, not by the widgets: the boxes are filled from
 * it, write each change back to it, and the two buttons ask it to cancel or confirm. The sheet
 * answers through two wrapped callbacks that also set answered_, which reject() reads to tell a
 * dialog still open from one already answered.
 */
#include "ui/list/HomebrewAdoptionChoiceDialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "settings/DisplaySettings.h"
#include "settings/Localization.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"

namespace tandrel {

namespace {

// Passes the length explicitly because a string_view need not end in a null character.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

// Created without a parent; the layout it is added to gives it one, and with it an owner.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

}  // namespace

HomebrewAdoptionChoiceDialog::HomebrewAdoptionChoiceDialog(std::vector<AppInstallation> apps,
                                                           std::function<void()> onCancel,
                                                           std::function<void(std::map<Uuid, std::string>)> onAdopt,
                                                           QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("homebrewAdoptionChoiceSheet"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(460, 280);
    // Every way out runs exactly one of the two callbacks.
    sheet_ = std::make_unique<HomebrewAdoptionChoiceSheet>(
        std::move(apps),
        [this, onCancel = std::move(onCancel)] {
            // Set before the callback runs, so a reject() reached from inside the callback does
            // not cancel a second time.
            answered_ = true;
            if (onCancel) onCancel();
        },
        [this, onAdopt = std::move(onAdopt)](std::map<Uuid, std::string> tokens) {
            answered_ = true;
            if (onAdopt) onAdopt(std::move(tokens));
        });
    // Has to come before the form is built, since the boxes take their initial entry from
    // selection().
    sheet_->fillDefaults();

    const double scale = currentTextScale();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(20, 20, 20, 20);
    headerLayout->setSpacing(6);
    auto* title = new QLabel(text(localized("Choose Homebrew Casks")));
    QFont titleFont = title->font();
    // Scaled pixel sizes are rounded to whole pixels: at a scale of 1.25, 18 becomes 22.5 and then
    // 23.
    titleFont.setPixelSize(int(std::lround(18 * scale)));
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    auto* message = new QLabel(text(localized(
        "Some apps match more than one Homebrew cask. Pick the cask Tandrel should adopt before continuing.")));
    message->setWordWrap(true);
    QFont messageFont = message->font();
    messageFont.setPixelSize(int(std::lround(12 * scale)));
    message->setFont(messageFont);
    bindTextColour(message, TDPalette::Token::secondaryText);
    headerLayout->addWidget(title);
    headerLayout->addWidget(message);
    layout->addWidget(header);
    layout->addWidget(divider());

    auto* form = new QWidget;
    auto* formLayout = new QFormLayout(form);
    formLayout->setContentsMargins(20, 16, 20, 16);
    for (const auto& picker : sheet_->appsNeedingChoice()) {
        auto* box = new QComboBox;
        box->setObjectName(QStringLiteral("cask.") + QString::fromStdString(picker.installationId.text()));
        for (const auto& option : picker.options)
            box->addItem(QString::fromStdString(option.label), QString::fromStdString(option.token));
        // findData() gives -1 for a token the box lacks; max() turns that into 0, the first entry.
        box->setCurrentIndex(std::max(0, box->findData(QString::fromStdString(sheet_->selection(picker.installationId)))));
        // Connected only after filling and preselecting, so those index changes do not reach
        // choose(). The id is captured by value because the slot outlives the loop's picker
        // reference.
        connect(box, &QComboBox::currentIndexChanged, this, [this, box, id = picker.installationId](int) {
            sheet_->choose(id, box->currentData().toString().toStdString());
        });
        formLayout->addRow(QString::fromStdString(picker.title), box);
    }
    layout->addWidget(form, 1);
    layout->addWidget(divider());

    auto* footer = new QWidget;
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(16, 16, 16, 16);
    footerLayout->addStretch(1);
    auto* cancel = new QPushButton(text(localized("Cancel")));
    cancel->setObjectName(QStringLiteral("choice.cancel"));
    // Push buttons in a QDialog are auto-default unless told otherwise; with this off on both,
    // Enter in the form triggers neither answer.
    cancel->setAutoDefault(false);
    auto* adopt = new QPushButton(text(localized("Adopt with Selected Casks")));
    adopt->setObjectName(QStringLiteral("choice.adopt"));
    adopt->setAutoDefault(false);
    QPalette adoptPalette = adopt->palette();
    adoptPalette.setColor(QPalette::Button, TDPalette::color(TDPalette::Token::accent));
    adoptPalette.setColor(QPalette::ButtonText, Qt::white);
    adopt->setPalette(adoptPalette);
    footerLayout->addWidget(cancel);
    footerLayout->addWidget(adopt);
    layout->addWidget(footer);

    connect(cancel, &QPushButton::clicked, this, [this] {
        sheet_->cancel();
        // The qualified call skips this class's reject(), as the sheet has just been cancelled.
        QDialog::reject();
    });
    connect(adopt, &QPushButton::clicked, this, [this] {
        sheet_->confirm();
        accept();
    });
}

// QDialog routes Escape and closing the visible window here; the buttons' handlers do not pass
// through it.
void HomebrewAdoptionChoiceDialog::reject() {
    // Escape or the window's close button: a cancel.
    if (!answered_) sheet_->cancel();
    QDialog::reject();
}

}  // namespace tandrel

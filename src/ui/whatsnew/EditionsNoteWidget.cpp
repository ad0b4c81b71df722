/*
 * Shows the note about two installed editions of an application and carries out its three buttons
 * through EditionActions. The texts are read once, in the constructor; later refresh() updates
 * just the remove button. Removal takes two steps, a request and then an answer in a message box,
 * and the pending request is held by the actions object, not by the widget. Failures are left in
 * editionActionError, which the widget shows after each action and clears when the box closes.
 */
#include "ui/whatsnew/EditionsNoteWidget.h"

#include "ui/design/ThemeBinding.h"
#include "ui/shell/QtAlertPresenter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/design/TDPalette.h"
#include "ui/whatsnew/CardFrame.h"

namespace tandrel {
namespace {

// Passes the length along, because a string_view need not end in a null character.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

EditionsNoteWidget::EditionsNoteWidget(EditionActions& actions, AppWithUpdate displayed, AppInstallation newerEdition,
                                       QWidget* parent)
    : QWidget(parent), actions_(actions), displayed_(std::move(displayed)), newerEdition_(std::move(newerEdition)) {
    setObjectName(QStringLiteral("editions.note"));
    // Built from the members, since the constructor's parameters have been moved from by now.
    const EditionActions::Note note = actions_.editionsNote(displayed_, newerEdition_);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    auto* title = new QLabel(qs(note.title), this);
    title->setFont(scaledFont(13, QFont::DemiBold));
    stack->addWidget(title);
    auto* message = new QLabel(qs(note.message), this);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    bindTextColour(message, TDPalette::Token::secondaryText);
    stack->addWidget(message);
    // This line appears only when the note carries such a text.
    if (note.maintenanceUnavailable) {
        auto* line = new QLabel(qs(*note.maintenanceUnavailable), this);
        line->setObjectName(QStringLiteral("editions.maintenanceUnavailable"));
        line->setWordWrap(true);
        bindTextColour(line, TDPalette::Token::secondaryText);
        stack->addWidget(line);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    auto* openNewer = new QPushButton(QStringLiteral("Open newer version"), this);
    auto* checkMaintenance = new QPushButton(QStringLiteral("Check maintenance updates"), this);
    checkMaintenance->setToolTip(QStringLiteral("Open this edition, then choose Help > Check for Product Updates"));
    remove_ = new QPushButton(QStringLiteral("Remove older copy\u2026"), this);
    remove_->setObjectName(QStringLiteral("editions.remove"));
    remove_->setEnabled(note.removeEnabled);
    for (QPushButton* button : {openNewer, checkMaintenance, remove_}) buttons->addWidget(button);
    buttons->addStretch(1);
    stack->addLayout(buttons);

    connect(openNewer, &QPushButton::clicked, this, [this] {
        actions_.openEditionIfUnchanged(newerEdition_);
        showFailureIfAny();
    });
    // This opens the displayed edition, not the newer one; the check itself is left to the user,
    // as the tool tip explains.
    connect(checkMaintenance, &QPushButton::clicked, this, [this] {
        actions_.openEditionIfUnchanged(displayed_.installation);
        showFailureIfAny();
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        // The request comes first: removalMessage(), removeOlderEdition() and cancelRemoval() take
        // no edition, so they rely on the one named here.
        actions_.requestRemoval(displayed_.installation);
        confirmRemoval();
    });
}

void EditionsNoteWidget::refresh() {
    // Asks for the whole note again but uses just the flag; title and message stay as first built.
    remove_->setEnabled(actions_.editionsNote(displayed_, newerEdition_).removeEnabled);
}

void EditionsNoteWidget::confirmRemoval() {
    auto* box = makeAlertBox(QMessageBox::Warning, qs(EditionActions::removalTitle), qs(actions_.removalMessage()),
                             QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("editions.removalConfirmation"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton* move = box->addButton(QStringLiteral("Move to Trash"), QMessageBox::DestructiveRole);
    // Cancel answers both Enter and Escape, so moving the copy to the trash takes a deliberate
    // choice.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // open() returns at once, so the answer is handled when the box finishes. Any end other than
    // "Move to Trash", such as closing the box, cancels the request.
    connect(box, &QMessageBox::finished, this, [this, box, move](int) {
        if (box->clickedButton() == move) {
            actions_.removeOlderEdition();
            showFailureIfAny();
        } else {
            actions_.cancelRemoval();
        }
    });
    box->open();
}

void EditionsNoteWidget::showFailureIfAny() {
    // An empty error means the last action reported no failure, and no box opens.
    if (!actions_.editionActionError) return;
    auto* box = makeAlertBox(QMessageBox::Warning, qs(EditionActions::failureTitle),
                             QString::fromStdString(*actions_.editionActionError), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("editions.removalError"));
    // The error stays set while the box is open and is cleared on closing, so the next successful
    // action does not show it again.
    connect(box, &QMessageBox::finished, this, [this](int) { actions_.editionActionError.reset(); });
    box->open();
}

}  // namespace tandrel

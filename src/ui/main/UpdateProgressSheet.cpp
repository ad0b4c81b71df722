/*
 * Lists the engine's active update operations as plain text lines above a button that rejects the
 * dialog. The constructor builds the frame once and subscribes to the engine. After that, a change
 * of the activeOperations field makes rebuild() drop the old lines and write new ones from the
 * engine's current list.
 */
#include "ui/main/UpdateProgressSheet.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/ActiveUpdateOperation.h"
#include "engine/UpdateEngine.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

}  // namespace

UpdateProgressSheet::UpdateProgressSheet(UpdateEngine& engine, QWidget* parent) : QDialog(parent), engine_(engine) {
    setObjectName(QStringLiteral("updateProgress"));
    setWindowTitle(text(localized("Updates")));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(680, 480);
    auto* layout = new QVBoxLayout(this);
    auto* list = new QWidget;
    rows_ = new QVBoxLayout(list);
    rows_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list);
    layout->addStretch(1);
    auto* buttons = new QDialogButtonBox;
    QPushButton* close = buttons->addButton(text(localized("Close")), QDialogButtonBox::RejectRole);
    close->setObjectName(QStringLiteral("updateProgress.close"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    changes_ = engine_.didChange.subscribe([this](UpdateEngine::Field field) {
        if (field == UpdateEngine::Field::activeOperations) rebuild();
    });
    rebuild();
}

// Ends the subscription first, because its callback reaches rows_ through this and must not run
// while the dialog is being taken apart.
UpdateProgressSheet::~UpdateProgressSheet() { changes_.reset(); }

void UpdateProgressSheet::rebuild() {
    // takeAt() gives up the layout item but leaves its widget a child of the list, so both are
    // deleted. The loop ends when the emptied layout returns null.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto& operations = engine_.activeOperations();
    if (operations.empty()) {
        auto* empty = new QLabel(text(localized("No Active Updates")));
        empty->setObjectName(QStringLiteral("updateProgress.empty"));
        empty->setAlignment(Qt::AlignHCenter);
        empty->setContentsMargins(0, 40, 0, 0);
        rows_->addWidget(empty);
        return;
    }
    for (const auto& operation : operations) {
        if (!operation) continue;
        auto* row = new QLabel(text(operation->installation().name) + QStringLiteral("  \u00B7  ") +
                               text(rawValue(operation->state())));
        row->setObjectName(QStringLiteral("updateProgress.row"));
        // Keeps an application name that contains markup from being rendered as rich text.
        row->setTextFormat(Qt::PlainText);
        rows_->addWidget(row);
    }
}

}  // namespace tandrel

/*
 * Shows the operations of an UpdateProgressView as a scrolling list in a dialog, under a bar for
 * clearing finished ones and closing. The constructor builds the fixed frame once, then subscribes
 * to the view's operationsChanged; at each such signal rebuild() throws the list's content away
 * and makes it afresh. Between rebuilds, one subscription per operation keeps "Clear Completed" in
 * step with state changes, while the rows follow their operations themselves.
 */
#include "ui/progress/UpdateProgressWidget.h"
#include "ui/design/FocusRing.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/main/KeyboardShortcutStore.h"
#include "app/progress/UpdateProgressView.h"
#include "settings/Localization.h"
#include "ui/design/SymbolIcon.h"
#include "ui/design/TDPalette.h"
#include "ui/design/ThemeBinding.h"
#include "ui/main/ShortcutKeyMapping.h"
#include "ui/progress/UpdateOperationRowWidget.h"
#include "ui/whatsnew/CardFrame.h"

namespace tandrel {

namespace {

// The length is taken from the view, so the bytes need no terminating null; they are read as
// UTF-8.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), qsizetype(value.size())); }

// Makes a one-pixel line with no parent; the layout it is added to gives it one. A plain HLine is
// painted in the widget's foreground colour, which is why the border colour is bound as a text
// colour.
QFrame* separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    bindTextColour(line, TDPalette::Token::panelBorder);
    return line;
}

}  // namespace

UpdateProgressWidget::UpdateProgressWidget(std::unique_ptr<UpdateProgressView> view, WorkspaceIconProviding& icons,
                                           KeyboardShortcutStore& shortcuts, QWidget* parent)
    : QDialog(parent), view_(std::move(view)), icons_(icons), shortcuts_(shortcuts) {
    setObjectName(QStringLiteral("updateProgress"));
    setWindowTitle(text(localized("Updates")));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(680, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The toolbar: the title, "Clear Completed" and "Close".
    auto* bar = new QWidget;
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 12, 16, 12);
    auto* title = new QLabel(text(localized("Updates")));
    title->setObjectName(QStringLiteral("updateProgress.title"));
    title->setFont(scaledFont(13, QFont::DemiBold));
    barLayout->addWidget(title);
    barLayout->addStretch(1);
    clear_ = new QPushButton(text(localized("Clear Completed")));
    clear_->setObjectName(QStringLiteral("updateProgress.clearCompleted"));
    clear_->setShortcut(keySequence(shortcuts_.configuredShortcut("clearJobs")));
    connect(clear_, &QPushButton::clicked, this, [this] { view_->clearCompleted(); });
    barLayout->addWidget(clear_);
    auto* close = new QPushButton(text(localized("Close")));
    close->setObjectName(QStringLiteral("updateProgress.close"));
    // Push buttons in a dialog are auto-default, so without this Close could become the button
    // that Return presses.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);  // Escape rejects the dialog too
    barLayout->addWidget(close);
    layout->addWidget(bar);
    layout->addWidget(separator());

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("updateProgress.list"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    ringFocusOf(scroll);  // its frameless style shows no focus
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    // The layout is installed before setWidget(), which QScrollArea needs to manage the widget's
    // size.
    rows_ = new QVBoxLayout(list);
    rows_->setContentsMargins(16, 8, 16, 8);
    rows_->setSpacing(8);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);

    // rebuild() uses both clear_ and rows_, so the subscription and the first fill wait until the
    // frame is complete.
    changes_ = view_->operationsChanged.subscribe([this] { rebuild(); });
    rebuild();
}

// Drops the subscriptions before any member goes, so that no signal can reach rebuild() or clear_
// during destruction.
UpdateProgressWidget::~UpdateProgressWidget() {
    changes_.reset();
    operationChanges_.clear();
}

// Starts from nothing each time: the old per-operation subscriptions go first, or every rebuild
// would add another set for the same operations.
void UpdateProgressWidget::rebuild() {
    operationChanges_.clear();
    // takeAt() hands over the layout item but not its widget, so both are deleted. For the
    // stretch, widget() is null and deleting it does nothing.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    clear_->setEnabled(view_->canClearCompleted());
    // Read again here, so a changed shortcut takes effect at the next rebuild.
    clear_->setShortcut(keySequence(shortcuts_.configuredShortcut("clearJobs")));
    if (view_->showsEmptyState()) {
        auto* empty = new QWidget;
        empty->setObjectName(QStringLiteral("updateProgress.emptyState"));
        auto* column = new QVBoxLayout(empty);
        column->setContentsMargins(0, 40, 0, 0);
        column->setSpacing(8);
        auto* symbol = new QLabel;
        setSymbolPixmap(symbol, "arrow.down.circle", 28, TDPalette::Token::secondaryText);
        symbol->setAlignment(Qt::AlignHCenter);
        column->addWidget(symbol);
        auto* label = new QLabel(text(localized("No Active Updates")));
        label->setObjectName(QStringLiteral("updateProgress.empty"));
        label->setAlignment(Qt::AlignHCenter);
        label->setFont(scaledFont(13, QFont::Medium));
        bindTextColour(label, TDPalette::Token::secondaryText);
        column->addWidget(label);
        rows_->addWidget(empty);
        rows_->addStretch(1);
        return;
    }
    bool first = true;
    for (const auto& operation : view_->operations()) {
        // Skipped before the separator is added, so a null entry leaves no stray line: A, null, B
        // gives A, separator, B.
        if (!operation) continue;
        if (!first) rows_->addWidget(separator());
        first = false;
        rows_->addWidget(new UpdateOperationRowWidget(operation, *view_, icons_));
        // An operation that finishes enables "Clear Completed" at once.
        operationChanges_.push_back(operation->didChange.subscribe([this](ActiveUpdateOperation::Field field) {
            // Only a state change can matter to the button; other fields, which may change often,
            // are left to the row.
            if (field == ActiveUpdateOperation::Field::state) clear_->setEnabled(view_->canClearCompleted());
        }));
    }
    // Takes up the spare height, so a few rows stay at the top instead of spreading out.
    rows_->addStretch(1);
}

}  // namespace tandrel

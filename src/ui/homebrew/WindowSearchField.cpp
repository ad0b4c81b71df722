/*
 * Keeps a search field and the window's shared search state in step, in both directions. Typing
 * stores the text in the AppState; its change signal comes back to sync(), which shows or hides
 * the widget, copies the text over where it differs and answers a pending focus request.
 * Dismissing the field resets the same state and drops the focus.
 */
#include "ui/homebrew/WindowSearchField.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "settings/AppState.h"
#include "ui/list/LiquidGlassSearchField.h"

namespace tandrel {

WindowSearchField::WindowSearchField(AppState& appState, const QString& placeholder, QWidget* parent)
    : QWidget(parent), appState_(appState) {
    setObjectName(QStringLiteral("windowSearch"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    field_ = new LiquidGlassSearchField(placeholder);
    layout->addWidget(field_);
    connect(field_, &LiquidGlassSearchField::textEdited, this,
            [this](const QString& text) { appState_.setSearchText(text.toStdString()); });
    field_->onDismiss = [this] {
        appState_.setIsSearchActive(false);
        appState_.setSearchText({});
        field_->setExternalFocus(false);
    };
    changed_ = appState_.didChange.subscribe([this](AppState::Field field) {
        if (field == AppState::Field::isSearchActive || field == AppState::Field::searchText ||
            field == AppState::Field::searchFieldShouldFocus)
            sync();
    });
    sync();
}

// Both callbacks hold `this`. The field is a child widget, deleted later by QWidget's own
// destructor, so it must not be able to call back by then.
WindowSearchField::~WindowSearchField() {
    changed_.reset();
    field_->onDismiss = nullptr;
}

void WindowSearchField::setPlaceholder(const QString& placeholder) {
    field_->lineEdit()->setPlaceholderText(placeholder);
    field_->lineEdit()->setAccessibleName(placeholder);
}

void WindowSearchField::sync() {
    const bool shown = appState_.isSearchActive();
    // Before it has a parent, showing it would make it a window of its own.
    if (parentWidget()) setVisible(shown);
    else if (!shown) hide();
    const QString text = QString::fromStdString(appState_.searchText());
    // While the user types, the stored text already equals the field's, so it is not set again.
    if (field_->text() != text) field_->setText(text);
    // A focus request made while the field was hidden is answered when it shows.
    if (shown && appState_.searchFieldShouldFocus()) {
        field_->setExternalFocus(true);
        // A request is used up once answered; a nested sync() finds it cleared and stops there.
        appState_.setSearchFieldShouldFocus(false);
    }
}

}  // namespace tandrel

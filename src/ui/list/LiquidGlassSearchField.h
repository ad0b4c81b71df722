#pragma once

#include <QWidget>
#include <functional>

class QLineEdit;
class QToolButton;

namespace tandrel {

// The search input: a one-line field with a magnifying glass and a clear button on a translucent
// rounded panel (opaque in the funky theme) whose outline and shadow turn red while it has focus.
// It owns no data: the host keeps the text (`setText`, `textEdited`) and, when it wants to, the
// focus flag (`setExternalFocus`, `focusChanged`). Escape first clears the text, then dismisses.
class LiquidGlassSearchField final : public QWidget {
    Q_OBJECT
public:
    LiquidGlassSearchField(const QString& placeholder, QWidget* parent = nullptr);

    // Called right after the control emptied the text (clear button or Escape).
    std::function<void()> onClear;
    // Called when Escape arrives while the text is already empty.
    std::function<void()> onDismiss;

    QString text() const;
    // The host's text; the field shows it without telling `textEdited`.
    void setText(const QString& text);
    // The host's focus flag: true takes keyboard focus, false gives it up.
    void setExternalFocus(bool focused);
    bool isFocused() const;
    bool clearButtonShown() const;

    QLineEdit* lineEdit() const { return edit_; }
    QToolButton* clearButton() const { return clear_; }

    // For a host that shows the field later: makes its style, glyphs and pictures ready now, so
    // that its first showing and the first letter typed do not wait for them. Only while hidden.
    void prepare();

    // Presses the clear button, and delivers the exit command (Escape), as the user would.
    void pressClear();
    void exitCommand();

Q_SIGNALS:
    // Typing, the clear button and Escape write the text through this.
    void textEdited(const QString& text);
    // The user moved keyboard focus into (true) or out of (false) the field.
    void focusChanged(bool focused);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void emptyText();
    void updateClearButton();
    void prepareClearButton();

    QLineEdit* edit_;
    QToolButton* clear_;
    bool clearButtonReady_ = false;
};

}  // namespace tandrel

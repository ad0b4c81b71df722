#pragma once

#include <QWidget>

class QPlainTextEdit;
class QPushButton;

namespace tandrel {

// A command the user copies to run it elsewhere (a terminal, an administrator's shell): a
// read-only, monospaced field that shows the whole of it, one command per line, with a Copy
// button beside it. A command longer than the field wraps only at its spaces, never inside a
// word (a path or an option stays on one line, as it must be typed); a word wider than the field
// scrolls sideways. Selecting and copying part of it gives exactly the characters shown; Copy
// gives the whole text. The field is as tall as its lines at its width.
class CommandField final : public QWidget {
    Q_OBJECT
public:
    // Where the Copy button stands: beside the field, or under its right end where the field
    // needs the whole width (a narrow page).
    enum class CopyButton { beside, below };
    explicit CommandField(CopyButton placement = CopyButton::beside, QWidget* parent = nullptr);

    void setCommand(const QString& command);
    QString command() const { return command_; }
    // What a screen reader names the field and the button ("Command that starts the helper").
    void setAccessibleNames(const QString& field, const QString& copy);

    QPlainTextEdit* textField() const { return text_; }
    QPushButton* copyButton() const { return copy_; }

    // The text the field lays out: `command` with a word joiner between any two characters
    // that are not spaces, so that a line breaks only at a space.
    static QString unbreakableWords(const QString& command);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitHeight();

    QString command_;
    QPlainTextEdit* text_ = nullptr;
    QPushButton* copy_ = nullptr;
};

}  // namespace tandrel

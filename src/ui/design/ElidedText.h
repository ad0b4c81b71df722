#pragma once

#include <QLabel>
#include <QString>

class QFont;

namespace tandrel {

// A text of any length (an application's name, an error's message) for a place with room for
// `maximumLines` lines of `width` pixels: the text itself when it fits; otherwise its first lines
// as they wrap there (at spaces, inside a word only when one word is wider than a line), joined
// with line breaks, the last one cut with an ellipsis. The one rule for such texts; whoever shows a
// cut text also offers the whole of it (a tooltip).
QString elidedToLines(const QString& text, const QFont& font, int width, int maximumLines);

// A label for such a text: at most `maximumLines` lines (wrapped when more than one) at whatever
// width its layout gives it, the whole text in the tooltip when it is cut. It asks for the room of
// the whole text but takes less without spilling over its neighbours. Without a limit (0, the
// default) it is a plain label; with one, its text is set with setFullText.
class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setMaximumLines(int lines);
    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitLines();

    int maximumLines_ = 0;
    QString full_;
};

}  // namespace tandrel

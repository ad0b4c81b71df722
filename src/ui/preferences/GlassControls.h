#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/design/TDPalette.h"

class QComboBox;
class QHBoxLayout;
class QVBoxLayout;

namespace tandrel {

// One line of text drawn as it is (never read as markup or a format), in a palette token resolved
// at every repaint, so a theme change shows without rebuilding it. The size is a design size
// times the text scale in force when the text is made.
class TokenText final : public QWidget {
    Q_OBJECT
public:
    TokenText(std::string text, double size, QFont::Weight weight, TDPalette::Token token, double opacity = 1.0,
              QWidget* parent = nullptr);
    // A fixed colour instead of a token (the titles of the glass panels).
    void setColorProvider(std::function<QColor()> provider);
    void setColorToken(TDPalette::Token token, double opacity = 1.0);
    // A size that does not follow the text scale.
    void setUnscaledSize(double size, QFont::Weight weight);
    // Breaks the text into lines at word boundaries where the width asks for it (else it is cut
    // with an ellipsis).
    void setWordWrap(bool wrap);
    bool hasHeightForWidth() const override { return wrap_; }
    int heightForWidth(int width) const override;

    const std::string& text() const { return text_; }
    void setText(std::string text);
    // The text can be taken: a double or triple click (or Ctrl+A) selects all of it, Ctrl+C and
    // the context menu's Copy copy it.
    void setSelectable(bool selectable);
    bool isSelected() const { return selected_; }
    double pointSize() const { return size_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::string text_;
    bool selectable_ = false;
    bool selected_ = false;
    double size_;
    TDPalette::Token token_;
    double opacity_;
    std::function<QColor()> provider_;
    bool wrap_ = false;
};

// A rounded panel: the content inset by `padding` on a rounded rectangle of `cornerRadius` filled
// with the panel background, with a 1-point panel-border outline inside its edge. No shadow, no
// size of its own.
class GlassPanel final : public QWidget {
    Q_OBJECT
public:
    GlassPanel(double cornerRadius, int padding, QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return layout_; }
    double cornerRadius() const { return cornerRadius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_;
    QVBoxLayout* layout_;
};

// A heading (11 points, semibold, the section-title colour) over a glass panel of radius 10
// without padding whose rows touch each other and the panel's edges.
class TitledGlassPanel final : public QWidget {
    Q_OBJECT
public:
    explicit TitledGlassPanel(const std::string& title, QWidget* parent = nullptr);
    void addRow(QWidget* row);
    TokenText* titleText() const { return title_; }
    GlassPanel* panel() const { return panel_; }
    // The rows in order.
    std::vector<QWidget*> rows() const;

private:
    TokenText* title_;
    GlassPanel* panel_;
};

// A settings row: the label (13 points, primary text at 90 %) with an optional subtitle under it
// (11 points, secondary text), a flexible space and the caller's control, padded 16 points at the
// sides and 10 above and below; a divider in the panel-border colour, inset 16 points from the
// leading edge, under the row when `showDivider` is set. Texts are shown as given (the caller
// looks up translations).
class GlassRow : public QWidget {
    Q_OBJECT
public:
    GlassRow(const std::string& label, const std::optional<std::string>& subtitle, bool showDivider, QWidget* content,
             QWidget* parent = nullptr);

    TokenText* labelText() const { return label_; }
    TokenText* subtitleText() const { return subtitle_; }
    QWidget* content() const { return content_; }
    // Replaces the subtitle's text (a row made with a subtitle).
    void setSubtitle(const std::string& subtitle);
    bool showsDivider() const { return divider_ != nullptr; }
    QWidget* divider() const { return divider_; }
    // Dims the whole row to 50 % and makes its control inactive.
    void setRowDisabled(bool disabled);
    bool isRowDisabled() const { return disabled_; }
    // A press anywhere on the row clicks its control (a row that is one action, such as "Add…").
    void makeWholeRowClickable();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool wholeRowClickable_ = false;
    TokenText* label_;
    TokenText* subtitle_ = nullptr;
    QWidget* content_;
    QWidget* divider_ = nullptr;
    bool disabled_ = false;
};

// The small switch of a toggle row: the accent track when on.
class GlassSwitch final : public QAbstractButton {
    Q_OBJECT
public:
    explicit GlassSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A row whose control is a switch showing `isOn`; flipping it calls `onChange` with the new value
// (the owner writes the setting). Disabled: the switch takes no clicks and the row is dimmed.
class GlassToggleRow final : public GlassRow {
    Q_OBJECT
public:
    GlassToggleRow(const std::string& label, const std::optional<std::string>& subtitle, bool showDivider, bool isOn,
                   std::function<void(bool)> onChange, bool isDisabled = false, QWidget* parent = nullptr);
    GlassSwitch* toggle() const { return toggle_; }
    // Shows a value written elsewhere, without calling `onChange`.
    void showValue(bool isOn);

private:
    GlassSwitch* toggle_;
};

// A pop-up menu of options at its natural size, as a row's control or on its own: `labels` in
// menu order; `selected` the index shown, none for a value that is not among the options (no
// entry is chosen then). Choosing an entry calls `onSelect` with its index.
QComboBox* makeGlassPicker(const std::vector<std::string>& labels, std::optional<std::size_t> selected,
                           std::function<void(std::size_t)> onSelect, bool isDisabled = false);
// Shows another selection without calling the picker's handler.
void showPickerSelection(QComboBox* picker, std::optional<std::size_t> selected);

// A row whose control is a picker (makeGlassPicker); disabled: inactive and dimmed.
class GlassPickerRow final : public GlassRow {
    Q_OBJECT
public:
    GlassPickerRow(const std::string& label, const std::optional<std::string>& subtitle, bool showDivider,
                   const std::vector<std::string>& optionLabels, std::optional<std::size_t> selected,
                   std::function<void(std::size_t)> onSelect, bool isDisabled = false, QWidget* parent = nullptr);
    QComboBox* picker() const { return picker_; }

private:
    QComboBox* picker_;
};

}  // namespace tandrel

#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <string>
#include <string_view>

#include "app/detail/DetailHeader.h"
#include "ui/design/ElidedText.h"
#include "ui/design/SymbolIcon.h"

namespace tandrel {

// Small painted pieces of the detail pane. Colours are palette tokens resolved at every paint, and
// font sizes are points multiplied by the text scale.

QString qtext(std::string_view text);
QColor detailColor(DetailColor color);
// The system font at `points` × text scale.
QFont detailFont(double points, QFont::Weight weight = QFont::Normal, bool scaled = true);

// A symbol followed by a text, both in one colour; the colour is resolved when painted.
class DetailSymbolLabel final : public QWidget {
    Q_OBJECT
public:
    DetailSymbolLabel(DetailLabel label, double symbolPoints, double textPoints, QFont::Weight weight = QFont::Normal,
                      QWidget* parent = nullptr);
    const DetailLabel& label() const { return label_; }
    QString text() const { return qtext(label_.text); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The text as painted at the label's width: whole, or cut with an ellipsis (the tooltip then
    // begins with the whole text).
    QString shownText() const;

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    DetailLabel label_;
    QFont font_;
    int symbolSize_;
};

// A label whose text colour is a detail colour, resolved at every paint. A text of unbounded
// length (a name, an error) is limited with setMaximumLines (ElidingLabel); others show whole.
class DetailTextLabel final : public ElidingLabel {
    Q_OBJECT
public:
    DetailTextLabel(const QString& text, DetailColor color, QFont font, QWidget* parent = nullptr);
    void setOpacity(double opacity) {
        opacity_ = opacity;
        applyColor();
    }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The palette's text colours set to the detail colour (the theme's, resolved now).
    void applyColor();

    DetailColor color_;
    double opacity_ = 1;
};

// The white bold text on the accent gradient capsule of the header's actions. Without a click
// handler it is the "Updating" capsule (drawn at 60 % opacity).
class DetailCapsuleButton final : public QAbstractButton {
    Q_OBJECT
public:
    DetailCapsuleButton(const QString& title, QWidget* parent = nullptr);
    void setLeadingSymbol(std::string symbol) { symbol_ = std::move(symbol); }
    void setFillOpacity(double opacity) { fillOpacity_ = opacity; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    double fillOpacity_ = 1;
};

// A borderless button showing one symbol (Cancel, Retry, Dismiss, the licence icons).
class DetailIconButton final : public QAbstractButton {
    Q_OBJECT
public:
    DetailIconButton(std::string symbol, DetailColor color, int symbolSize, int frame, QWidget* parent = nullptr);
    void setBackgroundOpacity(double opacity) { backgroundOpacity_ = opacity; }
    QSize sizeHint() const override { return {frame_, frame_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    DetailColor color_;
    int symbolSize_;
    int frame_;
    double backgroundOpacity_ = 0;
    double symbolOpacity_ = 1;
};

// The amber stability pill ("BETA").
class DetailPill final : public QWidget {
    Q_OBJECT
public:
    explicit DetailPill(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
};

}  // namespace tandrel

/*
 * Draws a focus ring, either directly through a painter or by an overlay laid on a widget that
 * another class paints. The overlay watches its target's events to keep its size, its place on top
 * and its drawing up to date; whether the ring shows is decided when it paints.
 */
#include "ui/design/FocusRing.h"

#include <QPainter>
#include <QPen>
#include <QEvent>
#include <QWidget>

#include "ui/design/TDPalette.h"

namespace tandrel {

bool showsFocusRing(const QWidget& widget) {
    return widget.hasFocus() && widget.window() && widget.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void paintFocusRing(QPainter& painter, const QRectF& rect, double radius, std::optional<QColor> colour) {
    constexpr double kWidth = 2;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(colour ? *colour : TDPalette::color(TDPalette::Token::accent), kWidth));
    // The pen is centred on its path, so a 2-wide line needs an inset of 1 to stay inside the
    // rect; a radius of 4 becomes 3 to keep the outer edge at 4.
    const QRectF ring = rect.adjusted(kWidth / 2, kWidth / 2, -kWidth / 2, -kWidth / 2);
    const double corner = std::max(0.0, radius - kWidth / 2);
    painter.drawRoundedRect(ring, corner, corner);
    painter.restore();
}

namespace {

// Lies over its widget, takes no input, and draws the ring while the widget shows its focus.
class FocusRingOverlay final : public QWidget {
public:
    // As a child of its target the overlay is deleted with it, so target_ stays valid for the
    // overlay's life.
    FocusRingOverlay(QWidget* target, double radius) : QWidget(target), target_(target), radius_(radius) {
        setObjectName(QStringLiteral("focusRing"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        target->installEventFilter(this);
        follow();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == target_) {
            switch (event->type()) {
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::Resize:
            case QEvent::Show:
            // A child added later would lie above the overlay, so follow() raises it again.
            case QEvent::ChildAdded: follow(); break;
            default: break;
            }
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        if (!showsFocusRing(*target_)) return;
        QPainter painter(this);
        paintFocusRing(painter, QRectF(rect()), radius_);
    }

private:
    // Over the whole widget and above its children (a scroll area's viewport among them).
    void follow() {
        setGeometry(target_->rect());
        raise();
        show();
        update();
    }

    QWidget* target_;
    double radius_;
};

}  // namespace

void ringFocusOf(QWidget* widget, double radius) {
    // A second call for the same widget changes nothing: the first overlay stays, with its first
    // radius.
    for (QObject* child : widget->children())
        if (dynamic_cast<FocusRingOverlay*>(child)) return;
    new FocusRingOverlay(widget, radius);
}

}  // namespace tandrel

#pragma once

#include <QColor>
#include <QWidget>
#include <functional>

namespace tandrel {

// A rounded card behind its children: a fill and an optional 1 pt border inside the edge, both
// resolved from the palette at every repaint.
class CardFrame final : public QWidget {
public:
    CardFrame(double radius, std::function<QColor()> fill, std::function<QColor()> border = {}, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    std::function<QColor()> fill_;
    std::function<QColor()> border_;
};

// A font of the given base size, multiplied by the text scale.
QFont scaledFont(double size, QFont::Weight weight = QFont::Normal);

}  // namespace tandrel

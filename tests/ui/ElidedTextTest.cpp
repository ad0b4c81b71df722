// The label for texts of unbounded length (names, errors) used by the history cards, the progress
// rows and the detail pane: it shortens with an ellipsis inside whatever width it is given and
// keeps its neighbours in view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>

#include "ui/design/ElidedText.h"

namespace tandrel {
namespace {

TEST(ElidingLabel, ALongNameEndsInAnEllipsisAndLeavesItsNeighbourInside) {
    const QString name = QStringLiteral("Northwind Notes for Teams and Enterprise Collaboration Suite, Professional "
                                        "Edition with Extras 2026 (Universal Binary for Every Desktop)");
    for (const int lines : {1, 2}) {
        SCOPED_TRACE(lines);
        QWidget row;
        auto* layout = new QHBoxLayout(&row);
        auto* label = new ElidingLabel;
        label->setMaximumLines(lines);
        label->setFullText(name);
        auto* button = new QPushButton(QStringLiteral("Update"));
        layout->addWidget(label, 1);
        layout->addWidget(button);
        row.resize(360, 120);
        row.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        const QStringList shown = label->text().split(QLatin1Char('\n'));
        EXPECT_EQ(shown.size(), lines) << label->text().toStdString();
        EXPECT_TRUE(shown.back().endsWith(QChar(0x2026))) << label->text().toStdString();
        for (const QString& line : shown) EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->width());
        EXPECT_EQ(label->toolTip(), name);
        EXPECT_EQ(label->fullText(), name);
        EXPECT_LE(button->geometry().right(), row.width() - 1) << "the button was pushed out of the row";

        // Wide enough: the name whole, and no tooltip.
        row.resize(2400, 120);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        EXPECT_EQ(label->text(), name);
        EXPECT_TRUE(label->toolTip().isEmpty());
    }
}

}  // namespace
}  // namespace tandrel

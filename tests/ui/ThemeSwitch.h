#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <string>

#include "settings/DisplaySettings.h"
#include "ui/shell/QtApplicationControl.h"
#include "ui/shell/QtDisplayEffects.h"

namespace tandrel::test {

// The application's appearance as the Appearance setting switches it while windows are open.
struct LiveTheme {
    QtApplicationControl control;
    QtDisplayEffects effects{control};

    LiveTheme() { set(false); }
    ~LiveTheme() { set(false); }

    void set(bool dark) {
        effects.setApplicationAppearance(std::string(dark ? kDarkAppearance : kLightAppearance));
        QApplication::processEvents();
    }
};

// Every text shown under `root` (labels and buttons) is drawn in a colour that reads on the theme's
// window: light text on dark, dark text on light. A text left with the other theme's colour fails,
// named by its object name and text.
inline void expectEveryTextReadsOn(QWidget& root, bool dark) {
    int checked = 0;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(&root)) continue;
        QString shown;
        if (auto* label = qobject_cast<QLabel*>(widget)) shown = label->text();
        else if (auto* button = qobject_cast<QAbstractButton*>(widget)) shown = button->text();
        if (shown.trimmed().isEmpty()) continue;
        const QColor colour = widget->palette().color(widget->foregroundRole());
        if (colour.saturationF() > 0.4f) continue;  // a status colour (accent, success, danger) reads on both
        ++checked;
        EXPECT_EQ(colour.lightness() > 128, dark) << widget->objectName().toStdString() << " \"" << shown.toStdString()
                                                  << "\" " << colour.name(QColor::HexArgb).toStdString();
    }
    EXPECT_GT(checked, 0);
}

}  // namespace tandrel::test

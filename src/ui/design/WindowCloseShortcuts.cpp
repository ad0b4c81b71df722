/*
 * Gives the window one QShortcut child for each key, both calling close(). Call it once per
 * window: a second set would make the keys ambiguous, and activated would not fire.
 */
#include "ui/design/WindowCloseShortcuts.h"

#include <QKeySequence>
#include <QShortcut>
#include <QWidget>

namespace tandrel {

void addWindowCloseShortcuts(QWidget& window) {
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, &window);
        shortcut->setObjectName(QStringLiteral("closeWindowShortcut"));
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, &window, [target = &window] { target->close(); });
    }
}

}  // namespace tandrel

#pragma once

class QWidget;

namespace tandrel {

// Escape and Ctrl+W close `window` while it is the active window. A focused control that takes
// the key for itself first (the shortcut recorder, an open menu) keeps it.
void addWindowCloseShortcuts(QWidget& window);

}  // namespace tandrel

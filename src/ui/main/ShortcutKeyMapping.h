#pragma once

#include <QKeySequence>
#include <Qt>
#include <optional>

#include "app/main/ShortcutDefinition.h"
#include "app/main/ShortcutRecording.h"

class QKeyEvent;

namespace tandrel {

// Chords on this desktop: command is the Ctrl key, control the Meta key, option Alt, shift Shift.
// Arrows and function keys keep their platform key characters (U+F700…), so stored chords stay
// the same everywhere.
std::int64_t eventModifiers(Qt::KeyboardModifiers modifiers);
Qt::KeyboardModifiers qtModifiers(std::int64_t modifiers);
// The Qt key of a chord's key character, or none.
std::optional<Qt::Key> qtKey(const std::string& key);
// Empty when the key has no Qt equivalent.
QKeySequence keySequence(const std::optional<KeyboardShortcut>& shortcut);
// A key press or release as the recorder decides on it.
RecorderKeyEvent recorderEvent(const QKeyEvent& event);

}  // namespace tandrel

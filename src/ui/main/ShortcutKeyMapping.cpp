/*
 * Translates chords between the program's own form, a key character plus modifier bits, and Qt's
 * keys and modifiers. keySequence() goes towards Qt through qtModifiers() and qtKey(), while
 * recorderEvent() turns a Qt key event into what the shortcut recorder works on. Both directions
 * share one table of special keys, so a recorded special key maps back to a key Qt can match. The
 * functions keep no state beyond that constant table.
 */
#include "ui/main/ShortcutKeyMapping.h"

#include <QKeyEvent>
#include <QString>

namespace tandrel {

namespace {

using namespace EventModifiers;

struct SpecialKey {
    Qt::Key qt;
    std::string_view character;
};

// Two Qt keys may share one character: Return and Enter, and likewise Tab and Backtab. The table
// is built at the first call and reused afterwards.
const std::vector<SpecialKey>& specialKeys() {
    static const std::vector<SpecialKey> keys = [] {
        std::vector<SpecialKey> table = {
            {Qt::Key_Up, ShortcutKeys::upArrow},       {Qt::Key_Down, ShortcutKeys::downArrow},
            {Qt::Key_Left, ShortcutKeys::leftArrow},   {Qt::Key_Right, ShortcutKeys::rightArrow},
            {Qt::Key_Return, ShortcutKeys::returnKey}, {Qt::Key_Enter, ShortcutKeys::returnKey},
            {Qt::Key_Tab, ShortcutKeys::tab},          {Qt::Key_Backtab, ShortcutKeys::tab},
            {Qt::Key_Space, ShortcutKeys::space},      {Qt::Key_Backspace, ShortcutKeys::deleteKey},
            {Qt::Key_Escape, ShortcutKeys::escape},
        };
        return table;
    }();
    return keys;
}

}  // namespace

// Modifiers without a counterpart, such as the keypad flag, are dropped. Ctrl+Shift becomes
// command | shift.
std::int64_t eventModifiers(Qt::KeyboardModifiers modifiers) {
    std::int64_t bits = 0;
    if (modifiers & Qt::ControlModifier) bits |= command;
    if (modifiers & Qt::MetaModifier) bits |= control;
    if (modifiers & Qt::AltModifier) bits |= option;
    if (modifiers & Qt::ShiftModifier) bits |= shift;
    return bits;
}

Qt::KeyboardModifiers qtModifiers(std::int64_t modifiers) {
    Qt::KeyboardModifiers result;
    if (modifiers & command) result |= Qt::ControlModifier;
    if (modifiers & control) result |= Qt::MetaModifier;
    if (modifiers & option) result |= Qt::AltModifier;
    if (modifiers & shift) result |= Qt::ShiftModifier;
    return result;
}

std::optional<Qt::Key> qtKey(const std::string& key) {
    for (const SpecialKey& special : specialKeys()) {
        // Enter and Backtab are skipped so that their characters always map back to Return and
        // Tab, whatever the order of the table.
        if (special.character == key && special.qt != Qt::Key_Enter && special.qt != Qt::Key_Backtab) return special.qt;
    }
    const QString text = QString::fromStdString(key);
    // Must come before front(), which is undefined on an empty string.
    if (text.isEmpty()) return std::nullopt;
    const char32_t first = text.toUcs4().front();
    // The function keys are consecutive in both ranges: 0xF704 gives F1, 0xF708 is 4 further and
    // gives F5, and 0xF71B is 23 further and gives F24.
    if (first >= 0xF704 && first <= 0xF71B) return Qt::Key(Qt::Key_F1 + int(first - 0xF704));
    // Counted in code points, so a character that takes two UTF-16 units still passes as one,
    // while a longer text has no key.
    if (text.toUcs4().size() != 1) return std::nullopt;
    // Printable keys: Qt's key code is the upper-case character.
    return Qt::Key(QString(text).toUpper().toUcs4().front());
}

QKeySequence keySequence(const std::optional<KeyboardShortcut>& shortcut) {
    if (!shortcut) return {};
    const auto key = qtKey(shortcut->key);
    if (!key) return {};
    return QKeySequence(QKeyCombination(qtModifiers(shortcut->modifiers), *key));
}

RecorderKeyEvent recorderEvent(const QKeyEvent& event) {
    RecorderKeyEvent result;
    result.modifiers = eventModifiers(event.modifiers());
    const int key = event.key();
    // The modifier bit of the pressed or released key itself; 0 means that it is not a modifier
    // key.
    std::int64_t own = 0;
    if (key == Qt::Key_Control) own = command;
    if (key == Qt::Key_Meta || key == Qt::Key_Super_L || key == Qt::Key_Super_R) own = control;
    if (key == Qt::Key_Alt || key == Qt::Key_AltGr) own = option;
    if (key == Qt::Key_Shift) own = shift;
    if (own != 0) {
        // The event's modifiers are those before the change on some systems: count the key itself.
        result.type = RecorderKeyEvent::Type::modifiersChanged;
        // With Shift held, pressing Ctrl gives shift | command even if the event reports only
        // Shift; releasing Ctrl clears command even if the event still reports it.
        result.modifiers = event.type() == QEvent::KeyRelease ? (result.modifiers & ~own) : (result.modifiers | own);
        return result;
    }
    result.isRepeat = event.isAutoRepeat();
    // These three keys are named in addition to their characters, which the table below fills in.
    if (key == Qt::Key_Escape) result.key = RecorderKeyEvent::Key::escape;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) result.key = RecorderKeyEvent::Key::returnKey;
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) result.key = RecorderKeyEvent::Key::tab;
    for (const SpecialKey& special : specialKeys()) {
        if (special.qt == key) {
            result.characters = std::string(special.character);
            return result;
        }
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
        // Key_F5 - Key_F1 + 1 is 5. Keys above F24 get no characters, as their codes also lie
        // outside the range accepted below.
        result.characters = ShortcutKeys::functionKey(key - Qt::Key_F1 + 1);
        return result;
    }
    if (key == Qt::Key_Delete) {
        result.characters = std::string(ShortcutKeys::deleteKey);
        return result;
    }
    // The key's character whatever Ctrl, Alt or Meta do to the text (Ctrl+X gives no text).
    if (key > 0 && key < 0x110000 && key != Qt::Key_unknown) {
        // Below 0x110000 a Qt key code is a Unicode code point; Qt's non-printing keys start at
        // 0x01000000 and are kept out. Key_X (0x58) becomes "x", which qtKey() turns back into
        // Key_X.
        const char32_t character = char32_t(key);
        result.characters = QString::fromUcs4(&character, 1).toLower().toStdString();
    }
    return result;
}

}  // namespace tandrel

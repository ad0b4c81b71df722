#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/AppState.h"

namespace tandrel {

// The modifier flags of a chord, as stored in "modifierBits". The values are fixed: stored
// overrides carry them. On Linux, command is the Ctrl key, control the Meta key and option Alt.
namespace EventModifiers {
inline constexpr std::int64_t capsLock = 1;
inline constexpr std::int64_t shift = 2;
inline constexpr std::int64_t control = 4;
inline constexpr std::int64_t option = 8;
inline constexpr std::int64_t command = 16;
inline constexpr std::int64_t numericPad = 32;
inline constexpr std::int64_t function = 64;
// The four flags a chord may carry.
inline constexpr std::int64_t chordFlags = shift | control | option | command;
}  // namespace EventModifiers

// The key characters of the special keys.
namespace ShortcutKeys {
inline constexpr std::string_view returnKey = "\r";
inline constexpr std::string_view tab = "\t";
inline constexpr std::string_view space = " ";
inline constexpr std::string_view deleteKey = "\x7f";
inline constexpr std::string_view escape = "\x1b";
inline constexpr std::string_view upArrow = "\xEF\x9C\x80";     // U+F700
inline constexpr std::string_view downArrow = "\xEF\x9C\x81";   // U+F701
inline constexpr std::string_view leftArrow = "\xEF\x9C\x82";   // U+F702
inline constexpr std::string_view rightArrow = "\xEF\x9C\x83";  // U+F703
// F1 is U+F704, F24 U+F71B.
std::string functionKey(int number);
}  // namespace ShortcutKeys

// What a toolkit needs to bind a chord: one key character and the modifier flags.
struct KeyboardShortcut {
    std::string key;
    std::int64_t modifiers = 0;
    bool operator==(const KeyboardShortcut&) const = default;
};

// A key pressed with modifiers, as a recorder receives it.
struct ShortcutKeyEvent {
    std::optional<std::string> charactersIgnoringModifiers;
    std::int64_t modifiers = 0;  // EventModifiers flags; others are ignored
};

// One key combination: one lower-case key character and the chord's modifier flags.
struct ShortcutChord {
    std::string key;
    std::int64_t modifierBits = 0;

    ShortcutChord() = default;
    // The key lower-cased, the modifiers cut to command, control, option and shift.
    ShortcutChord(std::string_view key, std::int64_t modifiers);
    // The fields exactly as given (a stored chord).
    static ShortcutChord raw(std::string key, std::int64_t modifierBits);

    bool operator==(const ShortcutChord&) const = default;

    // None unless the key is exactly one character.
    std::optional<KeyboardShortcut> keyboardShortcut() const;
    // None unless the characters are exactly one character; no validation.
    static std::optional<ShortcutChord> fromKeyEvent(const ShortcutKeyEvent& event);
    // "Meta", "Ctrl", "Alt", "Shift" (control, command, option, shift) for the flags present, in
    // this order: the names and order of the desktop's menus.
    static std::vector<std::string> modifierSymbols(std::int64_t modifiers);
    // F1…F24, arrows, "Space", "Return", "Tab", "Delete", else the key upper-cased.
    static std::string keyLabel(std::string_view key);
    // The keycap labels: the modifier symbols, then the key label.
    std::vector<std::string> keycapLabels() const;
};

// One of the 13 filters the "Go" menu and the navigation shortcuts offer.
struct NavigationEntry {
    std::string title;
    AppFilter filter;
    std::string key;
    std::int64_t modifiers = 0;
};

// One configurable shortcut.
struct ShortcutDefinition {
    std::string id;
    std::string title;
    std::string category;  // "Search", "Window", "Updates", "Item", "Terminal", "General", "Navigation", "Sorting"
    ShortcutChord defaultChord;

    // The 48 definitions: 30 fixed rows, the 13 navigation rows, the 5 sort rows. Built once.
    static const std::vector<ShortcutDefinition>& all();
    static const std::vector<NavigationEntry>& navigationEntries();
    // The first definition with the id, else none.
    static const ShortcutDefinition* lookup(std::string_view id);
    // "sort." followed by the option's raw value.
    static std::string sortId(SortOption option);
};

}  // namespace tandrel

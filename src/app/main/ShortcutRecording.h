#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/main/KeyboardShortcutStore.h"
#include "app/main/ShortcutDefinition.h"

namespace tandrel {

// What the recorder shows: held modifiers, the last combination captured and the store's verdict.
struct ShortcutRecordingState {
    std::int64_t heldModifiers = 0;
    std::optional<ShortcutChord> candidate;
    std::optional<std::string> error;

    enum class Phase { waiting, ready, invalid };
    Phase phase() const;
    // The status line: title, symbol and message.
    std::string statusTitle() const;
    std::string statusSymbol() const;
    std::string message() const;
    // The large keycaps: the candidate's, else the held modifiers' symbols (empty: the keyboard symbol).
    std::vector<std::string> keycaps() const;
    bool operator==(const ShortcutRecordingState&) const = default;
};

// One key event as the recorder sees it, already translated from the toolkit's event.
struct RecorderKeyEvent {
    enum class Type { keyDown, modifiersChanged };
    enum class Key { escape, returnKey, tab, other };
    Type type = Type::keyDown;
    Key key = Key::other;
    bool isRepeat = false;
    std::int64_t modifiers = 0;               // EventModifiers flags
    std::optional<std::string> characters;    // ignoring modifiers
};

// The recorder popover of one definition: sets the store's recordingID while open, captures and
// validates combinations, saves a valid one as the definition's override. Main thread only.
class ShortcutRecordingPopover {
public:
    // `dismiss` closes the popover (the view then destroys this object).
    ShortcutRecordingPopover(KeyboardShortcutStore& store, ShortcutDefinition definition, std::function<void()> dismiss);
    ~ShortcutRecordingPopover();
    ShortcutRecordingPopover(const ShortcutRecordingPopover&) = delete;
    ShortcutRecordingPopover& operator=(const ShortcutRecordingPopover&) = delete;

    const ShortcutDefinition& definition() const { return definition_; }
    const ShortcutRecordingState& state() const { return state_; }
    bool isListening() const { return listening_; }

    // Decides one key event; true when it is consumed (it must not reach anything else).
    bool handleKeyEvent(const RecorderKeyEvent& event);

    void captureChord(const ShortcutChord& chord);
    void modifiersChanged(std::int64_t modifiers);
    // Return and the Save button: false when there is nothing valid to save.
    bool saveCandidate();

private:
    KeyboardShortcutStore& store_;
    ShortcutDefinition definition_;
    std::function<void()> dismiss_;
    ShortcutRecordingState state_;
    bool listening_ = true;
};

// The keyboard-shortcuts pane as plain logic: search, category blocks, rows and their actions.
namespace KeyboardShortcutsSection {

inline constexpr std::array<std::string_view, 8> categories = {"General", "Search",  "Window", "Navigation",
                                                                "Sorting", "Updates", "Item",   "Terminal"};

struct Row {
    const ShortcutDefinition* definition = nullptr;
    std::optional<ShortcutChord> chord;
    bool isCustomized = false;
};

struct Block {
    std::string_view category;
    std::vector<Row> rows;
};

// The definitions in table order whose title or category contains the search text (case-insensitive;
// the text as typed, not trimmed).
std::vector<const ShortcutDefinition*> filteredDefinitions(std::string_view search);
// The category blocks with at least one matching row, in category order.
std::vector<Block> blocks(const KeyboardShortcutStore& store, std::string_view search);
// "Remove Shortcut": the id becomes unassigned and is persisted; unknown ids change nothing.
void removeShortcut(KeyboardShortcutStore& store, std::string_view id);

}  // namespace KeyboardShortcutsSection

}  // namespace tandrel

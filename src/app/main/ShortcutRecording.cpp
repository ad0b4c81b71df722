/*
 * Turns key events into a chord that is checked, shown and saved, and builds the searchable
 * shortcut list grouped by category. The popover registers its definition with the store for its
 * own lifetime. Each captured chord lands in one state value with the store's verdict, from which
 * phase and texts are derived on demand. Saving asks the store again, writes and persists the
 * override, then dismisses.
 */
#include "app/main/ShortcutRecording.h"

#include "base/Text.h"

namespace tandrel {

// The error is tested first because a rejected chord stays in the candidate too, which keeps its
// keycaps on show.
ShortcutRecordingState::Phase ShortcutRecordingState::phase() const {
    if (error) return Phase::invalid;
    if (candidate) return Phase::ready;
    return Phase::waiting;
}

std::string ShortcutRecordingState::statusTitle() const {
    switch (phase()) {
        case Phase::waiting: return "Record a shortcut";
        case Phase::ready: return "Ready to save";
        case Phase::invalid: return "Invalid shortcut";
    }
    return {};
}

std::string ShortcutRecordingState::statusSymbol() const {
    switch (phase()) {
        case Phase::waiting: return "record.circle";
        case Phase::ready: return "checkmark.circle.fill";
        case Phase::invalid: return "exclamationmark.circle.fill";
    }
    return {};
}

std::string ShortcutRecordingState::message() const {
    switch (phase()) {
        case Phase::waiting: return "Hold Ctrl, or Meta and Alt, then press a key.";
        case Phase::ready: return "Press Return to save, or try another combination.";
        case Phase::invalid: return *error;
    }
    return {};
}

std::vector<std::string> ShortcutRecordingState::keycaps() const {
    if (candidate) return candidate->keycapLabels();
    return ShortcutChord::modifierSymbols(heldModifiers);
}

ShortcutRecordingPopover::ShortcutRecordingPopover(KeyboardShortcutStore& store, ShortcutDefinition definition,
                                                   std::function<void()> dismiss)
    : store_(store), definition_(std::move(definition)), dismiss_(std::move(dismiss)) {
    store_.setRecordingID(definition_.id);
}

ShortcutRecordingPopover::~ShortcutRecordingPopover() { store_.endRecording(definition_.id); }

bool ShortcutRecordingPopover::handleKeyEvent(const RecorderKeyEvent& event) {
    using Key = RecorderKeyEvent::Key;
    if (!listening_) return false;
    if (event.type == RecorderKeyEvent::Type::modifiersChanged) {
        modifiersChanged(event.modifiers & EventModifiers::chordFlags);
        return false;
    }
    if (event.isRepeat) return true;
    const std::int64_t modifiers = event.modifiers & EventModifiers::chordFlags;
    // listening_ goes false before the callback, so later events are turned away at the top; no
    // member is touched after dismiss_, which leads to this object's destruction.
    if (event.key == Key::escape) {
        listening_ = false;
        if (dismiss_) dismiss_();
        return true;
    }
    // With no candidate, or a rejected one, saveCandidate gives false and Return itself is
    // captured as a chord below.
    if (event.key == Key::returnKey && modifiers == 0 && saveCandidate()) return true;
    // Tab and Shift+Tab pass through unconsumed; with other modifiers, such as Ctrl+Tab, Tab is
    // recorded.
    if (event.key == Key::tab && (modifiers == 0 || modifiers == EventModifiers::shift)) return false;
    const auto chord = ShortcutChord::fromKeyEvent({event.characters, modifiers});
    // A key without exactly one character gives no chord and leaves the state alone, yet is still
    // consumed.
    if (chord) captureChord(*chord);
    return true;
}

void ShortcutRecordingPopover::captureChord(const ShortcutChord& chord) {
    state_ = {chord.modifierBits, chord, store_.validationError(chord, definition_.id)};
}

void ShortcutRecordingPopover::modifiersChanged(std::int64_t modifiers) {
    // Only the step from no modifier to some starts a new attempt. Capturing Ctrl+K leaves
    // heldModifiers at 16; letting go sets 0 and keeps the candidate for Return, while pressing
    // Ctrl again clears it.
    if (state_.heldModifiers == 0 && modifiers != 0) {
        state_.candidate.reset();
        state_.error.reset();
    }
    state_.heldModifiers = modifiers;
}

bool ShortcutRecordingPopover::saveCandidate() {
    if (!state_.candidate || state_.error) return false;
    const ShortcutChord candidate = *state_.candidate;
    // The store can have changed since the capture, so the chord is validated again. A rejection
    // also returns true: Return then counts as handled and doesn't replace the candidate.
    if (auto error = store_.validationError(candidate, definition_.id)) {
        state_ = {candidate.modifierBits, candidate, std::move(error)};
        return true;
    }
    store_.setOverride(definition_.id, {candidate});
    store_.persist();
    listening_ = false;
    if (dismiss_) dismiss_();
    return true;
}

namespace KeyboardShortcutsSection {

// The pointers lead into the table that is built once, so they stay valid after the call.
std::vector<const ShortcutDefinition*> filteredDefinitions(std::string_view search) {
    const std::string needle = toLower(search);
    std::vector<const ShortcutDefinition*> result;
    for (const ShortcutDefinition& definition : ShortcutDefinition::all()) {
        if (needle.empty() || toLower(definition.title).find(needle) != std::string::npos ||
            toLower(definition.category).find(needle) != std::string::npos) {
            result.push_back(&definition);
        }
    }
    return result;
}

std::vector<Block> blocks(const KeyboardShortcutStore& store, std::string_view search) {
    const auto matching = filteredDefinitions(search);
    std::vector<Block> result;
    // The outer loop sets the block order, the inner one keeps table order; a definition whose
    // category is absent from categories would land in no block.
    for (std::string_view category : categories) {
        Block block{category, {}};
        for (const ShortcutDefinition* definition : matching) {
            if (definition->category != category) continue;
            block.rows.push_back({definition, store.effectiveChord(definition->id),
                                  store.overrides().contains(definition->id)});
        }
        if (!block.rows.empty()) result.push_back(std::move(block));
    }
    return result;
}

void removeShortcut(KeyboardShortcutStore& store, std::string_view id) {
    if (!ShortcutDefinition::lookup(id)) return;
    store.setOverride(std::string(id), {});
    store.persist();
}

}  // namespace KeyboardShortcutsSection

}  // namespace tandrel

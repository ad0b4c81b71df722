#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/main/ShortcutDefinition.h"
#include "base/Observable.h"

namespace tandrel {

class UserDefaults;

// The user's changes to the shortcut table: per definition id another chord, or none (the shortcut
// is unassigned). Kept as JSON in user defaults under "keyboardShortcutOverrides.v1". Also carries
// the id being recorded, while which every configured shortcut is detached. One store serves the
// whole program (the composition root owns it). Main thread only.
//
// Observers: didChange is told "overrides" or "recordingID" after a change.
class KeyboardShortcutStore {
public:
    static constexpr std::string_view storageKey = "keyboardShortcutOverrides.v1";

    struct Override {
        std::optional<ShortcutChord> chord;  // none: unassigned
        bool operator==(const Override&) const = default;
    };

    // The messages of validationError.
    static constexpr std::string_view unknownActionMessage = "Unknown shortcut action.";
    static constexpr std::string_view unsupportedMessage = "This key combination isn\u2019t supported.";
    static constexpr std::string_view needsCommandMessage =
        "Include Ctrl, or Meta and Alt, so typing still works normally.";
    static constexpr std::string_view reservedMessage = "This combination is reserved for standard desktop controls.";
    // "Already used by “<title>”. Change or remove that shortcut first."
    static std::string conflictMessage(std::string_view title);

    // Loads the stored overrides: unknown ids dropped, broken or colliding chords unassigned (walked
    // in table order). Writes nothing.
    explicit KeyboardShortcutStore(UserDefaults& defaults);
    KeyboardShortcutStore(const KeyboardShortcutStore&) = delete;
    KeyboardShortcutStore& operator=(const KeyboardShortcutStore&) = delete;

    // What observers are told changed.
    enum class Field {
        overrides, recordingID,
    };

    Signal<Field> didChange;

    const std::map<std::string, Override>& overrides() const { return overrides_; }
    const std::optional<std::string>& recordingID() const { return recordingID_; }
    UserDefaults& defaults() const { return defaults_; }

    void setOverrides(std::map<std::string, Override> overrides);
    void setOverride(const std::string& id, Override value);
    void setRecordingID(std::optional<std::string> id);
    // Clears recordingID only while it still names `id`.
    void endRecording(const std::string& id);

    // The override's chord when the id has an entry (none when unassigned), else the default; none
    // for an id that names no definition.
    std::optional<ShortcutChord> effectiveChord(std::string_view id) const;
    // None when the chord may be given to the id, else the message of the first rule it breaks.
    std::optional<std::string> validationError(const std::optional<ShortcutChord>& candidate, std::string_view id) const;
    // Puts one shortcut back to its default unless another holds that chord now; none on success.
    std::optional<std::string> restoreDefault(std::string_view id);
    // Writes the overrides and logs.
    void persist();
    // "Restore Defaults…": no overrides, and the stored value removed (nothing logged).
    void resetAll();

    // The shortcut a control bound to the id carries: none while recording, when unassigned, or for
    // an unknown id.
    std::optional<KeyboardShortcut> configuredShortcut(std::string_view id) const;
    // The definition's title, with " (Ctrl+R)" when a chord is in force.
    std::string helpText(std::string_view id) const;

    // The JSON text of a set of overrides, as stored; none when it cannot be encoded.
    static std::optional<std::string> encode(const std::map<std::string, Override>& overrides);
    // None when the text is not a valid set of overrides.
    static std::optional<std::map<std::string, Override>> decode(std::string_view json);

private:
    UserDefaults& defaults_;
    std::map<std::string, Override> overrides_;
    std::optional<std::string> recordingID_;
};

}  // namespace tandrel

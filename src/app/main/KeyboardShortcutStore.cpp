/*
 * Keeps the user's shortcut changes as overrides by action id, laid over the defaults in the
 * ShortcutDefinition table. An id without an entry uses its default, while an entry without a
 * chord means the action has no shortcut. The constructor loads and repairs the stored entries,
 * effectiveChord resolves what is in force, and validationError judges a proposed chord. The
 * setters change memory and signal, leaving persist to the caller; restoreDefault and resetAll
 * also update the stored value.
 */
#include "app/main/KeyboardShortcutStore.h"

#include <array>

#include "base/Json.h"
#include "base/Log.h"
#include "base/Text.h"
#include "platform/UserDefaults.h"

namespace tandrel {

namespace {

using namespace EventModifiers;

// Keys that are refused when the chord has exactly these modifiers, no more and no fewer.
struct ReservedSet {
    std::int64_t modifiers;
    std::vector<std::string_view> keys;
};

// Command with "c" is reserved, but shift and command with "c" is not, because the table compares
// the modifiers as a whole.
bool isReserved(const ShortcutChord& chord, std::string_view id) {
    static const std::array<ReservedSet, 4> exact = {{
        {command, {"a", "c", "v", "x", "z", "w", "m", "q", "h", ",", ShortcutKeys::tab, ShortcutKeys::space}},
        {shift | command, {"z", "w"}},
        {option | command, {"h", "w", "m", ShortcutKeys::escape}},
        {control | command, {"q", "f"}},
    }};
    for (const ReservedSet& set : exact) {
        if (chord.modifierBits != set.modifiers) continue;
        for (std::string_view key : set.keys) {
            if (chord.key != key) continue;
            // The action "preferences" may use command with a comma; other actions are refused it.
            if (set.modifiers == command && key == "," && id == "preferences") continue;
            return true;
        }
    }
    // These keys are refused whatever the modifiers are.
    for (std::string_view key : {ShortcutKeys::escape, ShortcutKeys::tab, ShortcutKeys::space, ShortcutKeys::returnKey,
                                 ShortcutKeys::deleteKey}) {
        if (chord.key == key) return true;
    }
    return false;
}

}  // namespace

std::string KeyboardShortcutStore::conflictMessage(std::string_view title) {
    return "Already used by \u201C" + std::string(title) + "\u201D. Change or remove that shortcut first.";
}

KeyboardShortcutStore::KeyboardShortcutStore(UserDefaults& defaults) : defaults_(defaults) {
    // Missing or unreadable data leaves the overrides empty, so the defaults apply.
    if (const auto stored = defaults_.dataForKey(storageKey)) {
        if (auto decoded = decode(*stored)) overrides_ = std::move(*decoded);
    }
    // The repair below walks the table, so it would not reach entries whose id is not in it.
    std::erase_if(overrides_, [](const auto& entry) { return ShortcutDefinition::lookup(entry.first) == nullptr; });
    // Repair in table order, each entry checked against the overrides as they are at that moment:
    // of two entries with one chord the earlier loses.
    for (const ShortcutDefinition& definition : ShortcutDefinition::all()) {
        const auto found = overrides_.find(definition.id);
        if (found == overrides_.end()) continue;
        // The entry is emptied rather than erased: erasing would bring back the action's default,
        // which may itself clash with another override. The repaired state is not written back
        // here.
        if (validationError(found->second.chord, definition.id)) found->second = Override{};
    }
}

// Nothing is validated or stored here; a caller that needs this uses validationError before and
// persist after.
void KeyboardShortcutStore::setOverrides(std::map<std::string, Override> overrides) {
    overrides_ = std::move(overrides);
    didChange.emit(KeyboardShortcutStore::Field::overrides);
}

void KeyboardShortcutStore::setOverride(const std::string& id, Override value) {
    overrides_[id] = std::move(value);
    didChange.emit(KeyboardShortcutStore::Field::overrides);
}

void KeyboardShortcutStore::setRecordingID(std::optional<std::string> id) {
    recordingID_ = std::move(id);
    didChange.emit(KeyboardShortcutStore::Field::recordingID);
}

void KeyboardShortcutStore::endRecording(const std::string& id) {
    // A late call for one action does not end a recording that has since moved to another.
    if (recordingID_ == id) setRecordingID(std::nullopt);
}

std::optional<ShortcutChord> KeyboardShortcutStore::effectiveChord(std::string_view id) const {
    const auto found = overrides_.find(std::string(id));
    // An entry is used even when its chord is empty; that is how a removed shortcut hides the
    // default.
    if (found != overrides_.end()) return found->second.chord;
    if (const ShortcutDefinition* definition = ShortcutDefinition::lookup(id)) return definition->defaultChord;
    return std::nullopt;
}

// The first check that fails gives the message; none means the chord can be used. An empty
// candidate, which removes the shortcut, is accepted for a known action.
std::optional<std::string> KeyboardShortcutStore::validationError(const std::optional<ShortcutChord>& candidate,
                                                                  std::string_view id) const {
    if (!ShortcutDefinition::lookup(id)) return std::string(unknownActionMessage);
    if (!candidate) return std::nullopt;
    const ShortcutChord& chord = *candidate;
    // The key must be one lower-case character as the user sees it: "k" passes, "K" and "kk" do
    // not. Modifier bits outside chordFlags are refused too.
    if (graphemeCount(chord.key) != 1 || chord.key != toLower(chord.key) || !chord.keyboardShortcut() ||
        (chord.modifierBits & ~chordFlags) != 0) {
        return std::string(unsupportedMessage);
    }
    const bool hasCommand = chord.modifierBits & command;
    // Control or option alone is not enough without command, but the two together are.
    const bool hasControlAndOption = (chord.modifierBits & control) && (chord.modifierBits & option);
    if (!hasCommand && !hasControlAndOption) return std::string(needsCommandMessage);
    if (isReserved(chord, id)) return std::string(reservedMessage);
    for (const ShortcutDefinition& other : ShortcutDefinition::all()) {
        // The action's own chord is no conflict, so it can be set again.
        if (other.id == id) continue;
        // An override replaces the other action's default, so a default that was changed or
        // removed is free for use here.
        std::optional<ShortcutChord> inForce = other.defaultChord;
        if (const auto found = overrides_.find(other.id); found != overrides_.end()) inForce = found->second.chord;
        if (inForce && inForce->key == chord.key && inForce->modifierBits == chord.modifierBits) {
            return conflictMessage(other.title);
        }
    }
    return std::nullopt;
}

std::optional<std::string> KeyboardShortcutStore::restoreDefault(std::string_view id) {
    const ShortcutDefinition* definition = ShortcutDefinition::lookup(id);
    if (!definition) return std::string(unknownActionMessage);
    // Another action may have taken the default chord in the meantime. Then the override stays as
    // it is and the conflict is returned.
    if (auto error = validationError(definition->defaultChord, id)) return error;
    overrides_.erase(std::string(id));
    didChange.emit(KeyboardShortcutStore::Field::overrides);
    persist();
    return std::nullopt;
}

std::optional<std::string> KeyboardShortcutStore::encode(const std::map<std::string, Override>& overrides) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, value] : overrides) {
        nlohmann::json entry = nlohmann::json::object();
        // A removed shortcut is written as an empty object, since leaving out the id would mean
        // the default on the next load.
        if (value.chord) entry["chord"] = {{"key", value.chord->key}, {"modifierBits", value.chord->modifierBits}};
        object[id] = std::move(entry);
    }
    auto text = encodeJson(object);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// One malformed entry rejects the whole text, so no partial set of overrides is loaded. A missing
// or null chord is valid and stands for a removed shortcut.
std::optional<std::map<std::string, KeyboardShortcutStore::Override>> KeyboardShortcutStore::decode(
    std::string_view json) {
    const auto parsed = parseJson(json);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::map<std::string, Override> result;
    for (const auto& [id, value] : parsed->items()) {
        if (!value.is_object()) return std::nullopt;
        Override entry;
        const auto chord = value.find("chord");
        if (chord != value.end() && !chord->is_null()) {
            if (!chord->is_object()) return std::nullopt;
            const auto key = chord->find("key");
            const auto bits = chord->find("modifierBits");
            if (key == chord->end() || !key->is_string() || bits == chord->end() || !bits->is_number_integer()) {
                return std::nullopt;
            }
            entry.chord = ShortcutChord::raw(key->get<std::string>(), bits->get<std::int64_t>());
        }
        result[id] = std::move(entry);
    }
    return result;
}

// Failures are logged and not returned, so the overrides in memory can be ahead of the stored
// ones.
void KeyboardShortcutStore::persist() {
    const auto text = encode(overrides_);
    if (!text) {
        // Only text that is not UTF-8 cannot be encoded; the overrides stay in memory.
        writeLog("Keyboard shortcut preferences could not be encoded", UpdateLogLevel::error, "Preferences");
        return;
    }
    if (auto written = defaults_.setData(storageKey, *text); !written) {
        writeLog("Keyboard shortcut preferences could not be written: " + written.error().description(),
                 UpdateLogLevel::error, "Preferences");
        return;
    }
    writeLog("Keyboard shortcut preferences updated", UpdateLogLevel::info, "Preferences");
}

// Removes the stored value instead of writing an empty set; both load as the defaults.
void KeyboardShortcutStore::resetAll() {
    overrides_.clear();
    didChange.emit(KeyboardShortcutStore::Field::overrides);
    (void)defaults_.removeObject(storageKey);
}

std::optional<KeyboardShortcut> KeyboardShortcutStore::configuredShortcut(std::string_view id) const {
    // While a chord is being recorded no action has a shortcut, so the keys pressed do not trigger
    // one.
    if (recordingID_) return std::nullopt;
    const auto chord = effectiveChord(id);
    if (!chord) return std::nullopt;
    return chord->keyboardShortcut();
}

// Labels "Ctrl" and "K" for an action titled "Find" give "Find (Ctrl+K)". This reads
// effectiveChord directly, so the keys stay in the text during a recording.
std::string KeyboardShortcutStore::helpText(std::string_view id) const {
    const ShortcutDefinition* definition = ShortcutDefinition::lookup(id);
    std::string text = definition ? definition->title : std::string();
    if (const auto chord = effectiveChord(id)) {
        std::string keys;
        for (const std::string& label : chord->keycapLabels()) {
            if (!keys.empty()) keys += '+';
            keys += label;
        }
        text += " (" + keys + ")";
    }
    return text;
}

}  // namespace tandrel

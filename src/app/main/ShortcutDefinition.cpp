/*
 * Holds the table of shortcuts and the rules for a chord: how it is made from a key event, turned
 * into a usable shortcut and spelled out for display. The table is built once, on first use, from
 * a literal list followed by rows generated from the navigation entries and the sort options. Its
 * rows and key events go through the same normalising constructor, so their chords can be compared
 * directly. Lookups hand out pointers into the table, which stay valid because it is not changed
 * after it is built.
 */
#include "app/main/ShortcutDefinition.h"

#include "base/Text.h"

namespace tandrel {

namespace {

std::string utf8(char32_t codePoint) {
    std::string out;
    if (codePoint < 0x80) {
        out += char(codePoint);
    } else if (codePoint < 0x800) {
        out += char(0xC0 | (codePoint >> 6));
        out += char(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // Function keys take this branch: F1 is U+F704, which becomes the bytes EF 9C 84.
        out += char(0xE0 | (codePoint >> 12));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    } else {
        out += char(0xF0 | (codePoint >> 18));
        out += char(0x80 | ((codePoint >> 12) & 0x3F));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    }
    return out;
}

using namespace EventModifiers;

}  // namespace

// Counts from 1: F1 is U+F704 and F24 is U+F71B, the range keyLabel() turns back into names.
std::string ShortcutKeys::functionKey(int number) { return utf8(char32_t(0xF703 + number)); }

// Lower-casing and masking give equal chords one form: "R" with Shift is stored as "r" plus the
// shift bit, and modifier bits outside chordFlags cannot make two chords differ.
ShortcutChord::ShortcutChord(std::string_view key, std::int64_t modifiers)
    : key(toLower(key)), modifierBits(modifiers & chordFlags) {}

// Skips that normalising and keeps the values as given, so raw("R", command) does not equal the
// chord built from "r" and command.
ShortcutChord ShortcutChord::raw(std::string key, std::int64_t modifierBits) {
    ShortcutChord chord;
    chord.key = std::move(key);
    chord.modifierBits = modifierBits;
    return chord;
}

std::optional<KeyboardShortcut> ShortcutChord::keyboardShortcut() const {
    // Counts graphemes, not bytes, because a function key takes three bytes in UTF-8 and is still
    // one key. An empty key or one such as "ab" gives no shortcut.
    if (graphemeCount(key) != 1) return std::nullopt;
    return KeyboardShortcut{key, modifierBits};
}

std::optional<ShortcutChord> ShortcutChord::fromKeyEvent(const ShortcutKeyEvent& event) {
    // Presence is tested before the value is read. Whether the chord may be assigned is not
    // decided here but in KeyboardShortcutStore::validationError().
    if (!event.charactersIgnoringModifiers || graphemeCount(*event.charactersIgnoringModifiers) != 1) {
        return std::nullopt;
    }
    return ShortcutChord(*event.charactersIgnoringModifiers, event.modifiers);
}

std::vector<std::string> ShortcutChord::modifierSymbols(std::int64_t modifiers) {
    std::vector<std::string> symbols;
    // The keys of this desktop, named and ordered as its menus show them (command is Ctrl, option
    // Alt, control Meta).
    if (modifiers & control) symbols.emplace_back("Meta");
    if (modifiers & command) symbols.emplace_back("Ctrl");
    if (modifiers & option) symbols.emplace_back("Alt");
    if (modifiers & shift) symbols.emplace_back("Shift");
    return symbols;
}

std::string ShortcutChord::keyLabel(std::string_view key) {
    const std::u32string scalars = codePoints(key);
    // Has to come before the fallback to toUpper(), which has no readable form for these
    // private-use characters. U+F70F minus U+F703 is 12, hence "F12".
    if (!scalars.empty() && scalars.front() >= 0xF704 && scalars.front() <= 0xF71B) {
        return "F" + std::to_string(int(scalars.front()) - 0xF703);
    }
    if (key == ShortcutKeys::upArrow) return "\u2191";
    if (key == ShortcutKeys::downArrow) return "\u2193";
    if (key == ShortcutKeys::leftArrow) return "\u2190";
    if (key == ShortcutKeys::rightArrow) return "\u2192";
    if (key == ShortcutKeys::space) return "Space";
    if (key == ShortcutKeys::returnKey) return "Return";
    if (key == ShortcutKeys::tab) return "Tab";
    if (key == ShortcutKeys::deleteKey) return "Delete";
    return toUpper(key);
}

// Modifiers first, key last: the default chord of "formulae" gives "Ctrl", "Alt", "Shift", "F".
std::vector<std::string> ShortcutChord::keycapLabels() const {
    std::vector<std::string> labels = modifierSymbols(modifierBits);
    labels.push_back(keyLabel(key));
    return labels;
}

// The order here is also the order of the Go menu. Digits repeat between the two runs, 1 to 7 with
// command and 1 to 6 with option added, so a new entry needs a free pair of digit and modifiers.
const std::vector<NavigationEntry>& ShortcutDefinition::navigationEntries() {
    static const std::vector<NavigationEntry> entries = {
        {"App Updates", AppFilter::updatesApps, "1", command},
        {"Command Line Updates", AppFilter::updatesCommandLine, "2", command},
        {"Up to Date", AppFilter::upToDate, "3", command},
        {"Recently Updated", AppFilter::recentlyUpdated, "4", command},
        {"Ignored", AppFilter::ignored, "5", command},
        {"App Library", AppFilter::libraryApps, "6", command},
        {"Command Line Library", AppFilter::libraryCommandLine, "7", command},
        {"App Store", AppFilter::appStore, "1", option | command},
        {"Homebrew", AppFilter::homebrew, "2", option | command},
        {"Homebrew Adoptable", AppFilter::homebrewAdoptable, "3", option | command},
        {"Sparkle", AppFilter::sparkle, "4", option | command},
        {"GitHub", AppFilter::github, "5", option | command},
        {"Other", AppFilter::unknown, "6", option | command},
    };
    return entries;
}

// The prefix keeps sort ids apart from the filter raw values that share the table. The menus and
// the window's actions build their ids here too, so all three agree.
std::string ShortcutDefinition::sortId(SortOption option) { return "sort." + std::string(rawValue(option)); }

const std::vector<ShortcutDefinition>& ShortcutDefinition::all() {
    static const std::vector<ShortcutDefinition> table = [] {
        // Ids are also the keys of the user's stored overrides: renaming one loses that user's
        // change, as unknown ids are dropped on loading. Row order matters too, since the store
        // walks the table in order when it settles colliding chords.
        std::vector<ShortcutDefinition> rows = {
            {"search", "Find", "Search", {"f", command}},
            {"focusSearch", "Focus Search", "Search", {"l", command}},
            {"sidebar", "Show/Hide Sidebar", "Window", {"s", control | command}},
            {"terminal", "Show/Hide Terminal", "Window", {"t", option | command}},
            {"minimizeTerminal", "Minimize/Expand Terminal", "Window", {"m", control | command}},
            {"growTerminal", "Increase Terminal Height", "Window", {ShortcutKeys::upArrow, option | command}},
            {"shrinkTerminal", "Decrease Terminal Height", "Window", {ShortcutKeys::downArrow, option | command}},
            {"scan", "Scan for Updates", "Updates", {"r", command}},
            {"progress", "View Update Progress", "Updates", {"p", shift | command}},
            {"updateAll", "Update All Apps", "Updates", {"u", shift | command}},
            {"formulae", "Upgrade All Formulae", "Updates", {"f", option | shift | command}},
            {"casks", "Upgrade All Casks", "Updates", {"c", option | shift | command}},
            {"updateSelected", "Update Selected Items", "Updates", {"u", command}},
            {"checkSelected", "Check Selected App for Update", "Updates", {"r", shift | command}},
            {"cancelSelected", "Cancel Selected Update", "Updates", {".", command}},
            {"skipSelected", "Skip Selected Version", "Updates", {"k", option | command}},
            {"openSelected", "Open Selected App", "Item", {"o", command}},
            {"revealSelected", "Show in Folder", "Item", {"r", option | command}},
            {"ignoreSelected", "Ignore/Restore Selected App", "Item", {"i", shift | command}},
            {"copyPath", "Copy Install Path", "Item", {"c", shift | command}},
            {"copyName", "Copy Package Name", "Item", {"c", control | command}},
            {"previousJob", "Previous Job", "Terminal", {"[", option | command}},
            {"nextJob", "Next Job", "Terminal", {"]", option | command}},
            {"cancelJob", "Cancel Selected Job", "Terminal", {".", option | command}},
            {"copyLog", "Copy Job Log", "Terminal", {"c", option | command}},
            {"autoScroll", "Toggle Auto-scroll", "Terminal", {"a", option | command}},
            {"clearJobs", "Clear Finished Jobs\u2026", "Terminal", {"k", shift | command}},
            {"releaseNotes", "What\u2019s New", "General", {"n", shift | command}},
            {"exportLogs", "Export Diagnostic Logs\u2026", "General", {"e", shift | command}},
            {"preferences", "Open Preferences", "General", {",", command}},
        };
        for (const NavigationEntry& entry : navigationEntries()) {
            rows.push_back({std::string(rawValue(entry.filter)), entry.title, "Navigation",
                            ShortcutChord(entry.key, entry.modifiers)});
        }
        int digit = 1;
        for (SortOption option : kAllSortOptions) {
            // Digits follow the order of kAllSortOptions, so reordering the options moves their
            // default chords. The scheme reaches nine: a tenth option would get the key "10",
            // which keyboardShortcut() refuses.
            rows.push_back({sortId(option), "Sort by " + tandrel::title(option), "Sorting",
                            ShortcutChord(std::to_string(digit++), control | command)});
        }
        return rows;
    }();
    return table;
}

// Compares ids exactly and returns null for an unknown one, so callers must check; build() falls
// back to the id as title.
const ShortcutDefinition* ShortcutDefinition::lookup(std::string_view id) {
    for (const ShortcutDefinition& definition : all()) {
        if (definition.id == id) return &definition;
    }
    return nullptr;
}

}  // namespace tandrel

/*
 * Tests the table of shortcut definitions, the normalising of chords and the store that lays user
 * overrides over the table's defaults. A chord is checked by validationError, changed in memory
 * through setOverride, and written as JSON to UserDefaults by persist. Building a Store over the
 * same defaults reads that JSON back and repairs what is no longer valid. Tests that need a store
 * build it over their own Fixture, so they share no settings.
 */
#include "app/main/KeyboardShortcutStore.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/UserDefaults.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace EventModifiers;
using Store = KeyboardShortcutStore;

struct Fixture {
    test::TempDir dir;
    // Must stay declared after dir: its initialiser uses dir, and members are destroyed in reverse
    // order, so the folder outlives the defaults.
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};

    // Writes raw JSON past the store's own checks, so a test can plant broken data; call it before
    // building the Store that should load it. A failed ASSERT_TRUE leaves only this helper, not
    // the calling test.
    void store(const std::string& json) { ASSERT_TRUE(defaults.setData(Store::storageKey, json)); }
    std::optional<std::string> stored() const { return defaults.dataForKey(Store::storageKey); }
};

TEST(ShortcutDefinitionTable, HoldsTheFortyEightRowsInOrderWithDistinctValidDefaults) {
    const auto& all = ShortcutDefinition::all();
    // Fatal on purpose: the indexes below reach 47, which would be out of bounds in a shorter
    // table. They also pin the order, so a row inserted early shifts the later checks.
    ASSERT_EQ(all.size(), 48u);
    EXPECT_EQ(all[0].id, "search");
    EXPECT_EQ(all[29].id, "preferences");
    EXPECT_EQ(all[30].id, "updates_apps");
    EXPECT_EQ(all[42].id, "unknown");
    EXPECT_EQ(all[42].title, "Other");
    EXPECT_EQ(all[43].id, "sort.name");
    EXPECT_EQ(all[43].title, "Sort by Name");
    EXPECT_EQ(all[46].id, "sort.last_updated");
    EXPECT_EQ(all[47].defaultChord, ShortcutChord("5", control | command));
    EXPECT_EQ(all[27].title, "What\u2019s New");
    EXPECT_EQ(all[28].title, "Export Diagnostic Logs\u2026");
    EXPECT_EQ(ShortcutDefinition::lookup("updateAll")->defaultChord, ShortcutChord("u", shift | command));
    EXPECT_EQ(ShortcutDefinition::lookup("nothing"), nullptr);
    EXPECT_EQ(ShortcutDefinition::navigationEntries().size(), 13u);

    // With no overrides every default passes the store's validation, so all are distinct and legal.
    Fixture f;
    Store store(f.defaults);
    std::set<std::pair<std::string, std::int64_t>> chords;
    for (const ShortcutDefinition& definition : all) {
        // Passing the definition's own id keeps a default from conflicting with itself, and lets
        // "preferences" hold a chord that is reserved for other actions.
        EXPECT_EQ(store.validationError(definition.defaultChord, definition.id), std::nullopt) << definition.id;
        chords.insert({definition.defaultChord.key, definition.defaultChord.modifierBits});
    }
    // A set drops duplicates, so 48 entries from 48 rows means that no two defaults share both key
    // and modifiers.
    EXPECT_EQ(chords.size(), 48u);
}

TEST(ShortcutChord, NormalisesConvertsAndLabels) {
    // The constructor lower-cases the key and drops the function modifier; ShortcutChord::raw,
    // used further down, keeps its arguments as given.
    const ShortcutChord chord("K", command | function);
    EXPECT_EQ(chord.key, "k");
    EXPECT_EQ(chord.modifierBits, command);

    EXPECT_EQ(ShortcutChord::fromKeyEvent({"A", shift}), ShortcutChord("a", shift));
    // A key event gives a chord only when it carries exactly one character; empty, longer and
    // missing text all give nothing.
    EXPECT_EQ(ShortcutChord::fromKeyEvent({"", command}), std::nullopt);
    EXPECT_EQ(ShortcutChord::fromKeyEvent({"ab", command}), std::nullopt);
    EXPECT_EQ(ShortcutChord::fromKeyEvent({std::nullopt, command}), std::nullopt);

    EXPECT_EQ(ShortcutChord::keyLabel(ShortcutKeys::functionKey(1)), "F1");
    EXPECT_EQ(ShortcutChord::keyLabel(ShortcutKeys::functionKey(24)), "F24");
    EXPECT_EQ(ShortcutChord::keyLabel(ShortcutKeys::functionKey(25)), ShortcutKeys::functionKey(25));  // above the range
    EXPECT_EQ(ShortcutChord::keyLabel(ShortcutKeys::leftArrow), "\u2190");
    EXPECT_EQ(ShortcutChord::keyLabel("q"), "Q");
    EXPECT_EQ(ShortcutChord::keyLabel(ShortcutKeys::returnKey), "Return");
    // The labels come in a fixed order, since a bit mask carries none. The command modifier is
    // labelled Ctrl here, which is why the default chord of "scan" reads Ctrl+R in its help text.
    EXPECT_EQ(ShortcutChord::modifierSymbols(command | shift | option | control),
              (std::vector<std::string>{"Meta", "Ctrl", "Alt", "Shift"}));
}

TEST(KeyboardShortcutStore, ValidationMessages) {
    Fixture f;
    Store store(f.defaults);
    const std::string unsupported(Store::unsupportedMessage);
    const std::string needsCommand(Store::needsCommandMessage);
    const std::string reserved(Store::reservedMessage);
    // An empty chord stands for unassigning the action, and an empty message means that the store
    // accepts the choice.
    struct Case {
        std::optional<ShortcutChord> chord;
        std::string id;
        std::optional<std::string> message;
    };
    // The id is checked even when no chord is given. A chord needs command, or control together
    // with option: control alone is refused. Reserved chords match on their exact modifiers, so
    // shift+command+z is refused but passes once option is added. The store has no overrides here,
    // so the conflict over "r" comes from the default of "scan".
    const std::vector<Case> cases = {
        {std::nullopt, "scan", std::nullopt},
        {std::nullopt, "nothing", "Unknown shortcut action."},
        {ShortcutChord::raw("ab", command), "scan", unsupported},
        {ShortcutChord::raw("A", command), "scan", unsupported},
        {ShortcutChord::raw("j", command | 64), "scan", unsupported},
        {ShortcutChord("k", option), "scan", needsCommand},
        {ShortcutChord("k", shift), "scan", needsCommand},
        {ShortcutChord("k", control), "scan", needsCommand},
        {ShortcutChord("k", control | option), "scan", std::nullopt},
        {ShortcutChord("q", command), "scan", reserved},
        {ShortcutChord(",", command), "scan", reserved},
        {ShortcutChord("z", shift | command), "scan", reserved},
        {ShortcutChord(ShortcutKeys::escape, option | command), "scan", reserved},
        {ShortcutChord("f", control | command), "scan", reserved},
        {ShortcutChord(ShortcutKeys::space, control | option), "scan", reserved},
        {ShortcutChord(ShortcutKeys::returnKey, command), "scan", reserved},
        {ShortcutChord(ShortcutKeys::tab, control | command), "scan", reserved},
        {ShortcutChord(",", command), "preferences", std::nullopt},
        {ShortcutChord("z", option | shift | command), "scan", std::nullopt},
        {ShortcutChord("j", command), "scan", std::nullopt},
        {ShortcutChord("r", command), "progress", Store::conflictMessage("Scan for Updates")},
        {ShortcutChord("r", command), "scan", std::nullopt},  // its own chord
    };
    for (const Case& c : cases) {
        EXPECT_EQ(store.validationError(c.chord, c.id), c.message)
            << c.id << " " << (c.chord ? c.chord->key : "none");
    }
    // The table above builds its expected text with conflictMessage itself, so only this literal
    // pins the wording and the curly quotes.
    EXPECT_EQ(Store::conflictMessage("Scan for Updates"),
              "Already used by \u201CScan for Updates\u201D. Change or remove that shortcut first.");

    // Conflicts are judged on the chords in effect, not on the table: "r" is still the default of
    // "scan", yet "progress" may now take it.
    store.setOverride("scan", {});  // unassigned: its chord is free
    EXPECT_EQ(store.validationError(ShortcutChord("r", command), "progress"), std::nullopt);
}

TEST(KeyboardShortcutStore, LoadingDropsUnknownIdsAndRepairsCollisionsInTableOrder) {
    struct Case {
        std::string name;
        std::string json;
        std::map<std::string, Store::Override> expected;
    };
    // Built with raw so that the expected chord holds exactly the stored key and bits, with no
    // normalising to hide a difference.
    const auto chord = [](std::string key, std::int64_t bits) { return Store::Override{ShortcutChord::raw(key, bits)}; };
    // Malformed JSON or a wrong shape discards everything, so defaults apply again. A well-formed
    // entry with an invalid or colliding chord stays as an unassigned override instead. With "y"
    // on both "scan" and "progress", "scan" is repaired first and gives it up, so "progress" no
    // longer collides; the order in the JSON does not matter.
    const std::vector<Case> cases = {
        {"nothing stored", "", {}},
        {"not JSON", "{nope", {}},
        {"wrong shape", R"({"scan":{"chord":{"key":"y"}}})", {}},
        {"unknown id dropped", R"({"bogus":{},"scan":{"chord":{"key":"y","modifierBits":16}}})",
         {{"scan", chord("y", 16)}}},
        {"chord equal to another default", R"({"focusSearch":{"chord":{"key":"f","modifierBits":16}}})",
         {{"focusSearch", {}}}},
        {"two entries with one chord: the earlier loses",
         R"({"progress":{"chord":{"key":"y","modifierBits":16}},"scan":{"chord":{"key":"y","modifierBits":16}}})",
         {{"scan", {}}, {"progress", chord("y", 16)}}},
        {"upper-case key", R"({"scan":{"chord":{"key":"A","modifierBits":16}}})", {{"scan", {}}}},
        {"null chord is unassigned", R"({"sidebar":{"chord":null}})", {{"sidebar", {}}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        if (!c.json.empty()) f.store(c.json);
        Store store(f.defaults);
        EXPECT_EQ(store.overrides(), c.expected) << c.name;
        if (!c.json.empty()) {
            EXPECT_EQ(f.stored(), c.json) << c.name << ": loading writes nothing";
        }
    }

    Fixture f;
    Store store(f.defaults);
    EXPECT_EQ(store.effectiveChord("search"), ShortcutChord("f", command));
    EXPECT_EQ(store.effectiveChord("nothing"), std::nullopt);
}

TEST(KeyboardShortcutStore, PersistsRestoresAndResets) {
    Fixture f;
    // Has to exist before persist is called, or the message checked below would not be captured.
    test::LogRecorder log;
    Store store(f.defaults);
    store.persist();
    EXPECT_EQ(f.stored(), "{}");
    EXPECT_EQ(log.messages("Preferences"), std::vector<std::string>{"Keyboard shortcut preferences updated"});

    store.setOverride("search", {ShortcutChord("k", command)});
    store.setOverride("sidebar", {});
    store.persist();
    // An unassigned action is stored as an empty object, which keeps it apart from an action with
    // no entry, whose default applies.
    EXPECT_EQ(f.stored(), R"({"search":{"chord":{"key":"k","modifierBits":16}},"sidebar":{}})");

    // Restoring "search" is refused while its default is held by "focusSearch".
    store.setOverride("focusSearch", {ShortcutChord("f", command)});
    // The default is validated before the override is removed, so a refusal returns the message
    // and leaves the override in place.
    EXPECT_EQ(store.restoreDefault("search"), Store::conflictMessage("Focus Search"));
    EXPECT_TRUE(store.overrides().contains("search"));
    store.setOverride("focusSearch", {ShortcutChord("j", command)});
    EXPECT_EQ(store.restoreDefault("search"), std::nullopt);
    EXPECT_FALSE(store.overrides().contains("search"));
    // No persist call comes before this check: a successful restoreDefault writes the remaining
    // overrides itself.
    EXPECT_EQ(f.stored(), R"({"focusSearch":{"chord":{"key":"j","modifierBits":16}},"sidebar":{}})");
    EXPECT_EQ(store.restoreDefault("nothing"), "Unknown shortcut action.");

    store.resetAll();
    EXPECT_TRUE(store.overrides().empty());
    // resetAll removes the key altogether, whereas persisting an empty set of overrides stores
    // "{}".
    EXPECT_FALSE(f.defaults.hasKey(Store::storageKey));

    // A new store over the same defaults reads what was stored.
    store.setOverride("updateAll", {ShortcutChord("x", shift | command)});
    store.persist();
    // The modifiers are stored as a sum of bits: 16 for command plus 2 for shift gives 18.
    EXPECT_EQ(f.stored(), R"({"updateAll":{"chord":{"key":"x","modifierBits":18}}})");
    Store reloaded(f.defaults);
    EXPECT_EQ(reloaded.effectiveChord("updateAll"), ShortcutChord("x", shift | command));
}

TEST(KeyboardShortcutStore, RecordingDetachesShortcutsAndHelpTextsShowTheChord) {
    Fixture f;
    Store store(f.defaults);
    EXPECT_EQ(store.configuredShortcut("scan"), (KeyboardShortcut{"r", command}));
    store.setRecordingID("search");
    // Recording for one action withholds the shortcuts of others too: "scan" has none while
    // "search" is being recorded, though its chord is unchanged.
    EXPECT_EQ(store.configuredShortcut("scan"), std::nullopt);
    store.endRecording("scan");  // another id: stays recording
    EXPECT_EQ(store.recordingID(), "search");
    store.endRecording("search");
    EXPECT_EQ(store.configuredShortcut("scan"), (KeyboardShortcut{"r", command}));

    EXPECT_EQ(store.helpText("scan"), "Scan for Updates (Ctrl+R)");
    EXPECT_EQ(store.helpText("growTerminal"), "Increase Terminal Height (Ctrl+Alt+\u2191)");
    store.setOverride("search", {});
    // With no chord in effect the help text is the bare title, without empty parentheses.
    EXPECT_EQ(store.helpText("search"), "Find");
    EXPECT_EQ(store.configuredShortcut("search"), std::nullopt);
}

}  // namespace
}  // namespace tandrel

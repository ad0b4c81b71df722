/*
 * Feeds hand-made key events to the shortcut recording popover and checks its state, its
 * dismissals and what reaches the user defaults; the last test covers the list of shortcuts with
 * its search and removal. The popover judges a chord against the store, and a save goes through
 * the store into defaults kept in a temporary folder. While a popover exists, the store names its
 * shortcut as the one being recorded and reports the others as having none, so a test destroys the
 * popover before it reads a stored shortcut back.
 */
#include "app/main/ShortcutRecording.h"

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "support/TempDir.h"

namespace tandrel {
namespace {

using namespace EventModifiers;
using Event = RecorderKeyEvent;

// Builds a first press, not a repeat. Keys with a role of their own (Return, Tab, Escape) must be
// named in `which`; otherwise the event counts as an ordinary key with these characters.
Event key(std::string characters, std::int64_t modifiers, Event::Key which = Event::Key::other) {
    return {Event::Type::keyDown, which, false, modifiers, std::move(characters)};
}
// `modifiers` is the whole set held after the change, so 0 means that all were released.
Event held(std::int64_t modifiers) { return {Event::Type::modifiersChanged, Event::Key::other, false, modifiers, {}}; }

// The members are declared in order of dependence: the defaults lie in `dir`, the store works on
// the defaults and the popover on the store. Destruction runs the other way, so the popover goes
// first. Its callback captures `this`, so a Recorder must stay where it was built.
struct Recorder {
    test::TempDir dir;
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    KeyboardShortcutStore store{defaults};
    int dismissals = 0;
    std::unique_ptr<ShortcutRecordingPopover> popover;

    // The result of lookup() is dereferenced unchecked: `id` must be that of a known shortcut.
    explicit Recorder(const std::string& id) {
        popover = std::make_unique<ShortcutRecordingPopover>(store, *ShortcutDefinition::lookup(id),
                                                             [this] { ++dismissals; });
    }
};

TEST(ShortcutRecorder, RecordsValidatesAndSavesWithReturn) {
    Recorder r("updateAll");
    EXPECT_EQ(r.store.recordingID(), "updateAll");
    EXPECT_EQ(r.store.configuredShortcut("scan"), std::nullopt);  // every shortcut detached
    const auto& state = r.popover->state();
    EXPECT_EQ(state.statusTitle(), "Record a shortcut");
    EXPECT_EQ(state.message(), "Hold Ctrl, or Meta and Alt, then press a key.");

    r.popover->handleKeyEvent(held(shift | command));
    EXPECT_EQ(state.keycaps(), (std::vector<std::string>{"Ctrl", "Shift"}));
    // The character arrives as "X" because Shift is held. The keycap shows it so, while the stored
    // key below is "x".
    EXPECT_TRUE(r.popover->handleKeyEvent(key("X", shift | command)));
    EXPECT_EQ(state.phase(), ShortcutRecordingState::Phase::ready);
    EXPECT_EQ(state.keycaps(), (std::vector<std::string>{"Ctrl", "Shift", "X"}));
    // A repeat of the held key changes nothing; releasing the modifiers keeps the candidate.
    Event repeat = key("c", command);
    repeat.isRepeat = true;
    EXPECT_TRUE(r.popover->handleKeyEvent(repeat));
    r.popover->handleKeyEvent(held(0));
    EXPECT_EQ(state.phase(), ShortcutRecordingState::Phase::ready);

    // With a ready candidate, Return saves it and closes the popover instead of being recorded.
    EXPECT_TRUE(r.popover->handleKeyEvent(key("\r", 0, Event::Key::returnKey)));
    EXPECT_EQ(r.dismissals, 1);
    // 18 is the stored form of shift | command; the same chord is read back below.
    EXPECT_EQ(r.defaults.dataForKey(KeyboardShortcutStore::storageKey),
              R"({"updateAll":{"chord":{"key":"x","modifierBits":18}}})");
    // Must come before configuredShortcut(): during the recording the shortcuts are detached and
    // the lookup would give nothing.
    r.popover.reset();
    EXPECT_EQ(r.store.recordingID(), std::nullopt);
    EXPECT_EQ(r.store.configuredShortcut("updateAll"), (KeyboardShortcut{"x", shift | command}));
}

TEST(ShortcutRecorder, RefusalsEscapeAndTab) {
    struct Case {
        Event event;
        std::string message;
    };
    // In order: no modifier at all, a reserved chord, a chord that another action holds, and Tab
    // with more than Shift, which is recorded and refused rather than left to move the focus.
    const std::vector<Case> cases = {
        {key("k", 0), std::string(KeyboardShortcutStore::needsCommandMessage)},
        {key("q", command), std::string(KeyboardShortcutStore::reservedMessage)},
        {key("r", command), KeyboardShortcutStore::conflictMessage("Scan for Updates")},
        {key("\t", control | command, Event::Key::tab), std::string(KeyboardShortcutStore::reservedMessage)},
    };
    for (const Case& c : cases) {
        // A new recorder for each case, so that no candidate or message of the case before is
        // left.
        Recorder r("updateAll");
        EXPECT_TRUE(r.popover->handleKeyEvent(c.event));
        EXPECT_EQ(r.popover->state().phase(), ShortcutRecordingState::Phase::invalid);
        EXPECT_EQ(r.popover->state().message(), c.message);
        EXPECT_FALSE(r.popover->saveCandidate());
    }

    Recorder r("updateAll");
    // Tab and Shift-Tab move the focus; they are not recorded.
    EXPECT_FALSE(r.popover->handleKeyEvent(key("\t", 0, Event::Key::tab)));
    EXPECT_FALSE(r.popover->handleKeyEvent(key("\t", shift, Event::Key::tab)));
    EXPECT_EQ(r.popover->state().candidate, std::nullopt);
    // In the invalid state Return is recorded like a key and refused.
    r.popover->handleKeyEvent(key("k", 0));
    EXPECT_TRUE(r.popover->handleKeyEvent(key("\r", 0, Event::Key::returnKey)));
    EXPECT_EQ(r.popover->state().keycaps(), std::vector<std::string>{"Return"});
    EXPECT_EQ(r.popover->state().message(), KeyboardShortcutStore::needsCommandMessage);
    // Escape closes without storing, also with a ready candidate.
    r.popover->handleKeyEvent(key("j", control | option));
    EXPECT_EQ(r.popover->state().phase(), ShortcutRecordingState::Phase::ready);
    EXPECT_TRUE(r.popover->handleKeyEvent(key("\x1b", 0, Event::Key::escape)));
    EXPECT_EQ(r.dismissals, 1);
    // The popover object still exists here; closing alone has to end the listening.
    EXPECT_FALSE(r.popover->isListening());
    EXPECT_FALSE(r.defaults.hasKey(KeyboardShortcutStore::storageKey));
}

TEST(ShortcutRecorder, SaveRevalidatesAgainstTheStoreAsItIsNow) {
    Recorder r("updateAll");
    // The chord is free at this moment, so it becomes a candidate; the conflict arises afterwards.
    r.popover->handleKeyEvent(key("j", command));
    r.store.setOverride("scan", {ShortcutChord("j", command)});  // taken meanwhile
    // True although nothing was stored. The result does not tell whether the save succeeded; the
    // message and the dismissal count do.
    EXPECT_TRUE(r.popover->saveCandidate());
    EXPECT_EQ(r.popover->state().message(), KeyboardShortcutStore::conflictMessage("Scan for Updates"));
    EXPECT_EQ(r.dismissals, 0);
}

TEST(KeyboardShortcutsSection, SearchAndBlocks) {
    test::TempDir dir;
    UserDefaults defaults{dir / "config", "com.tandrel.pro"};
    KeyboardShortcutStore store{defaults};
    // An empty search keeps every definition: 8 blocks with 48 rows in all.
    const auto all = KeyboardShortcutsSection::blocks(store, "");
    ASSERT_EQ(all.size(), 8u);
    std::size_t rows = 0;
    for (const auto& block : all) rows += block.rows.size();
    EXPECT_EQ(rows, 48u);
    EXPECT_EQ(all[0].category, "General");
    EXPECT_EQ(all[0].rows[0].definition->id, "releaseNotes");

    // The search ignores case, and categories without a matching row give no block, so 2 of the 8
    // remain.
    const auto terminal = KeyboardShortcutsSection::blocks(store, "TERMINAL");
    ASSERT_EQ(terminal.size(), 2u);
    EXPECT_EQ(terminal[0].category, "Window");
    EXPECT_EQ(terminal[0].rows.size(), 4u);  // every Window row but "Show/Hide Sidebar"
    EXPECT_EQ(terminal[1].rows.size(), 6u);

    // A single space is a real search.
    const auto spaced = KeyboardShortcutsSection::filteredDefinitions(" ");
    // Were the space trimmed away, the search would be empty and all 48 definitions would come
    // back.
    EXPECT_LT(spaced.size(), 48u);
    EXPECT_TRUE(KeyboardShortcutsSection::blocks(store, "no such action").empty());

    // Removal stores an empty override instead of erasing the entry. The row thus has no chord but
    // still counts as customized, which tells it from a shortcut left at its default.
    KeyboardShortcutsSection::removeShortcut(store, "scan");
    const auto updates = KeyboardShortcutsSection::blocks(store, "Scan for");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].rows[0].chord, std::nullopt);
    EXPECT_TRUE(updates[0].rows[0].isCustomized);
    EXPECT_EQ(defaults.dataForKey(KeyboardShortcutStore::storageKey), R"({"scan":{}})");
    // An unknown id adds no override, so the one for "scan" remains alone.
    KeyboardShortcutsSection::removeShortcut(store, "nothing");
    EXPECT_EQ(store.overrides().size(), 1u);
}

}  // namespace
}  // namespace tandrel

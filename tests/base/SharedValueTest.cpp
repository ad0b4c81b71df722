#include "base/SharedValue.h"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tandrel {
namespace {

struct Notes {
    std::string text;
    std::vector<int> items;
    bool operator==(const Notes&) const = default;
};

// A write through one copy never shows in another, whichever way the value was written or replaced.
TEST(SharedOptional, AWriteThroughOneCopyLeavesTheOthersAsTheyWere) {
    SharedOptional<Notes> original = Notes{"first", {1}};
    const SharedOptional<Notes> kept = original;
    SharedOptional<Notes> viaArrow = original;
    SharedOptional<Notes> viaStar = original;
    SharedOptional<Notes> viaValue = original;
    SharedOptional<Notes> replaced = original;
    SharedOptional<Notes> emptied = original;

    viaArrow->text = "arrow";
    (*viaStar).items.push_back(2);
    viaValue.value().text = "value";
    replaced = Notes{"replaced", {}};
    emptied = std::nullopt;

    EXPECT_EQ(original->text, "first");
    EXPECT_EQ(kept, original);
    EXPECT_EQ(original->items, std::vector<int>{1});
    EXPECT_EQ(viaArrow->text, "arrow");
    EXPECT_EQ(viaStar->items, (std::vector<int>{1, 2}));
    EXPECT_EQ(viaValue->text, "value");
    EXPECT_EQ(replaced->text, "replaced");
    EXPECT_FALSE(emptied.has_value());
    EXPECT_TRUE(kept.has_value());

    // A value no other copy holds is written in place.
    const Notes* before = &*viaArrow;
    viaArrow->text = "again";
    EXPECT_EQ(&*viaArrow, before);
}

// A part of a shared value is held without a copy, and stays as it was whichever side is written.
TEST(SharedOptional, APartOfASharedValueIsTheOwnersUntilEitherIsWritten) {
    struct Owner {
        Notes notes;
        int other = 0;
        bool operator==(const Owner&) const = default;
    };
    const auto notesOf = [](const Owner& owner) -> const Notes& { return owner.notes; };
    SharedValue<Owner> owner = Owner{Notes{"owned", {1}}, 7};
    SharedOptional<Notes> part = SharedOptional<Notes>::partOf(owner, notesOf);
    EXPECT_EQ(&*std::as_const(part), &std::as_const(owner)->notes) << "no copy";

    owner->notes.text = "owner wrote";
    EXPECT_EQ(part->text, "owned");
    part->items.push_back(2);
    EXPECT_EQ(std::as_const(owner)->notes.items, std::vector<int>{1});

    // The part keeps its owner's value alive after the owner has gone.
    std::optional<SharedValue<Owner>> shortLived = SharedValue<Owner>(Owner{Notes{"gone", {}}, 1});
    SharedOptional<Notes> survivor = SharedOptional<Notes>::partOf(*shortLived, notesOf);
    shortLived.reset();
    EXPECT_EQ(survivor->text, "gone");
}

TEST(SharedOptional, ComparesAndConvertsLikeAnOptional) {
    const SharedOptional<std::string> none;
    const SharedOptional<std::string> a = std::string("a");
    const SharedOptional<std::string> alsoA = std::optional<std::string>("a");
    EXPECT_EQ(a, alsoA);  // equal values in separate storage
    EXPECT_NE(a, none);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(a, std::optional<std::string>("a"));
    EXPECT_EQ(none, std::optional<std::string>());
    EXPECT_EQ(a.value_or("b"), "a");
    EXPECT_EQ(none.value_or("b"), "b");
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    const std::optional<std::string> plain = a;
    EXPECT_EQ(plain, "a");
    SharedOptional<std::string> built;
    built.emplace(3, 'x');
    EXPECT_EQ(*built, "xxx");
}

// Rows are copied between the engine, its check runs and the views, on different threads; each
// thread changes its own copy of one shared candidate.
TEST(SharedOptional, CopiesOnSeveralThreadsEachKeepTheirOwnWrites) {
    struct Row {
        SharedOptional<Notes> notes;
    };
    Row row{Notes{"1.0", {}}};
    std::vector<Row> copies(8, row);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < copies.size(); ++i)
        threads.emplace_back([&copies, i] {
            for (int round = 0; round < 200; ++round) {
                Row mine = copies[i];
                mine.notes->text = std::to_string(i) + "." + std::to_string(round);
                copies[i] = mine;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(row.notes->text, "1.0");
    for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].notes->text, std::to_string(i) + ".199");
}

}  // namespace
}  // namespace tandrel

#include "app/list/UnchangedRows.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "app/ListFakes.h"

namespace tandrel {
namespace {

using test::listRow;
using test::withUpdate;
using Rows = UnchangedRows::Rows;

Rows shared(std::vector<AppWithUpdate> rows) { return std::make_shared<const std::vector<AppWithUpdate>>(std::move(rows)); }

// Each way of relating two lists answers, for every position of the later list, the position of
// the same application with equal content in the earlier one, and nothing for any other row.
TEST(UnchangedRowsTest, EachPositionOfTheLaterListAnswersByTheOneRule) {
    const std::vector<AppWithUpdate> base = {listRow("Alpha"), listRow("Bravo"), listRow("Charlie")};
    AppWithUpdate otherApplication = base[1];
    otherApplication.installation.id = Uuid::random();
    const Rows before = shared(base);
    struct Case {
        const char* name;
        std::vector<AppWithUpdate> after;
        enum { same, replaced, matched } how;
        std::vector<std::size_t> replacedAt;
        // Each position's position before; none: changed. An empty list: no table at all.
        std::vector<std::optional<std::size_t>> expected;
    };
    const std::vector<Case> cases = {
        {"the list itself", base, Case::same, {}, {0, 1, 2}},
        {"a batch, one replaced row equal", base, Case::replaced, {1}, {0, 1, 2}},
        {"a batch, one replaced row changed", {base[0], withUpdate(base[1]), base[2]}, Case::replaced, {1}, {0, std::nullopt, 2}},
        {"a batch that replaced another application", {base[0], otherApplication, base[2]}, Case::replaced, {1}, {}},
        {"a batch past the end", base, Case::replaced, {3}, {}},
        {"a batch of another length", {base[0], base[1]}, Case::replaced, {}, {}},
        {"a new list, rows moved", {base[2], base[0], base[1]}, Case::matched, {}, {2, 0, 1}},
        {"a new list, one row changed, one another application",
         {withUpdate(base[0]), otherApplication, base[2]}, Case::matched, {}, {std::nullopt, std::nullopt, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rows after = c.how == Case::same ? before : shared(c.after);
        std::optional<UnchangedRows> unchanged;
        if (c.how == Case::same) unchanged = UnchangedRows::sameList(before);
        if (c.how == Case::replaced) unchanged = UnchangedRows::replaced(before, after, c.replacedAt);
        if (c.how == Case::matched) unchanged = UnchangedRows::matched(before, after);
        if (c.expected.empty()) {
            EXPECT_FALSE(unchanged.has_value());
            continue;
        }
        ASSERT_TRUE(unchanged.has_value());
        ASSERT_TRUE(unchanged->relates(before, after));
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(unchanged->positionBefore(i), c.expected[i]) << "position " << i;
            // Whatever it answers holds by the rule.
            if (const auto was = unchanged->positionBefore(i)) {
                EXPECT_TRUE(UnchangedRows::unchanged((*before)[*was], (*after)[i]));
            }
        }
        EXPECT_EQ(unchanged->positionBefore(c.expected.size()), std::nullopt);
        // About these two lists only: not another list with the same rows, nor the other way round.
        EXPECT_FALSE(unchanged->relates(shared(base), after));
        if (before != after) {
            EXPECT_FALSE(unchanged->relates(after, before));
        }
    }
    EXPECT_FALSE(UnchangedRows{}.relates(before, before));
}

// A list kept only weakly is still told apart from a list made after it was freed, wherever the
// new one is stored.
TEST(UnchangedRowsTest, AFreedListIsNeverTakenForANewOne) {
    const std::vector<AppWithUpdate> base = {listRow("Alpha"), listRow("Bravo")};
    Rows before = shared(base);
    const Rows after = shared(base);
    const UnchangedRows unchanged = UnchangedRows::matched(before, after);
    ASSERT_TRUE(unchanged.relates(before, after));
    before.reset();
    for (int i = 0; i < 16; ++i) EXPECT_FALSE(unchanged.relates(shared(base), after));
}

}  // namespace
}  // namespace tandrel

#include "ui/list/AllAppsListModel.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "app/ListFakes.h"

namespace tandrel {
namespace {

using test::listRow;
using test::withUpdate;
using Rows = std::shared_ptr<const std::vector<AppWithUpdate>>;

// One block of storage that every list made through it reuses as soon as it is free, as an
// allocator may hand a freed list's memory to the next one.
struct ReusedStorage {
    alignas(std::max_align_t) std::byte bytes[4096];
    bool taken = false;
};

template <class T>
struct ReusingAllocator {
    using value_type = T;
    ReusedStorage* storage;
    explicit ReusingAllocator(ReusedStorage* s) : storage(s) {}
    template <class U>
    ReusingAllocator(const ReusingAllocator<U>& other) : storage(other.storage) {}
    T* allocate(std::size_t n) {
        if (!storage->taken && n * sizeof(T) <= sizeof(storage->bytes)) {
            storage->taken = true;
            return reinterpret_cast<T*>(storage->bytes);
        }
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        if (reinterpret_cast<std::byte*>(p) == storage->bytes)
            storage->taken = false;
        else
            std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const ReusingAllocator<U>& other) const { return storage == other.storage; }
};

Rows shared(std::vector<AppWithUpdate> rows) { return std::make_shared<const std::vector<AppWithUpdate>>(std::move(rows)); }

AppListView::DerivedApps derived(const Rows& rows, const Rows& previous = {}, SortOption sort = SortOption::name,
                                 std::string search = {}) {
    AppListView::Inputs inputs;
    inputs.apps = rows;
    inputs.sortOption = sort;
    inputs.searchText = std::move(search);
    inputs.previousApps = previous;
    return AppListView::deriveApps(inputs);
}

AppWithUpdate renamedCopy(const AppWithUpdate& row) {
    AppWithUpdate other = row;
    other.installation.id = Uuid::random();
    if (other.updateInfo) other.updateInfo->appInstallationId = other.installation.id;
    return other;
}

// The list model keeps a row's view across new content exactly when the row is unchanged (the
// same application with equal content), however the new rows were made: the same list sorted or
// searched, a new list derived from the one shown, a new list derived without it, a check batch, or
// a table of unchanged rows worked out for a list that was freed and whose storage the shown list
// now has. Every view shows its current row afterwards.
TEST(AllAppsListModelTest, AViewIsKeptExactlyForAnUnchangedRow) {
    const std::vector<AppWithUpdate> base = {listRow("Alpha"), listRow("Bravo"), listRow("Charlie"), listRow("Delta")};
    const auto changed = [&](std::vector<AppWithUpdate> rows, std::size_t at) {
        rows[at] = withUpdate(rows[at], "9.0");
        return rows;
    };
    const auto reversed = [](std::vector<AppWithUpdate> rows) {
        std::ranges::reverse(rows);
        return rows;
    };
    enum class How { sameList, derivedFromShown, derivedAlone, batch, freedListsTable };
    struct Case {
        const char* name;
        How how;
        std::vector<AppWithUpdate> after;  // unused for sameList
        SortOption sort = SortOption::name;
        std::string search;
        std::vector<std::string> replaced;  // batch: the rows it names
        std::set<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"the same list by status", How::sameList, {}, SortOption::status, "", {}, {"Alpha", "Bravo", "Charlie", "Delta"}},
        {"the same list searched", How::sameList, {}, SortOption::name, "l", {}, {"Alpha", "Charlie", "Delta"}},
        {"a new list, equal rows elsewhere", How::derivedFromShown, reversed(base), SortOption::name, "", {},
         {"Alpha", "Bravo", "Charlie", "Delta"}},
        {"a new list, one row changed", How::derivedFromShown, changed(base, 1), SortOption::name, "", {},
         {"Alpha", "Charlie", "Delta"}},
        {"a new list, another application where one stood", How::derivedFromShown,
         {base[0], renamedCopy(base[1]), base[2], base[3]}, SortOption::name, "", {}, {"Alpha", "Charlie", "Delta"}},
        {"a new list derived alone, one row changed", How::derivedAlone, changed(base, 2), SortOption::name, "", {},
         {"Alpha", "Bravo", "Delta"}},
        {"a batch, one replaced row changed and one equal", How::batch, changed(base, 3), SortOption::name, "",
         {"Charlie", "Delta"}, {"Alpha", "Bravo", "Charlie"}},
        {"a table for a freed list in the shown list's storage", How::freedListsTable, base, SortOption::name, "", {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AllAppsListModel model;
        ReusedStorage storage;
        Rows shown;
        AppListView::DerivedApps next;
        if (c.how == How::freedListsTable) {
            // A derivation over `c.after` whose table is of a list freed since; the list shown
            // then is made in that list's storage: the same applications, each with another
            // candidate.
            Rows freed = std::allocate_shared<const std::vector<AppWithUpdate>>(ReusingAllocator<int>(&storage), base);
            next = derived(shared(c.after), freed);
            freed.reset();
            std::vector<AppWithUpdate> others = base;
            for (AppWithUpdate& row : others) row = withUpdate(row, "7.0");
            shown = std::allocate_shared<const std::vector<AppWithUpdate>>(ReusingAllocator<int>(&storage), others);
        } else {
            shown = shared(base);
        }
        model.setContent(derived(shown), AllAppsMasterSectionStyle::standard, {});
        std::map<std::string, const AllAppsMasterRowView*> before;
        for (int row = 0; row < model.rowCount(); ++row)
            if (const AllAppsMasterRowView* view = model.rowView(row)) before[view->app.installation.name] = view;
        ASSERT_EQ(before.size(), base.size());

        switch (c.how) {
            case How::sameList: next = derived(shown, {}, c.sort, c.search); break;
            case How::derivedFromShown: next = derived(shared(c.after), shown, c.sort, c.search); break;
            case How::derivedAlone: next = derived(shared(c.after), {}, c.sort, c.search); break;
            case How::batch: next = derived(shared(c.after), {}, c.sort, c.search); break;
            case How::freedListsTable: break;
        }
        if (c.how == How::batch) {
            std::vector<Uuid> replaced;
            for (const std::string& name : c.replaced)
                replaced.push_back(std::ranges::find(c.after, name, [](const AppWithUpdate& r) { return r.installation.name; })
                                       ->installation.id);
            model.moveRows(next, AllAppsMasterSectionStyle::standard, replaced, {});
        } else {
            model.setContent(next, AllAppsMasterSectionStyle::standard, {});
        }

        // The storage of the views let go is taken first, so that a view made again is never
        // where a view that was let go stood.
        std::vector<std::unique_ptr<AllAppsMasterRowView>> taken;
        for (std::size_t i = 0; i < 4 * base.size(); ++i) taken.push_back(std::make_unique<AllAppsMasterRowView>());
        std::set<std::string> kept;
        std::size_t listed = 0;
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.kind(row) != AllAppsListModel::Kind::app) continue;
            const AllAppsMasterRowView* view = model.rowView(row);
            ASSERT_NE(view, nullptr);
            const std::string name = view->app.installation.name;
            const AppWithUpdate* current = next.find(view->app.installation.id);
            ASSERT_NE(current, nullptr) << name;
            EXPECT_TRUE(view->app == *current) << name << " shows other content than its row";
            if (before.contains(name) && before[name] == view) kept.insert(name);
            ++listed;
        }
        EXPECT_EQ(listed, next.apps.size());
        EXPECT_EQ(kept, c.kept);
    }
}

}  // namespace
}  // namespace tandrel

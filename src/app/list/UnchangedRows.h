#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// Which rows of one list of rows are unchanged in a later list. A row is unchanged when the later
// list holds the same application (installation id) with equal content; whatever is kept for a
// row across lists (its view in the list, its place) is kept only for an unchanged row, and only
// this type says which rows those are.
//
// It is worked out once per pair of lists, where the lists are known to be related (the same list
// in another order, a check batch replacing rows where they stood, a derivation over a new list),
// so that a reader on the main thread need not compare rows. The lists are told apart by who owns
// them, never by address: a list freed and a new one made in its storage is another list.
class UnchangedRows {
public:
    using Rows = std::shared_ptr<const std::vector<AppWithUpdate>>;

    // The rule: the same application with equal content.
    static bool unchanged(const AppWithUpdate& before, const AppWithUpdate& after) {
        return before.installation.id == after.installation.id && before == after;
    }

    // Relates no lists: no row is known unchanged.
    UnchangedRows() = default;

    // A list and itself (another order or subset of it): every row unchanged where it stands.
    static UnchangedRows sameList(const Rows& rows);
    // `after` holds, at every position, the application `before` held there, and only the rows at
    // the positions `replaced` were replaced. None when a replaced position is outside either list,
    // holds another application, or the lists differ in length.
    static std::optional<UnchangedRows> replaced(const Rows& before, const Rows& after,
                                                 std::span<const std::size_t> replaced);
    // Any two lists: the rows of `after` at the positions `asked` accepts are looked for in `before`
    // (`findBefore`: the position there of an installation, if any) and compared; the others count
    // as changed.
    static UnchangedRows matched(const Rows& before, const Rows& after,
                                 const std::function<bool(std::size_t)>& asked,
                                 const std::function<std::optional<std::size_t>(const Uuid&)>& findBefore);
    // The same, every row asked, `before` searched by id (the first of equal ids counts).
    static UnchangedRows matched(const Rows& before, const Rows& after);

    // Whether this tells about the rows of `before` in `after` (both alive, so owned by the caller).
    bool relates(const Rows& before, const Rows& after) const;
    // The position in `before` of the row at `position` in `after`, when that row is unchanged.
    std::optional<std::size_t> positionBefore(std::size_t position) const;

private:
    static bool owns(const std::weak_ptr<const std::vector<AppWithUpdate>>& kept, const Rows& rows);

    // Weak: the old rows are not kept alive for this, but their owner stays known while it is held.
    std::weak_ptr<const std::vector<AppWithUpdate>> before_;
    std::weak_ptr<const std::vector<AppWithUpdate>> after_;
    std::size_t size_ = 0;  // of `after`
    // Either every position maps to itself except the `changed` ones (sorted), or `positions`
    // gives each position's position before (-1: changed).
    bool inPlace_ = false;
    std::vector<std::size_t> changed_;
    std::vector<int> positions_;
};

}  // namespace tandrel

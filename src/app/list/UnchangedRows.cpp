/*
 * Maps the rows of a later list to their positions in an earlier one, in one of two forms. When
 * rows kept their places, a short list of exceptions is enough; otherwise a table holds the
 * earlier position for each later one. The static functions compare the rows up front, so
 * positionBefore costs a binary search or one array read. Its answers have a meaning just for the
 * pair of lists that relates accepts.
 */
#include "app/list/UnchangedRows.h"

#include <algorithm>
#include <unordered_map>

namespace tandrel {

UnchangedRows UnchangedRows::sameList(const Rows& rows) {
    UnchangedRows result;
    // The empty result has size 0, so positionBefore gives none for whatever position is asked.
    if (!rows) return result;
    result.before_ = rows;
    result.after_ = rows;
    result.size_ = rows->size();
    result.inPlace_ = true;
    return result;
}

std::optional<UnchangedRows> UnchangedRows::replaced(const Rows& before, const Rows& after,
                                                     std::span<const std::size_t> replaced) {
    if (!before || !after || before->size() != after->size()) return std::nullopt;
    UnchangedRows result;
    result.before_ = before;
    result.after_ = after;
    result.size_ = after->size();
    result.inPlace_ = true;
    for (const std::size_t position : replaced) {
        // Both lists have the same length here, so this one check covers the indexing of both.
        if (position >= after->size()) return std::nullopt;
        const AppWithUpdate& was = (*before)[position];
        const AppWithUpdate& now = (*after)[position];
        if (was.installation.id != now.installation.id) return std::nullopt;
        // A row replaced by an equal one still counts as unchanged. Rows outside `replaced` are
        // not compared: the caller vouches for them.
        if (!unchanged(was, now)) result.changed_.push_back(position);
    }
    // positionBefore uses a binary search, which needs this order; the caller may pass the
    // positions unsorted.
    std::ranges::sort(result.changed_);
    return result;
}

UnchangedRows UnchangedRows::matched(const Rows& before, const Rows& after,
                                     const std::function<bool(std::size_t)>& asked,
                                     const std::function<std::optional<std::size_t>(const Uuid&)>& findBefore) {
    UnchangedRows result;
    if (!before || !after) return result;
    // One list needs no comparing, and `asked` is not consulted: each row maps to itself.
    if (before == after) return sameList(after);
    result.before_ = before;
    result.after_ = after;
    result.size_ = after->size();
    // Rows count as changed until a match is found. If before is A, B, C and after is C, A with
    // new content, D, the table becomes 2, -1, -1.
    result.positions_.assign(after->size(), -1);
    for (std::size_t i = 0; i < after->size(); ++i) {
        if (asked && !asked(i)) continue;
        const AppWithUpdate& now = (*after)[i];
        const std::optional<std::size_t> found = findBefore(now.installation.id);
        if (found && *found < before->size() && unchanged((*before)[*found], now)) result.positions_[i] = int(*found);
    }
    return result;
}

UnchangedRows UnchangedRows::matched(const Rows& before, const Rows& after) {
    if (!before || !after) return {};
    std::unordered_map<Uuid, std::size_t> positions;
    positions.reserve(before->size());
    for (std::size_t i = 0; i < before->size(); ++i) positions.emplace((*before)[i].installation.id, i);
    return matched(before, after, {}, [&](const Uuid& id) -> std::optional<std::size_t> {
        const auto found = positions.find(id);
        return found == positions.end() ? std::nullopt : std::optional(found->second);
    });
}

bool UnchangedRows::owns(const std::weak_ptr<const std::vector<AppWithUpdate>>& kept, const Rows& rows) {
    // The same owner (control block); a weak reference keeps its owner from being reused.
    return rows && !kept.owner_before(rows) && !rows.owner_before(kept);
}

bool UnchangedRows::relates(const Rows& before, const Rows& after) const {
    return owns(before_, before) && owns(after_, after) && after->size() == size_;
}

std::optional<std::size_t> UnchangedRows::positionBefore(std::size_t position) const {
    if (position >= size_) return std::nullopt;
    // With changed positions 1 and 4, position 3 gives 3 and position 4 gives none.
    if (inPlace_) {
        if (std::ranges::binary_search(changed_, position)) return std::nullopt;
        return position;
    }
    const int was = positions_[position];
    return was >= 0 ? std::optional<std::size_t>(std::size_t(was)) : std::nullopt;
}

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "settings/AppState.h"

namespace tandrel {

// The newest recorded update of each application, by installation id (seconds since 1970).
using UpdateDates = std::unordered_map<Uuid, double>;

// The orders of the application list: one comparison for the list's sort and its sections.
//
// Texts are compared the way the user's language sorts them, ignoring case but not accents (an
// ICU collator of the current locale at secondary strength). Each row's texts are turned into
// collation keys once per sort, so sorting n rows costs n key builds and n log n byte compares.
namespace AppRowOrder {

// update available 0, incompatible 1, error 2, unknown 3, up to date 4 (of the effective status).
int statusRank(AppStatus status);
// "intel", "apple silicon", "universal" or "unknown" from the executable's slices.
std::string_view architectureKey(const AppInstallation& installation);
// intel 0, apple silicon 1, universal 2, unknown 3.
int architectureRank(const AppInstallation& installation);

// The collation key of a text: byte order of two keys is the locale's case-insensitive order.
std::string collationKey(std::string_view text);
// <0, 0, >0 as the locale orders the texts, ignoring case.
int compareLocalized(std::string_view a, std::string_view b);

// What the comparison needs of one row, worked out once. The bundle identifiers are compared only
// between rows of equal names, which is rare, so they get no key of their own.
struct RowKey {
    const AppWithUpdate* row = nullptr;
    bool updateAvailable = false;  // effective status is updateAvailable
    int primaryRank = 0;           // status or architecture rank, by option
    std::optional<double> date;    // lastUpdated only
    std::string label;             // collation key of the source label (source only)
    std::string name;              // collation key of the name
};
RowKey rowKey(const AppWithUpdate& row, SortOption option, const UpdateDates& dates);

// Whether a comes before b under the option: the option's key, then name, then bundle identifier.
// With `updateFirst`, a row with an available update comes before one without whatever the option.
bool precedes(const RowKey& a, const RowKey& b, SortOption option, bool updateFirst);

// Sorts in place, stably (rows equal in every key keep their order). Rows are large, so the lists
// sort pointers to them and copy each row at most once.
void sortRows(std::vector<const AppWithUpdate*>& rows, SortOption option, const UpdateDates& dates,
              bool updateFirst);

}  // namespace AppRowOrder

}  // namespace tandrel

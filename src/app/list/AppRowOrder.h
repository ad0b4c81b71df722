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
// ICU collator of the current locale at secondary strength). A sort works out each row's keys once
// (its rank under the option, its date, its name's collation key) and then compares only those, so
// sorting n rows costs n key builds and n log n comparisons of small keys.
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

// Whether a comes before b under the option: the option's key, then name, then bundle identifier.
// With `updateFirst`, a row with an available update comes before one without whatever the option.
bool precedes(const AppWithUpdate& a, const AppWithUpdate& b, SortOption option, const UpdateDates& dates,
              bool updateFirst);

// Sorts in place, stably (rows equal in every key keep their order). Rows are large, so the lists
// sort pointers to them and copy each row at most once. With `statuses`, also gives each row's
// status, in the new order (the sort reads it anyway; the list's sections need it again).
void sortRows(std::vector<const AppWithUpdate*>& rows, SortOption option, const UpdateDates& dates,
              bool updateFirst, std::vector<AppStatus>* statuses = nullptr);

}  // namespace AppRowOrder

}  // namespace tandrel

#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "model/AppWithUpdate.h"

namespace tandrel {

// A change of a published list that replaced rows where they stood: each replaced position with
// the row that stood there before. Every other row, the length and the order are as they were, so
// a view that keeps figures over the rows can take out the old rows and add the new ones.
using ReplacedRows = std::vector<std::pair<std::size_t, AppWithUpdate>>;

}  // namespace tandrel

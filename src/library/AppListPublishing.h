#pragma once

#include <vector>

#include "model/AppWithUpdate.h"

namespace tandrel {

// The engine's list operations that the library's warm start uses. Both are called on the main
// thread only; the engine implements them over its application list.
class AppListPublishing {
public:
    virtual ~AppListPublishing() = default;

    // Whether the engine's application list is still empty.
    virtual bool isAppListEmpty() const = 0;

    // Publishes a new application list: the engine annotates, filters and sorts the rows, sets
    // its list and counts a new revision.
    virtual void applyApps(std::vector<AppWithUpdate> rows) = 0;
};

}  // namespace tandrel

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "model/ReplacedRows.h"

namespace tandrel {

// The number of rows a badge counts (an update available within the installed edition, not
// ignored, not in Homebrew's Cellar), kept in step with a published list: a change that only
// replaced rows where they stood moves it by those rows alone, any other change counts again.
class AvailableUpdateTally {
public:
    static bool counts(const AppWithUpdate& row, const std::set<Uuid>& ignoredAppIds);
    static std::int64_t count(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds);

    // Counts every row again (a new list, or the ignored applications changed).
    void recount(const std::vector<AppWithUpdate>& apps, const std::set<Uuid>& ignoredAppIds);
    // The list changed to `apps`; `replaced` is what the change replaced where it stood (none: the
    // list may have changed as a whole). The ignored applications are those of the last count.
    void listChanged(const std::vector<AppWithUpdate>& apps, const std::optional<ReplacedRows>& replaced,
                     const std::set<Uuid>& ignoredAppIds);

    std::int64_t value() const { return value_; }

private:
    std::int64_t value_ = 0;
    bool counted_ = false;
};

}  // namespace tandrel

#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "model/AppWithUpdate.h"

namespace tandrel {

// A list of rows made ready for publishing away from the main thread: whatever the engine would
// otherwise do to them on the main thread before they are shown (annotation, filtering, copying
// the rows shown, indexing them) is done. What it holds is the engine's business.
class PreparedAppList {
public:
    virtual ~PreparedAppList() = default;
    // The rows it was made from, as the engine keeps them; for a list that is not published after all.
    virtual std::vector<AppWithUpdate> takeRows() = 0;
};

// Makes a prepared list of rows; runs on any thread.
using AppListPreparation = std::function<std::unique_ptr<PreparedAppList>(std::vector<AppWithUpdate>)>;

// The engine's list operations that the library's warm start uses. All are called on the main
// thread only; the engine implements them over its application list.
class AppListPublishing {
public:
    virtual ~AppListPublishing() = default;

    // Whether the engine's application list is still empty.
    virtual bool isAppListEmpty() const = 0;

    // Publishes a new application list: the engine annotates, filters and sorts the rows, sets
    // its list and counts a new revision.
    virtual void applyApps(std::vector<AppWithUpdate> rows) = 0;

    // A function that prepares rows for applyPreparedApps on another thread, under the settings as
    // they are when it is asked for.
    virtual AppListPreparation appListPreparation() const = 0;
    // Publishes a prepared list as applyApps publishes rows, with the same result: a list prepared
    // under settings that have changed since is prepared again here.
    virtual void applyPreparedApps(std::unique_ptr<PreparedAppList> prepared) = 0;
};

}  // namespace tandrel

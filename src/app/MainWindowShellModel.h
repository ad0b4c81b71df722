#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/Uuid.h"
#include "model/AppWithUpdate.h"

namespace tandrel {

// What the main window's frame shows until the full sidebar and list take over: four filters with
// their counts, and one line per application of the chosen filter.
namespace MainWindowShellModel {

enum class Filter { updates, upToDate, library, ignored };

struct SidebarEntry {
    Filter filter;
    std::string icon;   // a system symbol name
    std::string title;
    std::int64_t count = 0;
};

struct Row {
    Uuid id;
    std::string name;
    std::string detail;  // "1.2 → 1.3", or the installed version
    std::string status;  // "Update available", "Up to date", ...
    bool hasUpdate = false;
};

// "App Updates", "Up to Date", "App Library", "Ignored", in this order, counted over `rows`.
std::vector<SidebarEntry> sidebar(const std::vector<AppWithUpdate>& rows, const std::set<Uuid>& ignored);

// The rows of one filter, sorted by name (case-insensitive), then by identifier.
std::vector<Row> rows(const std::vector<AppWithUpdate>& apps, Filter filter, const std::set<Uuid>& ignored);

}  // namespace MainWindowShellModel

}  // namespace tandrel

#pragma once

#include <functional>
#include <map>
#include <string>

namespace tandrel {

// One published set of shortcut actions: titles that replace a menu item's own (by definition id)
// and the action each id runs. Menus look the ids up in the window's, the selection's and the
// terminal's set, in that order.
struct TandrelShortcutActions {
    std::map<std::string, std::string> labels;
    std::map<std::string, std::function<void()>> actions;

    bool has(const std::string& id) const { return actions.contains(id); }
    // Runs the id's action; false when the set has none.
    bool run(const std::string& id) const {
        const auto found = actions.find(id);
        if (found == actions.end() || !found->second) return false;
        // An action may publish a new set, which replaces this one while the action runs: run a copy.
        const std::function<void()> action = found->second;
        action();
        return true;
    }
};

}  // namespace tandrel

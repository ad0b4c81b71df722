#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/AppWithUpdate.h"
#include "model/VersionBranchSelection.h"

namespace tandrel {

class PreferencesStore;
class UpdateEngine;

// The version-branch panel of the detail pane: pins the application to its installed major
// version or lets it follow the latest version again. Everything is derived, at every drawing,
// from the row, the engine's state and the stored pin; the panel keeps no choice of its own (a
// refused request leaves the menu on the stored pin).
struct VersionBranchPicker {
    AppWithUpdate app;
    std::optional<VersionBranchSelection> storedBranch;  // PreferencesStore::versionBranchSelection
    bool isChangingVersionBranch = false;                // UpdateEngine::isChangingVersionBranch
    bool canChangeVersionBranch = false;                 // UpdateEngine::canChangeVersionBranch

    static constexpr std::int64_t latestVersionValue = -1;
    static constexpr std::string_view title = "Version branch";
    static constexpr std::string_view titleSymbol = "arrow.triangle.branch";
    static constexpr std::string_view helpText = "Choose Latest version to allow future major upgrades again.";

    struct Item {
        std::string title;
        std::int64_t value = latestVersionValue;
        bool operator==(const Item&) const = default;
    };
    struct Caption {
        enum class Kind { progress, warning, text };
        Kind kind = Kind::text;
        std::string text;
        std::optional<std::string> symbolName;
        bool operator==(const Caption&) const = default;
    };

    std::optional<std::string> branchProvider() const { return versionBranchProvider(app); }
    std::optional<std::int64_t> installedMajor() const;
    // The pane shows the panel only for a row that can be pinned or is pinned.
    bool isShown() const { return branchProvider() || storedBranch; }
    std::vector<Item> items() const;
    std::int64_t currentValue() const { return storedBranch ? storedBranch->majorVersion : latestVersionValue; }
    bool isMenuEnabled() const { return canChangeVersionBranch && isShown(); }
    std::optional<Caption> caption() const;
    std::string accessibilityLabel() const { return "Version branch for " + app.installation.name; }
    // What choosing the item with the value asks the engine for: none follows the latest version.
    std::optional<VersionBranchSelection> requestedSelection(std::int64_t value) const;

    // The panel for the application `id` from the engine's current row (else `fallback`, the row
    // it was made for), the stored pin and the engine's branch state.
    static VersionBranchPicker derive(const UpdateEngine& engine, const PreferencesStore& preferences, const Uuid& id,
                                      const AppWithUpdate& fallback);
};

}  // namespace tandrel

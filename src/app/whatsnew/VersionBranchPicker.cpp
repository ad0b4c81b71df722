#include "app/whatsnew/VersionBranchPicker.h"

#include <algorithm>

#include "engine/UpdateEngine.h"
#include "model/UpdatePayloadKey.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

std::optional<std::int64_t> VersionBranchPicker::installedMajor() const {
    return VersionBranchSelection::parseMajorVersion(app.installation.currentVersion);
}

std::vector<VersionBranchPicker::Item> VersionBranchPicker::items() const {
    std::vector<Item> result{{"Latest version", latestVersionValue}};
    const std::optional<std::string> provider = branchProvider();
    const std::optional<std::int64_t> major = installedMajor();
    if (storedBranch && !(provider && major == storedBranch->majorVersion)) {
        result.push_back({"Following " + std::to_string(storedBranch->majorVersion) + ".x", storedBranch->majorVersion});
    }
    // A branch provider implies that the installed version parses.
    if (provider && major) result.push_back({"Stay on " + std::to_string(*major) + ".x", *major});
    return result;
}

std::optional<VersionBranchPicker::Caption> VersionBranchPicker::caption() const {
    if (isChangingVersionBranch) return Caption{Caption::Kind::progress, "Checking the selected branch\u2026", std::nullopt};
    if (app.updateInfo && app.updateInfo->actionPayload.contains(std::string(UpdatePayloadKey::versionBranchUnavailable))) {
        return Caption{Caption::Kind::warning,
                       "Couldn\u2019t verify this branch. Try scanning again; newer major versions remain excluded.",
                       "exclamationmark.circle"};
    }
    if (storedBranch) {
        return Caption{Caption::Kind::text,
                       "Following " + std::to_string(storedBranch->majorVersion) +
                           ".x. Updates to newer major versions are excluded, including Update All. Maintenance "
                           "releases depend on what the publisher provides.",
                       std::nullopt};
    }
    if (branchProvider()) {
        return Caption{Caption::Kind::text,
                       "Prefer to keep this major version? Follow its maintenance releases without moving to the next "
                       "major version.",
                       std::nullopt};
    }
    return std::nullopt;
}

std::optional<VersionBranchSelection> VersionBranchPicker::requestedSelection(std::int64_t value) const {
    const std::optional<std::string> provider = branchProvider();
    if (value < 0 || !provider) return std::nullopt;
    return VersionBranchSelection{value, *provider};
}

VersionBranchPicker VersionBranchPicker::derive(const UpdateEngine& engine, const PreferencesStore& preferences,
                                                const Uuid& id, const AppWithUpdate& fallback) {
    VersionBranchPicker picker;
    const auto& rows = engine.apps();
    const auto current = std::ranges::find_if(rows, [&](const AppWithUpdate& row) { return row.id() == id; });
    picker.app = current != rows.end() ? *current : fallback;
    picker.storedBranch = preferences.versionBranchSelection(picker.app.installation);
    picker.isChangingVersionBranch = engine.isChangingVersionBranch();
    picker.canChangeVersionBranch = engine.canChangeVersionBranch();
    return picker;
}

}  // namespace tandrel

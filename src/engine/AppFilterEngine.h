#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/AppSourceType.h"
#include "model/AppUpdateInfo.h"
#include "model/AppWithUpdate.h"
#include "model/VersionBranchSelection.h"
#include "settings/AppState.h"
#include "settings/PreferencesStore.h"

namespace tandrel {

class PreferencesStore;

// Decides which rows the application list shows and which update each row shows, by the user's
// settings, and sorts rows into the sidebar's source filters. Keeps the order of its input and
// neither sorts nor searches. Instance operations read the settings store on every call and run on
// the main thread only; the static ones touch no shared state.
class AppFilterEngine {
public:
    // The program's own bundle identifier: its own row is never listed.
    static constexpr std::string_view ownBundleIdentifier = "com.tandrel.pro";
    // Helpers of other programs that are never listed; compared trimmed and lower-cased.
    static constexpr std::array<std::string_view, 1> hiddenBundleIdentifiers = {"com.anthropic.claude-code-url-handler"};
    // The filters the sidebar counts, in its order.
    static constexpr std::array<AppFilter, 6> countedSourceFilters = {AppFilter::appStore, AppFilter::homebrew,
                                                                      AppFilter::homebrewAdoptable, AppFilter::sparkle,
                                                                      AppFilter::github, AppFilter::unknown};

    // The settings a list's rows depend on, taken on the main thread, so that a list can be
    // filtered and annotated on another thread with the result it would have on the main thread.
    struct Inputs {
        bool showBetaUpdates = false;
        EnabledSources enabledSources;
        std::set<std::string> skippedUpdateIds;
        std::set<std::string> completedLauncherUpdates;
        std::set<std::string> brewCaskRevisionBundleIDs;
        VersionBranchSelections versionBranches;
        bool operator==(const Inputs&) const = default;
    };

    explicit AppFilterEngine(const PreferencesStore& preferencesStore) : preferencesStore_(preferencesStore) {}

    // The settings as they are now (main thread).
    Inputs inputs() const;

    // The rows the user sees, in the given order: the program's own and the hidden applications
    // and the applications of switched-off sources are dropped; a row whose update is a pre-release
    // while betas are off, or a version the user skipped or completed through its own launcher,
    // stays with no update and its status recomputed.
    std::vector<AppWithUpdate> filteredApps(const std::vector<AppWithUpdate>& rows) const;
    // The same under the given settings; any thread.
    static std::vector<AppWithUpdate> filteredApps(const std::vector<AppWithUpdate>& rows, const Inputs& inputs);

    // The decision for one row; none drops it.
    std::optional<AppWithUpdate> visibleRow(const AppWithUpdate& row,
                                            const std::set<std::string>& completedLauncherUpdates) const;

    // The row with `info` as its update: origin kept only for the same candidate (same id), else
    // live; status from the availability rule with the learned cask-revision layouts; Cellar flag
    // from the path; newer edition and website kept.
    AppWithUpdate rowWithUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info) const;
    static AppWithUpdate rowWithUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info,
                                           const PreferencesStore& preferencesStore);
    static AppWithUpdate rowWithUpdateInfo(const AppWithUpdate& row, std::optional<AppUpdateInfo> info,
                                           const std::set<std::string>& brewCaskRevisionBundleIDs);

    // The row's source type: that of its installation's provider identifier, unknown when it has
    // none or no source carries it.
    static AppSourceType sourceType(const AppWithUpdate& row);
    static bool matchesSourceFilter(const AppWithUpdate& row, AppFilter filter);
    // The rows of a source filter in their order; none for a filter that is not a source filter.
    static std::optional<std::vector<AppWithUpdate>> sourceFilterApps(const std::vector<AppWithUpdate>& rows,
                                                                      AppFilter filter);
    // The number of matching rows for a counted filter; 0 for every other filter (custom included).
    static int count(const std::vector<AppWithUpdate>& rows, AppFilter filter);
    // Adoptable applications are offered only when some are counted; every other filter always.
    static bool isFilterAvailable(AppFilter filter, const std::map<AppFilter, int>& counts);

private:
    const PreferencesStore& preferencesStore_;
};

}  // namespace tandrel

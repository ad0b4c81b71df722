#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "app/list/AppRowOrder.h"
#include "base/Uuid.h"
#include "model/AppWithUpdate.h"
#include "settings/AppState.h"

namespace tandrel {

class AppListEngine;

// One titled section of the all-apps list. The rows point into the list the sections were made
// from, which must outlive them (rows are large; the list is sectioned at every draw).
struct AllAppsSection {
    std::string id;
    std::optional<std::string> title;
    std::vector<const AppWithUpdate*> apps;

    // The rows, copied.
    std::vector<AppWithUpdate> rows() const;
    // Same id and title, and equal rows in order.
    bool operator==(const AllAppsSection& other) const;
};

// The breakdown of the "Other" filter, or the sections of the sort option.
enum class AllAppsMasterSectionStyle { standard, otherSourceBreakdown };

// "Update Available", "Incompatible", "Error", "Unknown", and "Up to Date" for any other index,
// followed by " (<count>)".
namespace StatusBadge {
std::string title(int statusGroup, long long count);
}

// The sectioned list of applications with its bulk actions, as plain state and behaviour; the
// widget draws the sections and the dialogs this asks for. Main thread only.
class AllAppsMasterListView {
public:
    static constexpr std::string_view pinnedSectionId = "pinned-update-available";

    // The pinned "Updates (n)" section of every row with an available update, then the sections of
    // the sort option, or of the other-source groups in the breakdown style. The rows come in the
    // order AppListView::deriveApps gives them for `sortOption` (updates first, then the option's
    // order), which is already the order inside every section: the pinned, "Installed" and
    // other-source sections follow the option, the source, status and architecture sections the
    // name. Nothing is sorted again.
    // `statuses`: each row's status in the same order, when the derivation gave them (else each
    // row is asked).
    static std::vector<AllAppsSection> sections(const std::vector<const AppWithUpdate*>& derivedOrder,
                                                SortOption sortOption, AllAppsMasterSectionStyle sectionStyle,
                                                std::span<const AppStatus> statuses = {});
    // The same for rows in any order, put in the derived order first.
    static std::vector<AllAppsSection> sections(const std::vector<AppWithUpdate>& apps, SortOption sortOption,
                                                const UpdateDates& updateHistoryByAppId,
                                                AllAppsMasterSectionStyle sectionStyle);
    // Whether a row that changed from `before` to `after` stays in the same section of sections().
    static bool sameSection(const AppWithUpdate& before, const AppWithUpdate& after, SortOption sortOption,
                            AllAppsMasterSectionStyle sectionStyle);
    // The order inside sections: the option's key, then name, then bundle identifier.
    static bool rowPrecedes(const AppWithUpdate& a, const AppWithUpdate& b, SortOption sortOption,
                            const UpdateDates& updateHistoryByAppId);
    static std::string_view architectureKey(const AppInstallation& installation);
    // "Intel (x86_64)", "ARM (arm64)", "Universal", "Unknown".
    static std::string architectureSectionTitle(std::string_view key);

    // What a section header offers.
    struct HeaderActions {
        bool updateAll = false;
        bool adoptAll = false;
        bool adoptAllEnabled = true;
        std::string adoptAllTitle;  // "Adopt All" or "Adopting"
    };
    HeaderActions headerActions(const AllAppsSection& section) const;

    explicit AllAppsMasterListView(AppListEngine& engine);
    ~AllAppsMasterListView();
    AllAppsMasterListView(const AllAppsMasterListView&) = delete;
    AllAppsMasterListView& operator=(const AllAppsMasterListView&) = delete;

    // Told whenever the bulk-adoption state changes.
    std::function<void()> onChange;

    // Update All: the pinned section's rows, in order, as one batch.
    void updateAll(const AllAppsSection& section);
    // Adopt All: the choice sheet when a row matches several casks, else the confirmation.
    void adoptAllAction(const AllAppsSection& section);

    const std::vector<AppWithUpdate>& pendingBulkAdoptionApps() const { return pendingBulkAdoptionApps_; }
    const std::vector<AppWithUpdate>& pendingBulkAdoptionChoiceApps() const { return pendingBulkAdoptionChoiceApps_; }
    bool isBulkAdopting() const { return isBulkAdopting_; }
    const std::optional<std::string>& bulkAdoptionError() const { return bulkAdoptionError_; }

    // "Adopt <n> apps with Homebrew?"
    std::string confirmationTitle() const;
    static std::string confirmationMessage();
    // The dialog's buttons; closing it any other way is a cancel.
    void confirmBulkAdoption();
    void cancelBulkAdoption();
    // The sheet's callbacks.
    void adoptWithChosenCasks(std::map<Uuid, std::string> caskTokens);
    void cancelCaskChoice();
    // The failure alert was closed.
    void dismissBulkAdoptionError();

    void startBulkAdoption(const std::vector<AppWithUpdate>& rows, std::map<Uuid, std::string> caskTokens);

private:
    void notify() const {
        if (onChange) onChange();
    }

    AppListEngine& engine_;
    std::vector<AppWithUpdate> pendingBulkAdoptionApps_;
    std::vector<AppWithUpdate> pendingBulkAdoptionChoiceApps_;
    bool isBulkAdopting_ = false;
    std::optional<std::string> bulkAdoptionError_;
    std::shared_ptr<AllAppsMasterListView*> alive_;
};

}  // namespace tandrel

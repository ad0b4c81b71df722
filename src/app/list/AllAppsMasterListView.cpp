/*
 * Splits a sorted app list into titled sections and runs the bulk update and adopt actions of
 * their headers. Updates are pinned first; the other rows are grouped by source breakdown or by
 * the sort option and keep their order inside each group. Sections point to the caller's rows, so
 * rows() copies them where they must outlast the list. An adoption goes from adoptAllAction to a
 * pending list, through a confirmation or a cask choice to startBulkAdoption, and ends in the
 * engine's callback.
 */
#include "app/list/AllAppsMasterListView.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "base/LocaleFormats.h"
#include "app/list/AppListEngine.h"
#include "base/Text.h"
#include "model/OtherSourceGroup.h"
#include "settings/Localization.h"

namespace tandrel {

namespace {

std::string withCount(std::string title, std::size_t count) { return title + " (" + formatCount(std::int64_t(count)) + ")"; }

std::string installedAppsTitle(std::string_view what) { return localized("Installed Apps") + " \u2014 " + std::string(what); }

std::string_view otherSectionId(OtherSourceGroup group) {
    switch (group) {
        case OtherSourceGroup::adoptableHomebrew: return "other-adoptable-homebrew";
        case OtherSourceGroup::directVendor: return "other-direct-vendor";
        case OtherSourceGroup::customRule: return "other-custom-rule";
        case OtherSourceGroup::unclassified: return "other-unclassified";
    }
    return "other-unclassified";
}

std::string_view otherSectionTitle(OtherSourceGroup group) {
    switch (group) {
        case OtherSourceGroup::adoptableHomebrew: return "Adoptable via Homebrew";
        case OtherSourceGroup::directVendor: return "Direct Vendor";
        case OtherSourceGroup::customRule: return "Custom Rules";
        case OtherSourceGroup::unclassified: return "Unclassified";
    }
    return "Unclassified";
}

// The title of a status group: "Up to Date" for 4 and any other index.
std::string statusTitle(int statusGroup) {
    static constexpr std::array<std::string_view, 5> titles = {"Update Available", "Incompatible", "Error", "Unknown",
                                                               "Up to Date"};
    return localized(statusGroup >= 0 && statusGroup < 4 ? titles[std::size_t(statusGroup)] : titles[4]);
}

bool hasSeveralCasks(const AppWithUpdate& row) {
    const auto* several = std::get_if<HomebrewStatus::MultipleAdoptionCandidates>(&row.installation.homebrewStatus.value);
    return several && several->candidates.size() > 1;
}

}  // namespace

std::string StatusBadge::title(int statusGroup, long long count) {
    return statusTitle(statusGroup) + " (" + formatCount(count) + ")";
}

std::string_view AllAppsMasterListView::architectureKey(const AppInstallation& installation) {
    return AppRowOrder::architectureKey(installation);
}

std::string AllAppsMasterListView::architectureSectionTitle(std::string_view key) {
    if (key == "intel") return "Intel (x86_64)";
    if (key == "apple silicon") return "ARM (arm64)";
    if (key == "universal") return "Universal";
    return "Unknown";
}

bool AllAppsMasterListView::rowPrecedes(const AppWithUpdate& a, const AppWithUpdate& b, SortOption sortOption,
                                        const UpdateDates& updateHistoryByAppId) {
    return AppRowOrder::precedes(a, b, sortOption, updateHistoryByAppId, /*updateFirst=*/false);
}

// Copies the rows, because apps points into storage that the section does not own. The pending
// lists hold these copies, so they do not depend on the app list staying unchanged while a
// question is open.
std::vector<AppWithUpdate> AllAppsSection::rows() const {
    std::vector<AppWithUpdate> out;
    out.reserve(apps.size());
    for (const AppWithUpdate* row : apps) out.push_back(*row);
    return out;
}

// Rows are compared by value through the pointers, so sections built from two separate copies of
// the same list are equal. Comparing the pointers themselves would report a change after such a
// rebuild.
bool AllAppsSection::operator==(const AllAppsSection& other) const {
    return id == other.id && title == other.title &&
           std::ranges::equal(apps, other.apps, [](const AppWithUpdate* a, const AppWithUpdate* b) { return *a == *b; });
}

// The sections returned point into apps, so that vector must outlive them and must not grow or be
// reordered meanwhile. Sorting moves pointers, not rows. updateFirst has to be true here, since
// the overload below finds the pinned rows by binary search.
std::vector<AllAppsSection> AllAppsMasterListView::sections(const std::vector<AppWithUpdate>& apps,
                                                            SortOption sortOption,
                                                            const UpdateDates& updateHistoryByAppId,
                                                            AllAppsMasterSectionStyle sectionStyle) {
    std::vector<const AppWithUpdate*> order;
    order.reserve(apps.size());
    for (const AppWithUpdate& row : apps) order.push_back(&row);
    AppRowOrder::sortRows(order, sortOption, updateHistoryByAppId, /*updateFirst=*/true);
    return sections(order, sortOption, sectionStyle);
}

std::vector<AllAppsSection> AllAppsMasterListView::sections(const std::vector<const AppWithUpdate*>& derivedOrder,
                                                            SortOption sortOption,
                                                            AllAppsMasterSectionStyle sectionStyle,
                                                            std::span<const AppStatus> statuses) {
    using Rows = std::vector<const AppWithUpdate*>;
    // The statuses passed in are used only when there is exactly one for each row, and must then
    // be in the same order as the rows. Otherwise, as with an empty span for a filled list, each
    // row is asked for its own.
    const bool given = statuses.size() == derivedOrder.size();
    const auto statusAt = [&](std::size_t i) { return given ? statuses[i] : derivedOrder[i]->status(); };
    // Updates come first in the derived order: the pinned rows are its head, the rest its tail.
    std::size_t pinnedCount = 0;
    {
        // Finds the first row without an update. With 8 rows and updates at 0 to 2: middle 4 has
        // none, so high is 4; middle 2 has one, so low is 3; middle 3 has none, so high is 3 and
        // pinnedCount is 3. Few statuses are looked at, but an update placed after other rows
        // could be missed.
        std::size_t low = 0, high = derivedOrder.size();
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (statusAt(middle) == AppStatus::updateAvailable)
                low = middle + 1;
            else
                high = middle;
        }
        pinnedCount = low;
    }
    const auto firstUnpinned = derivedOrder.begin() + std::ptrdiff_t(pinnedCount);
    Rows pinned(derivedOrder.begin(), firstUnpinned);
    const std::span<const AppWithUpdate* const> rest(firstUnpinned, derivedOrder.end());

    std::vector<AllAppsSection> result;
    const auto append = [&result](std::string id, std::string title, Rows rows) {
        if (rows.empty()) return;
        // Braced initialisers are evaluated from left to right, so rows.size() is read before rows
        // is moved from.
        result.push_back({std::move(id), withCount(std::move(title), rows.size()), std::move(rows)});
    };

    append(std::string(pinnedSectionId), localized("Updates"), std::move(pinned));

    if (sectionStyle == AllAppsMasterSectionStyle::otherSourceBreakdown) {
        // The enum value is the index, so the array needs a slot for every OtherSourceGroup.
        // Sections follow the order of kAllOtherSourceGroups; sortOption matters here only through
        // the order the rows already have.
        std::array<Rows, 4> groups;
        for (const AppWithUpdate* row : rest) groups[std::size_t(otherSourceGroup(row->installation))].push_back(row);
        for (OtherSourceGroup group : kAllOtherSourceGroups)
            append(std::string(otherSectionId(group)), std::string(otherSectionTitle(group)),
                   std::move(groups[std::size_t(group)]));
        return result;
    }

    switch (sortOption) {
        case SortOption::name:
        case SortOption::lastUpdated: append("installed", localized("Installed"), Rows(rest.begin(), rest.end())); break;
        case SortOption::source: {
            // Grouped by the lower-cased label; groups in the locale's order of their keys. The rows
            // come by label, so a row mostly joins the group of the row before it.
            struct Group {
                std::string key;
                std::string collation;
                std::string label;
                Rows rows;
            };
            std::vector<Group> groups;
            std::string_view lastLabel;
            std::size_t lastGroup = 0;
            for (const AppWithUpdate* row : rest) {
                const std::string_view label = sourceSortLabel(row->installation);
                if (groups.empty() || label != lastLabel) {
                    std::string key = toLower(label);
                    // Labels that differ only in case share a group: "Vendor" and "vendor" both
                    // have the key "vendor", and the title keeps the spelling met first. The
                    // search also finds the earlier group when a label returns after others.
                    auto found = std::ranges::find(groups, key, &Group::key);
                    if (found == groups.end()) {
                        std::string collation = AppRowOrder::collationKey(key);
                        groups.push_back({std::move(key), std::move(collation), std::string(label), {}});
                        // push_back may move the groups and leave found dangling, so it is set
                        // again; lastGroup is an index for the same reason.
                        found = groups.end() - 1;
                    }
                    lastGroup = std::size_t(found - groups.begin());
                    lastLabel = label;
                }
                groups[lastGroup].rows.push_back(row);
            }
            // The collation keys were made once per group, not per comparison; groups with equal
            // ones stay in the order they were first met.
            std::ranges::stable_sort(groups, [](const Group& a, const Group& b) { return a.collation < b.collation; });
            for (Group& group : groups)
                append("group-" + group.key, installedAppsTitle(group.label), std::move(group.rows));
            break;
        }
        case SortOption::status: {
            std::array<Rows, 5> ranks;
            // Runs over indices instead of rest because statusAt needs the position in
            // derivedOrder. statusRank has to stay within 0 to 4, the slots of ranks.
            for (std::size_t i = pinnedCount; i < derivedOrder.size(); ++i)
                ranks[std::size_t(AppRowOrder::statusRank(statusAt(i)))].push_back(derivedOrder[i]);
            for (int rank = 0; rank < 5; ++rank)
                append("status-" + std::to_string(rank), installedAppsTitle(statusTitle(rank)),
                       std::move(ranks[std::size_t(rank)]));
            break;
        }
        case SortOption::architecture: {
            // The order must match the numbers architectureRank returns: the rows of rank i get
            // the id and title of keys[i].
            static constexpr std::array<std::string_view, 4> keys = {"intel", "apple silicon", "universal", "unknown"};
            std::array<Rows, 4> groups;
            for (const AppWithUpdate* row : rest)
                groups[std::size_t(AppRowOrder::architectureRank(row->installation))].push_back(row);
            for (std::size_t i = 0; i < keys.size(); ++i)
                append("arch-" + std::string(keys[i]), architectureSectionTitle(keys[i]), std::move(groups[i]));
            break;
        }
    }
    return result;
}

// Tells whether two rows belong in one section without building any. It repeats the grouping rules
// of sections, so a change to one has to be made in the other too. For example, outside the source
// breakdown, two rows without updates whose status ranks differ are apart under the status sort
// but together under the name sort.
bool AllAppsMasterListView::sameSection(const AppWithUpdate& before, const AppWithUpdate& after, SortOption sortOption,
                                        AllAppsMasterSectionStyle sectionStyle) {
    const bool pinned = before.status() == AppStatus::updateAvailable;
    if (pinned != (after.status() == AppStatus::updateAvailable)) return false;
    if (pinned) return true;
    if (sectionStyle == AllAppsMasterSectionStyle::otherSourceBreakdown)
        return otherSourceGroup(before.installation) == otherSourceGroup(after.installation);
    switch (sortOption) {
        case SortOption::name:
        case SortOption::lastUpdated: return true;
        case SortOption::source:
            return toLower(sourceSortLabel(before.installation)) == toLower(sourceSortLabel(after.installation));
        case SortOption::status: return AppRowOrder::statusRank(before.status()) == AppRowOrder::statusRank(after.status());
        case SortOption::architecture:
            return AppRowOrder::architectureRank(before.installation) == AppRowOrder::architectureRank(after.installation);
    }
    return false;
}

// ---- bulk actions ----

AllAppsMasterListView::AllAppsMasterListView(AppListEngine& engine)
    : engine_(engine), alive_(std::make_shared<AllAppsMasterListView*>(this)) {}

// The callback of a running adoption shares the cell behind alive_; clearing it tells the callback
// that the view is gone. The cell has no lock, so the callback must come on the thread that
// destroys the view.
AllAppsMasterListView::~AllAppsMasterListView() { *alive_ = nullptr; }

AllAppsMasterListView::HeaderActions AllAppsMasterListView::headerActions(const AllAppsSection& section) const {
    HeaderActions actions;
    actions.updateAll = section.id == pinnedSectionId;
    actions.adoptAll = allAdoptableViaHomebrew(section.apps);
    actions.adoptAllEnabled = !isBulkAdopting_;
    actions.adoptAllTitle = localized(isBulkAdopting_ ? "Adopting" : "Adopt All");
    return actions;
}

void AllAppsMasterListView::updateAll(const AllAppsSection& section) { engine_.updateAll(section.rows()); }

void AllAppsMasterListView::adoptAllAction(const AllAppsSection& section) {
    // One row with several casks sends the whole section to the cask choice, including rows that
    // need none, so the section is still adopted in a single run.
    if (std::ranges::any_of(section.apps, [](const AppWithUpdate* row) { return hasSeveralCasks(*row); }))
        pendingBulkAdoptionChoiceApps_ = section.rows();
    else
        pendingBulkAdoptionApps_ = section.rows();
    notify();
}

std::string AllAppsMasterListView::confirmationTitle() const {
    std::string title = localized("Adopt %lld apps with Homebrew?");
    // The placeholder is looked up in the translated text, as its place can vary by language;
    // three apps give "Adopt 3 apps with Homebrew?" in English. A translation without it is used
    // as it stands.
    const auto at = title.find("%lld");
    if (at != std::string::npos) title.replace(at, 4, formatCount(std::int64_t(pendingBulkAdoptionApps_.size())));
    return title;
}

std::string AllAppsMasterListView::confirmationMessage() {
    return localized("Tandrel will queue a Homebrew adoption job and show progress in Terminal. You may be asked for "
                     "administrator access.");
}

void AllAppsMasterListView::confirmBulkAdoption() {
    // Emptied before the run starts, so listeners notified by startBulkAdoption already see no
    // pending confirmation. The notify at the end also covers the case where startBulkAdoption
    // returned early without one.
    auto rows = std::exchange(pendingBulkAdoptionApps_, {});
    startBulkAdoption(rows, {});
    notify();
}

void AllAppsMasterListView::cancelBulkAdoption() {
    pendingBulkAdoptionApps_.clear();
    notify();
}

void AllAppsMasterListView::adoptWithChosenCasks(std::map<Uuid, std::string> caskTokens) {
    auto rows = std::exchange(pendingBulkAdoptionChoiceApps_, {});
    startBulkAdoption(rows, std::move(caskTokens));
    notify();
}

void AllAppsMasterListView::cancelCaskChoice() {
    pendingBulkAdoptionChoiceApps_.clear();
    notify();
}

void AllAppsMasterListView::dismissBulkAdoptionError() {
    bulkAdoptionError_.reset();
    notify();
}

void AllAppsMasterListView::startBulkAdoption(const std::vector<AppWithUpdate>& rows,
                                              std::map<Uuid, std::string> caskTokens) {
    if (rows.empty() || isBulkAdopting_) return;
    // Set before notify and the engine call, so a listener that tries to start another run is
    // turned away, and a callback that came at once would still leave the flag cleared.
    isBulkAdopting_ = true;
    std::vector<AppInstallation> installations;
    installations.reserve(rows.size());
    for (const AppWithUpdate& row : rows) installations.push_back(row.installation);
    notify();
    engine_.adoptWithHomebrew(std::move(installations), std::move(caskTokens),
                              [alive = alive_](std::optional<std::string> error) {
                                  AllAppsMasterListView* view = *alive;
                                  if (!view) return;
                                  if (error) view->bulkAdoptionError_ = std::move(error);
                                  view->isBulkAdopting_ = false;
                                  view->notify();
                              });
}

}  // namespace tandrel

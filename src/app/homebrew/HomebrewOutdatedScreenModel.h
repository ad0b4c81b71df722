#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/main/TandrelShortcutActions.h"
#include "homebrew/BrewJob.h"
#include "homebrew/HomebrewUpgradeCoordinator.h"
#include "model/HomebrewOutdatedItem.h"

namespace tandrel {

// The rules of the outdated-package screens: which state a list shows, its selection (pruned to
// the visible packages that are not busy), what Command-A, a row's context menu and its
// trailing control offer, when the first-use selection guide opens, the batch results' rows and
// which state the combined formulae-and-casks screen shows. Plain values; the widgets keep the
// selection and the models the rows.
namespace HomebrewOutdatedScreenModel {

// ---- one list (formulae or casks) ----
enum class ListState { loading, error, empty, list };

// Casks are Homebrew's macOS applications: Homebrew on Linux installs none, so the cask screens
// say so where they would otherwise just be empty.
inline constexpr const char* kCasksOnLinuxTitle = "No Casks on Linux";
inline constexpr const char* kCasksOnLinuxNote =
    "Casks are a macOS feature of Homebrew. Homebrew on Linux installs formulae only, so there are no casks to "
    "update or list here.";
ListState listState(bool isLoading, bool hasItems, bool hasErrorMessage, bool hasVisibleItems);

// Whether a job counts for a package: an open upgrade job of the kind (or the running one) whose
// targets are empty or hold the name.
bool jobCountsFor(const BrewJob& job, HomebrewOutdatedKind kind, const std::string& name,
                  const std::optional<Uuid>& activeJobId);
// The visible packages that are being prepared or have a job that counts for them.
std::set<std::string> busyPackageNames(const std::vector<HomebrewOutdatedItem>& visible, HomebrewOutdatedKind kind,
                                       const std::set<BrewPackageID>& preparing, const std::vector<BrewJob>& jobs,
                                       const std::optional<Uuid>& activeJobId);
// The visible items whose names are selected, in list order.
std::vector<HomebrewOutdatedItem> selectedItems(const std::vector<HomebrewOutdatedItem>& visible,
                                                const std::set<std::string>& selection);
// Command-A: every visible package that is not busy.
std::set<std::string> selectAll(const std::vector<HomebrewOutdatedItem>& visible, const std::set<std::string>& busy);

// The first-use selection guide opens by itself only when every condition holds.
struct GuideConditions {
    bool hasSeenSelectionGuide = false;
    bool hasCompletedOnboarding = false;
    std::size_t visibleItems = 0;
    bool isLoading = false;
    bool anyPreparing = false;
    bool anyOpenJob = false;     // a queued, running or permission-waiting job of any type
    bool anySheetShown = false;  // the guide, release notes, About, update progress or the first-update guide
};
bool shouldShowSelectionGuide(const GuideConditions& conditions);

// The list state is wide (a 340-point column beside the details) from 740 points on.
inline constexpr int kWideListWidth = 740;
inline bool isWideList(int width) { return width >= kWideListWidth; }

// What the menus get from the screen: nothing while no visible package is selected; otherwise
// "updateSelected" (titled "Upgrade Selected Packages") upgrading and "copyName" copying the
// selected packages as they are now.
using ItemsAction = std::function<void(const std::vector<HomebrewOutdatedItem>&)>;
std::optional<TandrelShortcutActions> selectionShortcutActions(const std::vector<HomebrewOutdatedItem>& selected,
                                                               const ItemsAction& upgrade, const ItemsAction& copy);

// What a package's details show of its brew info: a running load wins over a text, a text over
// an error; nothing (or the pane's hint) when there is none of them.
enum class InfoBody { loading, info, error, nothing };
InfoBody infoBody(bool isLoadingInfo, bool hasInfo, bool hasError);

// ---- rows ----
// A cask row that its publisher's installer must update ("Instructions" instead of "Upgrade").
bool needsInstructions(const HomebrewOutdatedItem& item);
struct RowStatus {
    std::string symbol;
    std::string label;
    bool orange = false;
};
// The status line of a row: "Preparing", or the label of the package's open, failed or cancelled job.
std::optional<RowStatus> rowStatus(bool preparing, const std::optional<BrewJob>& job);
// "<installed> → <latest>" when both are known.
std::optional<std::string> versionLine(const HomebrewOutdatedItem& item);

// A row's context menu: its targets and the titles of its upgrade and copy items.
struct ContextMenu {
    std::vector<HomebrewOutdatedItem> targets;
    std::string upgradeTitle;  // "Upgrade" or "Upgrade Selected (n)"
    bool upgradeEnabled = false;
    bool offersInstructions = false;
    std::string copyTitle;  // "Copy name" or "Copy names"
};
ContextMenu contextMenu(const HomebrewOutdatedItem& row, const std::set<std::string>& selection,
                        const std::vector<HomebrewOutdatedItem>& visible, const std::set<std::string>& busy);
// The names on lines, in list order (what "Copy names" puts on the clipboard).
std::string copiedNames(const std::vector<HomebrewOutdatedItem>& items);

// ---- batch results ----
struct ResultRow {
    enum class Action { none, cancel, openApps, openInstructions, retry };
    std::string targets;
    std::string symbol;
    bool green = false;
    std::string label;
    std::optional<std::string> detail;
    Action action = Action::none;
    bool actionEnabled = true;
};
ResultRow resultRow(const BrewJob& job, const std::set<BrewPackageID>& preparing, bool packageHasOpenJob);

// ---- the combined screen ----
enum class CombinedState { loading, error, allCaughtUp, bothKinds, formulaeOnly, casksOnly };
struct CombinedInputs {
    bool formulaeLoading = false, casksLoading = false;
    std::optional<std::string> formulaeError, casksError;
    std::size_t formulae = 0, casks = 0;
    bool formulaeBatch = false, casksBatch = false;  // an upgrade batch of the kind in the job history
};
CombinedState combinedState(const CombinedInputs& inputs);
// The error the combined screen shows: the formulae message, else the casks message.
std::optional<std::string> combinedError(const CombinedInputs& inputs);

}  // namespace HomebrewOutdatedScreenModel

}  // namespace tandrel

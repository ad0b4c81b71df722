/*
 * Keeps the pane's state in step with one selected application while the engine's list changes
 * under it. Setting an application or a change of the engine's rows runs the same follow step,
 * which compares the row now displayed with the last one seen and resets what no longer applies.
 * The derived getters store no results: they find the current row again and pass it to the
 * presentation and fact functions. Download sizes arrive later through a callback, which a
 * generation number, the shown id and a liveness pointer guard. State is updated before `changed`
 * is emitted, so listeners read the new values.
 */
#include "app/detail/AppUpgradeDetailView.h"

#include <algorithm>

#include "settings/PreferencesStore.h"

namespace tandrel {

AppUpgradeDetailView::AppUpgradeDetailView(Services services)
    : services_(std::move(services)),
      actions_(services_.engine, services_.preferences),
      progress_(services_.engine, services_.workspace),
      alive_(std::make_shared<AppUpgradeDetailView*>(this)) {
    // Changes in the two child objects are passed on, so a widget needs to listen to this object
    // alone.
    childChanges_.push_back(actions_.changed.subscribe([this] { changed.emit(); }));
    childChanges_.push_back(progress_.changed.subscribe([this] { changed.emit(); }));
    engineChanges_ = services_.engine.didChange.subscribe([this](AppDetailEngine::Field field) {
        if (!app_) return;
        // Following comes before the signal, or listeners would draw the new row with the old
        // application's size and card state.
        if (field == AppDetailEngine::Field::apps) followDisplayedRow();
        if (field == AppDetailEngine::Field::apps || field == AppDetailEngine::Field::activeOperations ||
            field == AppDetailEngine::Field::recoveryHolds)
            changed.emit();
    });
}

// A lookup's answer may arrive after this object is gone; the cleared pointer tells the callback
// to do nothing.
AppUpgradeDetailView::~AppUpgradeDetailView() { *alive_ = nullptr; }

const AppWithUpdate& AppUpgradeDetailView::displayedAppIn(const AppWithUpdate& app, const std::vector<AppWithUpdate>& apps,
                                                          std::size_t* hint) {
    const Uuid& id = app.id();
    // The hint is checked for both range and id because the list may have shrunk or been reordered
    // since it was set. A wrong hint costs only the scan below.
    if (hint && *hint < apps.size() && apps[*hint].id() == id) return apps[*hint];
    const auto found = std::ranges::find_if(apps, [&](const AppWithUpdate& row) { return row.id() == id; });
    // The hint is left as it was when the application is no longer listed.
    if (found == apps.end()) return app;
    if (hint) *hint = std::size_t(found - apps.begin());
    return *found;
}

std::optional<DetailOperation> AppUpgradeDetailView::activeOperationIn(const Uuid& installationId,
                                                                       const std::vector<DetailOperation>& operations) {
    const DetailOperation* first = nullptr;
    for (const DetailOperation& operation : operations) {
        if (operation.installationId != installationId) continue;
        // A queued or running operation wins even behind a finished one: for completed then
        // running, the running one is returned. The first match is remembered only as the
        // fallback.
        if (operation.state == UpdateOperationState::running || operation.state == UpdateOperationState::queued)
            return operation;
        if (!first) first = &operation;
    }
    if (first) return *first;
    return std::nullopt;
}

void AppUpgradeDetailView::setApp(AppWithUpdate app) {
    app_ = std::move(app);
    // Needs `app_` to be set already, since the displayed row is looked up by its id.
    followDisplayedRow();
    changed.emit();
}

void AppUpgradeDetailView::clearApp() {
    if (!app_) return;
    app_.reset();
    shownId_.reset();
    shownReview_.reset();
    fetchedDownloadSize_.reset();
    isLicenseWarningCollapsed_ = false;
    // Makes an answer still under way outdated, so it cannot fill in a size for a cleared pane.
    ++lookupGeneration_;
    changed.emit();
}

const AppWithUpdate& AppUpgradeDetailView::displayedApp() const {
    // Updates the mutable hint even though the method is const, so repeated calls can usually skip
    // the scan.
    return displayedAppIn(*app_, services_.engine.apps(), &displayedAt_);
}

std::optional<DetailOperation> AppUpgradeDetailView::activeOperation() const {
    return activeOperationIn(displayedApp().id(), services_.engine.activeOperations());
}

std::optional<std::string> AppUpgradeDetailView::downloadSizeText() const {
    const AppWithUpdate& row = displayedApp();
    // The row's own byte count takes precedence, so a fetched size shows only while the row
    // carries none.
    if (row.updateInfo) {
        if (const auto bytes = row.updateInfo->downloadSizeBytes()) return formatDownloadSize(*bytes);
    }
    return fetchedDownloadSize_;
}

AppUpgradeDetailPresentation AppUpgradeDetailView::presentation() const {
    return AppUpgradeDetailPresentation::make(displayedApp());
}

std::optional<UpdateLicenseReview> AppUpgradeDetailView::licenseReview() const {
    return DetailFacts::licenseReview(displayedApp());
}

DetailStatusBadge AppUpgradeDetailView::statusBadge() const { return detailStatusBadge(displayedApp(), presentation()); }

DetailVersionLine AppUpgradeDetailView::versionLine() const { return detailVersionLine(displayedApp(), presentation()); }

DetailStatusRow AppUpgradeDetailView::statusRow() const {
    return DetailFacts::statusRow(displayedApp(), presentation(), activeOperation(), isLicenseWarningCollapsed_,
                                  services_.engine.architectureContext(), services_.dateFormatting);
}

DetailContentSections AppUpgradeDetailView::contentSections() const {
    const AppWithUpdate& row = displayedApp();
    return DetailFacts::contentSections(row, presentation(), isLicenseWarningCollapsed_,
                                        services_.preferences.versionBranchSelection(row.installation).has_value());
}

HeaderActionsInputs AppUpgradeDetailView::headerActionsInputs() const {
    const AppWithUpdate& row = displayedApp();
    const AppUpgradeDetailPresentation shown = AppUpgradeDetailPresentation::make(row);
    // The values are given by position and must stay in the order HeaderActionsInputs expects.
    return {row, activeOperation(), shown.status == AppStatus::updateAvailable, shown.appName, downloadSizeText(),
            services_.engine.recoveryHold(row.installation)};
}

void AppUpgradeDetailView::setLicenseWarningCollapsed(bool collapsed) {
    // An unchanged value emits nothing, which spares listeners a needless redraw.
    if (isLicenseWarningCollapsed_ == collapsed) return;
    isLicenseWarningCollapsed_ = collapsed;
    changed.emit();
}

void AppUpgradeDetailView::openWebsite() {
    if (!app_ || !services_.openURL) return;
    if (const auto url = DetailFacts::openableWebsiteURL(displayedApp().resolvedWebsite)) services_.openURL(*url);
}

void AppUpgradeDetailView::followDisplayedRow() {
    const AppWithUpdate& row = displayedApp();
    const std::optional<UpdateLicenseReview> review = DetailFacts::licenseReview(row);
    // `shownId_` is empty until the first application is followed and again after clearApp.
    if (!shownId_) {
        // First appearance: nothing to reset.
        shownId_ = row.id();
        shownReview_ = review;
        startDownloadSizeLookup(row);
        return;
    }
    if (*shownId_ != row.id()) {
        // The id must be stored before the lookup starts, because the answer is accepted only if
        // it matches.
        shownId_ = row.id();
        shownReview_ = review;
        fetchedDownloadSize_.reset();
        isLicenseWarningCollapsed_ = false;
        startDownloadSizeLookup(row);
        return;
    }
    // The application is the same but its review differs, so the card opens again for the user to
    // see it. The fetched size stays and no new lookup starts.
    if (shownReview_ != review) {
        shownReview_ = review;
        isLicenseWarningCollapsed_ = false;
    }
}

void AppUpgradeDetailView::startDownloadSizeLookup(const AppWithUpdate& row) {
    // An answer for an earlier application (or an earlier lookup) is dropped: only the newest
    // lookup may store, and only while the same application is shown.
    const std::uint64_t generation = ++lookupGeneration_;
    // The same condition under which the presentation fills in a latest version.
    const bool isUpdateAvailable = row.baseIsUpdateAvailable && !row.candidateOutsideInstalledEdition();
    std::weak_ptr<AppUpgradeDetailView*> alive = alive_;
    services_.engine.estimateDownloadSize(
        row.installation, row.updateInfo, isUpdateAvailable,
        [alive, generation, id = row.id()](std::optional<std::string> size) {
            const auto self = alive.lock();
            // Either the shared pointer has expired or the destructor has cleared what it points
            // to; in both cases there is no view to update.
            if (!self || !*self) return;
            AppUpgradeDetailView& view = **self;
            // If lookup 1 runs for one application and a switch starts lookup 2, answer 1 finds
            // generation 2 and is dropped.
            if (view.lookupGeneration_ != generation || view.shownId_ != id) return;
            view.fetchedDownloadSize_ = std::move(size);
            view.changed.emit();
        });
}

}  // namespace tandrel

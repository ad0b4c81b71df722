#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/list/AppWorkspace.h"
#include "app/detail/AppDetailEngine.h"
#include "app/detail/AppUpgradeDetailPresentation.h"
#include "app/detail/DetailFacts.h"
#include "app/detail/DetailHeader.h"
#include "app/detail/HeaderActions.h"
#include "app/detail/MetadataUpdateProgress.h"
#include "base/Observable.h"
#include "base/Url.h"
#include "model/AppWithUpdate.h"
#include "model/UpdateLicenseReview.h"

namespace tandrel {

class PreferencesStore;

// The detail pane of the selected application as plain state and behaviour. It follows the
// engine's current row for the selection and that application's update operation, looks up the
// download size, keeps the licence card's collapsed state (reset when the application or its
// review changes) and derives everything the widgets draw. The selection may change without a new
// pane; the state then resets as described. Main thread only.
class AppUpgradeDetailView {
public:
    struct Services {
        AppDetailEngine& engine;
        PreferencesStore& preferences;
        AppWorkspace& workspace;                  // the clipboard of Copy Error and Copy Log
        std::function<void(const Url&)> openURL;  // the desktop's handler for web addresses
        DetailDateFormatting dateFormatting;      // the process's locale and zone in the program
    };

    explicit AppUpgradeDetailView(Services services);
    ~AppUpgradeDetailView();
    AppUpgradeDetailView(const AppUpgradeDetailView&) = delete;
    AppUpgradeDetailView& operator=(const AppUpgradeDetailView&) = delete;

    // Emitted whenever something the pane shows may have changed.
    Signal<> changed;

    // ---- pure ----
    // The engine's row for the application, else the row itself (a reference to one of the two).
    // `hint`, where given, is the place to look first and is set to where the row was found.
    static const AppWithUpdate& displayedAppIn(const AppWithUpdate& app, const std::vector<AppWithUpdate>& apps,
                                               std::size_t* hint = nullptr);
    // The application's first queued or running operation, else its first one.
    static std::optional<DetailOperation> activeOperationIn(const Uuid& installationId,
                                                            const std::vector<DetailOperation>& operations);

    // ---- the selection ----
    void setApp(AppWithUpdate app);
    void clearApp();
    bool hasApp() const { return app_.has_value(); }

    // ---- derived (require hasApp) ----
    // The engine's row as it is now: valid until the engine's list next changes.
    const AppWithUpdate& displayedApp() const;
    std::optional<DetailOperation> activeOperation() const;
    // The payload's byte count when it carries one, else the lookup's answer.
    std::optional<std::string> downloadSizeText() const;
    AppUpgradeDetailPresentation presentation() const;
    std::optional<UpdateLicenseReview> licenseReview() const;
    DetailStatusBadge statusBadge() const;
    DetailVersionLine versionLine() const;
    DetailStatusRow statusRow() const;
    DetailContentSections contentSections() const;
    HeaderActionsInputs headerActionsInputs() const;
    HeaderActionsContent headerActionsContent() const { return actions_.content(headerActionsInputs()); }

    // ---- state ----
    bool isLicenseWarningCollapsed() const { return isLicenseWarningCollapsed_; }
    void setLicenseWarningCollapsed(bool collapsed);
    const std::optional<std::string>& fetchedDownloadSize() const { return fetchedDownloadSize_; }

    // Opens the row's web site, only an http or https address.
    void openWebsite();

    HeaderActions& actions() { return actions_; }
    MetadataUpdateProgress& progress() { return progress_; }
    const DetailDateFormatting& dateFormatting() const { return services_.dateFormatting; }

private:
    // Follows the displayed row: a new application resets the size and the card and starts a new
    // lookup; a new review expands the card.
    void followDisplayedRow();
    void startDownloadSizeLookup(const AppWithUpdate& row);

    Services services_;
    HeaderActions actions_;
    MetadataUpdateProgress progress_;
    std::optional<AppWithUpdate> app_;
    mutable std::size_t displayedAt_ = 0;  // where in the engine's list the row was last found
    std::optional<std::string> fetchedDownloadSize_;
    bool isLicenseWarningCollapsed_ = false;

    std::optional<Uuid> shownId_;
    std::optional<UpdateLicenseReview> shownReview_;
    std::uint64_t lookupGeneration_ = 0;
    std::shared_ptr<AppUpgradeDetailView*> alive_;
    std::vector<Signal<>::Subscription> childChanges_;
    SignalSubscription engineChanges_;
};

}  // namespace tandrel

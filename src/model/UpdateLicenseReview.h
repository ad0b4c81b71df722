#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/JsonError.h"
#include "base/Uuid.h"

namespace tandrel {

struct AppInstallation;
struct AppUpdateInfo;
struct HomebrewOutdatedItem;

// The alert of the licence-review sheet, as the user interface shows it: a warning with the
// message, the informative text and two buttons, "Cancel" first and answering Return.
struct LicenseReviewAlert {
    std::string messageText;
    std::string informativeText;
    std::string cancelButtonTitle;
    std::string confirmButtonTitle;  // no key equivalent

    bool operator==(const LicenseReviewAlert&) const = default;
};

enum class LicenseReviewSheetButton { cancel, installThisVersion };

// The user interface's side of the review sheet. Used on the UI thread only.
class LicenseReviewSheetPresenting {
public:
    enum class WindowState {
        noWindow,      // neither a key window nor a main window
        showingSheet,  // that window already shows a sheet
        available,
    };
    virtual ~LicenseReviewSheetPresenting() = default;
    // The state of the window a sheet would go on: the key window, else the main window.
    virtual WindowState sheetWindowState() const = 0;
    // Shows the alert as a sheet on that window; calls onEnd once, on the UI thread, with the
    // button that ended it.
    virtual void presentSheet(const LicenseReviewAlert& alert,
                              std::function<void(LicenseReviewSheetButton)> onEnd) = 0;
};

// A warning that an update of another publisher's application may need a paid upgrade or a licence
// renewal. Such an update is never installed without the user's confirmation.
struct UpdateLicenseReview {
    enum class Reason { limitedUpdatePeriod, publisherUpgrade, majorVersion, unknownCoverage };

    Reason reason = Reason::unknownCoverage;
    std::string appName;
    std::string installedVersion;  // "?" when a Homebrew package has none
    std::string targetVersion;     // likewise

    bool operator==(const UpdateLicenseReview&) const = default;

    // The review an application update needs, or none (App Store candidates never get one).
    static std::optional<UpdateLicenseReview> evaluate(const AppInstallation& installation,
                                                       const AppUpdateInfo& candidate);
    static std::optional<UpdateLicenseReview> forHomebrewPackage(const HomebrewOutdatedItem& item);

    // Installed first component smaller than the candidate's (both must have components).
    static bool isMajorVersionIncrease(std::string_view installed, std::string_view candidate);
    // True for a minimum that is blank or not dotted digits, else installed older than minimum.
    static bool isBelowMinimumAutoupdateVersion(std::string_view installed, std::string_view minimum);

    static std::string_view reasonSentence(Reason reason);
    // "<name>: <installed> → <target>\n\n<reason sentence> <general sentence>".
    std::string explanation() const;
    LicenseReviewAlert alert() const;

    // Asks the user on the UI thread; completion(true) only when "Install This Version" ended the
    // sheet and the caller was not cancelled. Without a window, with a sheet already shown, or
    // when already cancelled, completion(false) runs at once and nothing is shown.
    static void confirm(const UpdateLicenseReview& review, LicenseReviewSheetPresenting& presenter,
                        std::stop_token stop, std::function<void(bool)> completion);
};

template <>
struct JsonEnumCases<UpdateLicenseReview::Reason> {
    static constexpr std::string_view typeName = "Reason";
    static constexpr std::array cases = {
        std::pair{UpdateLicenseReview::Reason::limitedUpdatePeriod, std::string_view("limitedUpdatePeriod")},
        std::pair{UpdateLicenseReview::Reason::publisherUpgrade, std::string_view("publisherUpgrade")},
        std::pair{UpdateLicenseReview::Reason::majorVersion, std::string_view("majorVersion")},
        std::pair{UpdateLicenseReview::Reason::unknownCoverage, std::string_view("unknownCoverage")},
    };
};

// The user's acceptance of one reviewed update of one installation; matches only by full equality.
// Carried in memory by the update operation, never stored.
struct UpdateLicenseApproval {
    Uuid appID;
    Uuid candidateID;
    std::string path;  // the standardised install location
    std::string bundleID;
    std::string installedVersion;
    std::optional<std::string> installedBuild;
    std::string version;
    std::optional<std::string> build;
    std::optional<std::string> provider;
    UpdateLicenseReview review;

    bool operator==(const UpdateLicenseApproval&) const = default;

    static UpdateLicenseApproval make(const AppInstallation& installation, const AppUpdateInfo& candidate,
                                      UpdateLicenseReview review);
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>

#include "model/AppWithUpdate.h"
#include "model/UpdateLicenseReview.h"

namespace tandrel {

// What one row of the all-apps list shows, worked out from the application and the list settings.
// The delegate paints it; two rows that compare equal draw the same, so an equal row is not redrawn.
struct AllAppsMasterRowView {
    AppWithUpdate app;
    bool isGreyedOut = false;
    double iconSize = 32;
    bool showArchBadge = false;
    bool showUpToDateDots = true;
    double textScale = 1.0;
    // Why the application's updates wait for recovery (its last update did not finish cleanly).
    std::optional<std::string> recoveryHold;
    // The application's last update failed and its failure is still listed: the row says so until
    // the next attempt clears it.
    bool lastUpdateFailed = false;

    enum class DotColor { red, amber, green };

    // baseIsUpdateAvailable and the candidate belongs to the installed edition.
    bool hasVisibleUpdate() const;
    // The candidate's version trimmed; none without one or when blank.
    std::optional<std::string> trimmedLatestVersion() const;
    std::optional<UpdateLicenseReview> licenseReview() const;
    bool isStale() const;

    // Line 1 marks.
    bool showsLicenseMark() const { return hasVisibleUpdate() && licenseReview().has_value(); }
    bool showsEditionMark() const { return app.newerInstalledEdition.has_value(); }
    // Line 2: the arrow and latest version, only with a visible update and a latest text.
    std::optional<std::string> arrowVersion() const;
    // "BETA" / "EXPERIMENTAL" for a candidate that is not stable.
    std::optional<std::string> stabilityPill() const;
    std::string sourceLabel() const;
    // "Needs recovery" on line 2 of a held application, in red; the reason is the row's tooltip.
    std::optional<std::string> recoveryStatus() const;
    // "Universal", "ARM64" or "Intel" when the badge is on and the executable holds a known slice.
    std::optional<std::string> architectureBadge() const;
    // The dot at the trailing edge, when shown (red for a held application).
    std::optional<DotColor> statusDot() const;
    static DotColor statusDotColor(const AppWithUpdate& app);

    // Equal when every value the row shows (and the list settings) is equal.
    bool operator==(const AllAppsMasterRowView& other) const;
};

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>

#include "app/detail/AppDetailEngine.h"
#include "app/detail/AppUpgradeDetailPresentation.h"
#include "app/detail/DetailHeader.h"
#include "base/Url.h"
#include "model/AppWithUpdate.h"
#include "model/ArchitectureContext.h"
#include "model/UpdateLicenseReview.h"

namespace tandrel {

// One fact of the status row: symbol, text, colour and tooltip.
struct DetailFact {
    DetailLabel label;
    std::string help;

    bool operator==(const DetailFact&) const = default;
};

// The web site link of the status row; only http and https addresses become links.
struct DetailWebsiteLink {
    Url url;
    std::string help;  // "Open official site: <host>"

    bool operator==(const DetailWebsiteLink&) const = default;
};

// The status row under the header (drawn on one line when it fits, else on two).
struct DetailStatusRow {
    DetailFact source;
    DetailFact architecture;
    DetailFact freshness;
    std::optional<DetailWebsiteLink> website;
    bool showsProgress = false;              // the operation strip at the trailing end
    bool showsLicenseWarningButton = false;  // "Show license warning"

    bool operator==(const DetailStatusRow&) const = default;
};

// Which optional sections of the content column appear.
struct DetailContentSections {
    bool showsVersionBranchPicker = false;
    bool showsEditionsCard = false;
    bool showsMaintenanceNote = false;
    std::optional<UpdateLicenseReview> licenseCard;  // the review the card shows
    bool showsLicenseCaption = false;
    std::optional<std::string> vendorUpdaterNote;  // the updater's instructions

    bool operator==(const DetailContentSections&) const = default;
};

namespace DetailFacts {

// "Universal", "arm64", "Intel" or "Unknown" from the installation's stored identity,
// then " -> " and the offered architecture when the download names one that differs (or a switch
// is pending).
std::string architectureSummary(const AppWithUpdate& row, const ArchitectureContext& context);
std::optional<std::string> architectureHelp(const AppWithUpdate& row);
// "This computer: x86_64" (or arm64), the machine the fact's help names beside the application's.
std::string thisComputerText(const ArchitectureContext& context);

// The address as a link, only when its scheme is http or https (any letter case).
std::optional<Url> openableWebsiteURL(const std::optional<ResolvedWebsite>& website);

// The review the pane shows: UpdateLicenseReview.evaluate when the row has update information.
std::optional<UpdateLicenseReview> licenseReview(const AppWithUpdate& row);

DetailStatusRow statusRow(const AppWithUpdate& row, const AppUpgradeDetailPresentation& presentation,
                          const std::optional<DetailOperation>& operation, bool isLicenseWarningCollapsed,
                          const ArchitectureContext& context, const DetailDateFormatting& formatting = {});

DetailContentSections contentSections(const AppWithUpdate& row, const AppUpgradeDetailPresentation& presentation,
                                      bool isLicenseWarningCollapsed, bool hasVersionBranchSelection);

// The licence-coverage card's reason sentence.
std::string licenseReviewMessage(UpdateLicenseReview::Reason reason);

}  // namespace DetailFacts

}  // namespace tandrel

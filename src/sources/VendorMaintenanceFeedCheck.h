#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/HttpClient.h"
#include "base/Url.h"
#include "base/Xml.h"
#include "model/AppInstallation.h"
#include "model/UpdateInfo.h"
#include "sources/UpdateProvider.h"

namespace tandrel {

// One element of the maintenance feed as read: its name as written, namespace, attributes and
// child elements (text is not kept).
struct MaintenanceFeedElement {
    std::string qualifiedName;
    std::string namespaceURI;
    std::vector<XmlAttribute> attributes;
    std::vector<MaintenanceFeedElement> children;

    // The value of the attribute with this name as written, or none.
    std::optional<std::string> attribute(std::string_view qualifiedName) const;
};

struct VendorMaintenanceFeedCheckOptions {
    // Longest stretch without data; the whole exchange is bounded by totalTimeout.
    std::chrono::milliseconds idleTimeout{20'000};
    std::chrono::milliseconds totalTimeout{60'000};
};

// The maintenance check of a product whose editions are installed side by side (Tableau Desktop
// 2023.3 next to 2024.1). The Homebrew provider runs it for an older edition in place of the cask
// comparison: it downloads the vendor's installer feed, picks the newest maintenance release of the
// installation's own edition and answers with a "tableauMaintenance" update; when the feed cannot
// be used the answer marks the maintenance state as unavailable. No state is kept between checks:
// every check downloads the feed again, and several checks may run at once.
class VendorMaintenanceFeedCheck {
public:
    using Options = VendorMaintenanceFeedCheckOptions;

    static constexpr std::string_view kFeedURLText = "https://downloads.tableau.com/TableauAutoUpdate.xml";
    static constexpr std::string_view kReleasePagePrefix = "https://www.tableau.com/support/releases/desktop/";
    static constexpr std::string_view kFeedNamespaceURI = "http://www.tableau.com/schemas/InstallerVersions/V1";
    static constexpr std::size_t kMaxFeedBytes = 2'000'000;
    static constexpr std::string_view kLogCategory = "HomebrewProvider";

    static constexpr std::string_view kCouldNotCheck = "Tableau maintenance updates could not be checked.";
    static constexpr std::string_view kInvalidFeed = "Invalid Tableau maintenance feed.";
    static constexpr std::string_view kUnexpectedFeed = "Unexpected Tableau maintenance feed.";

    explicit VendorMaintenanceFeedCheck(HttpClient client, Options options = Options());

    // The feed address, built once.
    static const Url& tableauMaintenanceFeedURL();
    // The vendor's release page of one maintenance version.
    static std::optional<Url> releasePageURL(std::string_view version);

    // Downloads the feed (no redirects followed: an answer that is not a 200 from the feed address
    // itself is refused) and answers the maintenance UpdateInfo of the installation's edition.
    // Errors: checkFailed with one of the texts above, a transport failure or an XML parse failure
    // as a ForeignError carrying its description.
    std::expected<UpdateInfo, ProviderError> checkTableauMaintenance(const AppInstallation& installation,
                                                                     std::string_view token,
                                                                     std::stop_token stop = {}) const;

    // checkTableauMaintenance, with any failure logged at warn ("Tableau maintenance check
    // unavailable: " and the failure's description) and answered by maintenanceUnavailableInfo.
    UpdateInfo checkTableauMaintenanceOrUnavailable(const AppInstallation& installation, std::string_view token,
                                                    std::stop_token stop = {}) const;

    // The answer when the feed cannot be used: the installed version, flagged unavailable.
    static UpdateInfo maintenanceUnavailableInfo(const AppInstallation& installation, std::string_view token);

    // The newest maintenance version of the installation's edition in the feed.
    static std::expected<std::string, ProviderError> parseTableauMaintenanceFeed(std::string_view bytes,
                                                                                 const AppInstallation& installation);

    // The maintenance version one feed element announces for the edition, or none.
    static std::optional<std::string> maintenanceVersion(const MaintenanceFeedElement& element,
                                                         std::string_view edition);

private:
    HttpClient client_;
    Options options_;
};

}  // namespace tandrel

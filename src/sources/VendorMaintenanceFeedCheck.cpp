/*
 * Asks a vendor's installer feed for the newest maintenance release of the edition an installation
 * belongs to, and turns the result into an UpdateInfo. A check sends one GET, accepts only a 200
 * from the requested address, screens the raw bytes, builds an element tree through parser
 * callbacks and reduces that tree to one version string. Each failing step returns its error at
 * once; checkTableauMaintenanceOrUnavailable turns that error into a log line and a flagged
 * answer. The check methods change no member, and the feed address and version pattern are
 * function-local statics built on first use.
 */
#include "sources/VendorMaintenanceFeedCheck.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/Regex.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "model/UpdatePayloadKey.h"
#include "model/VersionComparator.h"
#include "base/Log.h"

namespace tandrel {

namespace {

constexpr std::string_view kRootName = "versions";
constexpr std::string_view kVersionElement = "version";
constexpr std::string_view kInstallerElement = "installer";
// Matched exactly, letter case included. One installer of either type is enough for a feed entry
// to count.
constexpr std::array<std::string_view, 2> kAcceptedInstallerTypes = {"desktopMac", "desktopMacArm"};

UpdateProviderError checkFailed(std::string_view text) { return UpdateProviderError::checkFailed(std::string(text)); }

// ASCII letter case ignored: the markers searched for are ASCII.
bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    // Bytes outside A-Z are compared unchanged, so "<!doctype" matches "<!DOCTYPE" while
    // multi-byte characters must be identical.
    const auto found = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
    return found != text.end();
}

// Builds the element tree of a document (text is dropped).
class FeedTreeBuilder final : public XmlEventHandler {
public:
    void startElement(std::string_view, std::string_view namespaceURI, std::string_view qualifiedName,
                      const std::vector<XmlAttribute>& attributes) override {
        MaintenanceFeedElement element{std::string(qualifiedName), std::string(namespaceURI), attributes, {}};
        // The element is moved into its final place before its address is taken; a pointer to the
        // local would dangle once this callback returns.
        if (open_.empty()) {
            root = std::move(element);
            open_.push_back(&*root);
            return;
        }
        auto& children = open_.back()->children;
        children.push_back(std::move(element));
        open_.push_back(&children.back());
    }
    void endElement(std::string_view, std::string_view, std::string_view) override {
        // pop_back on an empty vector is undefined behaviour, hence the test. Closing the root
        // empties open_ but leaves the finished tree in root.
        if (!open_.empty()) open_.pop_back();
    }

    // Owns the whole tree, while open_ only points into it. Copying or moving the builder during a
    // parse would leave open_ pointing into the old object.
    std::optional<MaintenanceFeedElement> root;

private:
    // Pointers stay valid: a parent's children only grow while its last child is open, and the
    // open child is always the last one.
    std::vector<MaintenanceFeedElement*> open_;
};

// Fills what the normal and the unavailable answer share. latestVersion is left for the caller to
// set, and each call draws a new id, so ids cannot be used to recognise a repeated answer.
UpdateInfo baseInfo(const AppInstallation& installation, std::string_view token) {
    UpdateInfo info;
    info.id = Uuid::random();
    info.appId = installation.id;
    info.providerIdentifier = std::string(ProviderIdentifier::homebrew);
    info.isPreRelease = false;
    info.actionPayload = {{std::string(UpdatePayloadKey::token), std::string(token)},
                       {std::string(UpdatePayloadKey::tableauMaintenance), "true"}};
    return info;
}

}  // namespace

std::optional<std::string> MaintenanceFeedElement::attribute(std::string_view name) const {
    // A missing attribute gives none, which stays distinct from an attribute present with an empty
    // value.
    const XmlAttribute* found = findAttribute(attributes, name);
    if (found == nullptr) return std::nullopt;
    return found->value;
}

VendorMaintenanceFeedCheck::VendorMaintenanceFeedCheck(HttpClient client, Options options)
    : client_(std::move(client)), options_(options) {}

const Url& VendorMaintenanceFeedCheck::tableauMaintenanceFeedURL() {
    // The dereference relies on kFeedURLText being parseable, so a changed constant must still be
    // a valid URL.
    static const Url url = *Url::parse(kFeedURLText);
    return url;
}

std::optional<Url> VendorMaintenanceFeedCheck::releasePageURL(std::string_view version) {
    // The version is encoded as a single path segment. For 2023.3.5 the result is the prefix
    // followed by 2023.3.5, since digits and dots need no encoding.
    return Url::parse(std::string(kReleasePagePrefix) + Url::percentEncodePathSegment(version));
}

std::expected<UpdateInfo, ProviderError> VendorMaintenanceFeedCheck::checkTableauMaintenance(
    const AppInstallation& installation, std::string_view token, std::stop_token stop) const {
    HttpRequest request;
    request.method = "GET";
    request.url = tableauMaintenanceFeedURL().absoluteString();
    request.idleTimeout = options_.idleTimeout;
    request.totalTimeout = options_.totalTimeout;
    request.maxBodyBytes = kMaxFeedBytes;
    // A redirected answer is refused anyway, so the redirect is not followed at all.
    request.redirectPolicy = RedirectPolicy::doNotFollow();

    auto response = client_.send(request, std::move(stop));
    if (!response) {
        // An oversized body is a fault of the feed rather than of the transfer, so it gets the
        // same text as the size test in parseTableauMaintenanceFeed.
        if (response.error().kind == HttpError::Kind::bodyTooLarge) return std::unexpected(checkFailed(kInvalidFeed));
        return std::unexpected(ForeignError{response.error().description()});
    }
    // An unfollowed redirect arrives here with its 3xx status and is refused. The addresses are
    // compared as text, so finalUrl has to be spelled exactly as the request was.
    if (response->status != 200 || response->finalUrl != request.url) {
        return std::unexpected(checkFailed(kCouldNotCheck));
    }
    auto version = parseTableauMaintenanceFeed(response->body, installation);
    if (!version) return std::unexpected(std::move(version.error()));

    // The installed version is not compared here: latestVersion may equal it, and deciding whether
    // this is an update is left to the caller.
    UpdateInfo info = baseInfo(installation, token);
    info.latestVersion = *version;
    info.homepageURL = releasePageURL(*version);
    return info;
}

UpdateInfo VendorMaintenanceFeedCheck::checkTableauMaintenanceOrUnavailable(const AppInstallation& installation,
                                                                             std::string_view token,
                                                                             std::stop_token stop) const {
    auto info = checkTableauMaintenance(installation, token, std::move(stop));
    if (info) return std::move(*info);
    writeLog("Tableau maintenance check unavailable: " + providerErrorDescription(info.error()),
             UpdateLogLevel::warning, kLogCategory);
    return maintenanceUnavailableInfo(installation, token);
}

UpdateInfo VendorMaintenanceFeedCheck::maintenanceUnavailableInfo(const AppInstallation& installation,
                                                                  std::string_view token) {
    UpdateInfo info = baseInfo(installation, token);
    // Repeating the installed version means no newer release is offered. The token and maintenance
    // marker from baseInfo stay in the payload beside the flag, so a reader must look for the flag
    // to tell the two answers apart.
    info.latestVersion = installation.currentVersion;
    info.actionPayload.emplace(UpdatePayloadKey::tableauMaintenanceUnavailable, "true");
    return info;
}

std::expected<std::string, ProviderError> VendorMaintenanceFeedCheck::parseTableauMaintenanceFeed(
    std::string_view bytes, const AppInstallation& installation) {
    // Repeated from the download limit because this static method can also be called with bytes
    // from elsewhere.
    if (bytes.size() > kMaxFeedBytes) return std::unexpected(checkFailed(kInvalidFeed));
    const auto edition = AppInstallation::editionVersion(installation);
    if (!edition) return std::unexpected(checkFailed(kInvalidFeed));
    if (!isValidUTF8(bytes)) return std::unexpected(checkFailed(kInvalidFeed));
    // Entity declarations can make a small document expand enormously, so they are refused before
    // parsing. The search covers the raw bytes, so a marker inside a comment or text also rejects
    // the feed.
    if (containsIgnoringCase(bytes, "<!DOCTYPE") || containsIgnoringCase(bytes, "<!ENTITY")) {
        return std::unexpected(checkFailed(kInvalidFeed));
    }

    FeedTreeBuilder tree;
    XmlLimits limits;
    limits.maxBytes = kMaxFeedBytes;
    if (auto parsed = parseXml(bytes, tree, limits); !parsed) return std::unexpected(ForeignError{parsed.error().description()});
    // The name is compared as written, so a prefixed root such as "x:versions" is refused even in
    // the right namespace. A document that produced no root ends here too.
    if (!tree.root || tree.root->qualifiedName != kRootName || tree.root->namespaceURI != kFeedNamespaceURI) {
        return std::unexpected(checkFailed(kUnexpectedFeed));
    }

    std::optional<std::string> newest;
    for (const auto& child : tree.root->children) {
        // The kept version is replaced only when it ranks lower than the new one, so the feed need
        // not be sorted.
        auto version = maintenanceVersion(child, *edition);
        // A linear scan: of two equal versions the earlier one stays.
        if (version && (!newest || VersionComparator::compare(*newest, *version) == -1)) newest = std::move(version);
    }
    if (!newest) {
        return std::unexpected(UpdateProviderError::checkFailed("No maintenance information for Tableau " + *edition + "."));
    }
    return *newest;
}

std::optional<std::string> VendorMaintenanceFeedCheck::maintenanceVersion(const MaintenanceFeedElement& element,
                                                                          std::string_view edition) {
    static const Regex maintenancePattern = Regex::fromLiteral(R"(^\d{4}\.\d+\.\d+$)");
    if (element.qualifiedName != kVersionElement) return std::nullopt;
    // A missing name compares unequal to the edition, so such an element is skipped as well.
    if (element.attribute("name") != std::optional<std::string>(std::string(edition))) return std::nullopt;
    auto version = element.attribute("releaseNotesVersion");
    if (!version) return std::nullopt;
    const std::string prefix = std::string(edition) + ".";
    // For edition 2023.3 the prefix is "2023.3.", so 2023.3.5 passes. 2023.30.1 fails on the
    // trailing dot, and 2023.3.5.1 has the prefix but fails the three-part pattern.
    if (!version->starts_with(prefix) || !maintenancePattern.matchesWhole(*version)) return std::nullopt;
    const bool hasMacInstaller = std::any_of(element.children.begin(), element.children.end(), [](const auto& child) {
        if (child.qualifiedName != kInstallerElement) return false;
        // An installer without a type reads as an empty string, which matches neither accepted
        // type.
        const std::string type = child.attribute("type").value_or("");
        return std::find(kAcceptedInstallerTypes.begin(), kAcceptedInstallerTypes.end(), type) !=
               kAcceptedInstallerTypes.end();
    });
    if (!hasMacInstaller) return std::nullopt;
    return version;
}

}  // namespace tandrel

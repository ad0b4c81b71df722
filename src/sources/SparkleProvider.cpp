/*
 * Finds updates for macOS applications that publish a Sparkle feed: it reads the bundle's
 * Info.plist for the feed address, fetches and parses the feed, picks one release and describes it
 * as an UpdateInfo. refresh drives the check and tries the feed and then its sibling addresses in
 * order, passing each through fetchAppcast, filterItems and makeUpdateInfo until one yields a
 * release that is not older than the installed app. The XML handler collects each item in a
 * builder that is opened and closed by the item's tags, so its result depends on start and end
 * events arriving in document order. Choosing an enclosure is separate from parsing: the parser
 * lists enclosures, and the selector rules later judge them by platform and architecture. Plans
 * are not made here but passed on to the supplied plan builder.
 */
#include "sources/SparkleProvider.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/RequiredDependency.h"
#include "base/Text.h"
#include "base/Uuid.h"
#include "model/AppInstallation.h"
#include "model/ArtifactType.h"
#include "model/UpdatePayloadKey.h"
#include "model/VersionComparator.h"
#include "base/Log.h"
#include "model/ArtifactArchitecture.h"

namespace tandrel {

namespace {

// Compares the whole extension and does not fold case, so the caller must pass lowered text; "ZIP"
// or "tbz2" would not match.
bool isRecognisedDownloadExtension(std::string_view lowered) {
    static constexpr std::array<std::string_view, 6> kExtensions = {"zip", "dmg", "pkg", "tbz", "tar", "gz"};
    for (std::string_view extension : kExtensions)
        if (lowered == extension) return true;
    return false;
}

// Turns an empty feed element into none, so later code can test presence alone and a blank title
// or channel is not taken for a real one.
std::optional<std::string> nonEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

bool pathExists(const std::filesystem::path& path) {
    // The overload with an error code does not throw on filesystem errors; a path that cannot be
    // examined, for instance for lack of permission, counts as absent.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Gives none for an unreadable file and also for a property list whose root is not a dictionary,
// so callers can look keys up at once without checking the type.
std::optional<PropertyList> readInfoPlist(const std::filesystem::path& installLocation) {
    auto plist = readPropertyListFile(installLocation / "Contents" / "Info.plist");
    if (!plist || plist->type() != PropertyList::Type::dictionary) return std::nullopt;
    return std::move(*plist);
}

std::optional<std::int64_t> wholeNumber(std::string_view text) { return parseInt64(trimWhitespace(text)); }

void log(UpdateLogLevel level, const std::string& message) { writeLog(message, level, kSparkleLogCategory); }

// The provider error of a failed transfer; a cancelled one stays a cancellation.
UpdateProviderError transferError(const HttpError& error) { return UpdateProviderError::networkError(error); }

// ProviderError holds one of several error types; get_if gives null for the others, so a version
// branch error is never taken for a cancellation.
bool isCancellation(const ProviderError& error) {
    const auto* own = std::get_if<UpdateProviderError>(&error);
    return own != nullptr && own->kind == UpdateProviderError::Kind::cancelled;
}

// The channel link serves as the homepage unless it points at the feed itself or at another XML
// document, which is no page for a reader. Such a link is cut down to scheme and host: a link with
// the path /updates/appcast.xml becomes the root of the same host. Without a scheme or host there
// is no homepage.
std::optional<Url> homepageFor(const std::optional<Url>& link, const Url& feed) {
    if (!link) return std::nullopt;
    if (link->absoluteString() != feed.absoluteString() && toLower(link->pathExtension()) != "xml") return link;
    const std::string scheme = link->scheme();
    const auto host = link->host();
    if (scheme.empty() || !host || host->empty()) return std::nullopt;
    return Url::parse(scheme + "://" + *host);
}

}  // namespace

// ---- appcast reading ----

std::optional<ProviderSparkleAppcastItem> ProviderSparkleAppcastItemBuilder::build() {
    // The version test must come first, because buildInto relies on it and does not report
    // failure.
    if (!hasVersion()) return std::nullopt;
    std::optional<ProviderSparkleAppcastItem> item(std::in_place);
    buildInto(*item);
    return item;
}

void ProviderSparkleAppcastItemBuilder::buildInto(ProviderSparkleAppcastItem& item) {
    // The shared builder fills the common fields first; the line after it adds the one field that
    // the shared item does not have.
    SparkleAppcastItemBuilder::buildInto(item);
    item.isInformationalUpdate = isInformationalUpdate;
}

std::optional<double> ProviderSparkleAppcastXMLParser::parseDate(std::string_view text) {
    return parseAppcastDate(text);
}

// Works in two stages: an enclosure with a resolvable address is listed, then it may fill fields
// of the item. Version fields are filled only while still empty, so with several enclosures the
// first that names a version gives it.
void ProviderSparkleAppcastXMLParser::handleEnclosure(const std::vector<XmlAttribute>& attributes,
                                                      ProviderSparkleAppcastItemBuilder& builder,
                                                      const SparkleFeedContext& context, bool insideDeltas) {
    using enum SparkleEnclosureAttributes::Name;
    const SparkleEnclosureAttributes found(attributes);
    const XmlAttribute* urlText = found.find(url);
    if (urlText == nullptr) return;
    // A relative address is resolved against the feed's own address held in the context. One that
    // cannot be resolved drops the enclosure before anything is added to the builder.
    auto address = resolveEnclosureAddress(urlText->value, context, kSparkleLogCategory);
    if (!address) return;

    builder.enclosures.push_back(found.enclosure(std::move(*address), insideDeltas, false));
    // This reference points into the vector and would dangle after another push_back, so nothing
    // may be added to the list while it is in use.
    const SparkleEnclosure& listed = builder.enclosures.back();

    if (!isRecognisedDownloadExtension(listed.url.lowercasePathExtension())) return;

    if (listed.version && builder.version.empty()) builder.version = *listed.version;
    if (listed.shortVersionString && !builder.shortVersionString) builder.shortVersionString = listed.shortVersionString;
    // A delta only patches one older version in place: it is never the download, and its length
    // and signatures are not those of the full download.
    if (listed.isDelta) return;
    // The first full enclosure in feed order sets the download address; later ones stay in the
    // list but do not replace it.
    if (!builder.downloadURL) {
        builder.downloadURL = listed.url;
        builder.isDelta = false;
    }
    if (listed.fileLength) builder.fileLength = listed.fileLength;
    if (listed.dsaSignature) builder.dsaSignature = listed.dsaSignature;
    if (listed.edSignature) builder.edSignature = listed.edSignature;
}

ProviderSparkleAppcastXMLParser::ProviderSparkleAppcastXMLParser(SparkleFeedContext feedContext)
    : context(std::move(feedContext)) {
    // The language is settled once here because startElement dereferences it for each item when it
    // sets up the choice of release notes links.
    context.language = feedLanguage(context);
}

void ProviderSparkleAppcastXMLParser::startElement(std::string_view localName, std::string_view namespaceURI,
                                                   std::string_view /*qualifiedName*/,
                                                   const std::vector<XmlAttribute>& attributes) {
    // The scope must enter each element, even those ignored below, because endElement leaves once
    // per element; a missed call would put the nesting out of step.
    scope.enter(localName, namespaceURI, attributes);
    // The string is created only when none is held, then assigned, so the stored name is always
    // that of the latest element opened.
    if (!currentElement) currentElement.emplace();
    currentElement->assign(localName);
    // Text gathered before a child element is discarded here, so a child starts with an empty
    // buffer and does not inherit its parent's words.
    currentText.clear();
    if (localName == "item") {
        currentItem.emplace();  // a builder still open is dropped
        currentItem->releaseNotesLinks = SparkleReleaseNotesLinkChoice(*context.language);
        currentItem->enclosures.reserve(2);  // most items list a download and a delta
        return;
    }
    // Outside an item neither the informational marker nor an enclosure has anything to attach to;
    // channel elements are handled when they end.
    if (!currentItem) return;
    if (isSparkleNamespace(namespaceURI) && localName == "informationalUpdate") {
        currentItem->isInformationalUpdate = true;
    } else if (localName == "enclosure") {
        handleEnclosure(attributes, *currentItem, context, scope.insideDeltas());
    }
}

void ProviderSparkleAppcastXMLParser::endElement(std::string_view localName, std::string_view namespaceURI,
                                                 std::string_view qualifiedName) {
    // Trimming happens in the shared buffer itself, so text below is a reference to already
    // trimmed characters and is valid only until the next element clears or fills the buffer.
    trimWhitespaceInPlace(currentText);
    const std::string& text = currentText;
    // Must be read before leave(), which moves the scope out of this element; asked afterwards, it
    // would answer for the parent.
    const bool itemChild = scope.isItemChild();
    scope.leave();
    currentElement.reset();

    if (localName == "item" && currentItem) {
        // Built in its place in the list: an item is large, and moving it twice costs more than
        // reading most of its elements.
        if (currentItem->hasVersion()) currentItem->buildInto(appcastItems.emplace_back());
        // A dropped item closes too, so channel elements after it are read at channel level.
        currentItem.reset();
        return;
    }

    // Channel elements are matched by qualified name, so a prefixed one such as atom:link does not
    // overwrite the plain link. The local name stands in when the reader gives no qualified name.
    const std::string_view name = qualifiedName.empty() ? localName : qualifiedName;
    if (!currentItem) {
        if (name == "title") appcastTitle = nonEmpty(text);
        else if (name == "description") appcastDescription = nonEmpty(text);
        else if (name == "language") appcastLanguage = nonEmpty(text);
        else if (name == "link") appcastLink = resolveFeedWebAddress(text, context);
        return;
    }
    // Only the item's own children describe it (not a version inside an informational update).
    if (!itemChild) return;

    ProviderSparkleAppcastItemBuilder& item = *currentItem;
    // Elements without a namespace and Sparkle's own are kept apart, so a title or description
    // from some other extension of the feed cannot replace the item's.
    if (namespaceURI.empty()) {
        if (localName == "title") item.title = nonEmpty(text);
        else if (localName == "pubDate") item.publishedDate = parseDate(text);
        else if (localName == "description") item.description = nonEmpty(text);
        return;
    }
    if (!isSparkleNamespace(namespaceURI)) return;
    if (localName == "version") {
        // An empty element must not erase a version already taken from an enclosure. A non-empty
        // one wins in either order: it overwrites the enclosure's value if it comes later, and
        // handleEnclosure leaves it alone if it came first.
        if (!text.empty()) item.version = text;
    } else if (localName == "shortVersionString") item.shortVersionString = nonEmpty(text);
    else if (localName == "releaseNotesLink")
        item.releaseNotesLinks.offer(resolveFeedWebAddress(text, context), scope.notesLinkLanguage);
    else if (localName == "minimumAutoupdateVersion") item.minimumAutoupdateVersion = text;
    else if (localName == "minimumSystemVersion") item.minimumOSVersion = text;
    else if (localName == "channel") item.channel = nonEmpty(text);
}

// Copies the collected fields, so the parser keeps its lists and can be asked again.
ProviderSparkleAppcast ProviderSparkleAppcastXMLParser::appcast() const& {
    return ProviderSparkleAppcast{appcastTitle, appcastDescription, appcastLanguage, appcastLink, appcastItems};
}

// Moves the collected fields out, which avoids copying every item; the parser's results must not
// be read afterwards.
ProviderSparkleAppcast ProviderSparkleAppcastXMLParser::appcast() && {
    return ProviderSparkleAppcast{std::move(appcastTitle), std::move(appcastDescription), std::move(appcastLanguage),
                                  std::move(appcastLink), std::move(appcastItems)};
}

std::expected<ProviderSparkleAppcast, XmlError> parseProviderSparkleAppcast(std::string_view feed, XmlLimits limits,
                                                                            const SparkleFeedContext& context) {
    ProviderSparkleAppcastXMLParser parser(context);
    if (auto parsed = parseXml(feed, parser, limits); !parsed) return std::unexpected(std::move(parsed.error()));
    // The cast to an rvalue selects the moving overload; the parser is local and ends here, so
    // nothing reads it again.
    return std::move(parser).appcast();
}

// ---- enclosure rules ----

namespace ProviderSparkleEnclosureSelector {

// Stops at the first macOS enclosure that could run. With arm64 preferred, a lone enclosure marked
// x86_64 sets anyForMac, fails both tests and gives false; adding one without a recognised
// architecture gives true.
bool isArchitectureCompatible(const SparkleAppcastItem& item, CPUArchitecture preferred) {
    bool anyForMac = false;
    for (const SparkleEnclosure& enclosure : item.enclosures) {
        if (!SparkleEnclosureSelector::isForMac(enclosure)) continue;
        anyForMac = true;
        const auto slices = artifactArchitecture(enclosure.arch);
        if (!slices) return true;
        const bool preferredFlag = preferred == CPUArchitecture::arm64 ? slices->arm64 : slices->x86_64;
        // Equal flags mean both architectures or neither, and neither case rules the preferred one
        // out. Only an enclosure naming exactly the other architecture gets past this line.
        if (slices->arm64 == slices->x86_64 || preferredFlag) return true;
    }
    return !anyForMac;
}

ArtifactArchHint archHint(const SparkleEnclosure& enclosure) {
    // The attribute is trusted over the file name. When it is unreadable or sets neither flag,
    // control falls through to the guess from the lowered file name.
    if (const auto slices = artifactArchitecture(enclosure.arch)) {
        if (slices->arm64 && slices->x86_64) return ArtifactArchHint::universal2;
        if (slices->arm64) return ArtifactArchHint::arm64;
        if (slices->x86_64) return ArtifactArchHint::x86_64;
    }
    return inferArtifactArchHint(toLower(enclosure.url.lastPathComponent()));
}

std::vector<UpdateArtifactCandidate> artifactCandidates(const SparkleAppcastItem& item) {
    std::vector<UpdateArtifactCandidate> candidates;
    for (const SparkleEnclosure& enclosure : item.enclosures) {
        // Deltas are left out because they need one particular installed version to patch, while a
        // candidate here stands for a full download.
        if (enclosure.isDelta || !SparkleEnclosureSelector::isForMac(enclosure)) continue;
        UpdateArtifactCandidate candidate;
        candidate.identifier = enclosure.url.absoluteString();
        candidate.url = enclosure.url;
        candidate.archHint = archHint(enclosure);
        candidate.variantHint = detectReleaseChannelToken(toLower(enclosure.url.lastPathComponent()));
        candidate.containerType = artifactTypeFromExtension(enclosure.url.lowercasePathExtension());
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

}  // namespace ProviderSparkleEnclosureSelector

// ---- the provider ----

SparkleProvider::SparkleProvider(const SparkleProviderArguments& arguments, HttpClient http,
                                 std::shared_ptr<const SparkleTypedPlanBuilding> planBuilder)
    : UpdateProvider(arguments.identity),
      showBetaUpdates_(arguments.showBetaUpdates),
      architectureContext_(arguments.architectureContext),
      versionBranches_(arguments.versionBranches),
      http_(std::move(http)),
      planBuilder_(std::move(planBuilder)) {
    // Checks the member and not the parameter, which has been moved from by now. makeCandidate and
    // makeExecutionPlan dereference the builder without testing it, so they depend on this check.
    requireDependency(planBuilder_, "SparkleProvider", "plan builder");
}

bool SparkleProvider::hasSparkleEvidence(const std::filesystem::path& installLocation) {
    // The two path tests come first because they are cheaper than reading and parsing the
    // Info.plist, which is needed only when neither exists.
    if (pathExists(installLocation / "Contents/Frameworks/Sparkle.framework")) return true;
    if (pathExists(installLocation / "Contents/Frameworks/Autoupdate.app")) return true;
    const auto plist = readInfoPlist(installLocation);
    // Any value under the key counts as evidence, while feedURL wants a string that parses as a
    // URL. An app can therefore be handled and still have no feed, which refresh reports as a
    // failed check.
    return plist && plist->find("SUFeedURL") != nullptr;
}

bool SparkleProvider::canHandle(const AppInstallation& app) {
    // A receipt marks a copy installed from the Mac App Store, which updates it itself, so it is
    // declined even when it carries a Sparkle framework.
    if (pathExists(app.installLocation / "Contents/_MASReceipt/receipt")) return false;
    return hasSparkleEvidence(app.installLocation);
}

std::optional<Url> SparkleProvider::feedURL(const AppInstallation& app) {
    const auto plist = readInfoPlist(app.installLocation);
    if (!plist) return std::nullopt;
    const std::string* text = plist->stringAt("SUFeedURL");
    if (text == nullptr) return std::nullopt;
    return Url::parse(*text);
}

std::vector<Url> SparkleProvider::feedCandidates(const Url& feedURL) {
    static const Regex versionSegment = Regex::fromLiteral(R"(/v(\d+)/)");
    static const Regex anyVersionSegment = Regex::fromLiteral(R"(/v\d+/)");
    const std::string& text = feedURL.absoluteString();
    std::vector<Url> candidates;
    const auto append = [&](const std::string& candidate) {
        // Besides the unchanged feed, this drops the results for a segment such as /v01/: its
        // number 1 is looked for as /v1/, is not found, and the text comes back as it was.
        if (candidate == text) return;  // the feed itself is tried first anyway
        if (auto url = Url::parse(candidate)) candidates.push_back(std::move(*url));
    };

    if (const auto match = versionSegment.firstMatch(text)) {
        const auto major = parseInt64(match->group(1));
        // The upper bound keeps major + step, with step at most 3, from overflowing the signed
        // 64-bit integer, which would be undefined behaviour.
        if (major && *major >= 0 && *major <= std::numeric_limits<std::int64_t>::max() - 3) {
            const std::string current = "/v" + std::to_string(*major) + "/";
            for (std::int64_t step = 1; step <= 3; ++step) {
                const std::string next = "/v" + std::to_string(*major + step) + "/";
                std::string replaced;
                std::size_t from = 0;
                // Replaces every occurrence of the first number found, not just the first one:
                // /v2/mac/v2/feed.xml becomes /v3/mac/v3/feed.xml. Each round copies the text
                // since the last match, and the append after the loop adds the tail.
                for (std::size_t at = text.find(current); at != std::string::npos; at = text.find(current, from)) {
                    replaced.append(text, from, at - from).append(next);
                    from = at + current.size();
                }
                replaced.append(text, from, std::string::npos);
                append(replaced);
            }
        }
    }
    // The plain search spares the regular expression for addresses that cannot match. This step
    // removes all version segments, whatever their numbers, and runs even when the number was too
    // large for the steps above.
    if (text.find("/v") != std::string::npos) append(anyVersionSegment.replaceAll(text, "/"));
    return candidates;
}

const std::string& SparkleProvider::displayVersion(const SparkleAppcastItem& item) {
    return item.shortVersionString ? *item.shortVersionString : item.version;
}

// Each criterion is reached only when the ones before it do not decide. Builds 200 and 199 settle
// it at once, whatever the display versions say; equal or non-numeric builds pass on to the
// display versions. A full tie gives false both ways, which lets filterItems keep the earlier
// item.
bool SparkleProvider::compareItems(const SparkleAppcastItem& a, const SparkleAppcastItem& b) {
    const auto buildA = wholeNumber(a.version);
    const auto buildB = wholeNumber(b.version);
    if (buildA && buildB && *buildA != *buildB) return *buildA > *buildB;
    const int order = VersionComparator::compare(displayVersion(a), displayVersion(b));
    if (order != 0) return order == 1;
    if (a.isDelta != b.isDelta) return !a.isDelta;
    // Dates are compared only when both items have one; a missing date makes neither item newer.
    if (a.publishedDate && b.publishedDate) return *a.publishedDate > *b.publishedDate;
    return false;
}

// A missing or non-numeric build on either side gives false, which means "not known to be newer",
// not "older"; refresh then decides by display version. Installed 120 against offered 130 gives
// true.
bool SparkleProvider::isNewerBuild(const AppInstallation& app, const SparkleAppcastItem& item) {
    if (!app.buildNumber) return false;
    const auto installed = wholeNumber(*app.buildNumber);
    const std::string itemVersion = trimWhitespace(item.version);
    if (!installed || itemVersion.empty()) return false;
    const auto offered = parseInt64(itemVersion);
    return offered && *installed < *offered;
}

// Walks the list once and keeps the best so far instead of sorting, since compareItems does not
// give the consistent order a sort requires. None means that no item passed the filters, which
// also covers an empty feed.
std::optional<ProviderSparkleAppcastItem> SparkleProvider::filterItems(
    const std::vector<ProviderSparkleAppcastItem>& items, const std::optional<VersionBranchSelection>& pinned) const {
    const ProviderSparkleAppcastItem* best = nullptr;
    for (const ProviderSparkleAppcastItem& item : items) {
        if (pinned) {
            if (pinned->majorVersion < 0 || !isBranchCapableProvider(pinned->providerIdentifier)) continue;
            // The branch is read from the display version, not the build number: with major
            // version 3 pinned, 3.9 stays in and 4.0 is skipped even if it is newer.
            if (VersionBranchSelection::parseMajorVersion(displayVersion(item)) != pinned->majorVersion) continue;
        }
        if (!showBetaUpdates_ && (item.isPreRelease || VersionComparator::isPrerelease(displayVersion(item)))) continue;
        // The first of the newest in feed order: a later item replaces it only when strictly newer.
        if (best == nullptr || compareItems(item, *best)) best = &item;
    }
    if (best == nullptr) return std::nullopt;
    // best points into the caller's vector, so the item is copied out and the result does not
    // depend on that vector's lifetime.
    return *best;
}

std::expected<SparkleProvider::AppcastFetchResult, ProviderError> SparkleProvider::fetchAppcast(
    const Url& url, const std::optional<ConditionalRequestEvidence>& evidence, std::stop_token stop) const {
    HttpRequest request;
    request.url = url.absoluteString();
    request.headers.emplace_back("User-Agent", "Sparkle/2.0");
    // Empty validators are not sent, as a blank conditional header would not identify any stored
    // copy.
    if (evidence && evidence->entityTag && !evidence->entityTag->empty())
        request.headers.emplace_back("If-None-Match", *evidence->entityTag);
    if (evidence && evidence->lastModified && !evidence->lastModified->empty())
        request.headers.emplace_back("If-Modified-Since", *evidence->lastModified);
    request.totalTimeout = kSparkleFeedTimeout;
    request.idleTimeout = kSparkleFeedTimeout;
    request.maxBodyBytes = kSparkleFeedMaxBytes;
    request.redirectPolicy = RedirectPolicy::noSchemeDowngrade();

    auto response = http_.send(request, stop);
    if (!response) return std::unexpected(ProviderError{transferError(response.error())});
    // Must be tested before the range check below, which would report 304 as a failure. The body
    // is not parsed, so the result carries no appcast.
    if (response->status == 304) {
        AppcastFetchResult notModified;
        notModified.notModified = true;
        return notModified;
    }
    // The server was reached: an answer other than success is the source's failure, not the network's.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(ProviderError{UpdateProviderError::checkFailed(
            "The feed server answered with HTTP status " + std::to_string(response->status) + ".")});

    // Relative addresses in the feed are relative to where it was finally read from.
    SparkleFeedContext context{.feedURL = Url::parse(response->finalUrl)};
    // If the final address cannot be parsed, the requested one serves as the base, so relative
    // links can still be resolved.
    if (!context.feedURL) context.feedURL = url;
    auto appcast = parseProviderSparkleAppcast(response->body, XmlLimits{.maxBytes = kSparkleFeedMaxBytes}, context);
    if (!appcast) return std::unexpected(ProviderError{UpdateProviderError::checkFailed("Failed to parse appcast XML")});
    return AppcastFetchResult{
        .notModified = false,
        .appcast = std::move(*appcast),
        .etag = response->header("ETag"),
        .lastModified = response->header("Last-Modified"),
    };
}

UpdateInfo SparkleProvider::makeUpdateInfo(const AppInstallation& app, const Url& feed,
                                           const AppcastFetchResult& fetched,
                                           const ProviderSparkleAppcastItem& item) const {
    const CPUArchitecture preferred = architectureContext_.preferredArch;
    const auto chosen = SparkleEnclosureSelector::select(item, preferred);
    // When the selector finds no enclosure, the address collected while parsing is used, so an
    // item can still have a download that the selector did not choose.
    const std::optional<Url> download = chosen ? std::optional<Url>(chosen->url) : item.downloadURL;
    // An incompatible release is still reported with its version and notes, but without a download
    // address: both the field and the two payload entries below are withheld.
    const bool compatible = ProviderSparkleEnclosureSelector::isArchitectureCompatible(item, preferred);

    UpdateInfo info;
    info.id = Uuid::random();
    info.appId = app.id;
    info.providerIdentifier = std::string(ProviderIdentifier::sparkle);
    info.latestVersion = displayVersion(item);
    info.latestBuildNumber = item.version;
    info.releaseNotes = item.releaseNotes;
    info.releaseNotesURL = item.releaseNotesURL;
    if (compatible) info.downloadURL = download;
    info.homepageURL = homepageFor(fetched.appcast.link, feed);
    info.minimumOSVersion = item.minimumOSVersion;
    info.publishedDate = item.publishedDate;
    info.isPreRelease = VersionComparator::isPrerelease(info.latestVersion);

    auto& payload = info.actionPayload;
    if (compatible && download) {
        payload[std::string(UpdatePayloadKey::downloadURL)] = download->absoluteString();
        payload[std::string(UpdatePayloadKey::sparkleSignatureArtifactURL)] = download->absoluteString();
    }
    // This is the address that gave the release, which can be one of the sibling feeds and not the
    // one named in the Info.plist.
    payload[std::string(UpdatePayloadKey::feedURL)] = feed.absoluteString();
    // Written only when the marker was present, so a missing entry stands for false; the optional
    // entries below follow the same pattern and are left out when there is no value.
    if (item.isInformationalUpdate) payload[std::string(UpdatePayloadKey::publisherUpgradeReviewRequired)] = "true";
    if (item.minimumAutoupdateVersion) payload[std::string(UpdatePayloadKey::sparkleMinimumAutoupdateVersion)] = *item.minimumAutoupdateVersion;
    if (fetched.etag && !fetched.etag->empty()) payload[std::string(UpdatePayloadKey::etag)] = *fetched.etag;
    if (fetched.lastModified && !fetched.lastModified->empty()) payload[std::string(UpdatePayloadKey::lastModified)] = *fetched.lastModified;
    if (auto list = UpdateArtifactCandidate::encodeList(ProviderSparkleEnclosureSelector::artifactCandidates(item)))
        payload[std::string(UpdatePayloadKey::artifactCandidates)] = std::move(*list);

    const std::optional<std::int64_t> length =
        chosen && chosen->fileLength ? chosen->fileLength : item.fileLength;
    // A length of zero or less tells nothing about the file, so the size entries are omitted and
    // not written as 0.
    if (length && *length > 0) {
        payload[std::string(UpdatePayloadKey::downloadSize)] = std::to_string(*length);
        payload[std::string(UpdatePayloadKey::sparkleFileLength)] = std::to_string(*length);
    }
    const std::optional<std::string> signature =
        chosen && chosen->edSignature ? chosen->edSignature : item.edSignature;
    if (signature && !signature->empty()) payload[std::string(UpdatePayloadKey::sparkleEdSignature)] = *signature;
    return info;
}

std::expected<ProviderCandidateRefreshResult, ProviderError> SparkleProvider::refresh(
    const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& evidence, std::stop_token stop) {
    // Declining comes before any network use, so an app without Sparkle or from the App Store
    // costs only a few file reads.
    if (!canHandle(app)) return std::unexpected(ProviderError{UpdateProviderError::unsupportedApp(app.bundleIdentifier)});

    std::optional<VersionBranchSelection> pinned;
    if (!versionBranches_.empty()) {
        if (const auto found = versionBranches_.find(versionBranchInstallationKey(app)); found != versionBranches_.end()) {
            const VersionBranchSelection& selection = found->second;
            // A pin holds only while the installed app is on the pinned major version. With 3
            // pinned and 4.1 installed the check ends here with an error, before any feed is
            // fetched, and does not quietly ignore the pin.
            if (selection.majorVersion < 0 || !isBranchCapableProvider(selection.providerIdentifier) ||
                VersionBranchSelection::parseMajorVersion(app.currentVersion) != selection.majorVersion)
                return std::unexpected(ProviderError{VersionBranchError::installedMajorVersionChanged()});
            pinned = selection;
        }
    }

    const auto feed = feedURL(app);
    if (!feed) {
        log(UpdateLogLevel::warning, "No Sparkle feed URL found for " + app.name);
        return std::unexpected(
            ProviderError{UpdateProviderError::checkFailed("The application includes Sparkle but does not publish a feed URL.")});
    }

    // The published feed must stay first: the loop returns at the first usable answer, so siblings
    // are asked only when it fails or has nothing suitable.
    std::vector<Url> candidates{*feed};
    for (Url& sibling : feedCandidates(*feed)) candidates.push_back(std::move(sibling));

    std::optional<ProviderError> lastFetchError;
    bool sawOlderRelease = false;
    bool fetchSucceeded = false;
    for (const Url& candidate : candidates) {
        if (stop.stop_requested()) return std::unexpected(ProviderError{UpdateProviderError::cancelled()});
        writeLog([&] { return "Trying Sparkle feed: " + candidate.absoluteString(); }, UpdateLogLevel::debug,
                 kSparkleLogCategory);
        const bool isInstalledFeed = candidate.absoluteString() == feed->absoluteString();
        // The validators were issued for one address and mean nothing to another, so siblings are
        // requested without them and always asked for full content.
        auto fetched = fetchAppcast(candidate, isInstalledFeed ? evidence : std::nullopt, stop);
        if (!fetched) {
            // A cancellation ends the whole check; treated as an ordinary failure, it would be
            // logged and the next feed tried.
            if (isCancellation(fetched.error())) return std::unexpected(std::move(fetched.error()));
            log(UpdateLogLevel::warning, "Failed to fetch feed " + candidate.absoluteString() + ": " +
                                             providerErrorDescription(fetched.error()));
            // Only the latest failure is kept, and it is returned only if no feed at all could be
            // read; a failing sibling does not spoil a published feed that was read.
            lastFetchError = std::move(fetched.error());
            continue;
        }
        if (fetched->notModified) return ProviderCandidateRefreshResult::notModified();

        const auto item = filterItems(fetched->appcast.items, pinned);
        // Set before the item is tested, because a feed that was read but has no suitable release
        // is an answer and not a connection failure.
        fetchSucceeded = true;
        if (!item) continue;

        // A larger build number overrides the display version: installed 2.1 build 100 against
        // offered 2.0 build 130 is not skipped. Without that, 2.0 counts as older and the next
        // feed is tried. An equal version passes too, so an available result does not by itself
        // mean a newer release.
        if (!isNewerBuild(app, *item) && VersionComparator::compare(app.currentVersion, displayVersion(*item)) == 1) {
            writeLog([&] { return "Feed version " + displayVersion(*item) + " is older than installed " + app.currentVersion; },
                     UpdateLogLevel::debug, kSparkleLogCategory);
            sawOlderRelease = true;
            continue;
        }
        return ProviderCandidateRefreshResult::available(makeUpdateInfo(app, candidate, *fetched, *item));
    }

    // A feed that could not be read at all is a failed check, never "up to date".
    if (!fetchSucceeded)
        return std::unexpected(lastFetchError ? std::move(*lastFetchError)
                                              : ProviderError{UpdateProviderError::networkError(
                                                    "Could not connect to the feed server.")});
    // Tested before sawOlderRelease, so a pinned app gets the branch error even when the feeds
    // held only older releases of that branch.
    if (pinned) return std::unexpected(ProviderError{VersionBranchError::feedHasNoUsableRelease()});
    if (sawOlderRelease)
        return std::unexpected(
            ProviderError{UpdateProviderError::checkFailed("The feed only advertises releases older than the installed app.")});
    // Reached when at least one feed was read, none offered a suitable item and no pin applied,
    // for example when the feed has only pre-releases and beta updates are off.
    return ProviderCandidateRefreshResult::upToDate();
}

std::expected<std::optional<UpdateInfo>, ProviderError> SparkleProvider::checkForUpdate(const AppInstallation& app,
                                                                                       std::stop_token stop) {
    // Passing no evidence makes every request unconditional, since this caller has no earlier
    // result to fall back on if the feed were unchanged.
    auto result = refresh(app, std::nullopt, stop);
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->kind == ProviderCandidateRefreshResult::Kind::available) return std::move(result->info);
    // Every outcome other than available becomes an empty optional, so the caller can tell "no
    // update" from a failure, which arrives as the error.
    return std::optional<UpdateInfo>{};
}

std::expected<ProviderCandidateRefreshResult, ProviderError> SparkleProvider::refreshCandidate(
    const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& evidence, std::stop_token stop) {
    return refresh(app, evidence, stop);
}

std::expected<UpdateCandidate, TypedPlanError> SparkleProvider::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt) {
    // Default inputs are passed, so whatever the builder needs from this provider must already be
    // in the UpdateInfo, including the payload entries written by makeUpdateInfo.
    return planBuilder_->makeCandidate(info, installation, checkedAt, TypedPlanInputs{});
}

std::expected<SourceExecutionPlan, TypedPlanError> SparkleProvider::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, std::stop_token) {
    return planBuilder_->makeExecutionPlan(candidate, installation, TypedPlanInputs{});
}

}  // namespace tandrel

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/HttpClient.h"
#include "base/Url.h"
#include "base/Xml.h"
#include "model/CachedUpdateInfoRecord.h"
#include "model/ArchitectureContext.h"
#include "model/SparkleAppcast.h"
#include "model/SparkleEnclosureSelector.h"
#include "model/VersionBranchSelection.h"
#include "model/UpdateArtifactCandidate.h"
#include "sources/SourceAdapters.h"
#include "sources/UpdateProvider.h"
#include "sources/TypedPlanBuilding.h"

namespace tandrel {

// ---- the provider's own reading of an appcast ----
//
// The provider reads feeds with its own handler. It shares the records, the publication-date forms,
// the namespace, address, delta and release-notes-link rules (SparkleAppcast.h) and the enclosure
// choice (SparkleEnclosureSelector::select / score) with the shared model, and differs from the
// shared parser in what it keeps: every enclosure with a URL is listed (the file type only decides
// whether it can feed the item's download, version, length and signatures), an empty
// minimumAutoupdateVersion is kept, and the informationalUpdate marker is recorded.

// One release as the provider reads it: the shared item plus the informational marker.
struct ProviderSparkleAppcastItem : SparkleAppcastItem {
    bool isInformationalUpdate = false;

    bool operator==(const ProviderSparkleAppcastItem&) const = default;
};

struct ProviderSparkleAppcast {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> language;
    std::optional<Url> link;
    std::vector<ProviderSparkleAppcastItem> items;  // the kept items, feed order

    bool operator==(const ProviderSparkleAppcast&) const = default;
};

struct ProviderSparkleAppcastItemBuilder : SparkleAppcastItemBuilder {
    bool isInformationalUpdate = false;

    // None when no version text was found anywhere (the short version fills an empty version).
    std::optional<ProviderSparkleAppcastItem> build();
    // What build() does, into an item the caller holds; hasVersion() must be true.
    void buildInto(ProviderSparkleAppcastItem& item);
};

// The event handler for one feed response; a new one per response.
class ProviderSparkleAppcastXMLParser final : public XmlEventHandler {
public:
    explicit ProviderSparkleAppcastXMLParser(SparkleFeedContext context = {});

    std::optional<std::string> appcastTitle;
    std::optional<std::string> appcastDescription;
    std::optional<std::string> appcastLanguage;
    std::optional<Url> appcastLink;
    std::vector<ProviderSparkleAppcastItem> appcastItems;
    std::optional<ProviderSparkleAppcastItemBuilder> currentItem;
    std::optional<std::string> currentElement;
    // All character data and CDATA of the element being read, trimmed once when it ends.
    std::string currentText;
    SparkleFeedContext context;
    SparkleAppcastScope scope;

    void startElement(std::string_view localName, std::string_view namespaceURI, std::string_view qualifiedName,
                      const std::vector<XmlAttribute>& attributes) override;
    void endElement(std::string_view localName, std::string_view namespaceURI,
                    std::string_view qualifiedName) override;
    // The reader appends all character data and CDATA straight to currentText.
    std::string* textBuffer() override { return &currentText; }

    // The five publication-date forms of the shared model (en_US_POSIX, strict); seconds since 1970.
    static std::optional<double> parseDate(std::string_view text);
    // Adds one enclosure (values looked up in a Sparkle namespace first, then bare); one without a
    // URL is ignored, one whose file type is not zip, dmg, pkg, tbz, tar or gz is listed but does not
    // set the item's download, version, length or signatures. A delta is listed and may fill the
    // version, but never becomes the download nor gives the item's length or signatures.
    static void handleEnclosure(const std::vector<XmlAttribute>& attributes, ProviderSparkleAppcastItemBuilder& builder,
                                const SparkleFeedContext& context = {}, bool insideDeltas = false);

    ProviderSparkleAppcast appcast() const&;
    ProviderSparkleAppcast appcast() &&;
};

// Reads feed bytes; the XML reader's error for a malformed document.
std::expected<ProviderSparkleAppcast, XmlError> parseProviderSparkleAppcast(std::string_view feed,
                                                                            XmlLimits limits = {},
                                                                            const SparkleFeedContext& context = {});

// The provider's rules beyond the shared enclosure choice (SparkleEnclosureSelector::select, score).
namespace ProviderSparkleEnclosureSelector {

// False only when every macOS enclosure names just the other architecture (deltas included). An
// item without enclosures, or without macOS enclosures, counts as compatible.
bool isArchitectureCompatible(const SparkleAppcastItem& item, CPUArchitecture preferred);

// One candidate per full macOS enclosure, feed order: identifier and url from the URL, the
// architecture hint of archHint, the channel token of the file name, the container type of the
// path extension, no size or digest.
std::vector<UpdateArtifactCandidate> artifactCandidates(const SparkleAppcastItem& item);

// From the "arch" attribute when it names an architecture, else from the file name.
ArtifactArchHint archHint(const SparkleEnclosure& enclosure);

}  // namespace ProviderSparkleEnclosureSelector

// ---- the provider ----

// The Sparkle typed plan builder, which the plan subsystem supplies. The provider passes its
// arguments through unchanged and returns the builder's answer or error unchanged.
using SparkleTypedPlanBuilding = TypedPlanBuilding;

inline constexpr std::chrono::milliseconds kSparkleFeedTimeout{20'000};
// A feed larger than this fails like any other failed fetch.
inline constexpr std::size_t kSparkleFeedMaxBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kSparkleLogCategory = "SparkleProvider";

// Updates of applications that publish a Sparkle appcast named by "SUFeedURL" in their Info.plist.
// Every field is fixed at creation, so concurrent checks need no lock; each check fetches again.
class SparkleProvider final : public UpdateProvider {
public:
    // The answer of one feed request: the appcast with its validators, or 304 Not Modified.
    struct AppcastFetchResult {
        bool notModified = false;
        ProviderSparkleAppcast appcast;      // unless notModified
        std::optional<std::string> etag;     // the "ETag" header, unchanged
        std::optional<std::string> lastModified;  // the "Last-Modified" header, unchanged
    };

    // `planBuilder` must not be null. Feeds are fetched through `http` (its configuration decides
    // connect-to entries and trusted authorities; schemes are http and https, redirects https only).
    SparkleProvider(const SparkleProviderArguments& arguments, HttpClient http,
                    std::shared_ptr<const SparkleTypedPlanBuilding> planBuilder);

    bool canHandle(const AppInstallation& app) override;
    std::expected<std::optional<UpdateInfo>, ProviderError> checkForUpdate(const AppInstallation& app,
                                                                          std::stop_token stop) override;
    // Revalidates with "If-None-Match" / "If-Modified-Since" from the evidence; may answer notModified.
    std::expected<ProviderCandidateRefreshResult, ProviderError> refreshCandidate(
        const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& evidence,
        std::stop_token stop) override;
    std::expected<UpdateCandidate, TypedPlanError> makeCandidate(
        const UpdateInfo& info, const AppInstallation& installation, double checkedAt) override;
    std::expected<SourceExecutionPlan, TypedPlanError> makeExecutionPlan(const UpdateCandidate& candidate,
                                                                         const AppInstallation& installation,
                                                                         std::stop_token stop) override;

    // The whole check: decline, pinned branch, feed URL, the feed and its siblings, item choice.
    std::expected<ProviderCandidateRefreshResult, ProviderError> refresh(
        const AppInstallation& app, const std::optional<ConditionalRequestEvidence>& evidence, std::stop_token stop);

    // One GET of a feed with the evidence's validators; 304 gives notModified.
    std::expected<AppcastFetchResult, ProviderError> fetchAppcast(
        const Url& url, const std::optional<ConditionalRequestEvidence>& evidence, std::stop_token stop) const;

    // The newest usable item: inside the pinned branch, no pre-release unless beta updates are on.
    std::optional<ProviderSparkleAppcastItem> filterItems(const std::vector<ProviderSparkleAppcastItem>& items,
                                                          const std::optional<VersionBranchSelection>& pinned) const;

    // A Sparkle framework or updater inside the bundle, or "SUFeedURL" in its Info.plist.
    static bool hasSparkleEvidence(const std::filesystem::path& installLocation);
    // The "SUFeedURL" text of the Info.plist as a URL (untrimmed), or none.
    static std::optional<Url> feedURL(const AppInstallation& app);
    // The further feeds to try: the next three "/vN/" versions, then the path without that segment.
    static std::vector<Url> feedCandidates(const Url& feedURL);
    // True when a is newer than b: numeric builds first, then display versions, full before delta,
    // later publication first. Not a sort order (the version comparison is not transitive).
    static bool compareItems(const SparkleAppcastItem& a, const SparkleAppcastItem& b);
    // The installed build and the item's version are both whole numbers and the item's is larger.
    static bool isNewerBuild(const AppInstallation& app, const SparkleAppcastItem& item);
    // The short version string when present, else the version.
    static const std::string& displayVersion(const SparkleAppcastItem& item);

private:
    UpdateInfo makeUpdateInfo(const AppInstallation& app, const Url& feed, const AppcastFetchResult& fetched,
                              const ProviderSparkleAppcastItem& item) const;

    const bool showBetaUpdates_;
    const ArchitectureContext architectureContext_;
    const VersionBranchSelections versionBranches_;
    const HttpClient http_;
    const std::shared_ptr<const SparkleTypedPlanBuilding> planBuilder_;
};

}  // namespace tandrel

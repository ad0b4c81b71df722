/*
 * Turns an update found by the unknown fallback into a candidate, and that candidate into a plan.
 * makeCandidate checks provider, app and installed state, tries to promote the discovery to a
 * single downloadable artifact, and otherwise looks for a publisher page. The outcome travels in
 * the candidate's evidence: release identifier, authentication and metadata origin.
 * makeExecutionPlan repeats the checks and reads those fields back, so a name written by the first
 * step must stay recognisable to the second.
 */
#include "plan/UnknownTypedPlanBuilder.h"

#include <array>

#include "base/Regex.h"
#include "base/Text.h"
#include "model/SparkleSignature.h"
#include "model/UpdatePayloadKey.h"
#include "sources/CuratedPublisherFeed.h"
#include "sources/UnknownFallbackProvider.h"

namespace tandrel {

namespace {

using namespace TypedPlanBuilderRules;

// Wraps this builder's own error in the shared TypedPlanError, so both public methods can return
// it directly.
std::unexpected<TypedPlanError> fail(UnknownTypedPlanError error) { return std::unexpected(TypedPlanError(error)); }


// The discovered provider of a payload or evidence text: trimmed, then one of five source names.
std::optional<SourceIdentifier> discoveredProvider(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string trimmed = trimWhitespace(*text);
    // The match is exact and case-sensitive after trimming. makeCandidate stores the matched raw
    // value as the release identifier, and makeExecutionPlan passes it through here again to
    // recover the provider.
    for (const SourceIdentifier& source : {SourceIdentifier::appStore(), SourceIdentifier::sparkle(),
                                           SourceIdentifier::github(), SourceIdentifier::custom(),
                                           SourceIdentifier::googleUpdate()})
        if (trimmed == source.rawValue) return source;
    return std::nullopt;
}

// Gives the provider that a discovery of this origin must also name. The Electron configuration
// and the curated feed both map to custom, so a curated origin paired with a github provider is
// not promoted. With no default label, a compiler that warns about switches can point out a newly
// added origin.
SourceIdentifier expectedProvider(UnknownArtifactDiscoveryOrigin origin) {
    switch (origin) {
    case UnknownArtifactDiscoveryOrigin::installedSparkleFeed:
        return SourceIdentifier::sparkle();
    case UnknownArtifactDiscoveryOrigin::boundedGitHubResolver:
        return SourceIdentifier::github();
    case UnknownArtifactDiscoveryOrigin::installedElectronConfiguration:
    case UnknownArtifactDiscoveryOrigin::curatedPublisherFeed:
        break;
    }
    return SourceIdentifier::custom();
}

constexpr std::string_view kVendorUpdaterMessage =
    "Tandrel discovered an updater but could not authenticate this app's source. Nothing was downloaded, opened, or "
    "installed.";
constexpr std::string_view kAppStoreMessage =
    "Tandrel found a matching App Store listing, but this installation has no App Store receipt. Tandrel will not "
    "open the App Store or install from an unverified match.";
constexpr std::string_view kPublisherWebsiteMessage =
    "Tandrel found update information from an unauthenticated source. Nothing was downloaded, opened, or installed.";
constexpr std::string_view kSourceVerificationMessage =
    "Tandrel found update information but no authenticated installer or safe publisher action. Nothing was "
    "downloaded, opened, or installed.";

}  // namespace

bool UnknownTypedPlanBuilder::isCuratedRelease(const Url& metadataURL, const UpdateInfo& info, const Url& downloadURL,
                                               std::string_view bundleIdentifier) const {
    // The version must match as a whole: "1.2.3" and "1.2.3-beta.1" pass, while "1.2" and "v1.2.3"
    // do not. Being static, the pattern is built once, on the first call.
    static const Regex versionPattern = Regex::fromLiteral(R"([0-9]+\.[0-9]+\.[0-9]+(?:-[A-Za-z0-9.-]+)?)");
    CuratedPublisherFeed feed;
    feed.downloadHost = hosts().curatedFeedHost;
    const auto feedURL = feed.feedURL();
    // The order matters: feedURL is tested before it is dereferenced, and the version is checked
    // before it goes into the expected download text. Both URLs are compared as complete strings,
    // so an extra query or another path fails.
    return bundleIdentifier == feed.bundleIdentifier && feedURL &&
           metadataURL.absoluteString() == feedURL->absoluteString() && versionPattern.matchesWhole(info.latestVersion) &&
           downloadURL.absoluteString() == feed.downloadURLText(info.latestVersion);
}

// Applies the promotion rules one after another and returns nothing at the first that fails. That
// is not an error: makeCandidate then carries on with an unpromoted candidate that leads to a user
// action.
std::optional<UnknownTypedPlanBuilder::PromotionArtifact> UnknownTypedPlanBuilder::promotionArtifact(
    const UpdateInfo& info, const std::optional<SourceIdentifier>& provider, std::string_view bundleIdentifier) const {
    const auto& payload = info.actionPayload;
    if (payloadText(payload, UnknownFallbackProvider::kDiscoveryKey) != "true") return std::nullopt;
    if (PublisherMigrationEnvelope::fromSourceMetadata(payload)) return std::nullopt;
    const auto originText = payloadText(payload, UnknownFallbackProvider::kDiscoveryOriginKey);
    const auto origin = originText ? unknownArtifactDiscoveryOrigin(*originText) : std::nullopt;
    // An absent provider compares unequal to every expected one, so a discovery without a
    // recognised provider stops here too.
    if (!origin || provider != expectedProvider(*origin)) return std::nullopt;
    const auto metadataURL = payloadURL(payload, UnknownFallbackProvider::kMetadataOriginKey);
    if (!metadataURL || !isStrictHTTPSURL(*metadataURL)) return std::nullopt;
    if (!info.downloadURL || !isStrictHTTPSURL(*info.downloadURL)) return std::nullopt;
    const Url& download = *info.downloadURL;
    if (*origin == UnknownArtifactDiscoveryOrigin::curatedPublisherFeed &&
        !isCuratedRelease(*metadataURL, info, download, bundleIdentifier))
        return std::nullopt;
    // Only ZIP and disk image go on, because makeExecutionPlan has an install strategy for just
    // these two kinds.
    const ArtifactType kind = inferArtifactType(download);
    if (kind != ArtifactType::zip && kind != ArtifactType::dmg) return std::nullopt;
    const SparkleSignatureMetadata facts = SparkleSignatureMetadata::fromPayload(payload);
    const bool sparkleFeed = *origin == UnknownArtifactDiscoveryOrigin::installedSparkleFeed;
    // The feed's facts must describe this very download, since the length and signature taken
    // below come from the same facts.
    if (sparkleFeed && (!facts.artifactURL || facts.artifactURL->absoluteString() != download.absoluteString()))
        return std::nullopt;

    // A length in the Sparkle facts takes precedence even when it is unusable. With a file length
    // of 0 and a download size of 500 the count stays empty; the 500 is read only when the file
    // length is absent.
    std::optional<std::int64_t> byteCount;
    if (facts.fileLength) {
        if (*facts.fileLength >= 1) byteCount = facts.fileLength;
    } else {
        byteCount = positiveCount(payload, UpdatePayloadKey::downloadSize);
    }
    std::optional<std::string> signature;
    // The signature is carried over only for an installed Sparkle feed, where the artifact URL was
    // matched above; other origins leave it empty.
    if (sparkleFeed && facts.edSignature) signature = trimWhitespace(*facts.edSignature);
    return PromotionArtifact{*origin, *metadataURL,
                             ArtifactCandidate::make("unknown-inspection-" + std::string(rawValue(*origin)), download,
                                                     kind, {}, byteCount, std::nullopt, signature, *metadataURL)};
}

std::optional<Url> UnknownTypedPlanBuilder::publisherWebsiteURL(const UpdateInfo& info,
                                                                const std::optional<SourceIdentifier>& provider) const {
    if (provider == SourceIdentifier::appStore()) return std::nullopt;
    // The first URL that passes validation wins, in the order payload website, homepage, release
    // notes. An invalid one is skipped and does not end the search.
    for (const auto& url : {payloadURL(info.actionPayload, UpdatePayloadKey::websiteURL), info.homepageURL, info.releaseNotesURL})
        if (url && validatedWebsiteURL(*url, hosts().storefrontHosts)) return url;
    return std::nullopt;
}

std::expected<UpdateCandidate, TypedPlanError> UnknownTypedPlanBuilder::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt, const TypedPlanInputs&) const {
    if (info.providerIdentifier != SourceIdentifier::unknownFallback().rawValue)
        return fail(UnknownTypedPlanError::unexpectedProvider);
    if (info.appId != installation.id) return fail(UnknownTypedPlanError::appIdentifierMismatch);
    // Any failure to confirm the installed state is reported as installedStateChanged. The
    // fingerprint obtained here goes into the candidate and is compared again before a plan is
    // made.
    auto fingerprint = verifyInstalledStateUnchanged(installation, reader());
    if (!fingerprint) return fail(UnknownTypedPlanError::installedStateChanged);

    const auto provider =
        discoveredProvider(payloadText(info.actionPayload, UnknownFallbackProvider::kDiscoveredProviderKey));
    auto promotion = promotionArtifact(info, provider, installation.bundleIdentifier);
    const std::optional<Url> metadataURL =
        promotion ? std::optional<Url>(promotion->metadataOrigin) : publisherWebsiteURL(info, provider);
    // A promoted candidate is named after its origin, any other after its provider or "unknown".
    // makeExecutionPlan uses this name to choose its branch.
    const std::string name =
        promotion ? std::string(rawValue(promotion->origin)) : (provider ? provider->rawValue : std::string("unknown"));
    const std::string revision = "unknown-discovery:" + name;

    CandidateParts parts;
    parts.source = SourceIdentifier::unknownFallback();
    parts.fingerprint = std::move(*fingerprint);
    parts.metadataRevision = revision;
    // Only the artifact is moved out. The optional itself stays engaged, so the test of promotion
    // for the authentication below still holds.
    if (promotion) parts.artifacts.push_back(std::move(promotion->artifact));
    parts.releaseIdentifier = name;
    parts.evidenceRevision = revision;
    parts.evidenceOrigin = metadataURL;
    parts.authentication = {promotion ? SourceAuthenticationEvidence::httpsTransport()
                                      : SourceAuthenticationEvidence::unauthenticated()};
    return assembleCandidate(info, installation, checkedAt, std::move(parts));
}

std::expected<SourceExecutionPlan, TypedPlanError> UnknownTypedPlanBuilder::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs&) const {
    if (candidate.source != SourceIdentifier::unknownFallback()) return fail(UnknownTypedPlanError::unexpectedProvider);
    if (candidate.appID != installation.id) return fail(UnknownTypedPlanError::appIdentifierMismatch);
    // Time may pass between candidate and plan, so the installation is compared with the
    // candidate's fingerprint again.
    if (!installedStateMatches(candidate, installation, reader()))
        return fail(UnknownTypedPlanError::installedStateChanged);

    const SourceEvidence& evidence = candidate.sourceEvidence;
    // Shared last resort for two paths: a promoted artifact of an unusable kind, and a discovery
    // with neither a known updater nor a page to show.
    const auto sourceVerification = [&] {
        return userActionPlan(candidate, "update.requiresUserAction.unknownSourceVerification",
                              UserActionPlanKind::sourceVerification, "Update source could not be verified",
                              kSourceVerificationMessage, std::nullopt, UserActionDestination::instructions(), hosts());
    };
    // All three marks of a promotion must agree: an origin name, HTTPS transport as the sole
    // authentication entry, and exactly one artifact. If one is missing, the candidate is handled
    // as unpromoted below.
    const bool promoted = evidence.releaseIdentifier && unknownArtifactDiscoveryOrigin(*evidence.releaseIdentifier) &&
                          evidence.authentication ==
                              std::vector<SourceAuthenticationEvidence>{SourceAuthenticationEvidence::httpsTransport()} &&
                          candidate.artifacts.size() == 1;
    if (promoted) {
        const ArtifactCandidate& artifact = candidate.artifacts.front();
        // The kind is tested again because the candidate arrives as a plain argument and need not
        // have come from makeCandidate unchanged.
        if (artifact.kind != ArtifactType::zip && artifact.kind != ArtifactType::dmg) return sourceVerification();
        const InstallStrategy strategy =
            artifact.kind == ArtifactType::zip ? InstallStrategy::replaceApp : InstallStrategy::mountDmgCopy;
        auto plan = ArtifactExecutionPlan::make(candidate, artifact.identifier, strategy, std::nullopt);
        if (!plan) return std::unexpected(TypedPlanError(plan.error()));
        return SourceExecutionPlan(std::move(*plan));
    }

    const auto provider = discoveredProvider(evidence.releaseIdentifier);
    // This comes before the website branch, so a Sparkle or Google updater leads to opening the
    // installed app even if a publisher page was recorded as well.
    if (provider == SourceIdentifier::sparkle() || provider == SourceIdentifier::googleUpdate())
        return userActionPlan(candidate, "update.requiresUserAction.unknownVendorUpdater",
                              UserActionPlanKind::vendorUpdater, "Publisher updater requires confirmation",
                              kVendorUpdaterMessage, std::string("Open App"),
                              installedApplicationDestination(installation), hosts());
    if (provider == SourceIdentifier::appStore())
        return userActionPlan(candidate, "update.requiresUserAction.unknownAppStoreOwnership",
                              UserActionPlanKind::sourceVerification, "App Store ownership could not be verified",
                              kAppStoreMessage, std::nullopt, UserActionDestination::instructions(), hosts());
    // Reached for github, custom or an unrecognised provider. For an unpromoted candidate the
    // origin is the page chosen by publisherWebsiteURL, so it is present only if a URL passed
    // validation.
    if (evidence.metadataOrigin)
        return userActionPlan(candidate, "update.requiresUserAction.unknownPublisherWebsite",
                              UserActionPlanKind::publisherWebsite, "Publisher action required",
                              kPublisherWebsiteMessage, std::string("View Publisher Website"),
                              UserActionDestination::publisherWebsite(*evidence.metadataOrigin), hosts());
    return sourceVerification();
}

}  // namespace tandrel

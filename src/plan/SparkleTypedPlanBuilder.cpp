/*
 * Turns a Sparkle update answer into a typed candidate, and later turns that candidate into a plan
 * to execute. makeCandidate ties the answer to the installed app, settles the download and
 * metadata addresses, checks the signature facts and hands the parts to assembleCandidate.
 * makeExecutionPlan compares the bundle with the candidate's fingerprint again, then returns a
 * user action if there is no artifact, or else a plan for the first one. The second step never
 * sees the payload, so whatever it needs must be recorded in the candidate.
 */
#include "plan/SparkleTypedPlanBuilder.h"

#include <algorithm>

#include "base/PropertyList.h"
#include "base/Text.h"
#include "model/RecordCoding.h"
#include "model/SparkleSignature.h"
#include "model/UpdatePayloadKey.h"
#include "plan/TypedPlanBuilderRules.h"

namespace tandrel {

namespace {

using namespace TypedPlanBuilderRules;
using E = SparkleTypedPlanError;

std::unexpected<TypedPlanError> fail(E::Kind kind, std::optional<ArtifactType> type = std::nullopt) {
    return std::unexpected(TypedPlanError(E{kind, type}));
}

constexpr std::string_view kVendorUpdaterMessage =
    "This update may require an in-app license, authorization, or publisher-controlled update step. The publisher "
    "did not provide Tandrel a verifiable installer, so Tandrel cannot safely install it directly. Nothing was "
    "downloaded or installed.";

}  // namespace

// A missing or unreadable plist, a root that is not a dictionary, an absent key and an unparsable
// address all give none, which makeCandidate treats as a cue to try its next origin.
std::optional<Url> SparkleTypedPlanBuilder::installedFeedURL(const AppInstallation& installation) {
    auto plist = readPropertyListFile(installation.installLocation / "Contents" / "Info.plist");
    if (!plist || plist->asDictionary() == nullptr) return std::nullopt;
    const std::string* feed = plist->stringAt("SUFeedURL");
    if (feed == nullptr) return std::nullopt;
    return Url::parse(*feed);
}

std::optional<UpdateArtifactCandidate> SparkleTypedPlanBuilder::selectedArtifactCandidate(
    const std::map<std::string, std::string>& payload, const Url& url) {
    return listedArtifactFor(listedArtifactCandidates(payload), url);
}

std::expected<UpdateCandidate, TypedPlanError> SparkleTypedPlanBuilder::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt, const TypedPlanInputs&) const {
    if (info.providerIdentifier != SourceIdentifier::sparkle().rawValue) return fail(E::Kind::unexpectedProvider);
    if (info.appId != installation.id) return fail(E::Kind::appIdentifierMismatch);
    auto fingerprint = verifyInstalledStateUnchanged(installation, reader());
    if (!fingerprint) return fail(E::Kind::installedStateChanged);

    const SparkleSignatureMetadata facts = SparkleSignatureMetadata::fromPayload(info.actionPayload);
    // The result has two layers: an error stops here, while a success may still hold no key,
    // meaning the app declares none. Hence *key is tested below and **key is the key itself.
    auto key = installedSparklePublicKey(installation.installLocation);
    if (!key) return std::unexpected(TypedPlanError(key.error()));

    std::optional<Url> artifactURL = payloadURL(info.actionPayload, UpdatePayloadKey::downloadURL);
    if (!artifactURL) artifactURL = info.downloadURL;
    // The first origin found is the one judged. An http feed in Info.plist therefore fails as
    // insecure even when the download address is https; the download address stands in only if
    // neither feed is available.
    std::optional<Url> origin = payloadURL(info.actionPayload, UpdatePayloadKey::feedURL);
    if (!origin) origin = installedFeedURL(installation);
    if (!origin) origin = artifactURL;
    if (!origin) return fail(E::Kind::missingMetadataOrigin);
    if (!isStrictHTTPSURL(*origin)) return fail(E::Kind::insecureMetadataOrigin);

    std::vector<ArtifactCandidate> artifacts;
    if (artifactURL) {
        if (!isStrictHTTPSURL(*artifactURL)) return fail(E::Kind::insecureArtifactURL);
        // The signature facts are checked against the very address stored in the artifact, so this
        // must stay after the fallback that settles artifactURL.
        if (auto valid = validateSparkleSignatureMetadata(*key, facts, *artifactURL); !valid)
            return std::unexpected(TypedPlanError(valid.error()));
        const auto selected = selectedArtifactCandidate(info.actionPayload, *artifactURL);
        std::optional<std::int64_t> byteCount;
        // A stated file length takes precedence even when unusable: a length of 0 with a
        // downloadSize of 5000 leaves the count empty instead of taking 5000.
        if (facts.fileLength) {
            if (*facts.fileLength >= 1) byteCount = facts.fileLength;
        } else {
            byteCount = positiveCount(info.actionPayload, UpdatePayloadKey::downloadSize);
        }
        // The identifier is derived from the URL text, so the same address gives the same
        // identifier each time. The listed entry contributes just its container type and
        // architectures; without one, the type is inferred from the URL.
        artifacts.push_back(ArtifactCandidate::make(
            "sparkle-" + sha256HexDigest(artifactURL->absoluteString()), artifactURL,
            selected ? selected->containerType : inferArtifactType(*artifactURL),
            selected ? architecturesOf(selected->archHint) : std::set<CPUArchitecture>{}, byteCount, std::nullopt,
            facts.edSignature, *origin));
    }

    std::vector<SourceAuthenticationEvidence> authentication{SourceAuthenticationEvidence::httpsTransport()};
    // Records a digest of the key as evidence. makeExecutionPlan looks for this kind of evidence
    // to learn that the app declared a key.
    if (*key) authentication.push_back(SourceAuthenticationEvidence::sparkleEd25519("ed25519-" + sha256HexDigest(**key)));
    // The build number wins over the version: build " 2045 " with version "3.1" gives "2045".
    const std::string revision = trimWhitespace(info.latestBuildNumber.value_or(info.latestVersion));

    CandidateParts parts;
    parts.source = SourceIdentifier::sparkle();
    parts.fingerprint = std::move(*fingerprint);
    parts.metadataRevision = revision;
    parts.artifacts = std::move(artifacts);
    parts.releaseIdentifier = revision;
    parts.evidenceRevision = info.latestBuildNumber;
    parts.evidenceOrigin = origin;
    parts.authentication = std::move(authentication);
    return assembleCandidate(info, installation, checkedAt, std::move(parts));
}

std::expected<SourceExecutionPlan, TypedPlanError> SparkleTypedPlanBuilder::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs&) const {
    if (candidate.source != SourceIdentifier::sparkle()) return fail(E::Kind::unexpectedProvider);
    if (candidate.appID != installation.id) return fail(E::Kind::appIdentifierMismatch);
    if (!installedStateMatches(candidate, installation, reader())) return fail(E::Kind::installedStateChanged);

    // This branch has to precede the front() call below, which needs a non-empty list.
    if (candidate.artifacts.empty())
        return userActionPlan(candidate, "update.requiresUserAction.vendorUpdater", UserActionPlanKind::vendorUpdater,
                              "Publisher action required", kVendorUpdaterMessage, std::string("Open App"),
                              installedApplicationDestination(installation), hosts());
    const ArtifactCandidate& artifact = candidate.artifacts.front();
    std::optional<PackageVerificationAuthorization> authorization;
    const bool signedArtifact =
        artifact.sparkleEd25519Signature && !trimWhitespace(*artifact.sparkleEd25519Signature).empty();
    const bool keyedSource = std::ranges::any_of(candidate.sourceEvidence.authentication, [](const auto& evidence) {
        return evidence.kind == SourceAuthenticationEvidence::Kind::sparkleEd25519;
    });
    // Both halves are required: a non-blank signature on the artifact and key evidence on the
    // source. A signed download for an app that declares no key gets no authorization.
    if (signedArtifact && keyedSource) authorization = PackageVerificationAuthorization::sourceBoundPublisherContinuity();
    return firstArtifactPlan<E>(candidate, authorization);
}

}  // namespace tandrel

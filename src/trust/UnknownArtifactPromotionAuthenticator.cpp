#include "trust/UnknownArtifactPromotionAuthenticator.h"

#include "base/Regex.h"
#include "base/Text.h"
#include "model/PlanURLRules.h"
#include "model/SparkleSignature.h"
#include "platform/BundleInfoPlist.h"
#include "sources/CuratedPublisherFeed.h"

namespace tandrel {

namespace {

using Kind = UnknownArtifactPromotionError::Kind;

std::unexpected<UnknownArtifactPromotionError> refuse(Kind kind, std::string expected = {}, std::string actual = {}) {
    return std::unexpected(UnknownArtifactPromotionError(kind, std::move(expected), std::move(actual)));
}

bool profileDescribesPlan(const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& profile) {
    const ExecutionPlanIdentity& identity = plan.identity;
    return profile.candidateID == identity.candidateID && profile.candidateFingerprint == identity.candidateFingerprint &&
           profile.applicationID == identity.appID && profile.source == identity.source &&
           profile.installedFingerprint == identity.installedFingerprint &&
           profile.expectedBundleIdentifier == identity.installedFingerprint.bundleIdentifier &&
           plan.expectedBundleIdentifier == profile.expectedBundleIdentifier;
}

bool isCuratedRelease(const ArtifactExecutionPlan& plan, const TypedPlanHosts& hosts) {
    static const Regex versionPattern = Regex::fromLiteral(R"([0-9]+\.[0-9]+\.[0-9]+(?:-[A-Za-z0-9.-]+)?)");
    CuratedPublisherFeed feed;
    feed.downloadHost = hosts.curatedFeedHost;
    const auto feedURL = feed.feedURL();
    const std::string& version = plan.expectedVersion.sourceValue;
    return plan.expectedBundleIdentifier == feed.bundleIdentifier && feedURL &&
           plan.sourceEvidence.metadataOrigin->absoluteString() == feedURL->absoluteString() &&
           versionPattern.matchesWhole(version) && plan.artifact.url->absoluteString() == feed.downloadURLText(version);
}

SparkleSignatureMetadata sparkleMetadata(const ArtifactCandidate& artifact) {
    return SparkleSignatureMetadata{artifact.url, artifact.sparkleEd25519Signature, artifact.expectedByteCount};
}

// The installed application's Sparkle key; the error when its Info.plist cannot be read.
std::expected<std::optional<std::string>, UnknownArtifactPromotionError> installedKey(
    const ApplicationTrustProfile& profile) {
    auto key = installedSparklePublicKey(profile.installedFingerprint.canonicalPath);
    if (!key) return refuse(Kind::installedTrustMetadataUnavailable);
    return std::move(*key);
}

}  // namespace

std::string UnknownArtifactPromotionError::description() const {
    switch (kind) {
        case Kind::applicationIdentityMismatch:
            return "The update's bundle identifier was " + actual + ", but this app requires " + expected + ".";
        case Kind::replacementPublisherMismatch:
            return "The staged app was signed by Team ID " + actual + ", but the installed app is signed by Team ID " +
                   expected + ".";
        case Kind::invalidPlan: return "The inspection plan no longer matches this app and candidate.";
        case Kind::untrustedDiscoveryOrigin:
            return "The candidate URL was not attributed to installed application metadata or a bounded resolver.";
        case Kind::insecureTransport: return "The candidate or its metadata did not remain on HTTPS.";
        case Kind::unsupportedArtifact: return "The candidate was not a bounded ZIP or read-only DMG application update.";
        case Kind::unsupportedInstalledIdentity:
            return "The installed app has no Apple publisher identity and no explicit pinned digest or source key is "
                   "configured.";
        case Kind::installedTrustMetadataUnavailable:
            return "Tandrel could not read the installed app's publisher trust metadata.";
        case Kind::requiredSparkleSignatureMissing:
            return "The installed app requires a Sparkle signature, but the selected artifact did not provide complete "
                   "signature metadata.";
        case Kind::invalidSparkleSignature:
            return "The downloaded bytes did not pass the installed app's Sparkle signature policy.";
        case Kind::applicationIdentityMissing: return "The update did not contain the expected application identity.";
        case Kind::replacementPublisherMissing:
            return "The staged application did not contain a valid Apple publisher identity.";
        case Kind::replacementTrustValidationFailed:
            return "The staged application's signature, nested code, resources, or notarization continuity could not "
                   "be verified.";
        case Kind::invalidObservedDigest:
            return "Tandrel could not bind the inspected artifact bytes to the promotion receipt.";
    }
    return "The inspection plan no longer matches this app and candidate.";
}

UnknownArtifactPromotionAuthenticator::UnknownArtifactPromotionAuthenticator(
    std::shared_ptr<const InstalledCodeIdentityInspecting> replacementIdentityInspector,
    std::shared_ptr<const ReplacementCodeSignatureValidating> replacementValidator, TypedPlanHosts hosts)
    : inspector_(std::move(replacementIdentityInspector)), validator_(std::move(replacementValidator)),
      hosts_(std::move(hosts)) {}

std::expected<void, UnknownArtifactPromotionError> UnknownArtifactPromotionAuthenticator::validatePlan(
    const ArtifactExecutionPlan& plan, const ApplicationTrustProfile& profile, const TypedPlanHosts& hosts) {
    if (plan.identity.source != SourceIdentifier::unknownFallback()) return refuse(Kind::invalidPlan);
    if (!profileDescribesPlan(plan, profile)) return refuse(Kind::invalidPlan);
    if (plan.publisherMigrationEnvelope) return refuse(Kind::invalidPlan);

    const SourceEvidence& evidence = plan.sourceEvidence;
    const auto origin =
        evidence.releaseIdentifier ? unknownArtifactDiscoveryOrigin(*evidence.releaseIdentifier) : std::nullopt;
    if (!origin) return refuse(Kind::untrustedDiscoveryOrigin);
    if (evidence.authentication != std::vector{SourceAuthenticationEvidence::httpsTransport()})
        return refuse(Kind::untrustedDiscoveryOrigin);
    if (!evidence.metadataOrigin || !isStrictHTTPSURL(*evidence.metadataOrigin)) return refuse(Kind::insecureTransport);
    if (!plan.artifact.url || !isStrictHTTPSURL(*plan.artifact.url)) return refuse(Kind::insecureTransport);
    if (*origin == UnknownArtifactDiscoveryOrigin::curatedPublisherFeed && !isCuratedRelease(plan, hosts))
        return refuse(Kind::untrustedDiscoveryOrigin);
    if (plan.artifact.kind != ArtifactType::zip && plan.artifact.kind != ArtifactType::dmg)
        return refuse(Kind::unsupportedArtifact);
    if (profile.installedCodeIdentity.kind != InstalledCodeIdentity::Case::appleSigned)
        return refuse(Kind::unsupportedInstalledIdentity);

    if (*origin == UnknownArtifactDiscoveryOrigin::installedSparkleFeed) {
        auto key = installedKey(profile);
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        auto checked = validateSparkleSignatureMetadata(*key, sparkleMetadata(plan.artifact), *plan.artifact.url);
        if (!checked) {
            const auto error = checked.error();
            if (error == SparkleSignatureValidationError::missingSignatureMetadata ||
                error == SparkleSignatureValidationError::artifactURLMismatch)
                return refuse(Kind::requiredSparkleSignatureMissing);
            return refuse(Kind::invalidSparkleSignature);
        }
    }
    return {};
}

std::expected<UnknownPromotionReceipt, UnknownArtifactPromotionError> UnknownArtifactPromotionAuthenticator::authenticate(
    const std::filesystem::path& artifact, std::string_view observedArtifactSHA256,
    const std::filesystem::path& stagedApplication, const ArtifactExecutionPlan& plan,
    const ApplicationTrustProfile& profile, const Uuid& operationID, double verifiedAt) const {
    if (auto valid = validatePlan(plan, profile); !valid) return std::unexpected(valid.error());

    const std::string digest = toLower(trimWhitespace(observedArtifactSHA256));
    if (!isLowerHexSHA256(digest)) return refuse(Kind::invalidObservedDigest);

    const auto origin = plan.sourceEvidence.releaseIdentifier
                            ? unknownArtifactDiscoveryOrigin(*plan.sourceEvidence.releaseIdentifier)
                            : std::nullopt;
    if (!origin || !plan.artifact.url) return refuse(Kind::invalidPlan);

    std::set<UnknownPromotionTrustMechanism> mechanisms;
    if (*origin == UnknownArtifactDiscoveryOrigin::installedSparkleFeed) {
        auto key = installedKey(profile);
        if (!key) return std::unexpected(key.error());
        if (*key) {
            // The whole file, mapped rather than read; an unreadable file fails the signature.
            if (!verifySparkleSignatureFile(artifact, *key, sparkleMetadata(plan.artifact), *plan.artifact.url))
                return refuse(Kind::invalidSparkleSignature);
            mechanisms.insert(UnknownPromotionTrustMechanism::sparkleEd25519);
        }
    }

    const auto stagedIdentifier = trimmedNonEmpty(bundleIdentifierFromInfoPlist(stagedApplication));
    if (!stagedIdentifier) return refuse(Kind::applicationIdentityMissing);
    if (*stagedIdentifier != plan.expectedBundleIdentifier)
        return refuse(Kind::applicationIdentityMismatch, plan.expectedBundleIdentifier, *stagedIdentifier);

    if (profile.installedCodeIdentity.kind != InstalledCodeIdentity::Case::appleSigned)
        return refuse(Kind::unsupportedInstalledIdentity);
    const std::string expectedTeam = toUpper(profile.installedCodeIdentity.teamIdentifier.value_or(""));
    const InstalledCodeIdentity staged = inspector_->inspect(stagedApplication);
    if (staged.kind != InstalledCodeIdentity::Case::appleSigned) return refuse(Kind::replacementPublisherMissing);
    const std::string observedTeam = toUpper(staged.teamIdentifier.value_or(""));
    if (observedTeam != expectedTeam) return refuse(Kind::replacementPublisherMismatch, expectedTeam, observedTeam);

    if (!validator_->validate(stagedApplication, profile)) return refuse(Kind::replacementTrustValidationFailed);
    mechanisms.insert({UnknownPromotionTrustMechanism::appleTeamContinuity,
                       UnknownPromotionTrustMechanism::strictCodeValidation,
                       UnknownPromotionTrustMechanism::notarizationContinuity});

    return UnknownPromotionReceipt{operationID,
                                   plan.identity.candidateFingerprint,
                                   plan.artifact.identifier,
                                   *origin,
                                   digest,
                                   plan.expectedBundleIdentifier,
                                   *stagedIdentifier,
                                   expectedTeam,
                                   observedTeam,
                                   std::move(mechanisms),
                                   verifiedAt};
}

}  // namespace tandrel

/*
 * Builds an update candidate from a user-defined rule and later turns it into a plan.
 * makeCandidate stamps the candidate with a hash of the rule, and makeExecutionPlan computes that
 * hash again and refuses the candidate if the rule differs. A candidate with an artifact leads to
 * an artifact plan, one without leads to instructions for manual installation. The rule must be
 * present in the inputs of both calls.
 */
#include "plan/CustomRuleTypedPlanBuilder.h"

#include "base/Regex.h"
#include "base/Text.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

namespace {

using namespace TypedPlanBuilderRules;
using E = CustomRuleTypedPlanError;

std::unexpected<TypedPlanError> fail(E::Kind kind) { return std::unexpected(TypedPlanError(E{kind})); }

}  // namespace

// No digest is a success holding nullopt, while a digest that is present but malformed, even a
// blank one, is an error. Callers therefore have to look at two levels: did it succeed, and is
// there a value.
std::expected<std::optional<std::string>, CustomRuleTypedPlanError> CustomRuleTypedPlanBuilder::validatedArtifactSHA256(
    const std::optional<std::string>& digest) {
    if (!digest) return std::nullopt;
    static const Regex hex = Regex::fromLiteral("[0-9a-f]{64}");
    // Normalizing before the match accepts upper case and surrounding blanks and returns a single
    // spelling.
    std::string normalized = toLower(trimWhitespace(*digest));
    if (!hex.matchesWhole(normalized)) return std::unexpected(E{E::Kind::invalidArtifactSHA256});
    return normalized;
}

// The hash depends on the fields and their order, so changing either makes candidates built
// earlier fail with ruleChanged. An absent key counts the same as an empty one, and the digest is
// lowered so that its letter case has no effect.
std::string CustomRuleTypedPlanBuilder::ruleRevision(const CustomAppRule& rule) {
    std::string joined = rule.bundleIdentifier;
    for (const std::string& part : {rule.updateURL, rule.versionKey.value_or(""), rule.downloadURLKey.value_or(""),
                                    toLower(rule.artifactSHA256.value_or(""))}) {
        // The zero byte marks where a field ends. Without it, "ab" followed by "c" and "a"
        // followed by "bc" would hash alike.
        joined.push_back('\0');
        joined += part;
    }
    return "custom-rule-" + sha256HexDigest(joined);
}

std::expected<UpdateCandidate, TypedPlanError> CustomRuleTypedPlanBuilder::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt, const TypedPlanInputs& inputs) const {
    if (info.providerIdentifier != SourceIdentifier::custom().rawValue) return fail(E::Kind::unexpectedProvider);
    if (info.appId != installation.id) return fail(E::Kind::appIdentifierMismatch);
    if (!inputs.rule) return fail(E::Kind::missingRule);
    const CustomAppRule& rule = *inputs.rule;
    if (rule.bundleIdentifier != installation.bundleIdentifier) return fail(E::Kind::ruleIdentifierMismatch);
    const std::optional<Url> origin = Url::parse(rule.updateURL);
    // The rule's own URL becomes the origin of the evidence, so it must parse and meet the strict
    // HTTPS test before anything is built on it.
    if (!origin || !isStrictHTTPSURL(*origin)) return fail(E::Kind::insecureMetadataOrigin);
    auto fingerprint = verifyInstalledStateUnchanged(installation, reader());
    if (!fingerprint) return fail(E::Kind::installedStateChanged);

    std::optional<Url> artifactURL;
    // Failure here means the URLs disagree. Having no URL at all is allowed and leaves artifactURL
    // empty.
    if (!agreedArtifactURL(info, artifactURL)) return fail(E::Kind::artifactURLMismatch);
    const auto digest = validatedArtifactSHA256(rule.artifactSHA256);
    // Checked before the artifact is looked at, so a malformed digest stops the candidate even
    // when there is no artifact URL.
    if (!digest) return std::unexpected(TypedPlanError(digest.error()));

    std::vector<ArtifactCandidate> artifacts;
    if (artifactURL) {
        if (!isStrictHTTPSURL(*artifactURL)) return fail(E::Kind::insecureArtifactURL);
        // The artifact identifier is derived from the URL, so the same URL gives the same
        // identifier each time. Type and architectures are inferred from the URL too.
        artifacts.push_back(ArtifactCandidate::make(
            "custom-" + sha256HexDigest(artifactURL->absoluteString()), artifactURL, inferArtifactType(*artifactURL),
            architecturesOf(inferArtifactArchHint(artifactURL->lastPathComponent())),
            positiveCount(info.actionPayload, UpdatePayloadKey::downloadSize), *digest, std::nullopt, *origin));
    }

    std::vector<SourceAuthenticationEvidence> authentication{SourceAuthenticationEvidence::httpsTransport()};
    // A rule without a digest is marked unauthenticated explicitly, so HTTPS transport does not
    // stand alone as the evidence.
    authentication.push_back(*digest ? SourceAuthenticationEvidence::artifactSHA256(**digest)
                                     : SourceAuthenticationEvidence::unauthenticated());
    const std::string revision = ruleRevision(rule);

    CandidateParts parts;
    parts.source = SourceIdentifier::custom();
    parts.fingerprint = std::move(*fingerprint);
    parts.metadataRevision = revision;
    parts.artifacts = std::move(artifacts);
    // The build number identifies the release when there is one, otherwise the version does.
    parts.releaseIdentifier = info.latestBuildNumber.value_or(info.latestVersion);
    parts.evidenceRevision = revision;
    parts.evidenceOrigin = origin;
    parts.authentication = std::move(authentication);
    return assembleCandidate(info, installation, checkedAt, std::move(parts));
}

std::expected<SourceExecutionPlan, TypedPlanError> CustomRuleTypedPlanBuilder::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs& inputs) const {
    if (candidate.source != SourceIdentifier::custom()) return fail(E::Kind::unexpectedProvider);
    if (candidate.appID != installation.id) return fail(E::Kind::appIdentifierMismatch);
    if (!inputs.rule) return fail(E::Kind::missingRule);
    if (inputs.rule->bundleIdentifier != installation.bundleIdentifier) return fail(E::Kind::ruleIdentifierMismatch);
    const std::string revision = ruleRevision(*inputs.rule);
    // Both copies of the revision must equal the hash of the current rule. Changing its update URL
    // after the check, for example, is enough to require a new candidate.
    if (candidate.metadataRevision != revision || candidate.sourceEvidence.metadataRevision != revision)
        return fail(E::Kind::ruleChanged);
    if (!installedStateMatches(candidate, installation, reader())) return fail(E::Kind::installedStateChanged);

    // An empty artifact list comes from an update without a download URL. It is no error: the user
    // gets a plan with instructions instead.
    if (!candidate.artifacts.empty()) return firstArtifactPlan<E>(candidate);
    return userActionPlan(candidate, "update.requiresUserAction.customRuleMissingArtifact",
                          UserActionPlanKind::manualInstallation, "Manual installation required",
                          "The custom rule reported an update without a verifiable artifact. Nothing was downloaded "
                          "or installed.",
                          std::nullopt, UserActionDestination::instructions(), hosts());
}

}  // namespace tandrel

/*
 * Binds a Google Update report to what the installed application itself declares, then plans from
 * that binding. makeCandidate reads the installed Info.plist, requires the payload to name the
 * same product and endpoint, and checks the package's hash and name before it builds an artifact.
 * Product and endpoint are condensed into a revision stored in the candidate. makeExecutionPlan
 * reads the Info.plist again and recomputes that revision, so a changed product or endpoint stops
 * the plan. A candidate without an artifact becomes a request to open the installed application.
 */
#include "plan/GoogleUpdateTypedPlanBuilder.h"

#include <algorithm>

#include "base/Crypto.h"
#include "base/PropertyList.h"
#include "base/Regex.h"
#include "base/Text.h"
#include "model/UpdatePayloadKey.h"
#include "sources/GoogleUpdateProvider.h"

namespace tandrel {

namespace {

using namespace TypedPlanBuilderRules;
using E = GoogleUpdateTypedPlanError;

std::unexpected<TypedPlanError> fail(E::Kind kind) { return std::unexpected(TypedPlanError(E{kind})); }

constexpr std::size_t kMaxPackageNameLength = 255;
constexpr std::size_t kPackageHashBytes = 32;

}  // namespace

std::expected<GoogleUpdateTypedPlanBuilder::InstalledMetadata, GoogleUpdateTypedPlanError>
GoogleUpdateTypedPlanBuilder::installedMetadata(const AppInstallation& installation) {
    const auto missing = std::unexpected(E{E::Kind::missingInstalledMetadata});
    // The file is read on each call and nothing is cached, which is what lets makeExecutionPlan
    // notice a change made after the candidate.
    const auto plist = readPropertyListFile(installation.installLocation / "Contents" / "Info.plist");
    if (!plist || plist->asDictionary() == nullptr) return missing;
    const std::string* product = plist->stringAt("KSProductID");
    const std::string* update = plist->stringAt("KSUpdateURL");
    if (product == nullptr || product->empty() || update == nullptr) return missing;
    auto updateURL = Url::parse(*update);
    if (!updateURL) return missing;
    return InstalledMetadata{*product, std::move(*updateURL)};
}

std::expected<std::optional<std::string>, GoogleUpdateTypedPlanError> GoogleUpdateTypedPlanBuilder::normalizedPackageSHA256(
    const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    static const Regex hex = Regex::fromLiteral("[0-9A-Fa-f]{64}");
    // Hexadecimal is tried first because its digits are also base64 characters: 64 of them would
    // decode to 48 bytes and be refused by the length test below.
    if (hex.matchesWhole(*text)) return toLower(*text);
    // The URL-safe letters are mapped to the standard ones and the padding is restored before
    // strict decoding. A 32-byte hash without padding has 43 characters; one "=" makes 44, which
    // decodes to 32 bytes.
    std::string standard = *text;
    std::ranges::replace(standard, '-', '+');
    std::ranges::replace(standard, '_', '/');
    while (standard.size() % 4 != 0) standard.push_back('=');
    const auto bytes = base64DecodeStrict(standard);
    if (!bytes || bytes->size() != kPackageHashBytes) return std::unexpected(E{E::Kind::invalidPackageHash});
    return toHex(ByteView(*bytes));
}

std::expected<std::optional<std::string>, GoogleUpdateTypedPlanError> GoogleUpdateTypedPlanBuilder::validatedPackageName(
    const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string& name = *text;
    // An empty name is an error here, unlike an empty hash, which counts as none. Length is
    // measured in code points, not bytes.
    if (name.empty() || codePoints(name).size() > kMaxPackageNameLength || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos || trimWhitespace(name) != name)
        return std::unexpected(E{E::Kind::invalidPackageName});
    return name;
}

std::string GoogleUpdateTypedPlanBuilder::revision(const InstalledMetadata& installed) {
    std::string joined = installed.productID;
    // The NUL keeps the two parts apart: without it, product "ab" with endpoint "c" would hash the
    // same as "a" with "bc".
    joined.push_back('\0');
    joined += GoogleUpdateProvider::endpointIdentifier(installed.updateURL);
    return "google-update-" + sha256HexDigest(joined);
}

std::expected<UpdateCandidate, TypedPlanError> GoogleUpdateTypedPlanBuilder::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt, const TypedPlanInputs&) const {
    if (info.providerIdentifier != SourceIdentifier::googleUpdate().rawValue) return fail(E::Kind::unexpectedProvider);
    if (info.appId != installation.id) return fail(E::Kind::appIdentifierMismatch);
    const auto installed = installedMetadata(installation);
    if (!installed) return std::unexpected(TypedPlanError(installed.error()));
    // This address becomes the candidate's metadata origin, so it has to pass the strict HTTPS
    // test before anything is built on it.
    if (!isStrictHTTPSURL(installed->updateURL)) return fail(E::Kind::insecureMetadataOrigin);
    const auto product = payloadText(info.actionPayload, UpdatePayloadKey::googleUpdateProductID);
    const auto endpoint = payloadText(info.actionPayload, UpdatePayloadKey::googleUpdateEndpointIdentifier);
    if (!product || !endpoint) return fail(E::Kind::missingSourceEvidence);
    // The report must come from the product and endpoint installed now; one fetched for an earlier
    // Info.plist is refused.
    if (*product != installed->productID || *endpoint != GoogleUpdateProvider::endpointIdentifier(installed->updateURL))
        return fail(E::Kind::sourceEvidenceMismatch);
    auto fingerprint = verifyInstalledStateUnchanged(installation, reader());
    if (!fingerprint) return fail(E::Kind::installedStateChanged);

    std::optional<Url> artifactURL;
    if (!agreedArtifactURL(info, artifactURL)) return fail(E::Kind::artifactURLMismatch);
    // The result has two layers: a failed hash is an error, while a successful but empty one means
    // that no hash was stated. The name below works the same way. Both are checked even when there
    // is no download address.
    const auto hash = normalizedPackageSHA256(payloadText(info.actionPayload, UpdatePayloadKey::omahaPackageSHA256));
    if (!hash) return std::unexpected(TypedPlanError(hash.error()));
    const auto name = validatedPackageName(payloadText(info.actionPayload, UpdatePayloadKey::omahaPackageName));
    if (!name) return std::unexpected(TypedPlanError(name.error()));

    std::vector<ArtifactCandidate> artifacts;
    if (artifactURL) {
        if (!isStrictHTTPSURL(*artifactURL)) return fail(E::Kind::insecureArtifactURL);
        std::string fileName = artifactURL->lastPathComponent();
        if (*name) {
            // A stated package name must equal the last path component exactly, including case;
            // otherwise name and address describe different files.
            if (fileName != **name) return fail(E::Kind::artifactURLMismatch);
            fileName = **name;
        }
        // A file address is built from the name alone, so the type is inferred without the host or
        // query of the download address. The encoding keeps a "#" or "?" in the name from ending
        // the path.
        const auto fileURL = Url::parse("file:///" + Url::percentEncodePathSegment(fileName));
        const ArtifactType kind = fileURL ? inferArtifactType(*fileURL) : ArtifactType::unknown;
        artifacts.push_back(ArtifactCandidate::make(
            "google-update-" + sha256HexDigest(artifactURL->absoluteString()), artifactURL, kind,
            architecturesOf(inferArtifactArchHint(fileName)), positiveCount(info.actionPayload, UpdatePayloadKey::omahaPackageSize),
            *hash, std::nullopt, installed->updateURL));
    }

    std::vector<SourceAuthenticationEvidence> authentication{SourceAuthenticationEvidence::httpsTransport(),
                                                             SourceAuthenticationEvidence::unauthenticated()};
    // The digest counts as evidence only when the answer stated one; without it the candidate
    // carries just the transport and unauthenticated entries.
    if (*hash) authentication.push_back(SourceAuthenticationEvidence::artifactSHA256(**hash));
    const std::string expected = revision(*installed);

    CandidateParts parts;
    parts.source = SourceIdentifier::googleUpdate();
    parts.fingerprint = std::move(*fingerprint);
    parts.metadataRevision = expected;
    parts.artifacts = std::move(artifacts);
    // The build number identifies the release when known, otherwise the version does.
    parts.releaseIdentifier = info.latestBuildNumber.value_or(info.latestVersion);
    parts.evidenceRevision = expected;
    parts.evidenceOrigin = installed->updateURL;
    parts.authentication = std::move(authentication);
    return assembleCandidate(info, installation, checkedAt, std::move(parts));
}

std::expected<SourceExecutionPlan, TypedPlanError> GoogleUpdateTypedPlanBuilder::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs&) const {
    if (candidate.source != SourceIdentifier::googleUpdate()) return fail(E::Kind::unexpectedProvider);
    if (candidate.appID != installation.id) return fail(E::Kind::appIdentifierMismatch);
    const auto installed = installedMetadata(installation);
    if (!installed) return std::unexpected(TypedPlanError(installed.error()));
    const std::string expected = revision(*installed);
    // Both copies of the revision must equal the recomputed one, so a candidate whose parts
    // disagree with each other is refused too.
    if (candidate.metadataRevision != expected || candidate.sourceEvidence.metadataRevision != expected)
        return fail(E::Kind::sourceEvidenceMismatch);
    if (!installedStateMatches(candidate, installation, reader())) return fail(E::Kind::installedStateChanged);

    // The download route is taken whenever an artifact exists; the vendor's own updater is only
    // the fallback.
    if (!candidate.artifacts.empty()) return firstArtifactPlan<E>(candidate);
    return userActionPlan(candidate, "update.requiresUserAction.googleUpdaterMissingArtifact",
                          UserActionPlanKind::vendorUpdater, "Open the app to continue",
                          "Google Update reported a newer version without a verifiable artifact. Nothing was "
                          "downloaded or installed.",
                          std::string("Open App"), installedApplicationDestination(installation), hosts());
}

}  // namespace tandrel

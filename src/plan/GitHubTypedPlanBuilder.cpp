/*
 * Turns a GitHub update report into a candidate tied to one release, and later turns that
 * candidate into a plan. makeCandidate checks provider and app, reads the release identity from
 * the payload, settles the release page, confirms the installed state and only then looks at a
 * download. The same identity feeds the page check, the download path check and the revision text,
 * so all three speak of one release. makeExecutionPlan repeats the source, app and installed-state
 * checks, because the installation can change between the two calls, and then plans the first
 * artifact or sends the user to the release page.
 */
#include "plan/GitHubTypedPlanBuilder.h"

#include "base/Regex.h"
#include "base/Text.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

namespace {

using namespace TypedPlanBuilderRules;
using E = GitHubTypedPlanError;

std::unexpected<TypedPlanError> fail(E::Kind kind) { return std::unexpected(TypedPlanError(E{kind})); }

constexpr std::size_t kMaxOwnerLength = 39;
constexpr std::size_t kMaxRepositoryLength = 100;
constexpr std::size_t kMaxTagLength = 200;

// Counts code points rather than bytes, so a tag with non-ASCII letters is not cut short by its
// UTF-8 length.
std::size_t characterCount(std::string_view text) { return codePoints(text).size(); }

std::string releasePath(const GitHubTypedPlanBuilder::ReleaseIdentity& identity, std::string_view kind) {
    return "/" + identity.owner + "/" + identity.repository + "/releases/" + std::string(kind) + "/";
}

// The lower-cased path starts with the lower-cased prefix, and what follows the prefix starts with
// the tag exactly (the whole rest when wholeRest).
bool pathNamesRelease(const std::string& path, const std::string& prefix, const std::string& tag, bool wholeRest) {
    // Owner and repository compare without regard to case, so "/Octo/App/releases/tag/" matches
    // "/octo/app/releases/tag/". The size test also keeps the substr below from starting past the
    // end of the path.
    if (path.size() < prefix.size() || toLower(path.substr(0, prefix.size())) != toLower(prefix)) return false;
    const std::string rest = path.substr(prefix.size());
    // The added "/" closes the tag: for tag "v1" the rest "v1/app.dmg" passes, but "v1.2/app.dmg"
    // does not.
    return wholeRest ? rest == tag : rest.starts_with(tag + "/");
}

// The path with each "/"-separated piece percent-encoded, so a "#" or "?" in a tag stays in the path.
std::string encodedPath(std::string_view path) {
    std::string encoded;
    std::size_t start = 0;
    while (start <= path.size()) {
        // After the last slash find returns npos, which min turns into the path's end. The last
        // piece then gets no "/" and start becomes size + 1, which ends the loop. "/a/b" gives the
        // pieces "", "a" and "b", so the leading slash is kept.
        const std::size_t slash = std::min(path.find('/', start), path.size());
        encoded += Url::percentEncodePathSegment(path.substr(start, slash - start));
        if (slash < path.size()) encoded.push_back('/');
        start = slash + 1;
    }
    return encoded;
}

}  // namespace

bool GitHubTypedPlanBuilder::isValidRepositoryComponent(std::string_view text, std::size_t maxLength) {
    static const Regex pattern = Regex::fromLiteral("[A-Za-z0-9][A-Za-z0-9._-]*");
    // The pattern covers the whole text and needs a letter or digit first, so an empty text or one
    // such as "-app" fails.
    return characterCount(text) <= maxLength && text != "." && text != ".." && pattern.matchesWhole(text);
}

bool GitHubTypedPlanBuilder::isValidReleaseTag(std::string_view tag) {
    if (characterCount(tag) > kMaxTagLength) return false;
    if (trimWhitespace(tag) != tag) return false;
    if (tag.starts_with('/') || tag.ends_with('/') || tag.ends_with('.')) return false;
    // Refusing "//" and ".." here, together with the slash tests above, means the tag adds no
    // empty or parent-directory piece to the release paths built from it.
    for (std::string_view forbidden : {"//", "..", "@{"})
        if (tag.find(forbidden) != std::string_view::npos) return false;
    if (tag.find_first_of(" ~^:?*[\\") != std::string_view::npos) return false;
    if (containsControlCharacter(tag)) return false;
    // These rules hold for each piece, not just the whole tag: "release/.beta" and "a.LOCK/b" are
    // both refused.
    for (const std::string& piece : splitNonEmpty(tag, '/')) {
        if (piece.starts_with('.') || toLower(piece).ends_with(".lock")) return false;
    }
    return true;
}

std::expected<GitHubTypedPlanBuilder::ReleaseIdentity, GitHubTypedPlanError> GitHubTypedPlanBuilder::releaseIdentity(
    const UpdateInfo& info) {
    ReleaseIdentity identity;
    // Each payload key is paired with the field it fills. The first absent or empty text ends the
    // loop, so validity is judged only once all three are there.
    for (auto [key, target] : {std::pair{UpdatePayloadKey::githubOwner, &identity.owner},
                               std::pair{UpdatePayloadKey::githubRepository, &identity.repository},
                               std::pair{UpdatePayloadKey::githubReleaseTag, &identity.tag}}) {
        auto text = payloadText(info.actionPayload, key);
        if (!text || text->empty()) return std::unexpected(E{E::Kind::missingReleaseIdentity});
        *target = std::move(*text);
    }
    if (!isValidRepositoryComponent(identity.owner, kMaxOwnerLength) ||
        !isValidRepositoryComponent(identity.repository, kMaxRepositoryLength) || !isValidReleaseTag(identity.tag))
        return std::unexpected(E{E::Kind::invalidReleaseIdentity});
    return identity;
}

// User, password and fragment must all be absent, and the host must equal the configured web host,
// so a subdomain of it does not pass.
bool GitHubTypedPlanBuilder::isGitHubHTTPSURL(const Url& url) const {
    const auto host = url.host();
    return toLower(url.scheme()) == "https" && host && toLower(*host) == toLower(hosts().gitHubWebHost) &&
           !url.user() && !url.password() && !url.fragment();
}

std::expected<Url, GitHubTypedPlanError> GitHubTypedPlanBuilder::releasePageURL(const std::optional<Url>& releaseNotesURL,
                                                                                const ReleaseIdentity& identity) const {
    const std::string prefix = releasePath(identity, "tag");
    if (!releaseNotesURL) {
        // A tag may hold "#", which unencoded would begin the fragment and cut the tag short. The
        // encoding therefore covers the tag as well as the prefix.
        auto built = Url::parse("https://" + hosts().gitHubWebHost + encodedPath(prefix + identity.tag));
        if (!built) return std::unexpected(E{E::Kind::invalidReleaseIdentity});
        return *built;
    }
    // A supplied page must name exactly this release: the path has to end with the tag, with
    // nothing after it, and a query is refused. It is never replaced by the built address; a
    // mismatch fails the candidate.
    if (!isGitHubHTTPSURL(*releaseNotesURL) || releaseNotesURL->query() ||
        !pathNamesRelease(releaseNotesURL->path(), prefix, identity.tag, true))
        return std::unexpected(E{E::Kind::releaseMetadataMismatch});
    return *releaseNotesURL;
}

bool GitHubTypedPlanBuilder::isReleaseDownloadURL(const Url& url, const ReleaseIdentity& identity) const {
    return isGitHubHTTPSURL(url) && pathNamesRelease(url.path(), releasePath(identity, "download"), identity.tag, false);
}

std::expected<UpdateCandidate, TypedPlanError> GitHubTypedPlanBuilder::makeCandidate(
    const UpdateInfo& info, const AppInstallation& installation, double checkedAt, const TypedPlanInputs&) const {
    if (info.providerIdentifier != SourceIdentifier::github().rawValue) return fail(E::Kind::unexpectedProvider);
    if (info.appId != installation.id) return fail(E::Kind::appIdentifierMismatch);
    const auto identity = releaseIdentity(info);
    if (!identity) return std::unexpected(TypedPlanError(identity.error()));
    const auto releasePage = releasePageURL(info.releaseNotesURL, *identity);
    if (!releasePage) return std::unexpected(TypedPlanError(releasePage.error()));
    auto fingerprint = verifyInstalledStateUnchanged(installation, reader());
    if (!fingerprint) return fail(E::Kind::installedStateChanged);

    std::optional<Url> artifactURL;
    // A false result means that the report's artifact addresses disagree. Having no address is not
    // an error: artifactURL stays empty and the candidate is made without artifacts.
    if (!agreedArtifactURL(info, artifactURL)) return fail(E::Kind::artifactURLMismatch);
    std::vector<ArtifactCandidate> artifacts;
    if (artifactURL) {
        if (!isReleaseDownloadURL(*artifactURL, *identity)) return fail(E::Kind::insecureArtifactURL);
        const auto listed = listedArtifactCandidates(info.actionPayload);
        const auto selected = listedArtifactFor(listed, *artifactURL);
        // An empty list says nothing about the download, so it is let through. Once the payload
        // lists artifacts, the chosen address has to be one of them.
        if (!listed.empty() && !selected) return fail(E::Kind::selectedArtifactMissingFromRelease);
        // The listed entry's type and architecture win; guessing from the address is only the
        // fallback when nothing was listed.
        const ArtifactType kind = selected ? selected->containerType : inferArtifactType(*artifactURL);
        const ArtifactArchHint hint =
            selected ? selected->archHint : inferArtifactArchHint(artifactURL->lastPathComponent());
        // The identifier is derived from the full address, so the same download gets the same
        // identifier on every check.
        artifacts.push_back(ArtifactCandidate::make("github-" + sha256HexDigest(artifactURL->absoluteString()),
                                                    artifactURL, kind, architecturesOf(hint),
                                                    positiveCount(info.actionPayload, UpdatePayloadKey::downloadSize), std::nullopt,
                                                    std::nullopt, *releasePage));
    }

    const std::string revision =
        "github:" + toLower(identity->owner) + "/" + toLower(identity->repository) + "@" + identity->tag;
    CandidateParts parts;
    parts.source = SourceIdentifier::github();
    parts.fingerprint = std::move(*fingerprint);
    parts.metadataRevision = revision;
    parts.artifacts = std::move(artifacts);
    parts.releaseIdentifier = identity->tag;
    parts.evidenceRevision = revision;
    parts.evidenceOrigin = *releasePage;
    parts.authentication = {SourceAuthenticationEvidence::httpsTransport(),
                            SourceAuthenticationEvidence::unauthenticated()};
    return assembleCandidate(info, installation, checkedAt, std::move(parts));
}

std::expected<SourceExecutionPlan, TypedPlanError> GitHubTypedPlanBuilder::makeExecutionPlan(
    const UpdateCandidate& candidate, const AppInstallation& installation, const TypedPlanInputs&) const {
    if (candidate.source != SourceIdentifier::github()) return fail(E::Kind::unexpectedProvider);
    if (candidate.appID != installation.id) return fail(E::Kind::appIdentifierMismatch);
    if (!installedStateMatches(candidate, installation, reader())) return fail(E::Kind::installedStateChanged);

    if (!candidate.artifacts.empty()) return firstArtifactPlan<E>(candidate);
    // The stored origin is the target of the button below, so a candidate with neither artifact
    // nor origin cannot become a plan.
    if (!candidate.sourceEvidence.metadataOrigin) return fail(E::Kind::missingReleaseIdentity);
    return userActionPlan(candidate, "update.requiresUserAction.githubReleaseMissingArtifact",
                          UserActionPlanKind::publisherWebsite, "Automatic GitHub download unavailable",
                          "Tandrel could not resolve a download compatible with this computer from the available GitHub release "
                          "information. Refresh the update check or view the release. Nothing was downloaded or "
                          "installed.",
                          std::string("View Release"),
                          UserActionDestination::publisherWebsite(*candidate.sourceEvidence.metadataOrigin), hosts());
}

}  // namespace tandrel

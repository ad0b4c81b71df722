/*
 * Turns an update that would go back to an older version into a request a person can judge, and
 * then turns the answer into an authorization the caller may rely on. The request is built first,
 * from the operation and the trust profile, and the authorization is later checked against that
 * same request. No state is kept between the two steps: identifiers, the clock and the means of
 * asking all come in as arguments.
 */
#include "trust/DowngradeRecovery.h"

#include <algorithm>
#include <array>

#include "base/Text.h"
#include "model/AppUpdateInfo.h"
#include "model/SourceExecutionPlan.h"

namespace tandrel {

namespace {

// Emptiness is tested after redaction, so a build number that is missing, or has nothing left to
// show, becomes none and not an empty string.
std::optional<std::string> sanitized(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string result = singleLineRedactedText(*text);
    if (result.empty()) return std::nullopt;
    return result;
}

bool hasAuthentication(const ApplicationTrustProfile& profile, AcceptedSourceAuthentication::Kind kind) {
    return std::ranges::any_of(profile.sourceEvidence.authentication,
                               [kind](const AcceptedSourceAuthentication& item) { return item.kind == kind; });
}

// The signing identity settles the text when it names a team or could not be established. The
// other kinds have no team to show, so they leave the switch and are described by how the source
// was authenticated: a pinned digest is named ahead of the Sparkle key when both are present, and
// the bare source name is the last resort.
std::string publisherSummary(const ApplicationTrustProfile& profile) {
    using Case = InstalledCodeIdentity::Case;
    switch (profile.installedCodeIdentity.kind) {
        case Case::appleSigned:
            return "Apple Team ID " + singleLineRedactedText(profile.installedCodeIdentity.teamIdentifier.value_or(""));
        case Case::invalid:
        case Case::unavailable: return "publisher identity unavailable";
        case Case::adHoc:
        case Case::nonAppleSigned:
        case Case::unsignedCode: break;
    }
    if (hasAuthentication(profile, AcceptedSourceAuthentication::Kind::artifactSHA256))
        return "exact bytes verified by a pinned SHA-256 digest";
    if (hasAuthentication(profile, AcceptedSourceAuthentication::Kind::sparkleEd25519))
        return "exact bytes verified by the installed Sparkle key";
    return "authenticated " + singleLineRedactedText(profile.source.rawValue) + " source";
}

}  // namespace

std::string versionChannel(std::string_view version) {
    // Lowering first lets "2.0-RC1" match "-rc". The separator is part of the marker, so "2.0rc1"
    // counts as stable.
    const std::string lowered = toLower(version);
    static constexpr std::array markers = {"alpha", "beta", "preview", "-rc", ".rc", " dev"};
    return std::ranges::any_of(markers, [&](const char* marker) { return lowered.find(marker) != std::string::npos; })
               ? "pre-release"
               : "stable";
}

std::optional<DowngradeRecoveryRequest> makeDowngradeRecoveryRequest(const Uuid& operationID,
                                                                     const UpdateOperationSubject& operation,
                                                                     const ApplicationTrustProfile& profile,
                                                                     const Uuid& requestID, double createdAt) {
    const AppInstallation& installation = operation.installation;
    const AppUpdateInfo& info = operation.updateInfo;
    if (info.versionTransition(installation) != UpdateVersionTransition::downgrade) return std::nullopt;
    // The fingerprints and the publisher text below come from the profile, while names and
    // versions come from the operation; without this check one request could describe two
    // different applications.
    if (profile.applicationID != installation.id || profile.candidateID != info.id) return std::nullopt;
    DowngradeRecoveryRequest request;
    request.id = requestID;
    request.operationID = operationID;
    request.applicationID = profile.applicationID;
    request.candidateID = profile.candidateID;
    request.candidateFingerprint = profile.candidateFingerprint.rawValue;
    request.source = profile.source;
    request.installedFingerprint = profile.installedFingerprint;
    request.applicationName = singleLineRedactedText(installation.name);
    request.installedVersion = singleLineRedactedText(installation.currentVersion);
    request.installedBuild = sanitized(installation.buildNumber);
    request.proposedVersion = singleLineRedactedText(info.latestVersion);
    request.proposedBuild = sanitized(info.latestBuildNumber);
    request.installedChannel = versionChannel(installation.currentVersion);
    // The source's own flag outranks the version text: "2.0" flagged as a pre-release is shown as
    // one, and an unflagged "2.0-beta" still is through its marker.
    request.proposedChannel = info.isPreRelease ? "pre-release" : versionChannel(info.latestVersion);
    request.publisherSummary = publisherSummary(profile);
    request.createdAt = createdAt;
    return request;
}

std::expected<DowngradeRecoveryAuthorization, DowngradeRecoveryAuthorizationError> obtainDowngradeRecoveryAuthorization(
    const DowngradeRecoveryRequest& request, const std::optional<DowngradeRecoveryAuthorization>& held,
    const DowngradeRecoveryAuthorizationRequester& requester, const std::function<double()>& now,
    std::stop_token stop) {
    std::optional<DowngradeRecoveryAuthorization> authorization = held;
    if (!authorization) {
        // Calling an empty std::function would throw, so a missing requester is reported as an
        // error value instead.
        if (!requester) return std::unexpected(DowngradeRecoveryAuthorizationError::authorizationUnavailable);
        authorization = requester(request, stop);
        if (!authorization) return std::unexpected(DowngradeRecoveryAuthorizationError::userDeclined);
    }
    // The clock is read here because the requester may block for a long time, and that wait has to
    // count against the authorization. A held one passes through the same check.
    if (!authorization->authorizes(request, now()))
        return std::unexpected(DowngradeRecoveryAuthorizationError::invalidOrExpiredAuthorization);
    return *authorization;
}

}  // namespace tandrel

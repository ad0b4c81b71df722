/*
 * Words the question put to the user before an older version replaces a newer one, and ties the
 * answer to that one question. approving copies the request's identifiers and fingerprints into an
 * approval and adds a fresh identifier and the time. authorizes later compares those copies with a
 * request, so a difference in any of them needs a new approval.
 */
#include "model/DowngradeRecoveryRequest.h"

namespace tandrel {

namespace {

// "version 2.0", with " (build 200)" when there is a build.
std::string versionLabel(const std::string& version, const std::optional<std::string>& build) {
    std::string label = "version " + version;
    if (build) label += " (build " + *build + ")";
    return label;
}

}  // namespace

std::string DowngradeRecoveryRequest::confirmationMessage() const {
    return "Tandrel authenticated the downloaded app for " + applicationName + ". You are replacing " +
           versionLabel(installedVersion, installedBuild) + " with older " + versionLabel(proposedVersion, proposedBuild) +
           ". Channel: " + installedChannel + " \u2192 " + proposedChannel + ". Publisher: " + publisherSummary +
           ". A successful recovery replaces the current installation; if the bundle swap fails, Tandrel restores "
           "the current app. Signature, compatibility, identity, and installed-result checks remain mandatory.";
}

DowngradeRecoveryAuthorization DowngradeRecoveryAuthorization::approving(const DowngradeRecoveryRequest& request,
                                                                         double now) {
    // The identifiers share one type and go by position: a swapped pair would compile, but
    // authorizes would then refuse the request.
    return {Uuid::random(),         request.id,          request.operationID,
            request.applicationID,  request.candidateID, request.candidateFingerprint,
            request.installedFingerprint, now};
}

// An approval given at 1000 holds while `now` is 1000 to 1600; 1601 is too late, and 999 fails as
// well.
bool DowngradeRecoveryAuthorization::authorizes(const DowngradeRecoveryRequest& request, double now) const {
    return requestID == request.id && operationID == request.operationID && applicationID == request.applicationID &&
           candidateID == request.candidateID && candidateFingerprint == request.candidateFingerprint &&
           installedFingerprint == request.installedFingerprint && approvedAt >= request.createdAt &&
           now >= approvedAt && now - approvedAt <= 600;
}

}  // namespace tandrel

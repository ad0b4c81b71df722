/*
 * Words a publisher migration for the user and ties the approval to that one request. Approving
 * copies the request's identifiers, fingerprints and digest beside the approval time; the later
 * check compares each copy with the request it is given. A request that differs in one of them
 * therefore needs a new approval.
 */
#include "model/PublisherMigrationConfirmationRequest.h"

namespace tandrel {

namespace {

std::string publisher(const std::optional<std::string>& team, std::string_view withoutTeam) {
    return team ? "Team ID " + *team : std::string(withoutTeam);
}

}  // namespace

std::string PublisherMigrationConfirmationRequest::confirmationMessage() const {
    return "The existing publisher authenticated an identity change for " + applicationName + ". Bundle ID: " +
           existingBundleIdentifier + " \u2192 " + replacementBundleIdentifier + ". Publisher: " +
           publisher(existingTeamIdentifier, "the existing source trust key") + " \u2192 " +
           publisher(replacementTeamIdentifier, "the authenticated replacement source key") + ". Reason: " + reason +
           ". Approval applies only to this exact migration and update; all signature, compatibility, installation, "
           "and post-install checks remain mandatory.";
}

PublisherMigrationAuthorization PublisherMigrationAuthorization::approving(
    const PublisherMigrationConfirmationRequest& request, double now) {
    // The values are matched to the fields by position. Several neighbours are Uuids, so a swapped
    // pair would still compile; keep this order in step with the struct.
    return {Uuid::random(),
            request.id,
            request.operationID,
            request.applicationID,
            request.candidateID,
            request.candidateFingerprint,
            request.installedFingerprint,
            request.migrationIdentifier,
            request.envelopeDigest,
            now};
}

bool PublisherMigrationAuthorization::authorizes(const PublisherMigrationConfirmationRequest& request,
                                                 double now) const {
    // An approval given at 1000 holds up to and including 1600. The test now >= approvedAt is
    // needed because a negative age would otherwise pass the 600-second limit.
    return requestIdentifier == request.id && operationID == request.operationID &&
           applicationID == request.applicationID && candidateID == request.candidateID &&
           candidateFingerprint == request.candidateFingerprint &&
           installedFingerprint == request.installedFingerprint &&
           migrationIdentifier == request.migrationIdentifier && envelopeDigest == request.envelopeDigest &&
           approvedAt >= request.createdAt && now >= approvedAt && now - approvedAt <= 600;
}

}  // namespace tandrel

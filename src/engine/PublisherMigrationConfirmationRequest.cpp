/*
 * Binds an approval to the one request it was given for, and later tells whether it still covers a
 * request.
 */
#include "engine/PublisherMigrationConfirmationRequest.h"

namespace tandrel {

// The values are matched to the members by position, so their order must follow the declaration.
PublisherMigrationAuthorization PublisherMigrationAuthorization::approving(
    const PublisherMigrationConfirmationRequest& request, double now) {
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
    // One differing field is enough to refuse. The approval must not predate the request and
    // expires by age: given at 1000, it holds at 1600 but not at 1601.
    return requestIdentifier == request.id && operationID == request.operationID &&
           applicationID == request.applicationID && candidateID == request.candidateID &&
           candidateFingerprint == request.candidateFingerprint &&
           installedFingerprint == request.installedFingerprint &&
           migrationIdentifier == request.migrationIdentifier && envelopeDigest == request.envelopeDigest &&
           approvedAt >= request.createdAt && now - approvedAt <= 600;
}

}  // namespace tandrel

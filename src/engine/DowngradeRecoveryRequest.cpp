/*
 * Issues a time-limited approval bound to one downgrade recovery request, and later decides
 * whether that approval still covers the request it is shown with.
 */
#include "engine/DowngradeRecoveryRequest.h"

namespace tandrel {

DowngradeRecoveryAuthorization DowngradeRecoveryAuthorization::approving(const DowngradeRecoveryRequest& request,
                                                                         double now) {
    return {Uuid::random(),         request.id,          request.operationID,
            request.applicationID,  request.candidateID, request.candidateFingerprint,
            request.installedFingerprint, now};
}

bool DowngradeRecoveryAuthorization::authorizes(const DowngradeRecoveryRequest& request, double now) const {
    // Each value copied from the request must still match, so a changed candidate or installed
    // fingerprint voids the approval. Approved at 1000, it holds up to and including 1600.
    return requestID == request.id && operationID == request.operationID && applicationID == request.applicationID &&
           candidateID == request.candidateID && candidateFingerprint == request.candidateFingerprint &&
           installedFingerprint == request.installedFingerprint && approvedAt >= request.createdAt &&
           now - approvedAt <= 600;
}

}  // namespace tandrel

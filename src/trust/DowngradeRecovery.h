#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/Uuid.h"
#include "model/DowngradeRecoveryRequest.h"
#include "model/UpdateOperationSubject.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {

// The review of an authenticated candidate older than the installed version, or none when the
// update is no downgrade or the profile belongs to another installation or candidate. Display
// texts are redacted and on one line; channels come from the raw versions. Reads only its
// arguments.
std::optional<DowngradeRecoveryRequest> makeDowngradeRecoveryRequest(const Uuid& operationID,
                                                                     const UpdateOperationSubject& operation,
                                                                     const ApplicationTrustProfile& profile,
                                                                     const Uuid& requestID, double createdAt);

// "pre-release" when the lower-cased version holds "alpha", "beta", "preview", "-rc", ".rc" or
// " dev"; "stable" otherwise.
std::string versionChannel(std::string_view version);

// Asks the user (through the engine's review, which answers once) and blocks until the answer;
// a stop withdraws the request. None: declined or withdrawn.
using DowngradeRecoveryAuthorizationRequester =
    std::function<std::optional<DowngradeRecoveryAuthorization>(const DowngradeRecoveryRequest&, std::stop_token)>;

// The authorization an installation may rely on: the one already held, else the user's answer
// through `requester`, checked against the request at `now()` taken after the answer.
// authorizationUnavailable without a requester, userDeclined on no answer,
// invalidOrExpiredAuthorization when the authorization does not fit (a held one is not renewed).
std::expected<DowngradeRecoveryAuthorization, DowngradeRecoveryAuthorizationError> obtainDowngradeRecoveryAuthorization(
    const DowngradeRecoveryRequest& request, const std::optional<DowngradeRecoveryAuthorization>& held,
    const DowngradeRecoveryAuthorizationRequester& requester, const std::function<double()>& now,
    std::stop_token stop = {});

}  // namespace tandrel

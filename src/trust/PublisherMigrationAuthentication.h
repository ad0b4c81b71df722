#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/Uuid.h"
#include "model/PublisherMigrationConfirmationRequest.h"
#include "model/PublisherMigrationReceipt.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateFailure.h"
#include "model/UpdateOperationSubject.h"
#include "trust/ApplicationTrustProfile.h"
#include "trust/AuthenticatedPublisherMigration.h"
#include "trust/TrustValidationErrors.h"

namespace tandrel {

// The plan-time check of a declared publisher migration, before anything is downloaded. None when
// neither the source metadata nor the plan carries an envelope. Fails (category
// bundleIdentityMismatch) when only one carries it or the two differ, or when it does not verify;
// and (publisherMigrationConfirmationRequired) when it verifies but this run has no way to ask the
// user. Reads the installed bundle's Info.plist; logs nothing.
std::expected<std::optional<AuthenticatedPublisherMigration>, UpdateFailure> authenticatePublisherMigration(
    const SourceExecutionPlan& plan, const ApplicationTrustProfile& profile, const UpdateOperationSubject& operation,
    bool confirmationHandlerAvailable, double now);

// The review of an authenticated migration for one run, with redacted one-line display texts.
PublisherMigrationConfirmationRequest makePublisherMigrationConfirmationRequest(
    const Uuid& operationID, const UpdateOperationSubject& operation, const ApplicationTrustProfile& profile,
    const AuthenticatedPublisherMigration& migration, const Uuid& requestID, double createdAt);

// Asks the user (through the engine's review, which answers once) and blocks until the answer;
// a stop withdraws the request. None: declined or withdrawn.
using PublisherMigrationAuthorizationRequester = std::function<std::optional<PublisherMigrationAuthorization>(
    const PublisherMigrationConfirmationRequest&, std::stop_token)>;

// The authorization a step may rely on: the one already held, else the user's answer through
// `requester`, checked against the request at `now()` taken after the answer.
// confirmationUnavailable without a requester, userDeclined on no answer,
// invalidOrExpiredAuthorization when it does not fit (a held one is not renewed).
std::expected<PublisherMigrationAuthorization, PublisherMigrationAuthorizationError>
obtainPublisherMigrationAuthorization(const PublisherMigrationConfirmationRequest& request,
                                      const std::optional<PublisherMigrationAuthorization>& held,
                                      const PublisherMigrationAuthorizationRequester& requester,
                                      const std::function<double()>& now, std::stop_token stop = {});

// The receipt of a run that carried the migration and succeeded, made at `now`.
PublisherMigrationReceipt makePublisherMigrationReceipt(const AuthenticatedPublisherMigration& migration,
                                                        const Uuid& operationID, double now);

}  // namespace tandrel

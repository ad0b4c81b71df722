/*
 * Decides whether an update that declares a change of publisher may go on, then carries the
 * verified migration through the user's confirmation to a receipt. Authentication comes first, and
 * the builders of the request and the receipt take its result as given without verifying it again.
 * The confirmation request is in turn what an authorization is checked against. Nothing is stored
 * between the steps, so the caller hands the migration, any held authorization and the time from
 * one to the next.
 */
#include "trust/PublisherMigrationAuthentication.h"

#include "model/UpdatePreflightGates.h"
#include "trust/PublisherMigrationStatement.h"

namespace tandrel {

namespace {

// Keeps absence as absence, so a request can tell a team that was not given from one that was.
std::optional<std::string> displayable(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return singleLineRedactedText(*text);
}

}  // namespace

// There are two layers to test: an error stops the update, a success holding none means that no
// migration was declared, and a success holding a value is an authenticated migration that still
// awaits confirmation.
std::expected<std::optional<AuthenticatedPublisherMigration>, UpdateFailure> authenticatePublisherMigration(
    const SourceExecutionPlan& plan, const ApplicationTrustProfile& profile, const UpdateOperationSubject& operation,
    bool confirmationHandlerAvailable, double now) {
    const auto fromMetadata = PublisherMigrationEnvelope::fromSourceMetadata(operation.updateInfo.actionPayload);
    const auto* artifactPlan = std::get_if<ArtifactExecutionPlan>(&plan);
    // A plan of another type counts as carrying no envelope, so a migration declared in the
    // metadata then fails below and is not passed over.
    const std::optional<PublisherMigrationEnvelope> fromPlan =
        artifactPlan ? artifactPlan->publisherMigrationEnvelope : std::nullopt;
    // The ordinary path is taken only when both places are silent; an envelope in just one of them
    // is a mismatch.
    if (!fromMetadata && !fromPlan) return std::nullopt;

    auto failure = [&](UpdateErrorCategory category, std::string message) {
        return std::unexpected(
            UpdateFailure{category, std::move(message), UpdatePreflightGates::failureContextForOperation(operation)});
    };
    // The evidence must be present on both sides and equal. Passing this also proves that the plan
    // is an artifact plan, because fromPlan can only be filled from one, and the dereferences
    // below depend on that.
    if (!fromMetadata || !fromPlan || *fromMetadata != *fromPlan)
        return failure(UpdateErrorCategory::bundleIdentityMismatch,
                       "This update declares a publisher migration, but its typed artifact plan did not preserve the "
                       "exact signed migration evidence. Nothing was downloaded or installed.");
    auto migration = verifyPublisherMigrationEnvelope(fromPlan->canonicalPayloadBase64,
                                                      fromPlan->oldTrustRootSignatureBase64, *artifactPlan, profile, now);
    if (!migration)
        return failure(UpdateErrorCategory::bundleIdentityMismatch,
                       "This update declares a different application identity for " + operation.installation.name +
                           ", but Tandrel could not authenticate an authorized publisher migration. " +
                           std::string(description(migration.error())));
    // Asked after verification, so a migration that does not authenticate is reported as an
    // identity mismatch even when nobody could confirm it. With a handler present nothing is asked
    // yet; that is left to obtainPublisherMigrationAuthorization.
    if (!confirmationHandlerAvailable)
        return failure(UpdateErrorCategory::publisherMigrationConfirmationRequired,
                       std::string(description(PublisherMigrationAuthorizationError::confirmationUnavailable)));
    return std::optional<AuthenticatedPublisherMigration>(std::move(*migration));
}

// The fields come from three arguments that are not compared with each other here, so the
// operation, profile and migration must belong to the same update.
PublisherMigrationConfirmationRequest makePublisherMigrationConfirmationRequest(
    const Uuid& operationID, const UpdateOperationSubject& operation, const ApplicationTrustProfile& profile,
    const AuthenticatedPublisherMigration& migration, const Uuid& requestID, double createdAt) {
    PublisherMigrationConfirmationRequest request;
    request.id = requestID;
    request.operationID = operationID;
    request.applicationID = operation.installation.id;
    request.candidateID = operation.updateInfo.id;
    // Taken from the migration, which ties the question to the candidate its statement was
    // verified for.
    request.candidateFingerprint = migration.candidateFingerprint.rawValue;
    request.source = profile.source;
    request.installedFingerprint = profile.installedFingerprint;
    request.migrationIdentifier = migration.migrationIdentifier;
    request.envelopeDigest = migration.envelopeDigest;
    // From here on the texts are redacted for display, whereas the identifiers, fingerprints and
    // digest above are copied exactly.
    request.applicationName = singleLineRedactedText(operation.installation.name);
    request.existingBundleIdentifier = singleLineRedactedText(migration.existingBundleIdentifier);
    request.replacementBundleIdentifier = singleLineRedactedText(migration.replacementBundleIdentifier);
    request.existingTeamIdentifier = displayable(migration.existingTeamIdentifier);
    request.replacementTeamIdentifier = displayable(migration.replacementTeamIdentifier);
    request.reason = singleLineRedactedText(migration.reason);
    request.createdAt = createdAt;
    return request;
}

std::expected<PublisherMigrationAuthorization, PublisherMigrationAuthorizationError>
obtainPublisherMigrationAuthorization(const PublisherMigrationConfirmationRequest& request,
                                      const std::optional<PublisherMigrationAuthorization>& held,
                                      const PublisherMigrationAuthorizationRequester& requester,
                                      const std::function<double()>& now, std::stop_token stop) {
    std::optional<PublisherMigrationAuthorization> authorization = held;
    // A held authorization skips the question altogether. If it no longer fits, the result is an
    // error and the user is not asked again.
    if (!authorization) {
        if (!requester) return std::unexpected(PublisherMigrationAuthorizationError::confirmationUnavailable);
        authorization = requester(request, stop);
        if (!authorization) return std::unexpected(PublisherMigrationAuthorizationError::userDeclined);
    }
    // The time is read after the answer, so a long wait at the prompt counts against the
    // authorization's validity.
    if (!authorization->authorizes(request, now()))
        return std::unexpected(PublisherMigrationAuthorizationError::invalidOrExpiredAuthorization);
    return *authorization;
}

PublisherMigrationReceipt makePublisherMigrationReceipt(const AuthenticatedPublisherMigration& migration,
                                                        const Uuid& operationID, double now) {
    // The values are given by position, and the existing and replacement identifiers sit side by
    // side with the same types, so swapping two of them would still compile. They are the
    // migration's exact values, not the redacted ones from the request, and the reason is not
    // recorded.
    return PublisherMigrationReceipt{operationID,
                                     migration.candidateFingerprint,
                                     migration.migrationIdentifier,
                                     migration.envelopeDigest,
                                     migration.existingBundleIdentifier,
                                     migration.replacementBundleIdentifier,
                                     migration.existingTeamIdentifier,
                                     migration.replacementTeamIdentifier,
                                     now};
}

}  // namespace tandrel

#pragma once

#include <optional>
#include <string>

#include "base/Uuid.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// A one-time request to accept an authenticated change of an application's publisher, built by
// the update that needs it and shown to the user for review. Times are seconds since 1970.
struct PublisherMigrationConfirmationRequest {
    Uuid id;
    Uuid operationID;
    Uuid applicationID;
    Uuid candidateID;
    std::string candidateFingerprint;
    SourceIdentifier source;
    InstalledAppFingerprint installedFingerprint;
    Uuid migrationIdentifier;
    std::string envelopeDigest;
    std::string applicationName;
    std::string existingBundleIdentifier;
    std::string replacementBundleIdentifier;
    std::optional<std::string> existingTeamIdentifier;
    std::optional<std::string> replacementTeamIdentifier;
    std::string reason;
    double createdAt = 0;

    bool operator==(const PublisherMigrationConfirmationRequest&) const = default;

    // The text the review shows: both identities, both publishers and the publisher's reason.
    std::string confirmationMessage() const;
};

// The user's approval of one publisher migration request.
struct PublisherMigrationAuthorization {
    Uuid authorizationIdentifier;
    Uuid requestIdentifier;
    Uuid operationID;
    Uuid applicationID;
    Uuid candidateID;
    std::string candidateFingerprint;
    InstalledAppFingerprint installedFingerprint;
    Uuid migrationIdentifier;
    std::string envelopeDigest;
    double approvedAt = 0;

    bool operator==(const PublisherMigrationAuthorization&) const = default;

    // A new approval of the request, given at `now`.
    static PublisherMigrationAuthorization approving(const PublisherMigrationConfirmationRequest& request, double now);
    // Whether it approves exactly this request: the same identifiers, fingerprints, migration and
    // digest, approved no earlier than the request was made, not after `now` (a clock set back), and
    // at most 600 seconds before `now` (all bounds inclusive).
    bool authorizes(const PublisherMigrationConfirmationRequest& request, double now) const;
};

}  // namespace tandrel

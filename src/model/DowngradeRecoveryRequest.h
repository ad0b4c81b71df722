#pragma once

#include <optional>
#include <string>

#include "base/Uuid.h"
#include "model/InstalledAppFingerprint.h"
#include "model/UpdateCandidate.h"

namespace tandrel {

// A one-time request to install an older authenticated version over a newer installed one, built
// by the update that needs it and shown to the user for review. Times are seconds since 1970.
struct DowngradeRecoveryRequest {
    Uuid id;
    Uuid operationID;
    Uuid applicationID;
    Uuid candidateID;
    std::string candidateFingerprint;
    SourceIdentifier source;
    InstalledAppFingerprint installedFingerprint;
    std::string applicationName;
    std::string installedVersion;
    std::optional<std::string> installedBuild;
    std::string proposedVersion;
    std::optional<std::string> proposedBuild;
    std::string installedChannel;  // "stable" or "pre-release"
    std::string proposedChannel;   // "stable" or "pre-release"
    std::string publisherSummary;
    double createdAt = 0;

    bool operator==(const DowngradeRecoveryRequest&) const = default;

    // The text the review shows: both versions with their builds, the channels and the publisher.
    std::string confirmationMessage() const;
};

// The user's approval of one downgrade recovery request.
struct DowngradeRecoveryAuthorization {
    Uuid authorizationID;
    Uuid requestID;
    Uuid operationID;
    Uuid applicationID;
    Uuid candidateID;
    std::string candidateFingerprint;
    InstalledAppFingerprint installedFingerprint;
    double approvedAt = 0;

    bool operator==(const DowngradeRecoveryAuthorization&) const = default;

    // A new approval of the request, given at `now`.
    static DowngradeRecoveryAuthorization approving(const DowngradeRecoveryRequest& request, double now);
    // Whether it approves exactly this request: the same identifiers and fingerprints, approved no
    // earlier than the request was made, not after `now` (a clock set back), and at most 600
    // seconds before `now` (all bounds inclusive).
    bool authorizes(const DowngradeRecoveryRequest& request, double now) const;
};

}  // namespace tandrel

#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>

#include "base/Json.h"

#include "base/Uuid.h"
#include "model/InstalledAppFingerprint.h"
#include "model/SourceExecutionPlan.h"
#include "model/UpdateCandidate.h"
#include "trust/InstalledCodeIdentity.h"

namespace tandrel {

// One accepted authentication of a candidate's source. `kind` names the case; the texts it
// does not carry stay empty or absent.
struct AcceptedSourceAuthentication {
    enum class Kind { userApprovedArtifact, signedManifest, artifactSHA256, sparkleEd25519, homebrewTransaction, appStoreTransaction };
    Kind kind = Kind::signedManifest;
    std::string archiveSHA256;            // userApprovedArtifact
    std::string stagedSHA256;             // userApprovedArtifact
    std::string installedSHA256;          // userApprovedArtifact
    std::optional<std::string> value;     // keyIdentifier, the digest, token or productIdentifier

    static AcceptedSourceAuthentication userApprovedArtifact(std::string archive, std::string staged, std::string installed) {
        return {Kind::userApprovedArtifact, std::move(archive), std::move(staged), std::move(installed), std::nullopt};
    }
    static AcceptedSourceAuthentication of(Kind kind, std::optional<std::string> value) {
        return {kind, {}, {}, {}, std::move(value)};
    }

    auto operator<=>(const AcceptedSourceAuthentication&) const = default;

    // {"<case name>": {payload}}: "archiveSHA256", "stagedSHA256", "installedSHA256";
    // "keyIdentifier"; "_0" for the digest; "token"; "productIdentifier"; an absent text left out.
    void toJson(JsonWriter& writer) const;
    static std::expected<AcceptedSourceAuthentication, JsonError> fromJson(const JsonReader& reader);
};

// What the system accepted of a candidate's source evidence.
struct AcceptedSourceEvidence {
    bool usesHTTPSTransport = false;
    bool declaresUnauthenticatedMetadata = false;
    std::set<AcceptedSourceAuthentication> authentication;

    bool operator==(const AcceptedSourceEvidence&) const = default;

    // Keys are the field names; the set is an array.
    void toJson(JsonWriter& writer) const;
    static std::expected<AcceptedSourceEvidence, JsonError> fromJson(const JsonReader& reader);
};

// A prepared update bound to the installed application it replaces: same application, same
// candidate, same installed bundle, same code identity and the accepted source evidence. Lives
// in memory with one prepared update; never stored.
struct ApplicationTrustProfile {
    int schemaVersion = 1;
    Uuid applicationID;
    Uuid candidateID;
    UpdateCandidateFingerprint candidateFingerprint;
    SourceIdentifier source;
    InstalledAppFingerprint installedFingerprint;
    std::string expectedBundleIdentifier;
    InstalledCodeIdentity installedCodeIdentity;
    AcceptedSourceEvidence sourceEvidence;

    bool operator==(const ApplicationTrustProfile&) const = default;

    // Keys are the field names: UUIDs as their text, the fingerprint and the source as their text,
    // the installed fingerprint and the code identity as their own objects.
    void toJson(JsonWriter& writer) const;
    static std::expected<ApplicationTrustProfile, JsonError> fromJson(const JsonReader& reader);
};

}  // namespace tandrel

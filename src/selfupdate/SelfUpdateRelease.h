#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Url.h"
#include "recovery/AppBundleRecoveryErrors.h"

namespace tandrel {

// The program's own release channel: a JSON channel pointer, a canonical signed JSON manifest per
// release and a universal disk image at a content-addressed path, all on one storage host.

enum class SelfUpdateChannel { stable, beta };
std::string_view rawValue(SelfUpdateChannel channel);
std::optional<SelfUpdateChannel> selfUpdateChannelFromRaw(std::string_view raw);

enum class SelfUpdateArtifactArchitecture { arm64, x86_64, universal2 };
std::string_view rawValue(SelfUpdateArtifactArchitecture architecture);
std::optional<SelfUpdateArtifactArchitecture> selfUpdateArchitectureFromRaw(std::string_view raw);

// The manifest document is not acceptable as data.
struct SelfUpdateManifestError {
    enum class Kind {
        unknownFields,
        unsupportedSchema,
        invalidDate,
        duplicateArchitecture,
        invalidArtifactURL,
        invalidArtifactSize,
        invalidArtifactDigest,
        malformedJSON,
        invalidReleaseID,
        invalidSequence,
        invalidVersion,
        invalidBuild,
        invalidExpiry,
        invalidMinimumOS,
        missingArtifacts,
    };
    Kind kind = Kind::malformedJSON;
    std::string context;             // unknownFields; the member name for invalidDate
    std::vector<std::string> names;  // unknownFields, sorted
    std::int64_t schema = 0;         // unsupportedSchema
    SelfUpdateArtifactArchitecture architecture = SelfUpdateArtifactArchitecture::universal2;

    SelfUpdateManifestError() = default;
    SelfUpdateManifestError(Kind kind, std::string context = {}, std::vector<std::string> names = {})
        : kind(kind), context(std::move(context)), names(std::move(names)) {}
    static SelfUpdateManifestError forArtifact(Kind kind, SelfUpdateArtifactArchitecture architecture) {
        SelfUpdateManifestError error(kind);
        error.architecture = architecture;
        return error;
    }

    std::string description() const;
    bool operator==(const SelfUpdateManifestError&) const = default;
};

// The manifest is well formed but not trustworthy now.
struct SelfUpdateManifestVerificationError {
    enum class Kind {
        channelMismatch,
        invalidTrustRoot,
        nonCanonicalManifest,
        manifestNotYetValid,
        manifestExpired,
        invalidSignatureEncoding,
        invalidSignature,
    };
    Kind kind = Kind::invalidSignature;
    SelfUpdateChannel manifestChannel = SelfUpdateChannel::stable;      // channelMismatch; invalidTrustRoot's channel
    SelfUpdateChannel installationChannel = SelfUpdateChannel::stable;  // channelMismatch

    std::string description() const;
    bool operator==(const SelfUpdateManifestVerificationError&) const = default;
};

// The pointer or the release is not acceptable for this installation.
struct SelfUpdateSignedReleaseError {
    enum class Kind {
        minimumOSNotMet,
        malformedPointer,
        unsafeMetadataURL,
        pointerManifestMismatch,
        nonMonotonicSequence,
        downgradeBlocked,
        ambiguousVersion,
        compatibleArtifactMissing,
        mutableArtifactURL,
        manifestRequired,
        artifactSizeMismatch,
        artifactDigestMismatch,
        installedMetadataMismatch,
    };
    Kind kind = Kind::manifestRequired;
    std::string minimumOS;  // minimumOSNotMet

    SelfUpdateSignedReleaseError() = default;
    SelfUpdateSignedReleaseError(Kind kind, std::string minimumOS = {}) : kind(kind), minimumOS(std::move(minimumOS)) {}

    std::string description() const;
    bool operator==(const SelfUpdateSignedReleaseError&) const = default;
};

// The general error of the self-update.
struct SelfUpdateError {
    enum class Kind { downloadFailed, installFailed, codeSignatureInvalid, noAppInDMG };
    Kind kind = Kind::downloadFailed;
    std::string detail;

    std::string description() const;
    bool operator==(const SelfUpdateError&) const = default;
};

// A failure of the file system or of the network, carried as its own description.
struct SelfUpdateSystemError {
    std::string message;
    std::string description() const { return message; }
    bool operator==(const SelfUpdateSystemError&) const = default;
};

// A step of the installation whose tool ran but did not exit with status 0; `executable` is the
// tool's file name ("hdiutil", "ditto", "codesign", "com.tandrel.pro.Hopover").
struct SelfUpdateCommandFailure {
    std::string executable;
    std::string description() const {
        return "The self-update " + executable + " step could not finish. Nothing further was installed.";
    }
    bool operator==(const SelfUpdateCommandFailure&) const = default;
};

using SelfUpdateFailure = std::variant<SelfUpdateError, SelfUpdateManifestError, SelfUpdateManifestVerificationError,
                                       SelfUpdateSignedReleaseError, SelfUpdateSystemError, SelfUpdateCommandFailure,
                                       AppBundleRecoveryRequiredError>;
std::string describe(const SelfUpdateFailure& failure);

template <class T>
using SelfUpdateResult = std::expected<T, SelfUpdateFailure>;

struct SelfUpdateArtifactManifest {
    SelfUpdateArtifactArchitecture architecture = SelfUpdateArtifactArchitecture::universal2;
    Url url;
    std::int64_t byteCount = 0;
    std::string sha256;

    bool operator==(const SelfUpdateArtifactManifest&) const = default;
};

struct SelfUpdateReleaseManifest {
    std::int64_t schemaVersion = 1;
    std::string releaseID;
    std::uint64_t sequence = 0;
    std::string version;
    std::string build;
    SelfUpdateChannel channel = SelfUpdateChannel::stable;
    std::string issuedAt;
    std::string expiresAt;
    std::string minimumOS;
    std::vector<SelfUpdateArtifactManifest> artifacts;
    std::optional<std::string> releaseNotes;

    bool operator==(const SelfUpdateReleaseManifest&) const = default;

    // Plain decoding: unknown members are ignored; a missing member, a wrong type, an integer out of
    // range or an unknown raw value fails.
    static std::optional<SelfUpdateReleaseManifest> fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;

    // Unknown members refused, decoded, then validated.
    static std::expected<SelfUpdateReleaseManifest, SelfUpdateManifestError> decodeValidated(std::string_view bytes);
    static std::optional<SelfUpdateManifestError> rejectUnknownFields(const nlohmann::json& json);
    std::optional<SelfUpdateManifestError> validate() const;
    // The bytes the publisher signs: validated, sorted keys, no white space, "/" unescaped.
    std::expected<std::string, SelfUpdateManifestError> canonicalJSON() const;
    // ISO 8601 in UTC with the designator Z, with or without a fraction of a second.
    static std::optional<double> parseTimestamp(std::string_view text);
};

struct SelfUpdateChannelPointer {
    static constexpr std::size_t maximumBytes = 16'384;

    std::string releaseID;
    std::uint64_t sequence = 0;
    Url manifestURL;
    Url signatureURL;

    bool operator==(const SelfUpdateChannelPointer&) const = default;

    static std::optional<SelfUpdateChannelPointer> fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
    // Exactly the four members, a sequence above zero, both URLs in the channel's manifests folder
    // on the storage host.
    static std::expected<SelfUpdateChannelPointer, SelfUpdateSignedReleaseError> validate(
        std::string_view data, SelfUpdateChannel channel, std::string_view expectedHost);
};

struct SelfUpdateVerifiedCandidate {
    SelfUpdateReleaseManifest manifest;
    SelfUpdateArtifactManifest artifact;

    bool operator==(const SelfUpdateVerifiedCandidate&) const = default;
};

// The available update as the user interface shows it.
struct TandrelRelease {
    std::string tag_name;
    std::optional<std::string> body;

    bool operator==(const TandrelRelease&) const = default;

    static TandrelRelease fromManifest(const SelfUpdateReleaseManifest& manifest);
    static std::optional<TandrelRelease> fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
};

// The running macOS version as (major, minor, patch).
struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// The release checks: pure functions over bytes and values.
namespace SelfUpdateVerification {

inline constexpr double allowedClockSkewSeconds = 300;

// The two trust roots, each the raw 32 bytes of an Ed25519 public key (absent when the built-in
// text does not decode).
struct TrustRootKeys {
    std::optional<std::string> stable;
    std::optional<std::string> beta;

    // From the standard base64 texts of the keys.
    static TrustRootKeys fromBase64(std::string_view stableKey, std::string_view betaKey);
};

SelfUpdateResult<SelfUpdateReleaseManifest> verifyManifestSignature(std::string_view manifestData,
                                                                     std::string_view signatureData,
                                                                     SelfUpdateChannel channel, double now,
                                                                     const TrustRootKeys& keys);

// None when the manifest names exactly the installed release.
SelfUpdateResult<std::optional<SelfUpdateVerifiedCandidate>> verifyRelease(
    const SelfUpdateChannelPointer& pointer, const SelfUpdateReleaseManifest& manifest,
    std::string_view installedVersion, std::string_view installedBuild, std::uint64_t lastAcceptedSequence,
    OperatingSystemVersion operatingSystemVersion, std::string_view expectedHost);

bool meetsMinimumOS(OperatingSystemVersion version, std::string_view minimumOS);

}  // namespace SelfUpdateVerification

}  // namespace tandrel

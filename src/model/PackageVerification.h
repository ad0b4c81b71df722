#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/JsonError.h"
#include "model/SourceExecutionPlan.h"

namespace tandrel {

// Whether a package may carry install scripts.
enum class PackageScriptPolicy { expectedInstallerSignature, forbidden };

// How a package's origin was proven: its digest matched one the source authenticated, its
// installer signature verified, its Sparkle Ed25519 signature verified, or its digest matched the
// Homebrew cask checksum.
enum class PackageSourceIntegrityMechanism { authenticatedDigest, installerSignature, sparkleEd25519, homebrewChecksum };

template <>
struct JsonEnumCases<PackageSourceIntegrityMechanism> {
    static constexpr std::string_view typeName = "PackageSourceIntegrityMechanism";
    static constexpr std::array cases = {
        std::pair{PackageSourceIntegrityMechanism::authenticatedDigest, std::string_view("authenticatedDigest")},
        std::pair{PackageSourceIntegrityMechanism::installerSignature, std::string_view("installerSignature")},
        std::pair{PackageSourceIntegrityMechanism::sparkleEd25519, std::string_view("sparkleEd25519")},
        std::pair{PackageSourceIntegrityMechanism::homebrewChecksum, std::string_view("homebrewChecksum")},
    };
};

// What a package installation must leave behind: the application, and the installer receipts
// that must all be present.
struct PackagePostconditionDefinition {
    std::string targetBundleIdentifier;
    std::set<std::string> requiredReceiptIdentifiers;

    // Trims the bundle identifier and each receipt identifier; drops receipts empty after trimming.
    static PackagePostconditionDefinition make(std::string_view targetBundleIdentifier,
                                               const std::vector<std::string>& receiptIdentifiers);

    bool operator==(const PackagePostconditionDefinition&) const = default;

    // JSON: both keys, read as they stand (no trimming).
    void toJson(JsonWriter& writer) const;
    static std::expected<PackagePostconditionDefinition, JsonError> fromJson(const JsonReader& reader);
};

// Why a package profile was refused; the first failing check names it.
struct PackageProfileValidationError {
    enum class Kind {
        unsupportedSchemaVersion,
        invalidIdentifier,
        sourceMissing,
        invalidBundleIdentifier,
        invalidInstallerTeamIdentifier,
        packageRelationshipMissing,
        invalidPackageIdentifier,
        payloadBoundaryMissing,
        invalidPayloadBoundary,
        postconditionMissing,
    };
    Kind kind = Kind::invalidIdentifier;
    std::int64_t version = 0;  // unsupportedSchemaVersion only

    std::string description() const;
    bool operator==(const PackageProfileValidationError&) const = default;
};

// A qualified package profile: which sources may deliver the package, which application it
// installs, which Developer ID Installer teams may sign it, which package identifiers it may
// carry, where its payload may write, whether it may run scripts and what it must leave behind.
// Made only by `validate` (directly or through the JSON decoder), so every profile is normalised
// and valid; copies are free.
struct PackageVerificationProfile {
    std::int64_t schemaVersion = 1;
    std::string identifier;
    std::set<SourceIdentifier> allowedSources;
    std::string targetBundleIdentifier;
    std::set<std::string> expectedInstallerTeamIdentifiers;
    std::set<std::string> allowedPackageIdentifiers;
    std::set<std::string> allowedPayloadPathPrefixes;
    PackageScriptPolicy scriptPolicy = PackageScriptPolicy::expectedInstallerSignature;
    PackagePostconditionDefinition postcondition;

    static std::expected<PackageVerificationProfile, PackageProfileValidationError> validate(
        std::int64_t schemaVersion, std::string_view identifier, const std::set<SourceIdentifier>& allowedSources,
        std::string_view targetBundleIdentifier, const std::set<std::string>& expectedInstallerTeamIdentifiers,
        const std::set<std::string>& allowedPackageIdentifiers, const std::set<std::string>& allowedPayloadPathPrefixes,
        PackageScriptPolicy scriptPolicy, const PackagePostconditionDefinition& postcondition);

    bool operator==(const PackageVerificationProfile&) const = default;

    void toJson(JsonWriter& writer) const;
    // All nine keys required; the values then pass through `validate` (its error as dataCorrupted).
    static std::expected<PackageVerificationProfile, JsonError> fromJson(const JsonReader& reader);

private:
    PackageVerificationProfile() = default;
};

// The qualified package profiles by identifier, immutable once built and passed by value.
struct PackageVerificationRegistry {
    std::map<std::string, PackageVerificationProfile, std::less<>> profilesByIdentifier;

    // Each profile under its identifier; of two with one identifier the first wins.
    static PackageVerificationRegistry make(const std::vector<PackageVerificationProfile>& profiles);

    // The profile stored under the identifier with white space and line breaks trimmed, or nullptr.
    const PackageVerificationProfile* profile(std::string_view identifier) const;
};

// A file path standardised as package paths are compared: "." and ".." segments resolved (a
// ".." at the root stays at the root) and no trailing slash ("/" stays "/").
std::string standardizedFilePath(std::string_view path);

}  // namespace tandrel

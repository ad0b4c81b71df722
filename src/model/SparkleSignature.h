#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Crypto.h"
#include "base/PropertyList.h"
#include "base/Url.h"
#include "model/SparkleAppcast.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

// Binding of a selected Sparkle download to the EdDSA key of the installed application.

// The signature facts of one selected artifact.
struct SparkleSignatureMetadata {
    std::optional<Url> artifactURL;        // the URL the signature was published for
    std::optional<std::string> edSignature;  // standard base64 of the 64-byte Ed25519 signature
    std::optional<std::int64_t> fileLength;  // published length; not part of the tests

    bool operator==(const SparkleSignatureMetadata&) const = default;

    // From an update's action payload: "sparkleSignatureArtifactURL" (parsed as a URL),
    // "sparkleEdSignature" and "sparkleFileLength" (decimal).
    static SparkleSignatureMetadata fromPayload(const std::map<std::string, std::string>& payload);
};

enum class SparkleSignatureValidationError {
    unreadableInstalledTrustMetadata,
    invalidInstalledPublicKey,
    missingSignatureMetadata,
    artifactURLMismatch,
    invalidSignatureEncoding,
    invalidSignature,
    unreadableArtifact,
};

// The user-facing sentence of each case.
std::string_view description(SparkleSignatureValidationError error);

// The "SUPublicEDKey" of an application's Info.plist (trimmed), none when there is none; an
// error when it is there but not text.
std::expected<std::optional<std::string>, SparkleSignatureValidationError> sparklePublicKeyIn(const PropertyList& infoPlist);

// The installed application's "SUPublicEDKey" (trimmed), or none when it asks for no Sparkle
// signature. Reads "Contents/Info.plist" of the bundle; bounded like every property-list read.
std::expected<std::optional<std::string>, SparkleSignatureValidationError> installedSparklePublicKey(
    const std::filesystem::path& bundle);

// The test made before anything is downloaded.
std::expected<void, SparkleSignatureValidationError> validateSparkleSignatureMetadata(
    const std::optional<std::string>& installedKey, const SparkleSignatureMetadata& metadata,
    const Url& selectedArtifactURL);

// The test of the downloaded bytes (the validation above, then Ed25519 over the whole content).
std::expected<void, SparkleSignatureValidationError> verifySparkleSignature(
    ByteView artifact, const std::optional<std::string>& installedKey, const SparkleSignatureMetadata& metadata,
    const Url& selectedArtifactURL);

// The same test over a downloaded file, which is mapped rather than read into memory. A file
// that cannot be read is unreadableArtifact (only when a key asks for a test).
std::expected<void, SparkleSignatureValidationError> verifySparkleSignatureFile(
    const std::filesystem::path& artifact, const std::optional<std::string>& installedKey,
    const SparkleSignatureMetadata& metadata, const Url& selectedArtifactURL);

UpdateErrorCategory updateErrorCategory(SparkleSignatureValidationError error);  // signatureValidationFailed
std::string updateErrorDescription(SparkleSignatureValidationError error);       // description(error)

}  // namespace tandrel

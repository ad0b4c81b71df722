#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Crypto.h"
#include "base/Url.h"
#include "model/ArchitectureContext.h"
#include "model/BinarySlices.h"
#include "model/SparkleAppcast.h"
#include "model/UpdateErrorCategory.h"

namespace tandrel {

// Binding of a selected Sparkle download to the EdDSA key of the installed application, and the
// choice of one enclosure of an appcast item for this Mac.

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

// Chooses the enclosure of an item for this Mac by operating system, architecture, delta flag and
// file type.
namespace SparkleEnclosureSelector {

struct Candidate {
    SparkleEnclosure enclosure;
    std::optional<BinarySlices> slices;  // what the "arch" text names; none without one
};

// Lower is better: an architecture base (universal 0, preferred only 10, none named 20, other
// only 30) plus a file-type rank (dmg 0, pkg/mpkg 1, zip 2, other 3).
int score(const Candidate& candidate, CPUArchitecture preferred);

// None when the item has no full (non-delta) enclosure for macOS.
std::optional<SparkleEnclosure> select(const SparkleAppcastItem& item, CPUArchitecture preferred);

}  // namespace SparkleEnclosureSelector

UpdateErrorCategory updateErrorCategory(SparkleSignatureValidationError error);  // signatureValidationFailed
std::string updateErrorDescription(SparkleSignatureValidationError error);       // description(error)

}  // namespace tandrel

/*
 * Ties a selected update to the public key in the installed application's Info.plist. The key
 * comes from the bundle and the signature facts from the action payload; both go, with the
 * selected URL, through checkMetadata. The check before the download and both verifiers share that
 * step, so they refuse the same metadata with the same error. The verifiers then test the artifact
 * itself, from memory or from a file.
 */
#include "model/SparkleSignature.h"

#include "base/PropertyList.h"
#include "base/Text.h"
#include "model/UpdatePayloadKey.h"

namespace tandrel {

namespace {

using Error = SparkleSignatureValidationError;

// A blank key is an error and not the same as no key: sparklePublicKeyIn trims a value of spaces
// to "", which fails here instead of turning the signature test off. An Ed25519 public key has
// exactly 32 bytes, so another decoded length is refused too.
std::expected<std::string, Error> decodedPublicKey(const std::string& key) {
    if (key.empty()) return std::unexpected(Error::invalidInstalledPublicKey);
    auto bytes = base64DecodeStrict(key);
    if (!bytes || bytes->size() != 32) return std::unexpected(Error::invalidInstalledPublicKey);
    return std::move(*bytes);
}

struct CheckedSignature {
    std::string publicKey;
    std::string signature;  // decoded; any length (only 64 bytes can verify)
};

// The checks made before anything is read: none when no key asks for a signature.
std::expected<std::optional<CheckedSignature>, Error> checkMetadata(const std::optional<std::string>& installedKey,
                                                                    const SparkleSignatureMetadata& metadata,
                                                                    const Url& selectedArtifactURL) {
    // An application without a Sparkle key asks for no signature, and nothing is tested here.
    // Such updates are authenticated only by the transport at this point; the strict
    // code-signature and team check of the replacement (code identity and trust) is what guards
    // them before anything is installed.
    if (!installedKey) return std::optional<CheckedSignature>{};
    // The order of the tests decides which error is reported: a bad installed key comes before
    // missing metadata, and a URL mismatch before a malformed signature.
    auto key = decodedPublicKey(*installedKey);
    if (!key) return std::unexpected(key.error());
    if (!metadata.artifactURL) return std::unexpected(Error::missingSignatureMetadata);
    if (!metadata.edSignature || metadata.edSignature->empty()) return std::unexpected(Error::missingSignatureMetadata);
    // The URLs are compared as text, so a signature published for one enclosure is not accepted
    // for another one of the same release.
    if (metadata.artifactURL->absoluteString() != selectedArtifactURL.absoluteString())
        return std::unexpected(Error::artifactURLMismatch);
    // Only the encoding is judged here. A well-formed text that decodes to, say, 10 bytes passes
    // this step and is refused later as invalidSignature, not as invalidSignatureEncoding.
    auto signature = base64DecodeStrict(*metadata.edSignature);
    if (!signature) return std::unexpected(Error::invalidSignatureEncoding);
    return std::optional<CheckedSignature>{CheckedSignature{std::move(*key), std::move(*signature)}};
}

}  // namespace

// Reports no error itself: an entry the payload lacks leaves its field empty. checkMetadata turns
// an empty URL or signature into missingSignatureMetadata, and only when the application has a
// key.
SparkleSignatureMetadata SparkleSignatureMetadata::fromPayload(const std::map<std::string, std::string>& payload) {
    SparkleSignatureMetadata metadata;
    if (auto it = payload.find(std::string(UpdatePayloadKey::sparkleSignatureArtifactURL)); it != payload.end())
        metadata.artifactURL = Url::parse(it->second);
    if (auto it = payload.find(std::string(UpdatePayloadKey::sparkleEdSignature)); it != payload.end()) metadata.edSignature = it->second;
    if (auto it = payload.find(std::string(UpdatePayloadKey::sparkleFileLength)); it != payload.end()) metadata.fileLength = parseInt64(it->second);
    return metadata;
}

std::string_view description(SparkleSignatureValidationError error) {
    // Without a default case, compilers can warn when a new enumerator has no sentence. The empty
    // return below is reached only by a value outside the enumeration.
    switch (error) {
        case Error::unreadableInstalledTrustMetadata:
            return "Tandrel could not inspect the installed app's Sparkle trust settings. Nothing was downloaded, "
                   "extracted, or installed.";
        case Error::invalidInstalledPublicKey:
            return "The installed app has an invalid Sparkle public key. Nothing was extracted or installed.";
        case Error::missingSignatureMetadata:
            return "The installed app requires a Sparkle signature, but the selected update did not provide one. "
                   "Nothing was extracted or installed.";
        case Error::artifactURLMismatch:
            return "The Sparkle signature belongs to a different update artifact. Nothing was extracted or installed.";
        case Error::invalidSignatureEncoding:
            return "The selected update has a malformed Sparkle signature. Nothing was extracted or installed.";
        case Error::invalidSignature:
            return "The downloaded update does not match the publisher's Sparkle signature. Nothing was extracted "
                   "or installed.";
        case Error::unreadableArtifact:
            return "Tandrel could not read the downloaded update for Sparkle signature verification. Nothing was "
                   "extracted or installed.";
    }
    return {};
}

UpdateErrorCategory updateErrorCategory(SparkleSignatureValidationError) {
    return UpdateErrorCategory::signatureValidationFailed;
}

std::string updateErrorDescription(SparkleSignatureValidationError error) { return std::string(description(error)); }

std::expected<std::optional<std::string>, SparkleSignatureValidationError> installedSparklePublicKey(
    const std::filesystem::path& bundle) {
    auto plist = readPropertyListFile(bundle / "Contents" / "Info.plist");
    // A failed read must stay an error. Returned as none, it would mean that the application asks
    // for no signature, and the later tests would be skipped.
    if (!plist) return std::unexpected(Error::unreadableInstalledTrustMetadata);
    if (plist->type() != PropertyList::Type::dictionary) return std::unexpected(Error::unreadableInstalledTrustMetadata);
    return sparklePublicKeyIn(*plist);
}

// The result has three states: none when the entry is absent, the trimmed text when it is a
// string, and an error for another type, so that a malformed entry does not pass for an absent
// one.
std::expected<std::optional<std::string>, SparkleSignatureValidationError> sparklePublicKeyIn(const PropertyList& infoPlist) {
    const PropertyList* value = infoPlist.find("SUPublicEDKey");
    if (value == nullptr) return std::optional<std::string>{};
    const std::string* text = value->asString();
    if (text == nullptr) return std::unexpected(Error::invalidInstalledPublicKey);
    return std::optional<std::string>(trimWhitespace(*text));
}

std::expected<void, SparkleSignatureValidationError> validateSparkleSignatureMetadata(
    const std::optional<std::string>& installedKey, const SparkleSignatureMetadata& metadata,
    const Url& selectedArtifactURL) {
    // Only the error is of use here; the decoded key and signature are dropped and decoded again
    // by the verifier after the download.
    auto checked = checkMetadata(installedKey, metadata, selectedArtifactURL);
    if (!checked) return std::unexpected(checked.error());
    return {};
}

std::expected<void, SparkleSignatureValidationError> verifySparkleSignature(
    ByteView artifact, const std::optional<std::string>& installedKey, const SparkleSignatureMetadata& metadata,
    const Url& selectedArtifactURL) {
    auto checked = checkMetadata(installedKey, metadata, selectedArtifactURL);
    if (!checked) return std::unexpected(checked.error());
    // The outer expected holds a refusal, the inner optional whether there is something to verify.
    // An empty optional means no installed key, so the artifact is accepted without a look at its
    // bytes.
    if (!*checked) return {};
    if (!verifyEd25519((*checked)->publicKey, artifact, (*checked)->signature))
        return std::unexpected(Error::invalidSignature);
    return {};
}

std::expected<void, SparkleSignatureValidationError> verifySparkleSignatureFile(
    const std::filesystem::path& artifact, const std::optional<std::string>& installedKey,
    const SparkleSignatureMetadata& metadata, const Url& selectedArtifactURL) {
    auto checked = checkMetadata(installedKey, metadata, selectedArtifactURL);
    if (!checked) return std::unexpected(checked.error());
    // Returns before the file is opened, so without a key even an absent file gives success here.
    if (!*checked) return {};
    auto verified = verifyEd25519File((*checked)->publicKey, artifact, (*checked)->signature);
    // Two levels again: no result means the file could not be read, while a false result means it
    // was read and the signature does not match.
    if (!verified) return std::unexpected(Error::unreadableArtifact);
    if (!*verified) return std::unexpected(Error::invalidSignature);
    return {};
}

}  // namespace tandrel

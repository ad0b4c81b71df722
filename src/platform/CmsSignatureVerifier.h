#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeDirectory.h"
#include "platform/CodeSigningAnchors.h"

namespace tandrel {

// One certificate of a code signature's chain, with what the requirement language reads of it.
struct CodeSigningCertificate {
    std::string der;
    std::map<std::string, std::string> subject;  // "CN", "OU", "O", "C", "L", "ST" -> first value
    std::set<std::string> extensionOids;         // dotted OIDs of the extensions present
    std::string sha1;                            // SHA-1 of the DER bytes (raw), for root hashes
};

// The publisher behind a CMS code signature: the chain from the signing (leaf) certificate up,
// and whether it ends in one of the configured anchors.
struct CodeSigningChain {
    std::vector<CodeSigningCertificate> certificates;  // leaf first; the anchor last when anchored
    bool anchored = false;

    const CodeSigningCertificate* leaf() const { return certificates.empty() ? nullptr : &certificates.front(); }
    // Requirement slot numbering: 0 = leaf, 1 = its issuer, ...; -1 = the root (last).
    const CodeSigningCertificate* at(std::int32_t slot) const;
};

// The code directories a CMS signature vouches for beyond its signed content: the signed
// attributes that list every directory of the signature, as their cdhashes (a property list,
// 1.2.840.113635.100.9.1) and as full digests by algorithm (1.2.840.113635.100.9.2).
struct SignedCodeDirectoryHashes {
    std::vector<std::string> cdhashes;                           // 20 raw bytes each
    std::vector<std::pair<CodeHashType, std::string>> digests;  // full digests

    // Whether the directory's hash is among them.
    bool lists(const CodeDirectory& directory) const;
};

// Verifies the CMS SignedData of a code signature with OpenSSL: the signature must cover the
// code directory bytes exactly (detached content), and every certificate of the chain it
// carries must be signed by its issuer. Apple's code-signing certificate extensions (under
// 1.2.840.113635.100.6.1 and .6.2) are known to the chain check, critical or not; any other
// unknown critical extension keeps the chain from anchoring. Certificate validity dates are not
// checked: a signature made while the certificate was valid stays valid, as on the platform.
class CmsSignatureVerifier {
public:
    static constexpr std::size_t kMaxCmsBytes = 1024 * 1024;

    // kSignatureInvalid when the bytes are not CMS SignedData with a signer certificate;
    // kSignatureFailed when the signature does not verify over `content` or a certificate of
    // the carried chain is not signed by its issuer.
    static std::expected<CodeSigningChain, std::int32_t> verify(std::string_view cms, std::string_view content,
                                                                const CodeSigningAnchors& anchors);

    // The same chain check for certificates that come without CMS (a flat package's table of
    // contents carries them beside its signature): DER, the leaf first. kSignatureInvalid when one
    // is no certificate; kSignatureFailed when a carried link is not signed by its issuer.
    static std::expected<CodeSigningChain, std::int32_t> verifyChain(const std::vector<std::string>& certificates,
                                                                     const CodeSigningAnchors& anchors);

    // The directory hashes the signer's signed attributes list, read without verifying
    // anything (verify() authenticates them); empty for bytes that are no CMS SignedData.
    static SignedCodeDirectoryHashes signedCodeDirectoryHashes(std::string_view cms);
};

}  // namespace tandrel

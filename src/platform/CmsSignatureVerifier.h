#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Verifies the CMS SignedData of a code signature with OpenSSL: the signature must cover the
// code directory bytes exactly (detached content). Certificate validity dates are not checked:
// a signature made while the certificate was valid stays valid, as on the platform.
class CmsSignatureVerifier {
public:
    static constexpr std::size_t kMaxCmsBytes = 1024 * 1024;

    // kSignatureInvalid when the bytes are not CMS SignedData with a signer certificate;
    // kSignatureFailed when the signature does not verify over `content`.
    static std::expected<CodeSigningChain, std::int32_t> verify(std::string_view cms, std::string_view content,
                                                                const CodeSigningAnchors& anchors);
};

}  // namespace tandrel

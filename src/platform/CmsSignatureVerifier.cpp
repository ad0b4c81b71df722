/*
 * Checks CMS signatures over code directories with OpenSSL and turns the signer's certificates
 * into plain CodeSigningChain values. Signature and certificates are judged apart: verify first
 * has OpenSSL check the signature over the content, then chainFrom checks the certificates;
 * verifyChain enters at that second step with a bare list. signedCodeDirectoryHashes reads the
 * hashes the signer listed in its signed attributes, and SignedCodeDirectoryHashes::lists compares
 * a code directory with them. OpenSSL objects stay inside these functions, and its error queue is
 * cleared so that old errors do not reach later calls.
 */
#include "platform/CmsSignatureVerifier.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

#include "base/PropertyList.h"
#include "platform/CodeSigningStatus.h"

namespace tandrel {

namespace {

namespace status = codeSigningStatus;

// One deleter for the OpenSSL types owned here. For a certificate stack it releases the
// certificates as well as the stack, so it fits only stacks that hold their own references;
// FreeStackOnly is for the others.
struct Free {
    void operator()(BIO* value) const { BIO_free(value); }
    void operator()(CMS_ContentInfo* value) const { CMS_ContentInfo_free(value); }
    void operator()(X509_STORE* value) const { X509_STORE_free(value); }
    void operator()(X509_STORE_CTX* value) const { X509_STORE_CTX_free(value); }
    void operator()(STACK_OF(X509) * value) const { sk_X509_pop_free(value, X509_free); }
    void operator()(X509* value) const { X509_free(value); }
    void operator()(ASN1_OBJECT* value) const { ASN1_OBJECT_free(value); }
    void operator()(ASN1_OCTET_STRING* value) const { ASN1_OCTET_STRING_free(value); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;
// A stack whose certificates belong to someone else.
struct FreeStackOnly {
    void operator()(STACK_OF(X509) * value) const { sk_X509_free(value); }
};
using Borrowed = std::unique_ptr<STACK_OF(X509), FreeStackOnly>;

std::string oidText(const ASN1_OBJECT* object) {
    char buffer[128];
    // The final 1 asks for the dotted number even when OpenSSL knows a name. The returned length
    // is the one needed, not the one written, so an identifier of 128 characters or more gives an
    // empty text instead of a shortened one.
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return length > 0 && length < static_cast<int>(sizeof buffer) ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// Copies what later checks need out of the certificate, so the result stays valid after the
// OpenSSL object is freed.
CodeSigningCertificate describe(X509* certificate) {
    CodeSigningCertificate out;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is released below with
    // OPENSSL_free; on failure the length is not positive and out.der stays empty.
    const int length = i2d_X509(certificate, &der);
    if (length > 0) out.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(out.der.data()), out.der.size(), digest);
    out.sha1.assign(reinterpret_cast<const char*>(digest), sizeof digest);

    const X509_NAME* name = X509_get_subject_name(certificate);
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const char* shortName = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
        unsigned char* text = nullptr;
        const int textLength = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry));
        // The first value of each attribute wins: with two OU entries the first is kept. A text
        // that cannot be converted has a negative length and is skipped.
        if (shortName != nullptr && textLength >= 0 && out.subject.count(shortName) == 0)
            out.subject[shortName] = std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(textLength));
        OPENSSL_free(text);
    }
    for (int i = 0; i < X509_get_ext_count(certificate); ++i)
        out.extensionOids.insert(oidText(X509_EXTENSION_get_object(X509_get_ext(certificate, i))));
    return out;
}

// Apple's code-signing certificate markers: leaf kinds under .6.1 (Developer ID Application
// .6.1.13, Mac App Store .6.1.9, ...) and intermediate kinds under .6.2 (Developer ID .6.2.6,
// Worldwide Developer Relations .6.2.1, ...). The platform knows them; requirements test them.
bool isAppleCodeSigningExtension(const std::string& oid) {
    // The closing dot of each prefix matters: it admits 1.2.840.113635.100.6.1.13 but not
    // 1.2.840.113635.100.6.10.1.
    return oid.rfind("1.2.840.113635.100.6.1.", 0) == 0 || oid.rfind("1.2.840.113635.100.6.2.", 0) == 0;
}

// Chain building forgives an unhandled critical extension only when every such extension of
// the certificate is one of Apple's code-signing markers.
int allowAppleCodeSigningExtensions(int ok, X509_STORE_CTX* context) {
    // Any other outcome passes through unchanged, so this callback can lift this one error and no
    // other.
    if (ok != 0 || X509_STORE_CTX_get_error(context) != X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) return ok;
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (certificate == nullptr) return 0;
    // OpenSSL reports the error for the certificate as a whole, not for one extension, so all its
    // extensions are gone through; one critical, unsupported and unlisted extension keeps the
    // failure.
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        if (X509_EXTENSION_get_critical(extension) != 0 && X509_supported_extension(extension) == 0 &&
            !isAppleCodeSigningExtension(oidText(X509_EXTENSION_get_object(extension))))
            return 0;
    }
    return 1;
}

// An algorithm outside these three gives none, and the caller then drops that digest entry.
std::optional<CodeHashType> hashTypeOf(int nid) {
    switch (nid) {
        case NID_sha1: return CodeHashType::sha1;
        case NID_sha256: return CodeHashType::sha256;
        case NID_sha384: return CodeHashType::sha384;
        default: return std::nullopt;
    }
}

// Reads SEQUENCE { OBJECT IDENTIFIER algorithm, OCTET STRING digest }.
std::optional<std::pair<CodeHashType, std::string>> readDigestEntry(const ASN1_STRING* sequence) {
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    const long total = ASN1_STRING_length(sequence);
    const unsigned char* end = cursor + total;
    long length = 0;
    int tag = 0, tagClass = 0;
    // ASN1_get_object sets bit 0x80 of its result when the header is malformed or the length runs
    // past total. On success it moves cursor to the sequence's content, where the two d2i calls
    // each read one element and move it on.
    if ((ASN1_get_object(&cursor, &length, &tag, &tagClass, total) & 0x80) != 0 || tag != V_ASN1_SEQUENCE) return std::nullopt;
    const unsigned char* oidStart = cursor;
    Owned<ASN1_OBJECT> algorithm(d2i_ASN1_OBJECT(nullptr, &cursor, end - cursor));
    if (!algorithm || cursor <= oidStart) return std::nullopt;
    Owned<ASN1_OCTET_STRING> digest(d2i_ASN1_OCTET_STRING(nullptr, &cursor, end - cursor));
    const auto type = algorithm ? hashTypeOf(OBJ_obj2nid(algorithm.get())) : std::nullopt;
    if (!digest || !type) return std::nullopt;
    return std::pair{*type, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest.get())),
                                        static_cast<std::size_t>(ASN1_STRING_length(digest.get())))};
}

// Answers the first candidate whose names and key identifiers fit, without checking any signature;
// signedBy must confirm the match. The returned certificate still belongs to the stack.
std::optional<X509*> findIssuer(X509* certificate, STACK_OF(X509) * candidates) {
    for (int i = 0; candidates != nullptr && i < sk_X509_num(candidates); ++i) {
        X509* candidate = sk_X509_value(candidates, i);
        if (candidate != certificate && X509_check_issued(candidate, certificate) == X509_V_OK) return candidate;
    }
    return std::nullopt;
}

bool signedBy(X509* certificate, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    // X509_verify answers 0 for a wrong signature and a negative number for an error, so only
    // exactly 1 counts.
    return key != nullptr && X509_verify(certificate, key) == 1;
}

// The chain from the leaf up through the carried certificates and the anchors: every link the
// signature carries must be signed by its issuer, whatever the anchors; anchored when OpenSSL
// builds a chain from the leaf to an anchor.
std::expected<CodeSigningChain, std::int32_t> chainFrom(X509* leaf, STACK_OF(X509) * embedded, const CodeSigningAnchors& anchors) {
    // Holds the carried certificates first and the anchors after them, so a carried issuer is
    // found before an anchor that also fits. It only borrows: anchorCertificates keeps the anchors
    // alive, and freeing this stack touches no certificate.
    Borrowed known(sk_X509_new_null());
    std::vector<Owned<X509>> anchorCertificates;
    for (int i = 0; embedded != nullptr && i < sk_X509_num(embedded); ++i) sk_X509_push(known.get(), sk_X509_value(embedded, i));
    for (const std::string& der : anchors.certificates()) {
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
        Owned<X509> anchor(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        // An anchor that cannot be parsed is passed over; the remaining ones still count.
        if (!anchor) continue;
        sk_X509_push(known.get(), anchor.get());
        anchorCertificates.push_back(std::move(anchor));
    }

    // Every link the signature carries must be signed by its issuer, whatever the anchors.
    CodeSigningChain chain;
    X509* current = leaf;
    // The limit ends the walk when certificates name each other as issuers in a circle; at most
    // ten are described.
    for (int depth = 0; current != nullptr && depth < 10; ++depth) {
        chain.certificates.push_back(describe(current));
        // A self-issued certificate is checked against its own key and then ends the walk, since
        // there is nothing above it.
        const bool selfIssued = X509_check_issued(current, current) == X509_V_OK;
        const auto issuer = selfIssued ? std::optional<X509*>(current) : findIssuer(current, known.get());
        if (!issuer) break;  // the issuer is not carried: the chain cannot anchor
        // A link with a wrong signature fails the whole call, unlike a missing issuer, which only
        // leaves the chain unanchored.
        if (!signedBy(current, *issuer)) {
            ERR_clear_error();
            return std::unexpected(status::kSignatureFailed);
        }
        if (selfIssued) break;
        current = *issuer;
    }

    Owned<X509_STORE> store(X509_STORE_new());
    for (const auto& anchor : anchorCertificates) X509_STORE_add_cert(store.get(), anchor.get());
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    // Without a usable anchor this step is skipped and the chain found by the walk is returned
    // with anchored left as it was. The carried certificates are passed as untrusted helpers: they
    // can fill gaps in the path but cannot end it.
    if (!anchorCertificates.empty() && context && X509_STORE_CTX_init(context.get(), store.get(), leaf, embedded) == 1) {
        // Validity dates are ignored, so a signature still anchors after its certificate has
        // expired.
        X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
        X509_STORE_CTX_set_verify_cb(context.get(), &allowAppleCodeSigningExtensions);
        if (X509_verify_cert(context.get()) == 1) {
            Owned<STACK_OF(X509)> verified(X509_STORE_CTX_get1_chain(context.get()));
            // The path OpenSSL built replaces the walked one, because the two can differ when
            // several issuers fit; slots then refer to the chain that reached the anchor.
            chain.certificates.clear();
            for (int i = 0; i < sk_X509_num(verified.get()); ++i) chain.certificates.push_back(describe(sk_X509_value(verified.get(), i)));
            chain.anchored = true;
        }
    }
    ERR_clear_error();
    return chain;
}

}  // namespace

// Slots count from the leaf and -1 means the last certificate: with three certificates 0, 1 and 2
// are valid, -1 gives the same as 2, and 3 or -2 gives null.
const CodeSigningCertificate* CodeSigningChain::at(std::int32_t slot) const {
    if (certificates.empty()) return nullptr;
    if (slot == -1) return &certificates.back();
    if (slot < 0 || static_cast<std::size_t>(slot) >= certificates.size()) return nullptr;
    return &certificates[static_cast<std::size_t>(slot)];
}

// Tries the list of cdhashes first, then the digests recorded with their algorithm; one match in
// either is enough.
bool SignedCodeDirectoryHashes::lists(const CodeDirectory& directory) const {
    const std::string cdhash = directory.cdhash();
    for (const std::string& listed : cdhashes)
        if (listed == cdhash) return true;
    const std::string digest = codeHash(directory.hashType(), directory.bytes());
    for (const auto& [type, listed] : digests) {
        // A truncated SHA-256 directory is recorded under plain SHA-256, so the two types are
        // treated as equal here and the comparison below covers only the leading bytes, as many as
        // the directory's own digest has.
        const bool sameAlgorithm = type == directory.hashType() ||
                                   (type == CodeHashType::sha256 && directory.hashType() == CodeHashType::sha256Truncated);
        if (sameAlgorithm && listed.size() >= digest.size() && listed.compare(0, digest.size(), digest) == 0) return true;
    }
    return false;
}

namespace {

Owned<CMS_ContentInfo> readSignedData(std::string_view cms) {
    if (cms.empty() || cms.size() > CmsSignatureVerifier::kMaxCmsBytes) return nullptr;
    // The BIO reads the caller's bytes in place; the parsed structure has its own copy, so it can
    // outlive both.
    Owned<BIO> input(BIO_new_mem_buf(cms.data(), static_cast<int>(cms.size())));
    Owned<CMS_ContentInfo> info(d2i_CMS_bio(input.get(), nullptr));
    if (!info || OBJ_obj2nid(CMS_get0_type(info.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return nullptr;
    }
    return info;
}

}  // namespace

// Only reads the lists; whether the signature over them holds is settled by verify. Input that
// cannot be parsed or has no signer gives two empty lists, which match no directory.
SignedCodeDirectoryHashes CmsSignatureVerifier::signedCodeDirectoryHashes(std::string_view cms) {
    SignedCodeDirectoryHashes out;
    Owned<CMS_ContentInfo> info = readSignedData(cms);
    STACK_OF(CMS_SignerInfo)* signers = info ? CMS_get0_SignerInfos(info.get()) : nullptr;
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) < 1) return out;
    // Only the first signer is read, the same position verify takes its leaf from. The signer
    // belongs to info, which must stay alive until the end.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);

    Owned<ASN1_OBJECT> plistOid(OBJ_txt2obj("1.2.840.113635.100.9.1", 1));
    const int plistIndex = plistOid ? CMS_signed_get_attr_by_OBJ(signer, plistOid.get(), -1) : -1;
    if (X509_ATTRIBUTE* attribute = plistIndex >= 0 ? CMS_signed_get_attr(signer, plistIndex) : nullptr) {
        const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
        if (value != nullptr && value->type == V_ASN1_OCTET_STRING) {
            const ASN1_STRING* bytes = value->value.octet_string;
            auto plist = readPropertyList(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bytes)),
                                                           static_cast<std::size_t>(ASN1_STRING_length(bytes))));
            // Each entry is cut to 20 bytes, because lists compares it whole with a cdhash. A
            // property list that cannot be read, or has no such array, adds nothing.
            if (const PropertyList::Array* list = plist ? plist->arrayAt("cdhashes") : nullptr)
                for (const PropertyList& entry : *list)
                    if (const std::string* data = entry.asData()) out.cdhashes.push_back(data->substr(0, 20));
        }
    }
    Owned<ASN1_OBJECT> digestOid(OBJ_txt2obj("1.2.840.113635.100.9.2", 1));
    const int digestIndex = digestOid ? CMS_signed_get_attr_by_OBJ(signer, digestOid.get(), -1) : -1;
    if (X509_ATTRIBUTE* attribute = digestIndex >= 0 ? CMS_signed_get_attr(signer, digestIndex) : nullptr) {
        // This attribute can hold several values, one per digest, so all are read, whereas the
        // property list above is taken from the first value only. Values of another shape are
        // skipped.
        for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
            if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
            if (auto entry = readDigestEntry(value->value.sequence)) out.digests.push_back(std::move(*entry));
        }
    }
    ERR_clear_error();
    return out;
}

// Tells two failures apart: kSignatureInvalid for data that is no signed CMS or names no signer,
// kSignatureFailed for a signature that does not match the content or a certificate link that does
// not hold.
std::expected<CodeSigningChain, std::int32_t> CmsSignatureVerifier::verify(std::string_view cms, std::string_view content,
                                                                           const CodeSigningAnchors& anchors) {
    ERR_clear_error();
    Owned<CMS_ContentInfo> info = readSignedData(cms);
    if (!info) return std::unexpected(status::kSignatureInvalid);
    // The signature is detached, so the signed bytes are supplied separately here, read in place
    // from content.
    Owned<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // The signer's certificate is checked below, link by link, against the anchors too.
    if (CMS_verify(info.get(), nullptr, nullptr, data.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED) != 1) {
        ERR_clear_error();
        return std::unexpected(status::kSignatureFailed);
    }
    // OpenSSL hands over the stack but keeps the certificates, hence Borrowed; the stack from
    // CMS_get1_certs below carries its own references, hence Owned.
    Borrowed signers(CMS_get0_signers(info.get()));
    if (!signers || sk_X509_num(signers.get()) < 1) return std::unexpected(status::kSignatureInvalid);
    X509* leaf = sk_X509_value(signers.get(), 0);  // owned by the CMS structure
    Owned<STACK_OF(X509)> embedded(CMS_get1_certs(info.get()));
    return chainFrom(leaf, embedded.get(), anchors);
}

// Expects the leaf first; the order of the rest does not matter, since chainFrom searches for each
// issuer.
std::expected<CodeSigningChain, std::int32_t> CmsSignatureVerifier::verifyChain(const std::vector<std::string>& certificates,
                                                                                const CodeSigningAnchors& anchors) {
    ERR_clear_error();
    Owned<STACK_OF(X509)> carried(sk_X509_new_null());
    for (const std::string& der : certificates) {
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
        X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        // d2i_X509 moves cursor to the end of what it parsed, so this also refuses an entry with
        // extra bytes after the certificate. X509_free accepts the null of a failed parse.
        if (certificate == nullptr || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
            X509_free(certificate);
            ERR_clear_error();
            return std::unexpected(status::kSignatureInvalid);
        }
        // From here the stack owns the certificate and releases it on each later return.
        sk_X509_push(carried.get(), certificate);
    }
    if (sk_X509_num(carried.get()) < 1) return std::unexpected(status::kSignatureInvalid);
    return chainFrom(sk_X509_value(carried.get(), 0), carried.get(), anchors);
}

}  // namespace tandrel

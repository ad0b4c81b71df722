#include "platform/CmsSignatureVerifier.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "platform/CodeSigningStatus.h"

namespace tandrel {

namespace {

namespace status = codeSigningStatus;

struct Free {
    void operator()(BIO* value) const { BIO_free(value); }
    void operator()(CMS_ContentInfo* value) const { CMS_ContentInfo_free(value); }
    void operator()(X509_STORE* value) const { X509_STORE_free(value); }
    void operator()(X509_STORE_CTX* value) const { X509_STORE_CTX_free(value); }
    void operator()(STACK_OF(X509) * value) const { sk_X509_pop_free(value, X509_free); }
    void operator()(X509* value) const { X509_free(value); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

std::string oidText(const ASN1_OBJECT* object) {
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return length > 0 && length < static_cast<int>(sizeof buffer) ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

CodeSigningCertificate describe(X509* certificate) {
    CodeSigningCertificate out;
    unsigned char* der = nullptr;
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
        if (shortName != nullptr && textLength >= 0 && out.subject.count(shortName) == 0)
            out.subject[shortName] = std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(textLength));
        OPENSSL_free(text);
    }
    for (int i = 0; i < X509_get_ext_count(certificate); ++i)
        out.extensionOids.insert(oidText(X509_EXTENSION_get_object(X509_get_ext(certificate, i))));
    return out;
}

}  // namespace

const CodeSigningCertificate* CodeSigningChain::at(std::int32_t slot) const {
    if (certificates.empty()) return nullptr;
    if (slot == -1) return &certificates.back();
    if (slot < 0 || static_cast<std::size_t>(slot) >= certificates.size()) return nullptr;
    return &certificates[static_cast<std::size_t>(slot)];
}

std::expected<CodeSigningChain, std::int32_t> CmsSignatureVerifier::verify(std::string_view cms, std::string_view content,
                                                                           const CodeSigningAnchors& anchors) {
    ERR_clear_error();
    if (cms.empty() || cms.size() > kMaxCmsBytes) return std::unexpected(status::kSignatureInvalid);
    Owned<BIO> input(BIO_new_mem_buf(cms.data(), static_cast<int>(cms.size())));
    Owned<CMS_ContentInfo> info(d2i_CMS_bio(input.get(), nullptr));
    if (!info || OBJ_obj2nid(CMS_get0_type(info.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return std::unexpected(status::kSignatureInvalid);
    }
    Owned<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (CMS_verify(info.get(), nullptr, nullptr, data.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED) != 1) {
        ERR_clear_error();
        return std::unexpected(status::kSignatureFailed);
    }
    STACK_OF(X509)* signers = CMS_get0_signers(info.get());
    if (signers == nullptr || sk_X509_num(signers) < 1) {
        sk_X509_free(signers);
        return std::unexpected(status::kSignatureInvalid);
    }
    X509* leaf = sk_X509_value(signers, 0);
    Owned<STACK_OF(X509)> embedded(CMS_get1_certs(info.get()));

    CodeSigningChain chain;
    Owned<X509_STORE> store(X509_STORE_new());
    for (const std::string& der : anchors.certificates()) {
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
        Owned<X509> anchor(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        if (anchor) X509_STORE_add_cert(store.get(), anchor.get());
    }
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (context && X509_STORE_CTX_init(context.get(), store.get(), leaf, embedded.get()) == 1) {
        X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME);
        if (!anchors.empty() && X509_verify_cert(context.get()) == 1) {
            Owned<STACK_OF(X509)> verified(X509_STORE_CTX_get1_chain(context.get()));
            for (int i = 0; i < sk_X509_num(verified.get()); ++i) chain.certificates.push_back(describe(sk_X509_value(verified.get(), i)));
            chain.anchored = true;
        }
    }
    if (!chain.anchored) {
        // The chain as the signature carries it, followed by issuer names, without trusting it.
        X509* current = leaf;
        for (int depth = 0; current != nullptr && depth < 10; ++depth) {
            chain.certificates.push_back(describe(current));
            if (X509_check_issued(current, current) == X509_V_OK) break;
            X509* next = nullptr;
            for (int i = 0; embedded && i < sk_X509_num(embedded.get()); ++i) {
                X509* candidate = sk_X509_value(embedded.get(), i);
                if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK) {
                    next = candidate;
                    break;
                }
            }
            current = next;
        }
    }
    sk_X509_free(signers);
    ERR_clear_error();
    return chain;
}

}  // namespace tandrel

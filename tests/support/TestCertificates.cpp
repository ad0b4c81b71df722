/*
 * Makes a certificate authority and a server certificate in memory, then writes both certificates
 * and the server key as PEM files. create() vets the host names before it makes a key, then builds
 * the authority first, because the server certificate takes its issuer name and signature from it.
 * A failed OpenSSL call throws through check(), and the smart pointers release what exists by
 * then. The authority's private key is never written, so nothing more can be signed with it once
 * create() returns.
 */
#include "support/TestCertificates.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tandrel::test {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
    // OpenSSL parses the value from its configuration syntax, and the context supplies the
    // certificates that "hash" and "keyid" are worked out from.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so the original is freed here on success and failure alike,
    // before check() can throw.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "adding a certificate extension");
}

// Signs a certificate for subjectKey; a self-signed authority when issuer is null.
Cert makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                     const std::string& subjectAltNames) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    X509* x = cert.get();
    check(X509_set_version(x, X509_VERSION_3) == 1, "certificate version");

    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // At most 63 random bits keep the serial positive within eight bytes and make a repeat very
    // unlikely.
    check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial number");
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) != nullptr, "serial number");
    // Offsets are seconds from now; starting an hour back tolerates a peer whose clock runs a
    // little behind.
    check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "validity");
    check(X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) != nullptr, "validity");
    check(X509_set_pubkey(x, subjectKey) == 1, "public key");

    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Tandrel Tests"), -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "subject name");
    // A self-signed certificate names itself as issuer, so the subject must be filled in before
    // this line.
    check(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer name");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
    if (issuer == nullptr) {
        addExtension(x, context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, context, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The hash is taken over the public key, which must already be set.
        addExtension(x, context, NID_subject_key_identifier, "hash");
    } else {
        addExtension(x, context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, context, NID_key_usage, "critical,digitalSignature");
        addExtension(x, context, NID_ext_key_usage, "serverAuth");
        addExtension(x, context, NID_subject_key_identifier, "hash");
        // "always" makes this fail when the issuer has no key identifier, which is why the
        // authority gets one in the other branch.
        addExtension(x, context, NID_authority_key_identifier, "keyid:always");
        addExtension(x, context, NID_subject_alt_name, subjectAltNames);
    }
    // Signing comes last because the signature covers all the fields above. X509_sign returns the
    // signature's length, hence the test for more than zero.
    check(X509_sign(x, issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

void writePem(const std::filesystem::path& path, mode_t mode, const std::function<int(FILE*)>& write) {
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "opening a PEM file");
    ::chmod(path.c_str(), mode);
    // The file is closed before the check, so a throw leaves no open handle; fclose counts too, as
    // buffered bytes may fail to reach the disk only then.
    const int ok = write(file);
    const int closed = std::fclose(file);
    check(ok == 1 && closed == 0, "writing a PEM file");
}

// Host names are pasted into a comma-separated list, where "a,DNS:b" would turn into two entries.
// Limiting the characters rules that out, and an empty name is refused.
bool isPlainHostName(const std::string& host) {
    if (host.empty()) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '*';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

TestCertificates TestCertificates::create(const std::filesystem::path& folder, const std::vector<std::string>& hostNames) {
    std::string altNames = "DNS:localhost,IP:127.0.0.1";
    for (const auto& host : hostNames) {
        if (!isPlainHostName(host)) throw std::runtime_error("test certificates: not a DNS name: " + host);
        altNames += ",DNS:" + host;
    }

    const Key authorityKey = makeKey();
    // With no issuer the authority's key serves as both subject and signing key, and the
    // alternative names go unused.
    const Cert authority = makeCertificate("Tandrel Test CA", authorityKey.get(), nullptr, authorityKey.get(), {});
    const Key serverKey = makeKey();
    const Cert server = makeCertificate("Tandrel Test Server", serverKey.get(), authority.get(), authorityKey.get(), altNames);

    std::filesystem::create_directories(folder);
    TestCertificates files{folder / "test-ca.pem", folder / "server.pem", folder / "server-key.pem"};
    writePem(files.caFile, 0644, [&](FILE* f) { return PEM_write_X509(f, authority.get()); });
    writePem(files.certificateFile, 0644, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    writePem(files.privateKeyFile, 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    return files;
}

}  // namespace tandrel::test

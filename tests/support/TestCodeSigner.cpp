/*
 * Signs test executables and bundles by assembling the signature structures byte by byte, with
 * certificates issued by a test authority. signTestBundle seals the bundle's files into
 * CodeResources, then passes Info.plist and the seal to signTestExecutable, or to signDetached
 * when the main executable is not Mach-O. signTestExecutable calls signSlice for each
 * architecture. The order follows what hashes what: the code directory holds hashes of the seal,
 * the requirements and the code, and the CMS signature covers the directory. Failed checks throw
 * std::runtime_error.
 */
#include "support/TestCodeSigner.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/Crypto.h"
#include "base/PropertyList.h"
#include "platform/CodeDirectory.h"
#include "platform/CodeRequirement.h"
#include "platform/EmbeddedSignature.h"
#include "platform/MachOFile.h"
#include "platform/StaticCode.h"
#include "support/MachOFixtures.h"

namespace tandrel::test {

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("test code signer: " + what + " failed");
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    // Only a failed open throws; an empty file gives an empty string.
    check(static_cast<bool>(stream), "reading " + path.string());
    std::ostringstream buffer;
    buffer << stream.rdbuf();
    return buffer.str();
}

void writeAll(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << bytes;
    check(static_cast<bool>(stream), "writing " + path.string());
}

std::string pemOf(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer, so the bytes are copied out before
    // BIO_free.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

// The key is written without a cipher, so cmsSign can load it back without a passphrase.
std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

void addName(X509_NAME* name, const char* field, const std::string& value) {
    // The two -1 values mean "measure the string" and "append at the end", so the subject keeps
    // the order in which the fields are added.
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                     -1, -1, 0) == 1,
          "subject name");
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // For a self-signed certificate the caller passes the certificate itself as issuer, so key
    // identifiers resolve against it.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "certificate extension");
    X509_EXTENSION_free(extension);
}

// Selects the extensions in makeCertificate. Root and intermediate are treated alike as
// authorities, while leaf and timestamping differ only in their extended key usage.
enum class CertificateRole { root, intermediate, leaf, timestamping };

// An Apple marker extension: the OID with an ASN.1 NULL as its value, as Apple writes them.
void addMarker(X509* cert, const char* oid, bool critical) {
    // The 1 accepts only the dotted numeric form, so a name in place of an OID fails the check
    // below.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    const unsigned char null[] = {0x05, 0x00};
    check(object && value && ASN1_OCTET_STRING_set(value, null, sizeof null) == 1, "marker value");
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, value);
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "marker extension");
    // The extension holds copies of the object and value, and the certificate holds a copy of the
    // extension, so all three are released here.
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(object);
}

// Builds and signs one certificate, which the caller must free. A null issuer makes it
// self-signed, and issuerKey must then be the private half of `key`. The optional marker and the
// extra critical extension are added on top of those the role calls for.
X509* makeCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::vector<std::pair<const char*, std::string>>& subject,
                      CertificateRole role, const char* marker = nullptr, bool criticalMarker = false,
                      const std::optional<std::string>& otherCritical = std::nullopt) {
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    BIGNUM* serial = BN_new();
    BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : subject) addName(name, field, value);
    // The issuer name of a self-signed certificate is its own subject, so this has to follow the
    // loop that fills the subject.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* authority = issuer ? issuer : cert;
    if (role == CertificateRole::leaf) {
        addExtension(cert, authority, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, authority, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, authority, NID_ext_key_usage, "critical,codeSigning");
    } else if (role == CertificateRole::timestamping) {
        addExtension(cert, authority, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, authority, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, authority, NID_ext_key_usage, "critical,timeStamping");
    } else {
        addExtension(cert, authority, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, authority, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Every certificate made here gets a key identifier, because "keyid:always" on the next level
    // down fails when its issuer lacks one.
    addExtension(cert, authority, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) addExtension(cert, authority, NID_authority_key_identifier, "keyid:always");
    if (marker != nullptr) addMarker(cert, marker, criticalMarker);
    // X.509 readers must reject a critical extension they do not recognise, so this lets a test
    // make a certificate that is well formed and yet unacceptable.
    if (otherCritical) addMarker(cert, otherCritical->c_str(), true);
    // The signature covers the extensions too, so nothing may be added after this.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "certificate signing");
    return cert;
}

// Appends in big-endian order, as signature blobs and universal headers require: 0x1000 becomes 00
// 00 10 00.
void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void putU64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
// Overwrites in place in little-endian order, as the load commands of a slice are stored. The
// caller must make sure that the bytes from offset on exist, since indexing does not check.
void setU32le(std::string& bytes, std::uint64_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void setU64le(std::string& bytes, std::uint64_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Any type other than sha384 gets SHA-256, which covers the two kinds of directory built here.
const EVP_MD* digestOf(CodeHashType type) { return type == CodeHashType::sha384 ? EVP_sha384() : EVP_sha256(); }

// Encodes one directory's digest together with the OID of its algorithm. For SHA-256 the encoded
// OID takes 11 bytes and the digest 2 + 32, so the body is 45 bytes and the whole entry 47.
std::string derOfDigestEntry(CodeHashType type, const std::string& directory) {
    // SEQUENCE { OBJECT IDENTIFIER algorithm, OCTET STRING digest }
    ASN1_OBJECT* algorithm = OBJ_nid2obj(EVP_MD_type(digestOf(type)));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(directory.data(), directory.size(), digest, &length, digestOf(type), nullptr);
    unsigned char* oid = nullptr;
    const int oidLength = i2d_ASN1_OBJECT(algorithm, &oid);
    // DER lengths below 128 fit in a single byte, which is the only form written below.
    check(oidLength > 0 && length < 128, "digest entry");
    std::string body(reinterpret_cast<const char*>(oid), static_cast<std::size_t>(oidLength));
    OPENSSL_free(oid);
    body += static_cast<char>(0x04);
    body += static_cast<char>(length);
    body.append(reinterpret_cast<const char*>(digest), length);
    return std::string{static_cast<char>(0x30), static_cast<char>(body.size())} + body;
}

// A detached CMS signature over `content` (the primary code directory) whose signed attributes
// list every directory in `directories` (the primary first), as cdhashes (a property list) and
// as full digests.
std::string cmsSign(const TestSigningIdentity& identity, const std::string& content,
                    const std::vector<std::pair<CodeHashType, std::string>>& directories) {
    BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    X509* leaf = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    check(leaf && key, "loading the signing identity");
    // The stack owns the certificates pushed onto it, and CMS_sign takes references of its own, so
    // the stack can be freed whole at the end.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& pem : identity.chainPems) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        sk_X509_push(chain, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    }
    // CMS_BINARY keeps OpenSSL from translating line endings, which would change the digest of a
    // binary directory. CMS_DETACHED leaves the content out of the result.
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP;
    // CMS_PARTIAL delays the signature until CMS_final, leaving time to add a signer with a chosen
    // digest and then its attributes.
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, chain, nullptr, flags | CMS_PARTIAL);
    CMS_SignerInfo* signer = cms ? CMS_add1_signer(cms, leaf, key, EVP_sha256(), flags | CMS_PARTIAL) : nullptr;
    check(signer != nullptr, "CMS signer");

    PropertyList::Array cdhashes;
    X509_ATTRIBUTE* digests = nullptr;
    for (const auto& [type, directory] : directories) {
        // A cdhash is the directory's hash cut to 20 bytes, whether the full hash has 32 bytes or
        // 48.
        cdhashes.push_back(PropertyList::data(codeHash(type, directory).substr(0, 20)));
        const std::string entry = derOfDigestEntry(type, directory);
        // The first directory creates the attribute and later ones add values to it, so a single
        // attribute lists them all.
        if (digests == nullptr)
            digests = X509_ATTRIBUTE_create_by_txt(nullptr, "1.2.840.113635.100.9.2", V_ASN1_SEQUENCE,
                                                   reinterpret_cast<const unsigned char*>(entry.data()), static_cast<int>(entry.size()));
        else
            check(X509_ATTRIBUTE_set1_data(digests, V_ASN1_SEQUENCE, entry.data(), static_cast<int>(entry.size())) == 1,
                  "digest attribute value");
        check(digests != nullptr, "digest attribute");
    }
    auto plist = writePropertyList(PropertyList::dictionary({{"cdhashes", PropertyList::array(std::move(cdhashes))}}),
                                   PlistFormat::xml);
    check(plist.has_value(), "cdhashes property list");
    // Both attributes must be in place before CMS_final, because the signature is computed over
    // the signed attributes.
    check(CMS_signed_add1_attr_by_txt(signer, "1.2.840.113635.100.9.1", V_ASN1_OCTET_STRING, plist->data(),
                                      static_cast<int>(plist->size())) == 1,
          "cdhashes attribute");
    check(CMS_signed_add1_attr(signer, digests) == 1, "digests attribute");
    // The signer keeps its own copy of the attribute, so this one can go.
    X509_ATTRIBUTE_free(digests);

    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    // Without CMS_PARTIAL in the flags this digests the content, adds that digest to the signed
    // attributes and signs them.
    check(CMS_final(cms, data, nullptr, flags) == 1, "CMS signing");
    BIO* out = BIO_new(BIO_s_mem());
    i2d_CMS_bio(out, cms);
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(out, &bytes);
    std::string der(bytes, static_cast<std::size_t>(length));
    BIO_free(out);
    BIO_free(data);
    CMS_ContentInfo_free(cms);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    X509_free(leaf);
    return der;
}

// Wraps a payload in a big-endian magic and length. The length counts its own 8-byte header, so a
// 10-byte payload is recorded as 18.
std::string blob(std::uint32_t magic, const std::string& payload) {
    std::string out;
    putU32(out, magic);
    putU32(out, static_cast<std::uint32_t>(8 + payload.size()));
    return out + payload;
}

// The number of hashes that precede the code hashes; the array in codeDirectory must have exactly
// this many entries.
constexpr std::uint32_t kSpecialSlots = 5;
// Must stay equal to two to the power of the page-size byte that codeDirectory writes: 2^12 =
// 4096.
constexpr std::uint64_t kPage = 4096;

// Works out where each part of a code directory lies before any of it exists, so that signSlice
// can reserve room for it. The order is fixed header, identifier, optional team, special hashes,
// code hashes. codeDirectory must write the same order, and compares its final size with length().
struct DirectoryLayout {
    std::string identifier;
    std::string team;
    CodeHashType type = CodeHashType::sha256;
    std::uint64_t codeSlots = 0;

    std::size_t hashSize() const { return codeHashSize(type); }
    // The fixed header is nine 32-bit fields, four single bytes, four more 32-bit fields and four
    // 64-bit ones: 36 + 4 + 16 + 32 = 88.
    std::uint64_t identOffset() const { return 88; }
    // Zero stands for "no team"; otherwise the team follows the identifier and its terminating
    // zero byte.
    std::uint64_t teamOffset() const { return team.empty() ? 0 : identOffset() + identifier.size() + 1; }
    // Points at the first code hash, past the special ones, so special slot n lies n hashes before
    // it. With "com.example.foo" (15 characters), a 10-character team and SHA-256 this is 88 + 16
    // + 11 + 5 * 32 = 275, and one code page makes length() 307.
    std::uint64_t hashOffset() const {
        return identOffset() + identifier.size() + 1 + (team.empty() ? 0 : team.size() + 1) + kSpecialSlots * hashSize();
    }
    std::uint64_t length() const { return hashOffset() + codeSlots * hashSize(); }
};

// The requirement set (with the designated requirement when one is given) and the entitlements blob.
std::string requirementsBlob(const TestCodeSignerOptions& options) {
    // Stays empty when no requirement is asked for. A requirement set is still produced, so the
    // signature has a requirements blob either way.
    std::optional<CodeRequirement> designated;
    if (options.designatedRequirement) {
        auto compiled = CodeRequirement::compile(*options.designatedRequirement);
        check(compiled.has_value(), "compiling the designated requirement");
        designated = std::move(*compiled);
    }
    return CodeRequirement::requirementSetBlob(designated);
}

std::optional<std::string> entitlementsBlob(const TestCodeSignerOptions& options) {
    // No entitlements means no blob at all, and codeDirectory then leaves that slot zero. When
    // present, the blob is hashed with its header included.
    if (!options.entitlements) return std::nullopt;
    return blob(EmbeddedSignature::kEntitlementsMagic, *options.entitlements);
}

// One CodeDirectory over the slice's first `dataOffset` bytes (the header already final).
std::string codeDirectory(const DirectoryLayout& layout, std::uint32_t flags, std::string_view slice, std::uint64_t dataOffset,
                          const MachOSegment& text, std::uint32_t fileType, const std::optional<std::string>& entitlements,
                          const std::string& requirements, const std::optional<std::string>& infoPlist,
                          const std::optional<std::string>& codeResources) {
    // The fields below must keep their order and widths, because readers find them by position and
    // DirectoryLayout counts their sizes by hand.
    std::string directory;
    putU32(directory, CodeDirectory::kMagic);
    putU32(directory, static_cast<std::uint32_t>(layout.length()));
    putU32(directory, 0x20400);
    putU32(directory, flags);
    putU32(directory, static_cast<std::uint32_t>(layout.hashOffset()));
    putU32(directory, static_cast<std::uint32_t>(layout.identOffset()));
    putU32(directory, kSpecialSlots);
    putU32(directory, static_cast<std::uint32_t>(layout.codeSlots));
    // The code limit: hashing stops here. In a Mach-O slice this is where the signature starts, so
    // the signature never has to hash itself.
    putU32(directory, static_cast<std::uint32_t>(dataOffset));
    directory += static_cast<char>(layout.hashSize());
    directory += static_cast<char>(layout.type);
    directory += static_cast<char>(0);   // platform
    // The base-two logarithm of kPage, so the two have to change together.
    directory += static_cast<char>(12);  // 4 KiB pages
    putU32(directory, 0);                // spare
    putU32(directory, 0);                // scatter
    putU32(directory, static_cast<std::uint32_t>(layout.teamOffset()));
    putU32(directory, 0);  // spare
    putU64(directory, 0);  // 64-bit code limit
    // signDetached passes a value-initialised segment and file type 0, as a script has neither.
    putU64(directory, text.fileOffset);
    putU64(directory, text.fileSize);
    putU64(directory, fileType == 2 ? 1 : 0);
    // Adding the character '\0' appends a real zero byte, the one that the "+ 1" terms in
    // DirectoryLayout count.
    directory += layout.identifier + '\0';
    if (!layout.team.empty()) directory += layout.team + '\0';
    // Fills the slot of a part that is not there, so that the other slots keep their positions.
    const std::string zero(layout.hashSize(), '\0');
    // Slots are numbered backwards from the first code hash, so they are written from 5 down to 1.
    // Changing the order would attach hashes to the wrong parts.
    const std::string specials[kSpecialSlots] = {
        entitlements ? codeHash(layout.type, *entitlements) : zero,    // slot 5
        zero,                                                          // slot 4
        codeResources ? codeHash(layout.type, *codeResources) : zero,  // slot 3
        codeHash(layout.type, requirements),                           // slot 2
        infoPlist ? codeHash(layout.type, *infoPlist) : zero,          // slot 1
    };
    for (const auto& hash : specials) directory += hash;
    // The last page may be short and is hashed without padding. With a dataOffset of 5000 there
    // are two slots: one of 4096 bytes and one of 904.
    for (std::uint64_t page = 0; page < layout.codeSlots; ++page)
        directory += codeHash(layout.type, slice.substr(page * kPage, std::min(kPage, dataOffset - page * kPage)));
    // Catches a change to the fields above that was not carried over to DirectoryLayout, whose
    // offsets are already in the header.
    check(directory.size() == layout.length(), "laying out the code directory");
    return directory;
}

// Replaces the signature of a single-architecture image and returns the new bytes. The size is the
// hard part: the header must state it, the directory hashes the header, and the CMS signature
// covers the directory. So the size is estimated first, then written to the header, and only then
// are the real blobs built and padded to fit. Settings in `own` take precedence over those in
// `options`.
std::string signSlice(std::string slice, const TestCodeSignerOptions& options, const TestSliceSigning& own,
                      const std::string& identifier, const std::optional<std::string>& infoPlist,
                      const std::optional<std::string>& codeResources) {
    auto parsed = MachOFile::parse(slice);
    // A universal file has to be split by the caller; exactly one slice is accepted here.
    check(parsed.has_value() && parsed->slices().size() == 1, "reading the slice");
    const MachOSlice& info = parsed->slices()[0];
    // Load commands are only patched here and never inserted, so the image must already carry one
    // for a signature.
    check(info.codeSignature.has_value(), "finding LC_CODE_SIGNATURE (link with a linker signature)");
    const std::uint64_t dataOffset = info.codeSignature->dataOffset;
    const MachOSegment* linkEdit = info.segment("__LINKEDIT");
    const MachOSegment* text = info.segment("__TEXT");
    check(linkEdit && text, "finding __LINKEDIT and __TEXT");
    // The slice's own identity wins. When neither is set, the result is an ad hoc signature with
    // no CMS blob.
    const std::optional<TestSigningIdentity>& identity = own.identity ? own.identity : options.identity;

    const std::string requirements = requirementsBlob(options);
    const std::optional<std::string> entitlements = entitlementsBlob(options);

    // Rounds up so that a partial last page gets a slot: 8192 bytes need 2 and 8193 need 3.
    const std::uint64_t codeSlots = (dataOffset + kPage - 1) / kPage;
    // The team comes from the slice, then from the options; an empty string leaves it out of the
    // directory.
    const DirectoryLayout primary{identifier, own.teamIdentifier.value_or(options.teamIdentifier.value_or("")),
                                  CodeHashType::sha256, codeSlots};
    std::optional<DirectoryLayout> alternate;
    // The second directory describes the same code with SHA-384. It shares the team and page
    // count, and its identifier differs only if the options say so.
    if (options.alternateDirectory)
        alternate = DirectoryLayout{options.alternateDirectory->identifier.value_or(identifier), primary.team,
                                    CodeHashType::sha384, codeSlots};
    // Placeholders of the right length stand in for the directories, which cannot exist yet
    // because they hash a header that still lacks the signature's size.
    std::vector<std::pair<CodeHashType, std::string>> listed = {{primary.type, std::string(primary.length(), 'x')}};
    if (alternate && options.alternateDirectory->signedByCms) listed.emplace_back(alternate->type, std::string(alternate->length(), 'x'));
    std::size_t cmsReserve = 0;
    // A trial signature measures the CMS size. The margin of 512 bytes matters because ECDSA
    // signatures vary by a few bytes from one run to the next.
    if (identity) cmsReserve = cmsSign(*identity, listed.front().second, listed).size() + 512;
    // The code directory and the requirements are always there; the other three depend on the
    // options. This must match the number of blobs collected below.
    const std::uint32_t blobCount = 2 + (entitlements ? 1 : 0) + (identity ? 1 : 0) + (alternate ? 1 : 0);
    // Adds the 12-byte super blob header, 8 bytes per index entry, the blobs themselves and the
    // 8-byte wrapper around the CMS data.
    std::uint64_t reserved = 12 + 8 * blobCount + primary.length() + (alternate ? alternate->length() : 0) +
                             requirements.size() + (entitlements ? entitlements->size() : 0) + (identity ? 8 + cmsReserve : 0);
    // Rounds up to a multiple of 16, so 1001 becomes 1008.
    reserved = (reserved + 15) / 16 * 16;

    // The header first: the page hashes cover it.
    slice.resize(dataOffset);
    // Only the size field of the command changes, since the signature's offset stays as it was.
    setU32le(slice, info.codeSignature->commandOffset + 12, static_cast<std::uint32_t>(reserved));
    // __LINKEDIT has to reach the end of the signature. If it starts at 0x8000, the signature at
    // 0x8100 and 0x500 bytes are reserved, its file size becomes 0x600.
    const std::uint64_t linkEditSize = dataOffset + reserved - linkEdit->fileOffset;
    setU64le(slice, linkEdit->commandOffset + 48, linkEditSize);
    // The size in memory is the same figure rounded up to 16 KiB, so 0x600 becomes 0x4000. The
    // field offsets used here are those of a 64-bit segment command.
    setU64le(slice, linkEdit->commandOffset + 32, (linkEditSize + 0x3FFF) / 0x4000 * 0x4000);

    const std::uint32_t flags = identity ? 0 : codeDirectoryFlag::kAdHoc;
    // Reads `slice` by reference, so it may be called only after the header has been patched;
    // called earlier, it would hash bytes that change afterwards.
    auto directoryFor = [&](const DirectoryLayout& layout) {
        return codeDirectory(layout, flags, slice, dataOffset, *text, info.fileType, entitlements, requirements, infoPlist,
                             codeResources);
    };
    const std::string directory = directoryFor(primary);
    std::vector<std::pair<std::uint32_t, std::string>> blobs = {{EmbeddedSignature::kSlotCodeDirectory, directory},
                                                                {EmbeddedSignature::kSlotRequirements, requirements}};
    if (entitlements) blobs.emplace_back(EmbeddedSignature::kSlotEntitlements, *entitlements);
    // The real directories now replace the placeholders, with the primary first as cmsSign
    // expects.
    listed = {{primary.type, directory}};
    if (alternate) {
        const std::string second = directoryFor(*alternate);
        blobs.emplace_back(EmbeddedSignature::kSlotAlternateCodeDirectories, second);
        // An alternate directory that is not signed by CMS is still embedded but left out of the
        // signed attributes, so a test can tell the two cases apart.
        if (options.alternateDirectory->signedByCms) listed.emplace_back(alternate->type, second);
    }
    if (identity) blobs.emplace_back(EmbeddedSignature::kSlotCms, blob(EmbeddedSignature::kCmsWrapperMagic, cmsSign(*identity, directory, listed)));
    std::string superBlob;
    std::string body;
    // Blob offsets count from the start of the super blob, past its header and index. Three blobs
    // put the first at 12 + 24 = 36, and a 307-byte directory puts the second at 343.
    std::uint32_t offset = 12 + 8 * static_cast<std::uint32_t>(blobs.size());
    std::string index;
    for (const auto& [type, bytes] : blobs) {
        putU32(index, type);
        // The body's size before appending is this blob's position, so the entry has to be written
        // before the bytes are added.
        putU32(index, offset + static_cast<std::uint32_t>(body.size()));
        body += bytes;
    }
    putU32(superBlob, EmbeddedSignature::kSuperBlobMagic);
    // Counts the real content only, not the zero padding added below.
    putU32(superBlob, static_cast<std::uint32_t>(12 + index.size() + body.size()));
    putU32(superBlob, static_cast<std::uint32_t>(blobs.size()));
    superBlob += index + body;
    // The reserved size is already in the hashed header, so the signature cannot grow at this
    // point; an estimate that was too small must fail.
    check(superBlob.size() <= reserved, "reserving space for the signature");
    // Padding brings the data up to the exact size that the signature command and __LINKEDIT
    // declare.
    superBlob.resize(reserved, '\0');
    return slice + superBlob;
}

// A main executable that is not Mach-O (a Linux program, a script) is signed the way the
// platform signs such a bundle: the signature's parts are files in Contents/_CodeSignature, and
// the code directory hashes the whole executable.
void signDetached(const std::filesystem::path& contents, const std::filesystem::path& executable,
                  const TestCodeSignerOptions& options, const std::string& infoPlist, const std::string& codeResources) {
    // No header needs patching here because the signature lives in separate files, so the
    // directory can be built directly from the finished executable.
    const std::string code = readAll(executable);
    const std::string identifier = options.identifier.value_or(executable.filename().string());
    const std::string requirements = requirementsBlob(options);
    const std::optional<std::string> entitlements = entitlementsBlob(options);
    // Only the bundle-wide identity and team apply on this path, with a single SHA-256 directory.
    // An empty executable gets no code slots.
    const DirectoryLayout layout{identifier, options.teamIdentifier.value_or(""), CodeHashType::sha256,
                                 (code.size() + kPage - 1) / kPage};
    const std::uint32_t flags = options.identity ? 0 : codeDirectoryFlag::kAdHoc;
    const std::string directory = codeDirectory(layout, flags, code, code.size(), MachOSegment{}, 0, entitlements,
                                                requirements, infoPlist, codeResources);
    const std::filesystem::path folder = contents / "_CodeSignature";
    // Parts left from an earlier signing would be read as belonging to this one, such as a
    // CodeSignature file beside a new ad hoc directory. CodeResources is not in the list because
    // signTestBundle has just written it to the same folder.
    for (const char* stale : {"CodeDirectory", "CodeRequirements", "CodeEntitlements", "CodeSignature"})
        std::filesystem::remove(folder / stale);
    writeAll(folder / "CodeDirectory", directory);
    writeAll(folder / "CodeRequirements", requirements);
    if (entitlements) writeAll(folder / "CodeEntitlements", *entitlements);
    if (options.identity)
        writeAll(folder / "CodeSignature",
                 blob(EmbeddedSignature::kCmsWrapperMagic, cmsSign(*options.identity, directory, {{layout.type, directory}})));
}

// Gives the form used for keys in the seal, such as "Resources/a.txt". It compares path text only
// and does not resolve links.
std::string relativeGeneric(const std::filesystem::path& path, const std::filesystem::path& root) {
    return path.lexically_relative(root).generic_string();
}

}  // namespace

// Owns the root key and certificate that issued identities are signed with; the authority's
// destructor frees both.
struct TestCodeSigningAuthority::State {
    EVP_PKEY* key = nullptr;
    X509* root = nullptr;
};

// Makes a self-signed root and writes only its certificate to the folder, for loading as a trust
// anchor. The key stays in memory, so new identities can be issued only while this object lives.
TestCodeSigningAuthority::TestCodeSigningAuthority(const std::filesystem::path& folder, const std::string& rootName)
    : state_(new State) {
    state_->key = EVP_EC_gen("P-256");
    check(state_->key != nullptr, "root key generation");
    state_->root = makeCertificate(state_->key, nullptr, state_->key, {{"O", "Tandrel Tests"}, {"CN", rootName}}, CertificateRole::root);
    std::filesystem::create_directories(folder);
    rootFile_ = folder / "code-signing-root.pem";
    writeAll(rootFile_, pemOf(state_->root));
}

TestCodeSigningAuthority::~TestCodeSigningAuthority() {
    X509_free(state_->root);
    EVP_PKEY_free(state_->key);
    delete state_;
}

// Issues a signing identity through a fresh intermediate, so the chain is leaf, intermediate,
// root. The result holds PEM text and does not depend on the OpenSSL objects made here. The
// profile picks the subject, key type and marker extensions, and can spoil them on purpose for
// tests of rejection.
TestSigningIdentity TestCodeSigningAuthority::issue(const std::string& team, const std::string& name,
                                                    const TestCertificateProfile& profile) const {
    const bool installer = profile.kind == TestCertificateProfile::Kind::developerIdInstaller;
    // An installer certificate also counts as Developer ID: it shares the intermediate and the
    // subject's shape, but has its own key type, name prefix and leaf marker.
    const bool developerId = profile.kind == TestCertificateProfile::Kind::developerId || installer;
    EVP_PKEY* intermediateKey = EVP_EC_gen("P-256");
    EVP_PKEY* key = installer ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    check(key != nullptr && intermediateKey != nullptr, "key generation");
    const std::vector<std::pair<const char*, std::string>> intermediateSubject =
        developerId ? std::vector<std::pair<const char*, std::string>>{{"CN", "Developer ID Certification Authority"},
                                                                       {"OU", "G2"}, {"O", "Tandrel Tests"}, {"C", "US"}}
                    : std::vector<std::pair<const char*, std::string>>{
                          {"CN", "Apple Worldwide Developer Relations Certification Authority"},
                          {"OU", "G5"}, {"O", "Tandrel Tests"}, {"C", "US"}};
    X509* intermediate = makeCertificate(intermediateKey, state_->root, state_->key, intermediateSubject,
                                         CertificateRole::intermediate,
                                         developerId ? "1.2.840.113635.100.6.2.6" : "1.2.840.113635.100.6.2.1",
                                         profile.criticalIntermediateMarker);
    std::vector<std::pair<const char*, std::string>> subject;
    if (developerId) {
        // An empty team drops the UID, the OU and the bracketed suffix. With the name "Foo" and
        // team "ABCDE12345" the default common name is "Developer ID Application: Foo
        // (ABCDE12345)".
        if (!team.empty()) subject.emplace_back("UID", team);
        subject.emplace_back("CN", profile.commonName.value_or((installer ? "Developer ID Installer: " : "Developer ID Application: ") +
                                                               name + (team.empty() ? "" : " (" + team + ")")));
        if (!team.empty()) subject.emplace_back("OU", team);
        subject.emplace_back("O", name);
    } else {
        // Certificates of this kind carry fixed names; the team and name passed in do not appear
        // in them.
        subject.emplace_back("CN", profile.commonName.value_or("Apple Mac OS Application Signing"));
        subject.emplace_back("OU", "Tandrel Tests Store");
        subject.emplace_back("O", "Tandrel Tests");
    }
    subject.emplace_back("C", "US");
    // The installer case is tested first because developerId is true for it as well.
    X509* leaf = makeCertificate(key, intermediate, intermediateKey, subject, CertificateRole::leaf,
                                 installer     ? "1.2.840.113635.100.6.1.14"
                                 : developerId ? "1.2.840.113635.100.6.1.13"
                                               : "1.2.840.113635.100.6.1.9",
                                 profile.criticalLeafMarker, profile.otherCriticalExtension);
    // The chain lists issuers from the nearest up to the root and leaves out the leaf, which is
    // held separately.
    TestSigningIdentity identity{pemOf(leaf), pemOf(key), {pemOf(intermediate), pemOf(state_->root)}};
    X509_free(leaf);
    X509_free(intermediate);
    EVP_PKEY_free(key);
    EVP_PKEY_free(intermediateKey);
    return identity;
}

// The root signs this certificate directly, so the chain holds the root alone. Each call makes a
// new key and certificate.
TestSigningIdentity TestCodeSigningAuthority::timestampAuthority() const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    X509* certificate = makeCertificate(key, state_->root, state_->key,
                                        {{"CN", "Tandrel Test Timestamp Authority"}, {"O", "Tandrel Tests"}, {"C", "US"}},
                                        CertificateRole::timestamping);
    TestSigningIdentity identity{pemOf(certificate), pemOf(key), {pemOf(state_->root)}};
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
}

// Signs an executable in place. A thin file is signed as one slice, while a universal file is
// taken apart, signed slice by slice and laid out again, because new signatures change the slices'
// sizes. Without infoPlist or codeResources their slots in the directory stay zero.
void signTestExecutable(const std::filesystem::path& executable, const TestCodeSignerOptions& options,
                        const std::optional<std::string>& infoPlist, const std::optional<std::string>& codeResources) {
    const std::string identifier = options.identifier.value_or(executable.filename().string());
    auto file = MachOFile::read(executable);
    check(file.has_value(), "reading " + executable.string());
    if (!file->isFat()) {
        const auto found = options.slices.find(file->slices().front().architecture);
        // An architecture with no entry gets empty settings, so signSlice falls back to the
        // general options.
        const TestSliceSigning own = found == options.slices.end() ? TestSliceSigning{} : found->second;
        writeAll(executable, signSlice(std::string(file->bytes()), options, own, identifier, infoPlist, codeResources));
        return;
    }
    std::string header;
    putU32(header, 0xCAFEBABE);
    putU32(header, static_cast<std::uint32_t>(file->slices().size()));
    std::string body;
    // The first 16 KiB are set aside for the header and its table, and the slices follow.
    std::uint64_t offset = 0x4000;
    for (const MachOSlice& slice : file->slices()) {
        const std::string_view original = file->sliceBytes(slice);
        const auto found = options.slices.find(slice.architecture);
        const TestSliceSigning own = found == options.slices.end() ? TestSliceSigning{} : found->second;
        const std::string signedSlice = signSlice(std::string(original), options, own, identifier, infoPlist, codeResources);
        std::uint32_t subtype = 0;
        // Reads the little-endian subtype from bytes 8 to 11 of the slice, highest byte first, so
        // 03 00 00 00 gives 3.
        for (int i = 3; i >= 0; --i) subtype = (subtype << 8) | static_cast<std::uint8_t>(original[8 + i]);
        putU32(header, slice.cpuType);
        putU32(header, subtype);
        putU32(header, static_cast<std::uint32_t>(offset));
        putU32(header, static_cast<std::uint32_t>(signedSlice.size()));
        // The alignment as a power of two: 2^14 is 0x4000, the boundary that the offsets are
        // rounded to.
        putU32(header, 14);
        // Fills the gap after the previous slice. `body` does not include the header, hence the
        // subtraction.
        body.resize(offset - 0x4000, '\0');
        body += signedSlice;
        // Moves to the next 16 KiB boundary: a first slice of 0x5000 bytes ends at 0x9000, so the
        // second starts at 0xC000.
        offset = (0x4000 + body.size() + 0x3FFF) / 0x4000 * 0x4000;
    }
    // Padding puts the body exactly at the offset recorded for the first slice.
    header.resize(0x4000, '\0');
    writeAll(executable, header + body);
}

// Signs a bundle whose Info.plist names its main executable. Nested code has to be signed already,
// since its signature is read for the seal. Files under Contents must not change afterwards, or
// they will no longer match the hashes recorded here.
void signTestBundle(const std::filesystem::path& bundle, const TestCodeSignerOptions& options) {
    const std::filesystem::path contents = bundle / "Contents";
    const std::string infoPlist = readAll(contents / "Info.plist");
    auto plist = readPropertyList(infoPlist);
    check(plist.has_value() && plist->stringAt("CFBundleExecutable") != nullptr, "reading Info.plist");
    const std::string executableName = *plist->stringAt("CFBundleExecutable");
    const std::filesystem::path executable = contents / "MacOS" / executableName;

    PropertyList::Dictionary files2;
    // The set merges both lists, so a path named in each of them is sealed once.
    std::set<std::string> nested(options.nestedCode.begin(), options.nestedCode.end());
    nested.insert(options.nestedCodeByRequirement.begin(), options.nestedCodeByRequirement.end());
    for (const auto& relative : nested) {
        auto code = StaticCode::createWithPath(contents / relative);
        check(code.has_value(), "opening nested code " + relative);
        auto information = code->signingInformation();
        auto requirement = code->designatedRequirement(CodeSigningAnchors());
        check(information && requirement, "reading nested code " + relative);
        // Nested code is sealed by the requirement it must meet and not by hashes of its files.
        PropertyList::Dictionary entry{{"requirement", PropertyList::string(requirement->text())}};
        // Paths in nestedCode are also tied to one exact build. Those listed only by requirement
        // could be replaced by another build that meets it.
        if (std::ranges::find(options.nestedCode, relative) != options.nestedCode.end())
            entry["cdhash"] = PropertyList::data(information->cdhash);
        files2[relative] = PropertyList::dictionary(std::move(entry));
    }
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(contents); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string relative = relativeGeneric(it->path(), contents);
        // The walk stays out of nested code, whose own signature answers for its files.
        if (nested.count(relative) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        // The code directory hashes Info.plist and the main executable itself, and the signature
        // folder cannot be sealed because it holds the seal.
        if (relative == "Info.plist" || relative == "MacOS/" + executableName || relative.rfind("_CodeSignature", 0) == 0) continue;
        // Links are tested first because is_regular_file follows them. The link's target path is
        // sealed, not the content it leads to.
        if (it->is_symlink()) {
            files2[relative] = PropertyList::dictionary({{"symlink", PropertyList::string(std::filesystem::read_symlink(it->path()).string())}});
        } else if (it->is_regular_file()) {
            const std::string bytes = readAll(it->path());
            PropertyList::Dictionary entry{{"hash", PropertyList::data(codeHash(CodeHashType::sha1, bytes))}};
            // With sha1OnlySeal the entry keeps just the SHA-1 hash, so a test can see how a
            // reader treats a seal without SHA-256.
            if (!options.sha1OnlySeal) entry["hash2"] = PropertyList::data(codeHash(CodeHashType::sha256, bytes));
            for (const auto& optional : options.optionalResources)
                if (optional == relative) entry["optional"] = PropertyList::boolean(true);
            files2[relative] = PropertyList::dictionary(std::move(entry));
        }
    }
    // An optional resource that is not on disk still gets an entry. Its hash is 32 bytes of
    // filler, as there is no content to hash.
    for (const auto& optional : options.optionalResources)
        if (files2.count(optional) == 0)
            files2[optional] = PropertyList::dictionary({{"hash2", PropertyList::data(std::string(32, '\0'))},
                                                         {"optional", PropertyList::boolean(true)}});
    // When several patterns match a path, the one with the greater weight decides. The rules are
    // only recorded in the seal; the walk above does not consult them.
    PropertyList::Dictionary rules2{
        {"^.*", PropertyList::boolean(true)},
        {"^Info\\.plist$", PropertyList::dictionary({{"omit", PropertyList::boolean(true)}, {"weight", PropertyList::integer(20)}})},
        {"^(.*/)?\\.DS_Store$", PropertyList::dictionary({{"omit", PropertyList::boolean(true)}, {"weight", PropertyList::integer(2000)}})},
    };
    // Weight 100 places these above the catch-all and the Info.plist rule, but below the one for
    // .DS_Store.
    for (const auto& rule : options.omitRules)
        rules2[rule] = PropertyList::dictionary({{"omit", PropertyList::boolean(true)}, {"weight", PropertyList::integer(100)}});
    const PropertyList seal = PropertyList::dictionary({{"files", PropertyList::dictionary()},
                                                        {"files2", PropertyList::dictionary(std::move(files2))},
                                                        {"rules", PropertyList::dictionary()},
                                                        {"rules2", PropertyList::dictionary(std::move(rules2))}});
    auto sealBytes = writePropertyList(seal, PlistFormat::xml);
    check(sealBytes.has_value(), "writing CodeResources");
    std::filesystem::create_directories(contents / "_CodeSignature");
    // The very bytes written here are passed on for hashing, so the file and its slot in the code
    // directory agree.
    writeAll(contents / "_CodeSignature" / "CodeResources", *sealBytes);
    // Only a file that is not Mach-O takes the detached route. Any other read error falls through
    // to signTestExecutable, which reads the file again and throws.
    if (auto file = MachOFile::read(executable); !file && file.error().kind == MachOError::Kind::notMachO) {
        signDetached(contents, executable, options, infoPlist, *sealBytes);
        return;
    }
    signTestExecutable(executable, options, infoPlist, *sealBytes);
}

std::filesystem::path makeTeamSignedFixtureBundle(const std::filesystem::path& folder, const TestCodeSigningAuthority& authority,
                                                  const std::string& team, const std::vector<std::string>& architectures,
                                                  const std::optional<std::pair<std::string, std::string>>& versionAndBuild) {
    std::filesystem::create_directories(folder);
    // The fixture must come with a signature command in every slice, because signSlice replaces a
    // signature and cannot add the command.
    const auto bundle = makeSignedFixtureBundle(folder, "Fixture", architectures);
    // Rewrites Info.plist before signing, since its hash goes into the code directory. The two
    // values are inserted as they are, so they must not contain XML markup characters.
    if (versionAndBuild)
        writeAll(bundle / "Contents" / "Info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                 "<key>CFBundleIdentifier</key><string>com.example.fixture</string>"
                 "<key>CFBundleExecutable</key><string>Fixture</string><key>CFBundleName</key><string>Fixture</string>"
                 "<key>CFBundlePackageType</key><string>APPL</string>"
                 "<key>CFBundleShortVersionString</key><string>" + versionAndBuild->first + "</string>"
                 "<key>CFBundleVersion</key><string>" + versionAndBuild->second + "</string></dict></plist>\n");
    std::filesystem::create_directories(bundle / "Contents" / "Resources");
    // Gives the seal an ordinary resource to cover, which a test can then alter or remove.
    writeAll(bundle / "Contents" / "Resources" / "a.txt", "sealed");
    TestCodeSignerOptions options;
    options.identifier = "com.example.fixture";
    options.teamIdentifier = team;
    options.identity = authority.issue(team);
    // Signing comes after all the edits and replaces the signature that the fixture came with.
    signTestBundle(bundle, options);
    return bundle;
}

}  // namespace tandrel::test

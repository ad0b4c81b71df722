/*
 * Assembles a XAR package in memory and writes it to disk in one go. The heap begins with zeroed
 * slots for the checksum and the signatures, so offsets in the table of contents are final before
 * anything is signed. TocBuilder grows the table's XML and the heap side by side, one stored file
 * at a time. The finished table is then compressed and hashed, the hash is signed, and the results
 * overwrite the slots without moving the bytes behind them. Library calls that fail are reported
 * through check, which throws.
 */
#include "support/FlatPackageWriter.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <zlib.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/Crypto.h"

namespace tandrel::test {

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("flat package writer: " + what + " failed");
}

// Reads the first certificate in the text. The BIO only borrows the bytes of `pem`, so it is freed
// before returning, while the certificate belongs to the caller, who frees it with X509_free.
X509* readCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(certificate != nullptr, "reading a certificate");
    return certificate;
}

EVP_PKEY* readKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    check(key != nullptr, "reading a key");
    return key;
}

// Given a null output pointer, i2d_X509 allocates the buffer itself, so it is copied and then
// released with OPENSSL_free. The certificate stays with the caller.
std::string derOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    check(length > 0, "encoding a certificate");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

// Returns the 32 raw digest bytes, as the checksum slot and the signing calls need them; the table
// of contents takes them through hexOf.
std::string sha256Of(const std::string& bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string hexOf(const std::string& bytes) { return toHex(bytes); }

// compressBound gives the worst-case size, so compress2 has room even for data that does not
// shrink. `size` goes in as the capacity and comes back as the bytes written, hence the final
// resize.
std::string zlibCompressed(const std::string& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    check(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                    static_cast<uLong>(bytes.size()), 9) == Z_OK,
          "zlib");
    out.resize(size);
    return out;
}

// Looks at input characters only, so the ampersand of a replacement is not escaped again.
// Apostrophes pass unchanged, which means attribute values built from the result must stand in
// double quotes.
std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// The write callback of libarchive; `data` is the string handed to archive_write_open. Returning
// the full length tells the library that the whole block was taken.
la_ssize_t appendTo(struct archive*, void* data, const void* buffer, size_t length) {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

std::string cpioOf(const std::vector<TestPayloadEntry>& entries, bool gzip) {
    std::string out;
    struct archive* writer = archive_write_new();
    archive_write_set_format_cpio(writer);
    if (gzip) archive_write_add_filter_gzip(writer);
    // Without this the last block would be padded to the full block size, leaving extra bytes
    // after the end of the archive.
    archive_write_set_bytes_in_last_block(writer, 1);
    check(archive_write_open(writer, &out, nullptr, &appendTo, nullptr) == ARCHIVE_OK, "opening the payload");
    for (const TestPayloadEntry& item : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_perm(entry, item.mode);
        // A fixed time keeps the entry headers the same from run to run.
        archive_entry_set_mtime(entry, 1700000000, 0);
        // Only the file case below replaces this with a length; the other types carry no data of
        // their own.
        archive_entry_set_size(entry, 0);
        switch (item.type) {
        case TestPayloadEntry::Type::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case TestPayloadEntry::Type::directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case TestPayloadEntry::Type::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        case TestPayloadEntry::Type::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        const int header = archive_write_header(writer, entry);
        // ARCHIVE_WARN still means that the header was written, so an unusual entry does not stop
        // the package from being built.
        check(header == ARCHIVE_OK || header == ARCHIVE_WARN, "a payload header");
        if (item.type == TestPayloadEntry::Type::file && !item.content.empty())
            check(archive_write_data(writer, item.content.data(), item.content.size()) == static_cast<la_ssize_t>(item.content.size()),
                  "payload data");
        archive_entry_free(entry);
    }
    // Closing writes the cpio trailer and flushes the gzip filter; `out` is complete only after
    // this.
    check(archive_write_close(writer) == ARCHIVE_OK, "closing the payload");
    archive_write_free(writer);
    return out;
}

// Big-endian, highest byte first: 4096 becomes six zero bytes, then 0x10 and 0x00.
void putU64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The chunked form: "pbzx", the chunk size, then per chunk its decoded size, stored size and xz bytes.
std::string pbzxOf(const std::string& cpio) {
    constexpr std::size_t kChunk = 4096;
    std::string out = "pbzx";
    putU64(out, kChunk);
    // Each chunk is a complete xz stream and the last one takes the remainder: 10000 bytes give
    // chunks of 4096, 4096 and 1808.
    for (std::size_t start = 0; start < cpio.size(); start += kChunk) {
        const std::string piece = cpio.substr(start, kChunk);
        std::string xz(lzma_stream_buffer_bound(piece.size()), '\0');
        std::size_t position = 0;
        // The buffer has the worst-case size, and `position` ends as the number of bytes really
        // used. It must be cut to that before its size is written in front of the chunk.
        check(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(piece.data()),
                                      piece.size(), reinterpret_cast<std::uint8_t*>(xz.data()), &position, xz.size()) == LZMA_OK,
              "xz");
        xz.resize(position);
        putU64(out, piece.size());
        putU64(out, xz.size());
        out += xz;
    }
    return out;
}

// An RFC 3161 token from the authority over the SHA-256 of `signature`.
std::string timestampToken(const TestSigningIdentity& authority, const std::string& signature) {
    X509* certificate = readCertificate(authority.certificatePem);
    EVP_PKEY* key = readKey(authority.privateKeyPem);
    TS_RESP_CTX* context = TS_RESP_CTX_new();
    // The request names no policy, so the response uses this default one; the 1 accepts dotted
    // numbers only.
    ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    // TS_RESP_CTX_set_signer_cert refuses a certificate that is not meant for timestamping, so the
    // authority needs one issued for that purpose.
    check(context && policy && TS_RESP_CTX_set_signer_cert(context, certificate) == 1 && TS_RESP_CTX_set_signer_key(context, key) == 1 &&
              TS_RESP_CTX_set_def_policy(context, policy) == 1 && TS_RESP_CTX_add_md(context, EVP_sha256()) == 1 &&
              TS_RESP_CTX_set_signer_digest(context, EVP_sha256()) == 1,
          "timestamp authority");
    TS_REQ* request = TS_REQ_new();
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    const std::string digest = sha256Of(signature);
    // The setters for the algorithm and the imprint copy what they get, which is why both objects
    // are still freed separately below. Asking for the certificate puts the authority's own into
    // the token, where a verifier can find it.
    check(TS_REQ_set_version(request, 1) == 1 && TS_MSG_IMPRINT_set_algo(imprint, algorithm) == 1 &&
              TS_MSG_IMPRINT_set_msg(imprint, reinterpret_cast<unsigned char*>(const_cast<char*>(digest.data())),
                                     static_cast<int>(digest.size())) == 1 &&
              TS_REQ_set_msg_imprint(request, imprint) == 1 && TS_REQ_set_cert_req(request, 1) == 1,
          "timestamp request");
    BIO* requestBio = BIO_new(BIO_s_mem());
    check(i2d_TS_REQ_bio(requestBio, request) == 1, "encoding the timestamp request");
    TS_RESP* response = TS_RESP_create_response(context, requestBio);
    PKCS7* token = response ? TS_RESP_get_token(response) : nullptr;
    // A rejected request also yields a response, but one without a token. The token belongs to the
    // response, so it is encoded before the response is freed.
    check(token != nullptr, "timestamp response");
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(token, &der);
    check(length > 0, "encoding the timestamp token");
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    TS_RESP_free(response);
    BIO_free(requestBio);
    TS_MSG_IMPRINT_free(imprint);
    X509_ALGOR_free(algorithm);
    TS_REQ_free(request);
    ASN1_OBJECT_free(policy);
    TS_RESP_CTX_free(context);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return out;
}

// Signs `checksum` as a finished SHA-256 digest: EVP_PKEY_sign does not hash its input, and naming
// the digest type only selects the prefix that PKCS#1 v1.5 padding wraps around it. The first
// call, without an output buffer, asks for the size; the second one signs.
std::string rsaSignature(const TestSigningIdentity& identity, const std::string& checksum) {
    EVP_PKEY* key = readKey(identity.privateKeyPem);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t length = 0;
    check(context && EVP_PKEY_sign_init(context) == 1 && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
              EVP_PKEY_sign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(checksum.data()), checksum.size()) == 1,
          "RSA signing");
    std::string out(length, '\0');
    check(EVP_PKEY_sign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                        reinterpret_cast<const unsigned char*>(checksum.data()), checksum.size()) == 1,
          "RSA signing");
    out.resize(length);
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(key);
    return out;
}

// Unlike rsaSignature, this treats the checksum as content, which CMS_sign hashes again. The
// content is detached, so a verifier must supply the same 32 bytes. The order matters: the
// timestamp covers the signature value, so the token can be made only once the signature exists.
std::string cmsSignature(const TestSigningIdentity& identity, const TestSigningIdentity& authority, const std::string& checksum) {
    X509* leaf = readCertificate(identity.certificatePem);
    EVP_PKEY* key = readKey(identity.privateKeyPem);
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& pem : identity.chainPems) sk_X509_push(chain, readCertificate(pem));
    BIO* data = BIO_new_mem_buf(checksum.data(), static_cast<int>(checksum.size()));
    CMS_ContentInfo* cms = CMS_sign(leaf, key, chain, data, CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP);
    check(cms != nullptr, "CMS signing");
    // CMS_sign was given one certificate and key, so the only signer is at index 0. The signer and
    // its signature value belong to `cms` and are not freed here.
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    const std::string token = timestampToken(
        authority, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<std::size_t>(ASN1_STRING_length(value))));
    // An unsigned attribute lies outside what the signature covers, so adding it afterwards leaves
    // the signature valid. The token is already an encoded SEQUENCE and goes in as it is.
    check(CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                        static_cast<int>(token.size())) == 1,
          "timestamp attribute");
    BIO* out = BIO_new(BIO_s_mem());
    i2d_CMS_bio(out, cms);
    char* bytes = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied before the BIO is
    // freed.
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

// The table of contents is written while the heap is laid out after the signature slots.
struct TocBuilder {
    std::string xml;
    // Holds the reserved slots first, then the stored files; its length is the offset of the next
    // file.
    std::string heap;
    // Files and folders draw from the same counter, so no two elements share an id.
    int nextId = 1;

    // The offset is taken before the bytes are appended, so the XML has to be built first. In an
    // unsigned package the first file starts at 32, after the checksum; with an RSA signature it
    // starts at 288, and with the CMS slot too at 16672. The archived checksum covers the stored
    // bytes and the extracted one the original bytes, so the two are equal when `compress` is
    // false.
    void file(const std::string& name, const std::string& bytes, bool compress, unsigned mode = 0644) {
        const std::string stored = compress ? zlibCompressed(bytes) : bytes;
        char modeText[16];
        std::snprintf(modeText, sizeof modeText, "%04o", mode);
        xml += "<file id=\"" + std::to_string(nextId++) + "\"><name>" + xmlEscaped(name) + "</name><type>file</type><mode>" +
               modeText + "</mode><data><length>" + std::to_string(bytes.size()) + "</length><offset>" +
               std::to_string(heap.size()) + "</offset><size>" + std::to_string(stored.size()) +
               "</size><encoding style=\"" + (compress ? "application/x-gzip" : "application/octet-stream") +
               "\"/><archived-checksum style=\"sha256\">" + hexOf(sha256Of(stored)) +
               "</archived-checksum><extracted-checksum style=\"sha256\">" + hexOf(sha256Of(bytes)) +
               "</extracted-checksum></data></file>";
        heap += stored;
    }
    // Leaves the element open, so files added next are nested in this folder until closeFolder.
    // Each call needs its matching closeFolder, or the table is not well-formed XML.
    void openFolder(const std::string& name) {
        xml += "<file id=\"" + std::to_string(nextId++) + "\"><name>" + xmlEscaped(name) + "</name><type>directory</type><mode>0755</mode>";
    }
    void closeFolder() { xml += "</file>"; }
};

// Puts the signing certificate first and then the chain in the order given, each as base64 of its
// DER form.
std::string keyInfo(const TestSigningIdentity& identity) {
    std::string out = "<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>";
    X509* leaf = readCertificate(identity.certificatePem);
    out += "<X509Certificate>" + base64Encode(derOf(leaf)) + "</X509Certificate>";
    X509_free(leaf);
    for (const auto& pem : identity.chainPems) {
        X509* certificate = readCertificate(pem);
        out += "<X509Certificate>" + base64Encode(derOf(certificate)) + "</X509Certificate>";
        X509_free(certificate);
    }
    return out + "</X509Data></KeyInfo>";
}

}  // namespace

std::vector<TestPayloadEntry> payloadEntriesOf(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<TestPayloadEntry> out;
    std::string path = ".";
    // Parent folders come before their contents: the prefix "Applications/Demo.app" yields
    // "./Applications" here, and "./Applications/Demo.app" follows after the loop.
    for (const auto& piece : std::filesystem::path(prefix).parent_path()) {
        path += "/" + piece.string();
        out.push_back(TestPayloadEntry::folder(path));
    }
    const std::string base = "./" + prefix;
    out.push_back(TestPayloadEntry::folder(base));
    for (auto it = std::filesystem::recursive_directory_iterator(folder); it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string name = base + "/" + it->path().lexically_relative(folder).string();
        // symlink_status describes the link itself, and the iterator does not descend into linked
        // folders by default, so a link to a folder is stored as one link entry.
        const auto status = std::filesystem::symlink_status(it->path());
        if (std::filesystem::is_symlink(status)) {
            out.push_back(TestPayloadEntry::link(name, std::filesystem::read_symlink(it->path()).string()));
        } else if (std::filesystem::is_directory(status)) {
            out.push_back(TestPayloadEntry::folder(name));
        } else {
            std::ifstream stream(it->path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
            // The mask drops the setuid, setgid and sticky bits.
            out.push_back(TestPayloadEntry::file(name, bytes, static_cast<unsigned>(status.permissions()) & 0777));
        }
    }
    return out;
}

// The pbzx form compresses its chunks itself, so it gets a plain cpio without gzip.
std::string testPayloadArchive(const std::vector<TestPayloadEntry>& entries, TestPackageComponent::Compression compression) {
    return compression == TestPackageComponent::Compression::gzip ? cpioOf(entries, true) : pbzxOf(cpioOf(entries, false));
}

void writeTestFlatPackage(const std::filesystem::path& file, const TestFlatPackage& package) {
    constexpr std::size_t kChecksumSize = 32;
    // The slot has a fixed size because the table must state it before the signature exists: the
    // signature depends on the checksum of that same table.
    constexpr std::size_t kCmsSlot = 16384;
    // 256 bytes is the signature size of a 2048-bit RSA key; a key of another size fails the size
    // check below.
    const std::size_t rsaSize = package.identity ? 256 : 0;
    const std::size_t cmsSize = package.identity && package.timestampAuthority ? kCmsSlot : 0;

    TocBuilder files;
    // Reserving the slots before the first file is added is what makes the recorded offsets right.
    files.heap.assign(kChecksumSize + rsaSize + cmsSize, '\0');
    if (package.distribution)
        files.file("Distribution", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<installer-gui-script minSpecVersion=\"2\"/>\n", true);
    for (const TestPackageComponent& component : package.components) {
        // With an empty folder name the component's files land at the top level of the table.
        if (!component.folder.empty()) files.openFolder(component.folder);
        std::string info = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info format-version=\"2\" identifier=\"" +
                           xmlEscaped(component.identifier) + "\" version=\"" + xmlEscaped(component.version) + "\"";
        if (component.installLocation) info += " install-location=\"" + xmlEscaped(*component.installLocation) + "\"";
        info += " auth=\"root\">\n  <payload numberOfFiles=\"" +
                std::to_string(component.payload ? component.payload->size() : 0) + "\" installKBytes=\"1\"/>\n</pkg-info>\n";
        files.file("PackageInfo", info, true);
        files.file("Bom", "BOMStore", true);
        // The archive is already compressed, so it is stored unchanged.
        if (component.payload) files.file("Payload", testPayloadArchive(*component.payload, component.compression), false);
        if (!component.scripts.empty()) files.file("Scripts", testPayloadArchive(component.scripts, TestPackageComponent::Compression::gzip), false);
        if (!component.folder.empty()) files.closeFolder();
    }

    std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n  <checksum style=\"sha256\"><offset>0</offset><size>32</size></checksum>\n"
                      "  <creation-time>2026-12-15T12:00:00</creation-time>\n";
    if (package.identity) {
        toc += "  <signature style=\"RSA\"><offset>" + std::to_string(kChecksumSize) + "</offset><size>" + std::to_string(rsaSize) +
               "</size>" + keyInfo(*package.identity) + "</signature>\n";
        if (cmsSize > 0)
            toc += "  <x-signature style=\"CMS\"><offset>" + std::to_string(kChecksumSize + rsaSize) + "</offset><size>" +
                   std::to_string(cmsSize) + "</size>" + keyInfo(*package.identity) + "</x-signature>\n";
    }
    toc += "  " + files.xml + "\n </toc>\n</xar>\n";
    // The edit runs before compression and hashing, so the checksum and signatures match the
    // edited table. Heap offsets are not recalculated after it.
    if (package.editToc) package.editToc(toc);

    const std::string compressedToc = zlibCompressed(toc);
    // The checksum covers the table's compressed bytes, not its XML.
    const std::string checksum = sha256Of(compressedToc);
    std::string heap = files.heap;
    heap.replace(0, kChecksumSize, checksum);
    if (package.identity) {
        const std::string rsa = rsaSignature(*package.identity, checksum);
        // The table has already declared this size, and a different length would shift everything
        // behind the slot.
        check(rsa.size() == rsaSize, "RSA signature size");
        heap.replace(kChecksumSize, rsaSize, rsa);
        if (cmsSize > 0) {
            const std::string cms = cmsSignature(*package.identity, *package.timestampAuthority, checksum);
            // A shorter signature is fine: only its own bytes are replaced, and the rest of the
            // slot stays zero.
            check(cms.size() <= cmsSize, "CMS signature size");
            heap.replace(kChecksumSize + rsaSize, cms.size(), cms);
        }
    }

    std::string header;
    // The header takes 36 bytes: 4 of magic, 2 each for header size and version, 8 each for the
    // two table sizes, 4 for the algorithm and 8 for its name. Numbers are big-endian.
    header += "xar!";
    header += static_cast<char>(0);
    header += static_cast<char>(36);  // header size: 28 and the checksum name
    header += static_cast<char>(0);
    header += static_cast<char>(1);  // version
    // The compressed size comes first, then the size of the XML.
    putU64(header, compressedToc.size());
    putU64(header, toc.size());
    // The explicit lengths keep the zero bytes, at which a plain literal would end.
    header += std::string("\0\0\0\3", 4);  // checksum algorithm: named
    header += std::string("sha256\0\0", 8);

    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    // Heap offsets count from the end of the compressed table, so the heap must follow it without
    // a gap.
    stream << header << compressedToc << heap;
    check(static_cast<bool>(stream), "writing " + file.string());
}

}  // namespace tandrel::test

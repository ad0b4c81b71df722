#include "support/TestCodeSigner.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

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
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                     -1, -1, 0) == 1,
          "subject name");
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr && X509_add_ext(cert, extension, -1) == 1, "certificate extension");
    X509_EXTENSION_free(extension);
}

X509* makeCertificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, const std::vector<std::pair<const char*, std::string>>& subject) {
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
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* authority = issuer ? issuer : cert;
    if (issuer == nullptr) {
        addExtension(cert, authority, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, authority, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, authority, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, authority, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, authority, NID_ext_key_usage, "codeSigning");
    }
    addExtension(cert, authority, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "certificate signing");
    return cert;
}

void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void putU64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void setU32le(std::string& bytes, std::uint64_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
void setU64le(std::string& bytes, std::uint64_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string cmsSign(const TestSigningIdentity& identity, const std::string& content) {
    BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    X509* leaf = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    check(leaf && key, "loading the signing identity");
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& pem : identity.chainPems) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        sk_X509_push(chain, PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
    }
    BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    CMS_ContentInfo* cms = CMS_sign(leaf, key, chain, data, CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP);
    check(cms != nullptr, "CMS signing");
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

std::string blob(std::uint32_t magic, const std::string& payload) {
    std::string out;
    putU32(out, magic);
    putU32(out, static_cast<std::uint32_t>(8 + payload.size()));
    return out + payload;
}

constexpr std::uint32_t kSpecialSlots = 5;
constexpr std::uint64_t kPage = 4096;

std::string signSlice(std::string slice, const TestCodeSignerOptions& options, const std::string& identifier,
                      const std::optional<std::string>& infoPlist, const std::optional<std::string>& codeResources) {
    auto parsed = MachOFile::parse(slice);
    check(parsed.has_value() && parsed->slices().size() == 1, "reading the slice");
    const MachOSlice& info = parsed->slices()[0];
    check(info.codeSignature.has_value(), "finding LC_CODE_SIGNATURE (link with a linker signature)");
    const std::uint64_t dataOffset = info.codeSignature->dataOffset;
    const MachOSegment* linkEdit = info.segment("__LINKEDIT");
    const MachOSegment* text = info.segment("__TEXT");
    check(linkEdit && text, "finding __LINKEDIT and __TEXT");

    std::optional<CodeRequirement> designated;
    if (options.designatedRequirement) {
        auto compiled = CodeRequirement::compile(*options.designatedRequirement);
        check(compiled.has_value(), "compiling the designated requirement");
        designated = std::move(*compiled);
    }
    const std::string requirements = CodeRequirement::requirementSetBlob(designated);
    const std::optional<std::string> entitlements =
        options.entitlements ? std::optional(blob(EmbeddedSignature::kEntitlementsMagic, *options.entitlements)) : std::nullopt;

    const std::string team = options.teamIdentifier.value_or("");
    const std::uint64_t codeSlots = (dataOffset + kPage - 1) / kPage;
    const std::uint64_t identOffset = 88;
    const std::uint64_t teamOffset = team.empty() ? 0 : identOffset + identifier.size() + 1;
    const std::uint64_t hashOffset = identOffset + identifier.size() + 1 + (team.empty() ? 0 : team.size() + 1) + kSpecialSlots * 32;
    const std::uint64_t directoryLength = hashOffset + codeSlots * 32;
    std::size_t cmsReserve = 0;
    if (options.identity) cmsReserve = cmsSign(*options.identity, std::string(directoryLength, 'x')).size() + 512;
    const std::uint32_t blobCount = 2 + (entitlements ? 1 : 0) + (options.identity ? 1 : 0);
    std::uint64_t reserved = 12 + 8 * blobCount + directoryLength + requirements.size() +
                             (entitlements ? entitlements->size() : 0) + (options.identity ? 8 + cmsReserve : 0);
    reserved = (reserved + 15) / 16 * 16;

    // The header first: the page hashes cover it.
    slice.resize(dataOffset);
    setU32le(slice, info.codeSignature->commandOffset + 12, static_cast<std::uint32_t>(reserved));
    const std::uint64_t linkEditSize = dataOffset + reserved - linkEdit->fileOffset;
    setU64le(slice, linkEdit->commandOffset + 48, linkEditSize);
    setU64le(slice, linkEdit->commandOffset + 32, (linkEditSize + 0x3FFF) / 0x4000 * 0x4000);

    std::string directory;
    putU32(directory, CodeDirectory::kMagic);
    putU32(directory, static_cast<std::uint32_t>(directoryLength));
    putU32(directory, 0x20400);
    putU32(directory, options.identity ? 0 : codeDirectoryFlag::kAdHoc);
    putU32(directory, static_cast<std::uint32_t>(hashOffset));
    putU32(directory, static_cast<std::uint32_t>(identOffset));
    putU32(directory, kSpecialSlots);
    putU32(directory, static_cast<std::uint32_t>(codeSlots));
    putU32(directory, static_cast<std::uint32_t>(dataOffset));
    directory += static_cast<char>(32);  // hash size
    directory += static_cast<char>(2);   // SHA-256
    directory += static_cast<char>(0);   // platform
    directory += static_cast<char>(12);  // 4 KiB pages
    putU32(directory, 0);                // spare
    putU32(directory, 0);                // scatter
    putU32(directory, static_cast<std::uint32_t>(teamOffset));
    putU32(directory, 0);  // spare
    putU64(directory, 0);  // 64-bit code limit
    putU64(directory, text->fileOffset);
    putU64(directory, text->fileSize);
    putU64(directory, info.fileType == 2 ? 1 : 0);
    directory += identifier + '\0';
    if (!team.empty()) directory += team + '\0';
    const std::string zero(32, '\0');
    const std::string specials[kSpecialSlots] = {
        entitlements ? codeHash(CodeHashType::sha256, *entitlements) : zero,  // slot 5
        zero,                                                                  // slot 4
        codeResources ? codeHash(CodeHashType::sha256, *codeResources) : zero,  // slot 3
        codeHash(CodeHashType::sha256, requirements),                           // slot 2
        infoPlist ? codeHash(CodeHashType::sha256, *infoPlist) : zero,          // slot 1
    };
    for (const auto& hash : specials) directory += hash;
    for (std::uint64_t page = 0; page < codeSlots; ++page)
        directory += codeHash(CodeHashType::sha256, std::string_view(slice).substr(page * kPage, std::min(kPage, dataOffset - page * kPage)));
    check(directory.size() == directoryLength, "laying out the code directory");

    std::vector<std::pair<std::uint32_t, std::string>> blobs = {{EmbeddedSignature::kSlotCodeDirectory, directory},
                                                                {EmbeddedSignature::kSlotRequirements, requirements}};
    if (entitlements) blobs.emplace_back(EmbeddedSignature::kSlotEntitlements, *entitlements);
    if (options.identity) blobs.emplace_back(EmbeddedSignature::kSlotCms, blob(EmbeddedSignature::kCmsWrapperMagic, cmsSign(*options.identity, directory)));
    std::string superBlob;
    std::string body;
    std::uint32_t offset = 12 + 8 * static_cast<std::uint32_t>(blobs.size());
    std::string index;
    for (const auto& [type, bytes] : blobs) {
        putU32(index, type);
        putU32(index, offset + static_cast<std::uint32_t>(body.size()));
        body += bytes;
    }
    putU32(superBlob, EmbeddedSignature::kSuperBlobMagic);
    putU32(superBlob, static_cast<std::uint32_t>(12 + index.size() + body.size()));
    putU32(superBlob, static_cast<std::uint32_t>(blobs.size()));
    superBlob += index + body;
    check(superBlob.size() <= reserved, "reserving space for the signature");
    superBlob.resize(reserved, '\0');
    return slice + superBlob;
}

std::string relativeGeneric(const std::filesystem::path& path, const std::filesystem::path& root) {
    return std::filesystem::relative(path, root).generic_string();
}

}  // namespace

struct TestCodeSigningAuthority::State {
    EVP_PKEY* key = nullptr;
    X509* root = nullptr;
};

TestCodeSigningAuthority::TestCodeSigningAuthority(const std::filesystem::path& folder, const std::string& rootName)
    : state_(new State) {
    state_->key = EVP_EC_gen("P-256");
    check(state_->key != nullptr, "root key generation");
    state_->root = makeCertificate(state_->key, nullptr, state_->key, {{"O", "Tandrel Tests"}, {"CN", rootName}});
    std::filesystem::create_directories(folder);
    rootFile_ = folder / "code-signing-root.pem";
    writeAll(rootFile_, pemOf(state_->root));
}

TestCodeSigningAuthority::~TestCodeSigningAuthority() {
    X509_free(state_->root);
    EVP_PKEY_free(state_->key);
    delete state_;
}

TestSigningIdentity TestCodeSigningAuthority::issue(const std::string& team, const std::string& name) const {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "leaf key generation");
    std::vector<std::pair<const char*, std::string>> subject = {
        {"CN", "Developer ID Application: " + name + (team.empty() ? "" : " (" + team + ")")}};
    if (!team.empty()) subject.emplace_back("OU", team);
    subject.emplace_back("O", name);
    subject.emplace_back("C", "US");
    X509* leaf = makeCertificate(key, state_->root, state_->key, subject);
    TestSigningIdentity identity{pemOf(leaf), pemOf(key), {pemOf(state_->root)}};
    X509_free(leaf);
    EVP_PKEY_free(key);
    return identity;
}

void signTestExecutable(const std::filesystem::path& executable, const TestCodeSignerOptions& options,
                        const std::optional<std::string>& infoPlist, const std::optional<std::string>& codeResources) {
    const std::string identifier = options.identifier.value_or(executable.filename().string());
    auto file = MachOFile::read(executable);
    check(file.has_value(), "reading " + executable.string());
    if (!file->isFat()) {
        writeAll(executable, signSlice(std::string(file->bytes()), options, identifier, infoPlist, codeResources));
        return;
    }
    std::string header;
    putU32(header, 0xCAFEBABE);
    putU32(header, static_cast<std::uint32_t>(file->slices().size()));
    std::string body;
    std::uint64_t offset = 0x4000;
    for (const MachOSlice& slice : file->slices()) {
        const std::string_view original = file->sliceBytes(slice);
        const std::string signedSlice = signSlice(std::string(original), options, identifier, infoPlist, codeResources);
        std::uint32_t subtype = 0;
        for (int i = 3; i >= 0; --i) subtype = (subtype << 8) | static_cast<std::uint8_t>(original[8 + i]);
        putU32(header, slice.cpuType);
        putU32(header, subtype);
        putU32(header, static_cast<std::uint32_t>(offset));
        putU32(header, static_cast<std::uint32_t>(signedSlice.size()));
        putU32(header, 14);
        body.resize(offset - 0x4000, '\0');
        body += signedSlice;
        offset = (0x4000 + body.size() + 0x3FFF) / 0x4000 * 0x4000;
    }
    header.resize(0x4000, '\0');
    writeAll(executable, header + body);
}

void signTestBundle(const std::filesystem::path& bundle, const TestCodeSignerOptions& options) {
    const std::filesystem::path contents = bundle / "Contents";
    const std::string infoPlist = readAll(contents / "Info.plist");
    auto plist = readPropertyList(infoPlist);
    check(plist.has_value() && plist->stringAt("CFBundleExecutable") != nullptr, "reading Info.plist");
    const std::string executableName = *plist->stringAt("CFBundleExecutable");
    const std::filesystem::path executable = contents / "MacOS" / executableName;

    PropertyList::Dictionary files2;
    std::set<std::string> nested(options.nestedCode.begin(), options.nestedCode.end());
    for (const auto& relative : options.nestedCode) {
        auto code = StaticCode::createWithPath(contents / relative);
        check(code.has_value(), "opening nested code " + relative);
        auto information = code->signingInformation();
        auto requirement = code->designatedRequirement(CodeSigningAnchors());
        check(information && requirement, "reading nested code " + relative);
        files2[relative] = PropertyList::dictionary(
            {{"cdhash", PropertyList::data(information->cdhash)}, {"requirement", PropertyList::string(requirement->text())}});
    }
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(contents); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string relative = relativeGeneric(it->path(), contents);
        if (nested.count(relative) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        if (relative == "Info.plist" || relative == "MacOS/" + executableName || relative.rfind("_CodeSignature", 0) == 0) continue;
        if (it->is_symlink()) {
            files2[relative] = PropertyList::dictionary({{"symlink", PropertyList::string(std::filesystem::read_symlink(it->path()).string())}});
        } else if (it->is_regular_file()) {
            const std::string bytes = readAll(it->path());
            PropertyList::Dictionary entry{{"hash", PropertyList::data(codeHash(CodeHashType::sha1, bytes))},
                                           {"hash2", PropertyList::data(codeHash(CodeHashType::sha256, bytes))}};
            for (const auto& optional : options.optionalResources)
                if (optional == relative) entry["optional"] = PropertyList::boolean(true);
            files2[relative] = PropertyList::dictionary(std::move(entry));
        }
    }
    for (const auto& optional : options.optionalResources)
        if (files2.count(optional) == 0)
            files2[optional] = PropertyList::dictionary({{"hash2", PropertyList::data(std::string(32, '\0'))},
                                                         {"optional", PropertyList::boolean(true)}});
    PropertyList::Dictionary rules2{
        {"^.*", PropertyList::boolean(true)},
        {"^Info\\.plist$", PropertyList::dictionary({{"omit", PropertyList::boolean(true)}, {"weight", PropertyList::integer(20)}})},
        {"^(.*/)?\\.DS_Store$", PropertyList::dictionary({{"omit", PropertyList::boolean(true)}, {"weight", PropertyList::integer(2000)}})},
    };
    const PropertyList seal = PropertyList::dictionary({{"files", PropertyList::dictionary()},
                                                        {"files2", PropertyList::dictionary(std::move(files2))},
                                                        {"rules", PropertyList::dictionary()},
                                                        {"rules2", PropertyList::dictionary(std::move(rules2))}});
    auto sealBytes = writePropertyList(seal, PlistFormat::xml);
    check(sealBytes.has_value(), "writing CodeResources");
    std::filesystem::create_directories(contents / "_CodeSignature");
    writeAll(contents / "_CodeSignature" / "CodeResources", *sealBytes);
    signTestExecutable(executable, options, infoPlist, *sealBytes);
}

std::filesystem::path makeTeamSignedFixtureBundle(const std::filesystem::path& folder, const TestCodeSigningAuthority& authority,
                                                  const std::string& team, const std::vector<std::string>& architectures) {
    std::filesystem::create_directories(folder);
    const auto bundle = makeSignedFixtureBundle(folder, "Fixture", architectures);
    std::filesystem::create_directories(bundle / "Contents" / "Resources");
    writeAll(bundle / "Contents" / "Resources" / "a.txt", "sealed");
    TestCodeSignerOptions options;
    options.identifier = "com.example.fixture";
    options.teamIdentifier = team;
    options.identity = authority.issue(team);
    signTestBundle(bundle, options);
    return bundle;
}

}  // namespace tandrel::test

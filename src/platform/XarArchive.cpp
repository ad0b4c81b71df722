/*
 * Opens a xar package, checks its table of contents, and reads entry data on demand from the heap,
 * the area after that table. openUnguarded() reads the header, inflates the table, compares it
 * with its stored checksum and feeds it to TocReader, whose raw texts it then turns into checked
 * entries. Each step bounds the sizes the next one uses. verifySignature() covers the table's
 * checksum, and the table holds the checksums of the data, so contents are tied to the signer only
 * when readData() succeeds as well. Failures come back as XarError values.
 */
#include "platform/XarArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <charconv>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "base/Crypto.h"
#include "base/Text.h"
#include "base/Xml.h"
#include "platform/ByteRange.h"

namespace tandrel {

namespace {

constexpr std::uint32_t kXarMagic = 0x78617221;  // "xar!"
// Size of one read from the heap and of the output buffer for inflating, so that streaming an
// entry takes the same memory whatever its length.
constexpr std::size_t kChunk = 256 * 1024;

XarError failure(XarError::Kind kind, std::string message) { return XarError{kind, std::move(message)}; }

// Matches the exact lower-case names. Null for any other name doubles as the test for an
// unsupported checksum.
const EVP_MD* digestNamed(std::string_view style) {
    if (style == "sha1") return EVP_sha1();
    if (style == "sha256") return EVP_sha256();
    return nullptr;
}

// The whole text has to be a number: "", "12 ", "-1", "+5" and values above 64 bits give nothing.
// With base 8, as for file modes, "755" gives 493.
std::optional<std::uint64_t> parseNumber(std::string_view text, int base = 10) {
    std::uint64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Accepts a single path component, because names are later joined with "/". "a/b" or ".." would
// let an entry point somewhere other than below its parent, and a zero byte would cut the path
// short in C calls.
bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Certificates in the XML are usually broken over several lines, which the strict base64 decoder
// used afterwards is not given to deal with.
std::string withoutWhiteSpace(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
    return out;
}

// Owns an OpenSSL digest context and must not be copied, as each copy would free it. If start()
// fails or is not called, update() does nothing and hex() gives an empty text.
struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool active = false;
    ~DigestContext() { EVP_MD_CTX_free(context); }
    // The assignment is intended: active keeps the outcome that is returned.
    bool start(const EVP_MD* md) { return active = context != nullptr && md != nullptr && EVP_DigestInit_ex(context, md, nullptr) == 1; }
    void update(std::string_view bytes) {
        if (active) EVP_DigestUpdate(context, bytes.data(), bytes.size());
    }
    // Finishes the digest, so call it once, after the last update(). An empty result cannot pass
    // for a match, since the checksums it is compared with are not empty.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!active || EVP_DigestFinal_ex(context, digest, &length) != 1) return {};
        return toHex(std::span<const std::uint8_t>(digest, length));
    }
};

// The table of contents as it is read: one record per <file>, joined into paths at the end.
struct RawFile {
    // Index of the enclosing record in TocReader::files, or -1 at the top level. A parent is
    // recorded before its children, so this is smaller than the record's own index;
    // openUnguarded() relies on that.
    int parent = -1;
    std::string name;
    std::string type;
    std::string link;
    std::string mode;
    bool hasData = false;
    // Numbers stay texts here. openUnguarded() parses them where it can name the entry in the
    // error.
    std::string offset, size, length, encoding;
    std::string archivedStyle, archivedChecksum, extractedStyle, extractedChecksum;
};

// A signature as the table declares it. offset and size are relative to the heap and are checked
// by openUnguarded().
struct RawSignature {
    std::string style;
    std::string offset, size;
    std::vector<std::string> certificates;  // base64
};

class TocReader final : public XmlEventHandler {
public:
    std::vector<RawFile> files;
    std::optional<std::string> checksumStyle, checksumOffset, checksumSize;
    std::vector<RawSignature> signatures;  // "signature" and "x-signature"
    // Runs parallel to signatures and tells openUnguarded() which of the two element names each
    // one had.
    std::vector<std::string> signatureElements;
    bool tooMany = false;
    // The first record whose name cannot stand (reading stops there), and whether the names
    // together grew longer than allowed: judged as each record is read, not after the whole table.
    std::optional<std::string> unsafeName;
    bool namesTooLong = false;

    void startElement(std::string_view name, std::string_view, std::string_view,
                      const std::vector<XmlAttribute>& attributes) override {
        // Text before a child element is dropped, so at an end tag text_ holds just what followed
        // the last tag.
        text_.clear();
        const std::string parent = stack_.empty() ? std::string() : stack_.back();
        if (name == "file") {
            if (files.size() >= XarArchive::kMaxEntries) {
                // No record is added past the limit, but the push below still happens, so that
                // endElement() has something to pop.
                tooMany = true;
            } else {
                RawFile file;
                file.parent = fileStack_.empty() ? -1 : fileStack_.back();
                files.push_back(std::move(file));
                // Keeps pathLengths_ the same length as files; the real length is filled in when
                // the name is read.
                pathLengths_.push_back(0);
            }
            fileStack_.push_back(static_cast<int>(files.size()) - 1);
        } else if ((name == "signature" || name == "x-signature") && parent == "toc") {
            signatures.push_back({attributeValue(attributes, "style").value_or(""), {}, {}, {}});
            signatureElements.emplace_back(name);
            inSignature_ = true;
        } else if (name == "checksum" && parent == "toc") {
            checksumStyle = attributeValue(attributes, "style").value_or("");
        } else if (name == "data" && parent == "file" && current()) {
            current()->hasData = true;
        } else if (stack_.size() >= 2 && parent == "data" && stack_[stack_.size() - 2] == "file" && current()) {
            if (name == "encoding") current()->encoding = attributeValue(attributes, "style").value_or("");
            if (name == "archived-checksum") current()->archivedStyle = attributeValue(attributes, "style").value_or("");
            if (name == "extracted-checksum") current()->extractedStyle = attributeValue(attributes, "style").value_or("");
        }
        // Pushed last, so that the tests above saw the ancestors of this element and not the
        // element itself.
        stack_.emplace_back(name);
    }

    void endElement(std::string_view name, std::string_view, std::string_view) override {
        // Popped first for the same reason: afterwards the top of the stack is the enclosing
        // element, as in startElement().
        stack_.pop_back();
        const std::string parent = stack_.empty() ? std::string() : stack_.back();
        const std::string grand = stack_.size() >= 2 ? stack_[stack_.size() - 2] : std::string();
        if (name == "file") {
            if (current() && !unsafeName && !isPlainName(current()->name)) unsafeName = current()->name;
            fileStack_.pop_back();
        } else if ((name == "signature" || name == "x-signature") && parent == "toc") {
            inSignature_ = false;
        } else if (inSignature_ && !signatures.empty()) {
            // offset and size have to be direct children of the signature, whereas certificates
            // are taken at any depth within it.
            if (grand == "toc" && (parent == "signature" || parent == "x-signature")) {
                if (name == "offset") signatures.back().offset = text_;
                if (name == "size") signatures.back().size = text_;
            }
            if (name == "X509Certificate") signatures.back().certificates.push_back(text_);
        } else if (parent == "checksum" && grand == "toc") {
            if (name == "offset") checksumOffset = text_;
            if (name == "size") checksumSize = text_;
        } else if (parent == "file" && current()) {
            if (name == "name") {
                current()->name = text_;
                // Checked as soon as the name is known, so that reading stops before the children
                // are recorded.
                if (!isPlainName(text_)) unsafeName = text_;
                // The length of the joined path is the parent's length, one for the slash, and the
                // name. With "a" holding "bc" the lengths are 1 and 1 + 1 + 2 = 4, so pathBytes_
                // reaches 5. Deep nesting repeats the parents' names in each path, so a small
                // table can stand for very long paths; counting here needs no joining.
                const int parentIndex = current()->parent;
                const std::uint64_t length =
                    (parentIndex < 0 ? 0 : pathLengths_[static_cast<std::size_t>(parentIndex)] + 1) + text_.size();
                pathLengths_[static_cast<std::size_t>(fileStack_.back())] = length;
                pathBytes_ += length;
                if (pathBytes_ > XarArchive::kMaxTotalPathBytes) namesTooLong = true;
            }
            if (name == "type") current()->type = text_;
            if (name == "link") current()->link = text_;
            if (name == "mode") current()->mode = text_;
        } else if (parent == "data" && grand == "file" && current()) {
            RawFile& file = *current();
            if (name == "offset") file.offset = text_;
            if (name == "size") file.size = text_;
            if (name == "length") file.length = text_;
            if (name == "archived-checksum") file.archivedChecksum = text_;
            if (name == "extracted-checksum") file.extractedChecksum = text_;
        }
        // Otherwise the text of a child would run into the text its parent has after it.
        text_.clear();
    }

    void characters(std::string_view text) override {
        // Bounds the memory one element can take: a piece that would bring text_ above 64 KiB is
        // left out whole.
        if (text_.size() + text.size() <= 64 * 1024) text_.append(text);
    }

    // Ends parsing early. openUnguarded() looks at the same three members before the parser's own
    // result, so the user is told the real cause.
    bool shouldStop() const override { return tooMany || unsafeName || namesTooLong; }

private:
    RawFile* current() {
        if (fileStack_.empty() || fileStack_.back() < 0) return nullptr;
        return &files[static_cast<std::size_t>(fileStack_.back())];
    }

    std::vector<std::string> stack_;
    std::vector<int> fileStack_;
    std::vector<std::uint64_t> pathLengths_;  // each record's path, as far as its names are known
    std::uint64_t pathBytes_ = 0;
    std::string text_;
    bool inSignature_ = false;
};

// Inflates the table in one call into a buffer of exactly the declared size. The size is checked
// before the buffer is allocated, because it comes from the file.
std::expected<std::string, XarError> inflateToc(std::string_view compressed, std::uint64_t expected) {
    if (expected > XarArchive::kMaxTocBytes)
        return std::unexpected(failure(XarError::Kind::tooLarge, "The table of contents is larger than allowed."));
    std::string out(static_cast<std::size_t>(expected), '\0');
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::unexpected(failure(XarError::Kind::malformed, "The table of contents cannot be read."));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    // All three conditions are needed for an exact fit. With 100 bytes declared, a stream of 101
    // does not reach Z_STREAM_END, a stream of 99 ends with the wrong total_out, and bytes after
    // the stream's end remain in avail_in.
    const bool complete = result == Z_STREAM_END && stream.total_out == expected && stream.avail_in == 0;
    // Called before the result is judged, so that zlib's state is released on both paths.
    inflateEnd(&stream);
    if (!complete)
        return std::unexpected(failure(XarError::Kind::malformed, "The table of contents is not the size its header declares."));
    return out;
}

// Reads exactly size bytes or fails. The buffer is allocated up front, so callers bound size
// first. pread() leaves the descriptor's position alone, so reads do not depend on one another.
std::expected<std::string, XarError> preadExactly(int fd, std::uint64_t offset, std::uint64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file ended early, for instance because it was shortened after it was opened,
        // and counts as a failure; a short read simply goes round again.
        if (n <= 0) return std::unexpected(failure(XarError::Kind::unreadable, "The package could not be read."));
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// A TSTInfo time as seconds since 1970.
std::optional<double> secondsOf(const ASN1_GENERALIZEDTIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    // The parts are in UTC, hence timegm(); mktime() would shift them by the local time zone.
    return static_cast<double>(timegm(&parts));
}

// One deleter for the OpenSSL types owned here. Pointers from get0 functions belong to another
// object and must not be wrapped in it.
struct OpenSslFree {
    void operator()(X509* value) const { X509_free(value); }
    void operator()(EVP_PKEY_CTX* value) const { EVP_PKEY_CTX_free(value); }
    void operator()(BIO* value) const { BIO_free(value); }
    void operator()(CMS_ContentInfo* value) const { CMS_ContentInfo_free(value); }
    void operator()(PKCS7* value) const { PKCS7_free(value); }
    void operator()(TS_VERIFY_CTX* value) const { TS_VERIFY_CTX_free(value); }
    void operator()(TS_TST_INFO* value) const { TS_TST_INFO_free(value); }
    void operator()(X509_STORE* value) const { X509_STORE_free(value); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// The time of an RFC 3161 timestamp token carried as an unsigned attribute of the CMS signer,
// when the token's imprint is the hash of that signer's signature and its authority chains to an
// anchor. The CMS signature itself must verify over the checksum with the same leaf as the RSA
// signature.
std::optional<double> verifiedTimestamp(std::string_view cms, std::string_view checksum, const std::string& leafDer,
                                        const CodeSigningAnchors& anchors) {
    auto chain = CmsSignatureVerifier::verify(cms, checksum, anchors);
    // Comparing the whole encoded certificate ties the timestamp to the signer of the RSA
    // signature; a valid CMS signature by someone else does not count.
    if (!chain || chain->leaf() == nullptr || chain->leaf()->der != leafDer) return std::nullopt;
    // The BIO reads cms in place without copying it, so the bytes must outlive it.
    Owned<BIO> input(BIO_new_mem_buf(cms.data(), static_cast<int>(cms.size())));
    Owned<CMS_ContentInfo> info(d2i_CMS_bio(input.get(), nullptr));
    STACK_OF(CMS_SignerInfo)* signers = info ? CMS_get0_SignerInfos(info.get()) : nullptr;
    // With several signers it would be unclear whose signature the token vouches for, so exactly
    // one is accepted.
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return std::nullopt;
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    // -1 starts the search at the first attribute. A negative result means there is no token,
    // which gives no time.
    const int index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
    X509_ATTRIBUTE* attribute = index >= 0 ? CMS_unsigned_get_attr(signer, index) : nullptr;
    const ASN1_TYPE* value = attribute ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    if (value == nullptr || value->type != V_ASN1_SEQUENCE) return std::nullopt;
    const unsigned char* cursor = ASN1_STRING_get0_data(value->value.sequence);
    Owned<PKCS7> token(d2i_PKCS7(nullptr, &cursor, ASN1_STRING_length(value->value.sequence)));
    ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
    if (!token || signature == nullptr) return std::nullopt;

    Owned<X509_STORE> store(X509_STORE_new());
    for (const std::string& der : anchors.certificates()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        Owned<X509> anchor(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        // The store takes its own reference to the certificate, so the Owned one may release its
        // own at the end of each turn.
        if (anchor) X509_STORE_add_cert(store.get(), anchor.get());
    }
    // Keeps a timestamp usable after the certificates of its authority have expired: the chain is
    // still checked, but not against the current date.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    Owned<TS_VERIFY_CTX> verify(TS_VERIFY_CTX_new());
    if (!verify || anchors.empty()) return std::nullopt;
    // TS_VFY_DATA makes OpenSSL hash the data set below, the signer's signature bytes, and compare
    // the result with the token's imprint. Without it, a genuine token made for something else
    // would pass.
    TS_VERIFY_CTX_set_flags(verify.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    // The context takes over the store, hence release(); it also frees the BIO that is given to it
    // in the next call.
    TS_VERIFY_CTX_set_store(verify.get(), store.release());
    TS_VERIFY_CTX_set_data(verify.get(), BIO_new_mem_buf(ASN1_STRING_get0_data(signature), ASN1_STRING_length(signature)));
    if (TS_RESP_verify_token(verify.get(), token.get()) != 1) {
        // OpenSSL queues errors per thread, and leftovers could be taken for the cause of a later,
        // unrelated failure.
        ERR_clear_error();
        return std::nullopt;
    }
    Owned<TS_TST_INFO> info2(PKCS7_to_TS_TST_INFO(token.get()));
    return info2 ? secondsOf(TS_TST_INFO_get_time(info2.get())) : std::nullopt;
}

}  // namespace

// Several allocations depend on sizes found in the file. Running out of memory is therefore
// reported as an error of the package and does not reach the caller as an exception.
std::expected<XarArchive, XarError> XarArchive::open(const std::filesystem::path& path) {
    try {
        return openUnguarded(path);
    } catch (const std::bad_alloc&) {
        return std::unexpected(failure(XarError::Kind::tooLarge, "The package needs more memory than it may take."));
    }
}

// The order matters: sizes are checked before they are used to read or allocate, and the table's
// checksum is compared before its XML is parsed. An archive is returned only if every entry
// passed.
std::expected<XarArchive, XarError> XarArchive::openUnguarded(const std::filesystem::path& path) {
    XarArchive archive;
    archive.path_ = path;
    // The descriptor stays with the archive and later reads go through it, so replacing the file
    // at path afterwards does not change what is read.
    archive.fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!archive.fd_.valid() || ::fstat(archive.fd_.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::unexpected(failure(XarError::Kind::unreadable, "The package " + path.string() + " cannot be read."));
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);

    // Asks for no more than the file has, so that a file of 10 bytes is reported as not being a
    // package and not as a read error.
    auto fixed = preadExactly(archive.fd_.get(), 0, std::min<std::uint64_t>(fileSize, 28));
    if (!fixed) return std::unexpected(fixed.error());
    ByteRange header(*fixed);
    if (header.size() < 28 || header.u32be(0) != kXarMagic)
        return std::unexpected(failure(XarError::Kind::notXar, "The file is not a flat package."));
    // The header is big-endian. The 16-bit size at offset 4 is put together from its two bytes:
    // 0x00 and 0x1c give 28. The dereferences here are covered by the check for 28 bytes above.
    const std::uint64_t headerSize = static_cast<std::uint64_t>(*header.u8(4)) << 8 | *header.u8(5);
    const std::uint64_t compressed = *header.u64be(8);
    const std::uint64_t uncompressed = *header.u64be(16);
    const std::uint32_t algorithm = *header.u32be(24);
    if (headerSize < 28 || headerSize > 4096 || headerSize > fileSize)
        return std::unexpected(failure(XarError::Kind::malformed, "The package header is malformed."));
    if (compressed > kMaxCompressedTocBytes || uncompressed > kMaxTocBytes)
        return std::unexpected(failure(XarError::Kind::tooLarge, "The table of contents is larger than allowed."));
    // headerSize is known to be at most fileSize, so the subtraction cannot wrap, while adding the
    // two sizes from the file could.
    if (compressed > fileSize - headerSize)
        return std::unexpected(failure(XarError::Kind::malformed, "The table of contents lies outside the file."));
    if (algorithm == 1) {
        archive.checksumStyle_ = "sha1";
    } else if (algorithm == 3) {
        // Here the digest's name is a zero-terminated text after the 28 fixed bytes, so the header
        // is read again at its full size.
        auto full = preadExactly(archive.fd_.get(), 0, headerSize);
        if (!full) return std::unexpected(full.error());
        auto name = ByteRange(*full).cString(28);
        archive.checksumStyle_ = name ? std::string(*name) : std::string();
    }
    if (digestNamed(archive.checksumStyle_) == nullptr)
        return std::unexpected(failure(XarError::Kind::unsupported, "The package uses a checksum that is not supported."));

    auto compressedToc = preadExactly(archive.fd_.get(), headerSize, compressed);
    if (!compressedToc) return std::unexpected(compressedToc.error());
    auto toc = inflateToc(*compressedToc, uncompressed);
    if (!toc) return std::unexpected(toc.error());
    // Offsets in the table count from here. With a 28-byte header and 1000 compressed bytes the
    // heap starts at 1028, and offset 20 is byte 1048 of the file.
    archive.heapStart_ = headerSize + compressed;
    archive.heapSize_ = fileSize - archive.heapStart_;

    TocReader reader;
    auto parsed = parseXml(*toc, reader, XmlLimits{kMaxTocBytes, 512});
    // The reader's own findings come before the parser's result, because stopping early may show
    // up as a parse error too.
    if (reader.tooMany) return std::unexpected(failure(XarError::Kind::tooLarge, "The package lists too many entries."));
    if (reader.unsafeName)
        return std::unexpected(failure(XarError::Kind::unsafeEntry,
                                       "The package holds an entry with an unsafe name: \"" + *reader.unsafeName + "\"."));
    if (reader.namesTooLong)
        return std::unexpected(failure(XarError::Kind::tooLarge, "The package's entry names are longer than allowed."));
    if (!parsed)
        return std::unexpected(failure(XarError::Kind::malformed, "The table of contents is malformed: " + parsed.error().message));

    // The checksum of the compressed table of contents, stored in the heap.
    const std::optional<std::uint64_t> checksumOffset = parseNumber(reader.checksumOffset.value_or(""));
    // A missing or malformed size becomes 0, which no digest has, so the comparison below refuses
    // it.
    const std::uint64_t checksumSize = parseNumber(reader.checksumSize.value_or("")).value_or(0);
    const EVP_MD* md = digestNamed(archive.checksumStyle_);
    // The style is declared in both the header and the table, and they must agree. The size must
    // be that of the digest: 20 bytes for sha1, 32 for sha256.
    if (!checksumOffset || reader.checksumStyle != archive.checksumStyle_ ||
        checksumSize != static_cast<std::uint64_t>(EVP_MD_get_size(md)))
        return std::unexpected(failure(XarError::Kind::malformed, "The table of contents does not declare its checksum."));
    auto stored = archive.readHeap(*checksumOffset, checksumSize);
    if (!stored) return std::unexpected(stored.error());
    DigestContext digest;
    digest.start(md);
    // The checksum covers the compressed bytes as they are stored, not the inflated XML.
    digest.update(*compressedToc);
    archive.tocChecksumHex_ = digest.hex();
    if (toHex(ByteView(*stored)) != archive.tocChecksumHex_)
        return std::unexpected(failure(XarError::Kind::checksumMismatch, "The table of contents does not match its checksum."));
    // The raw bytes are kept because verifySignature() checks both signatures over them.
    archive.tocChecksum_ = std::move(*stored);

    for (std::size_t i = 0; i < reader.signatures.size(); ++i) {
        const RawSignature& raw = reader.signatures[i];
        SignatureRecord record;
        record.style = raw.style;
        const auto offset = parseNumber(raw.offset);
        const auto size = parseNumber(raw.size);
        // As size is tested against what is left after offset, nothing is added and nothing can
        // wrap. The signature's bytes are not read until verifySignature() asks for them.
        if (!offset || !size || *size == 0 || *size > kMaxSignatureBytes || *offset > archive.heapSize_ ||
            *size > archive.heapSize_ - *offset)
            return std::unexpected(failure(XarError::Kind::malformed, "The package signature lies outside the file."));
        record.offset = *offset;
        record.size = *size;
        // The order of the certificates is kept, since verifySignature() takes the first one as
        // the signer's.
        for (const std::string& text : raw.certificates) {
            auto der = base64DecodeStrict(withoutWhiteSpace(text));
            if (!der) return std::unexpected(failure(XarError::Kind::malformed, "A signing certificate is not base64."));
            record.certificates.push_back(std::move(*der));
        }
        const bool cms = reader.signatureElements[i] == "x-signature";
        auto& slot = cms ? archive.cmsSignature_ : archive.signature_;
        // There is room for one RSA signature and one CMS signature. A second of either kind, or
        // another style, is refused, so it is never unclear which one was verified.
        if (slot || (cms ? raw.style != "CMS" : raw.style != "RSA"))
            return std::unexpected(failure(XarError::Kind::unsupported, "The package signature is not of a supported kind."));
        slot = std::move(record);
    }

    // Entries: names checked one by one; each path's length follows from its parent's, so the
    // total is held to its cap before any path is joined, and a name is told apart from its
    // siblings by its parent's index, never by a copy of the whole path.
    std::vector<std::uint64_t> pathLengths(reader.files.size());
    std::uint64_t totalPathBytes = 0;
    // Holds views of the names in reader.files, which must not change while this is in use. The
    // same name under two different parents is fine; twice under one parent is not.
    std::set<std::pair<int, std::string_view>> seen;
    for (std::size_t i = 0; i < reader.files.size(); ++i) {
        const RawFile& raw = reader.files[i];
        if (!isPlainName(raw.name))
            return std::unexpected(failure(XarError::Kind::unsafeEntry, "The package holds an entry with an unsafe name: \"" + raw.name + "\"."));
        // The parent's index is smaller than i, so its length is already worked out. This repeats
        // the reader's count with all names known, as a child may have been read before its
        // parent's name.
        pathLengths[i] = raw.parent < 0 ? raw.name.size() : pathLengths[static_cast<std::size_t>(raw.parent)] + 1 + raw.name.size();
        totalPathBytes += pathLengths[i];
        if (totalPathBytes > kMaxTotalPathBytes)
            return std::unexpected(failure(XarError::Kind::tooLarge, "The package's entry names are longer than allowed."));
        if (!seen.emplace(raw.parent, raw.name).second)
            return std::unexpected(failure(XarError::Kind::malformed, "The package lists an entry twice: \"" + raw.name + "\"."));
    }
    archive.entries_.reserve(reader.files.size());
    std::uint64_t totalDecodedBytes = 0;
    // Each turn either appends one entry or returns, so entries_ keeps the same indexes as
    // reader.files and the parent's finished path can be looked up by raw.parent.
    for (std::size_t i = 0; i < reader.files.size(); ++i) {
        const RawFile& raw = reader.files[i];
        XarEntry entry;
        entry.path = raw.parent < 0 ? raw.name : archive.entries_[static_cast<std::size_t>(raw.parent)].path + "/" + raw.name;
        if (raw.type == "file") {
            entry.type = XarEntry::Type::file;
        } else if (raw.type == "directory") {
            entry.type = XarEntry::Type::directory;
        } else if (raw.type == "symlink") {
            entry.type = XarEntry::Type::symlink;
            // The target is stored as written and only checked for being there. Code that creates
            // the link has to decide where it may lead.
            entry.linkTarget = raw.link;
            if (raw.link.empty())
                return std::unexpected(failure(XarError::Kind::malformed, "The link " + entry.path + " has no target."));
        } else {
            return std::unexpected(failure(XarError::Kind::unsafeEntry, "The package holds " + entry.path + " of an unsupported kind."));
        }
        if (!raw.mode.empty()) {
            // Modes are octal texts: "0755" gives 493. 07777 leaves the permission bits and the
            // three special bits; with no mode in the table, the entry keeps its default.
            const auto mode = parseNumber(raw.mode, 8);
            if (!mode || *mode > 07777) return std::unexpected(failure(XarError::Kind::malformed, "The mode of " + entry.path + " is malformed."));
            entry.mode = static_cast<std::uint32_t>(*mode);
        }
        // Data declared for a directory or a link is ignored, so such entries have no data and
        // readData() passes nothing on for them.
        if (raw.hasData && entry.type == XarEntry::Type::file) {
            XarData data;
            const auto offset = parseNumber(raw.offset);
            const auto size = parseNumber(raw.size);
            const auto length = parseNumber(raw.length);
            if (!offset || !size || !length)
                return std::unexpected(failure(XarError::Kind::malformed, "The data of " + entry.path + " is malformed."));
            if (*offset > archive.heapSize_ || *size > archive.heapSize_ - *offset)
                return std::unexpected(failure(XarError::Kind::malformed, "The data of " + entry.path + " lies outside the file."));
            // Two limits apply, one per entry and one for the whole package. totalDecodedBytes
            // grows only after passing this test, so it stays within kMaxDecodedBytes and the
            // subtraction cannot wrap. readDataUnguarded() later holds the data to the declared
            // length.
            if (*length > kMaxEntryDecodedBytes || *length > kMaxDecodedBytes - totalDecodedBytes)
                return std::unexpected(failure(XarError::Kind::tooLarge, "The data of " + entry.path + " is larger than allowed."));
            totalDecodedBytes += *length;
            data.offset = *offset;
            data.size = *size;
            data.length = *length;
            if (raw.encoding == "application/octet-stream") {
                data.encoding = XarData::Encoding::none;
            } else if (raw.encoding == "application/x-gzip") {
                // Despite the name, these streams are read with inflateInit(), which expects the
                // zlib header and not the gzip one.
                data.encoding = XarData::Encoding::zlib;
            } else {
                return std::unexpected(failure(XarError::Kind::unsupported, "The data of " + entry.path + " has an unsupported encoding."));
            }
            // The checksum of the stored bytes is required. The one of the decoded bytes may be
            // missing, but if a style is named it has to be a supported one.
            if (digestNamed(raw.archivedStyle) == nullptr || raw.archivedChecksum.empty() ||
                (!raw.extractedStyle.empty() && digestNamed(raw.extractedStyle) == nullptr))
                return std::unexpected(failure(XarError::Kind::unsupported, "The data of " + entry.path + " has no supported checksum."));
            data.archivedChecksumStyle = raw.archivedStyle;
            // Brought to lower case once, because readDataUnguarded() compares checksums as plain
            // texts.
            data.archivedChecksum = toLower(raw.archivedChecksum);
            data.extractedChecksumStyle = raw.extractedStyle;
            data.extractedChecksum = toLower(raw.extractedChecksum);
            entry.data = std::move(data);
        }
        archive.entries_.push_back(std::move(entry));
    }

    // Each stored byte belongs to one entry at most: entries sharing a range would decode the same
    // bytes again and again.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    // Entries that store nothing take up no bytes, so they may share an offset with others.
    for (const XarEntry& entry : archive.entries_)
        if (entry.data && entry.data->size > 0) ranges.emplace_back(entry.data->offset, entry.data->size);
    std::sort(ranges.begin(), ranges.end());
    // Once sorted by offset, comparing neighbours is enough. (0, 10) and (10, 5) only touch and
    // pass; (0, 10) and (8, 4) overlap because 8 < 10. The sum cannot wrap, since each range was
    // checked to lie inside the heap.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].first + ranges[i - 1].second)
            return std::unexpected(failure(XarError::Kind::malformed, "The package's entries share stored data."));

    // A sorted list of indexes lets find() search by halves while entries_ keeps the order of the
    // table, where parents come before their children.
    archive.byPath_.resize(archive.entries_.size());
    for (std::size_t i = 0; i < archive.byPath_.size(); ++i) archive.byPath_[i] = i;
    std::sort(archive.byPath_.begin(), archive.byPath_.end(),
              [&](std::size_t a, std::size_t b) { return archive.entries_[a].path < archive.entries_[b].path; });
    return archive;
}

// Wants the full path as it was joined, such as "a/b" without a leading slash, and compares it
// byte by byte. The pointer leads into entries_, so it must not outlive them.
const XarEntry* XarArchive::find(std::string_view path) const {
    const auto found = std::lower_bound(byPath_.begin(), byPath_.end(), path,
                                        [&](std::size_t index, std::string_view wanted) { return entries_[index].path < wanted; });
    if (found == byPath_.end() || entries_[*found].path != path) return nullptr;
    return &entries_[*found];
}

// The offset is relative to the heap. The bounds are checked again for every read, so a caller's
// arithmetic cannot reach outside the file's heap.
std::expected<std::string, XarError> XarArchive::readHeap(std::uint64_t offset, std::uint64_t size) const {
    if (offset > heapSize_ || size > heapSize_ - offset)
        return std::unexpected(failure(XarError::Kind::malformed, "A heap offset lies outside the file."));
    return preadExactly(fd_.get(), heapStart_ + offset, size);
}

// Checks the certificate chain first, then the RSA signature over the table's checksum, then looks
// for a timestamp. Entry data is not read here; verifyAllData() or readData() has to confirm it.
std::expected<XarSignatureVerification, XarError> XarArchive::verifySignature(const CodeSigningAnchors& anchors) const {
    if (!signature_) return std::unexpected(failure(XarError::Kind::unsigned_, "The package is not signed."));
    if (signature_->certificates.empty())
        return std::unexpected(failure(XarError::Kind::signatureInvalid, "The package signature carries no certificate."));
    auto chain = CmsSignatureVerifier::verifyChain(signature_->certificates, anchors);
    if (!chain) return std::unexpected(failure(XarError::Kind::signatureInvalid, "The package's certificate chain does not verify."));
    auto signatureBytes = readHeap(signature_->offset, signature_->size);
    if (!signatureBytes) return std::unexpected(signatureBytes.error());

    const std::string& leafDer = signature_->certificates.front();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(leafDer.data());
    Owned<X509> leaf(d2i_X509(nullptr, &cursor, static_cast<long>(leafDer.size())));
    EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
    // Any key other than RSA leaves the context empty, which makes verified false and gives the
    // same error as a wrong signature.
    Owned<EVP_PKEY_CTX> context(key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
    // EVP_PKEY_verify() takes the finished digest and does not hash again, so it is given
    // tocChecksum_ as it is. The digest's name is still needed for the PKCS #1 padding. It returns
    // 0 or a negative number on failure, hence the comparison with 1.
    const bool verified = context && EVP_PKEY_verify_init(context.get()) == 1 &&
                          EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
                          EVP_PKEY_CTX_set_signature_md(context.get(), digestNamed(checksumStyle_)) == 1 &&
                          EVP_PKEY_verify(context.get(), reinterpret_cast<const unsigned char*>(signatureBytes->data()),
                                          signatureBytes->size(), reinterpret_cast<const unsigned char*>(tocChecksum_.data()),
                                          tocChecksum_.size()) == 1;
    ERR_clear_error();
    if (!verified) return std::unexpected(failure(XarError::Kind::signatureInvalid, "The package signature does not match its contents."));

    XarSignatureVerification out;
    out.chain = std::move(*chain);
    if (cmsSignature_) {
        auto cms = readHeap(cmsSignature_->offset, cmsSignature_->size);
        // The timestamp is an extra: if the CMS signature cannot be read or does not verify, the
        // field stays empty and the package still counts as signed.
        if (cms) out.trustedTimestamp = verifiedTimestamp(*cms, tocChecksum_, leafDer, anchors);
        ERR_clear_error();
    }
    return out;
}

// Turns a failed allocation into an error, as open() does. The sink may have received some of the
// data by then.
std::expected<void, XarError> XarArchive::readData(const XarEntry& entry, const std::function<bool(std::string_view)>& sink) const {
    try {
        return readDataUnguarded(entry, sink);
    } catch (const std::bad_alloc&) {
        return std::unexpected(failure(XarError::Kind::tooLarge, "The data of " + entry.path + " needs more memory than it may take."));
    }
}

// Streams the data in pieces while both checksums are built up. The sink gets bytes before they
// are confirmed, so a caller must discard them if this returns an error. A sink that returns false
// is not called again, but reading goes on to the end, so success still means that the data
// matched.
std::expected<void, XarError> XarArchive::readDataUnguarded(const XarEntry& entry,
                                                            const std::function<bool(std::string_view)>& sink) const {
    if (!entry.data) return {};
    const XarData& data = *entry.data;
    DigestContext archived;
    DigestContext extracted;
    archived.start(digestNamed(data.archivedChecksumStyle));
    // Left inactive when the table names no style; the test of extracted.active at the end then
    // skips the comparison.
    if (!data.extractedChecksumStyle.empty()) extracted.start(digestNamed(data.extractedChecksumStyle));
    const auto mismatch = [&] {
        return std::unexpected(failure(XarError::Kind::checksumMismatch, "The data of " + entry.path + " does not match its checksum."));
    };

    z_stream stream{};
    const bool zlib = data.encoding == XarData::Encoding::zlib;
    if (zlib && inflateInit(&stream) != Z_OK) return std::unexpected(failure(XarError::Kind::malformed, "The data cannot be decoded."));
    // Releases zlib's state on each of the many returns below, and does nothing for data that is
    // stored as is.
    struct End {
        z_stream* stream;
        bool active;
        ~End() {
            if (active) inflateEnd(stream);
        }
    } end{&stream, zlib};

    std::uint64_t produced = 0;
    bool stopped = false;
    // Stored data has no end mark of its own, so it counts as ended from the start and the length
    // decides.
    bool streamEnded = !zlib;
    // Counts before handing on, so the sink never gets more than the declared length. With 10
    // declared and 8 delivered, a piece of 5 makes 13 and is refused whole. This also stops a
    // small stream that would inflate without end.
    const auto emit = [&](std::string_view bytes) {
        produced += bytes.size();
        if (produced > data.length) return false;
        extracted.update(bytes);
        if (!stopped && !sink(bytes)) stopped = true;
        return true;
    };
    std::string output(kChunk, '\0');
    // 600 KiB of stored data is read in pieces of 256, 256 and 88 KiB.
    for (std::uint64_t done = 0; done < data.size;) {
        const std::uint64_t count = std::min<std::uint64_t>(kChunk, data.size - done);
        auto piece = readHeap(data.offset + done, count);
        if (!piece) return std::unexpected(piece.error());
        done += count;
        // The archived checksum covers the bytes as stored, whereas emit() feeds the extracted one
        // with the decoded bytes.
        archived.update(*piece);
        if (!zlib) {
            if (!emit(*piece)) return mismatch();
            continue;
        }
        stream.next_in = reinterpret_cast<Bytef*>(piece->data());
        stream.avail_in = static_cast<uInt>(piece->size());
        // One piece of input may fill the output buffer many times, so it is drained in turns;
        // next_out and avail_out are set anew for each.
        while (stream.avail_in > 0 && !streamEnded) {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) return mismatch();
            if (!emit(std::string_view(output.data(), output.size() - stream.avail_out))) return mismatch();
            streamEnded = result == Z_STREAM_END;
        }
        // Stored bytes after the end of the stream belong to nothing and are refused. This also
        // holds when a whole further piece follows, because the loop above is then skipped.
        if (streamEnded && stream.avail_in > 0) return mismatch();
    }
    // A stream cut off before its end, or one that decodes to less than declared, fails here; too
    // much data was already refused by emit().
    if (archived.hex() != data.archivedChecksum || !streamEnded || produced != data.length) return mismatch();
    if (extracted.active && extracted.hex() != data.extractedChecksum) return mismatch();
    return {};
}

// Testing the declared length is enough to bound the result, because readData() does not pass on
// more than that. An entry without data gives an empty text.
std::expected<std::string, XarError> XarArchive::readAll(const XarEntry& entry, std::uint64_t maxBytes) const {
    if (entry.data && entry.data->length > maxBytes)
        return std::unexpected(failure(XarError::Kind::tooLarge, entry.path + " is larger than allowed."));
    std::string out;
    auto read = readData(entry, [&](std::string_view bytes) {
        out.append(bytes);
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return out;
}

// Decodes each entry, throws the bytes away and stops at the first that fails. Entries without
// data pass. Every stored byte of the entries is read, so the time taken grows with the package.
std::expected<void, XarError> XarArchive::verifyAllData() const {
    for (const XarEntry& entry : entries_) {
        auto read = readData(entry, [](std::string_view) { return true; });
        if (!read) return read;
    }
    return {};
}

}  // namespace tandrel

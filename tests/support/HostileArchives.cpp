/*
 * Builds archives, compressed streams and resource seals that are small or cheap to make but
 * costly to read. The XAR builders write a table of contents as text and hand it to one packer,
 * which compresses it, adds header and checksum and appends the heap data; offsets in the table
 * therefore have to match the packer's layout. The ZIP and payload builders only make up names,
 * targets and contents and leave the format to the shared writers. The seal and the file names
 * meant for it are made by separate functions whose patterns must stay in step.
 */
#include "support/HostileArchives.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/Crypto.h"
#include "base/PropertyList.h"
#include "support/FlatPackageWriter.h"
#include "support/ZipArchiveWriter.h"

namespace tandrel::test {

namespace {

void putBig(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string zlibCompressed(std::string_view bytes) {
    // `size` goes in as the worst-case capacity and comes back as the real length, hence the
    // resize afterwards.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), Z_BEST_COMPRESSION) != Z_OK)
        throw std::runtime_error("zlib could not compress");
    out.resize(size);
    return out;
}

// Header, compressed table of contents, then the heap: the table's checksum at offset 0 (32
// bytes), followed by `data`.
std::string xarPackage(const std::string& toc, const std::string& data) {
    const std::string compressed = zlibCompressed(toc);
    std::string out = "xar!";
    // The fixed fields take 28 bytes and the name 6; zeros fill up to the 64 declared here, where
    // the compressed table must begin.
    putBig(out, 64, 2);  // header size: the fixed part and the checksum's name
    putBig(out, 1, 2);
    putBig(out, compressed.size(), 8);
    putBig(out, toc.size(), 8);
    putBig(out, 3, 4);  // checksum named in the header
    out += "sha256";
    out.resize(64, '\0');
    out += compressed;
    // The digest covers the table as compressed, not its XML text. Its 32 bytes open the heap, so
    // `data` begins at heap offset 32.
    const auto digest = sha256(ByteView(compressed));
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    out += data;
    return out;
}

// The offset and size given here describe the digest that `xarPackage` puts at the front of the
// heap.
const char* kTocStart = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>"
                        "<checksum style=\"sha256\"><offset>0</offset><size>32</size></checksum>";
const char* kTocEnd = "</toc></xar>";

}  // namespace

std::string xarWithLongParent(std::size_t nameBytes, std::size_t children) {
    std::string toc = kTocStart;
    // The element stays open so that the children nest inside it. The long name is stored once,
    // yet 1,000 children under a name of 1,000 bytes make about a million bytes of joined paths.
    toc += "<file id=\"1\"><name>" + std::string(nameBytes, 'n') + "</name><type>directory</type>";
    for (std::size_t i = 0; i < children; ++i)
        toc += "<file id=\"" + std::to_string(i + 2) + "\"><name>" + std::to_string(i) + "</name><type>file</type></file>";
    toc += "</file>";
    toc += kTocEnd;
    return xarPackage(toc, {});
}

std::string xarWithNamedFirst(const std::string& firstName, std::size_t entries) {
    std::string toc = kTocStart;
    // The name goes into the XML unescaped, so "&" or "<" in it acts as markup. The other files
    // start at ID 2.
    toc += "<file id=\"1\"><name>" + firstName + "</name><type>file</type></file>";
    for (std::size_t i = 0; i < entries; ++i)
        toc += "<file id=\"" + std::to_string(i + 2) + "\"><name>" + std::to_string(i) + "</name><type>file</type></file>";
    toc += kTocEnd;
    return xarPackage(toc, {});
}

std::string xarWithSharedStream(std::size_t entries, std::uint64_t decodedBytes,
                                std::optional<std::uint64_t> declaredLength) {
    // The decoded zeros are held whole here, unlike in `xarWithZeroStream`.
    const std::string stream = zlibCompressed(std::string(decodedBytes, '\0'));
    const std::string checksum = sha256Hex(ByteView(stream));
    std::string toc = kTocStart;
    // Each entry points at heap offset 32, just past the table's digest, so the stream is stored
    // once: 100 entries of 1 MiB decode to 100 MiB. The checksum is of the compressed bytes and
    // stays right even when `declaredLength` is not the true length.
    for (std::size_t i = 0; i < entries; ++i) {
        toc += "<file id=\"" + std::to_string(i + 1) + "\"><name>f" + std::to_string(i) +
               "</name><type>file</type><data><offset>32</offset><size>" + std::to_string(stream.size()) +
               "</size><length>" + std::to_string(declaredLength.value_or(decodedBytes)) +
               "</length><encoding style=\"application/x-gzip\"/><archived-checksum style=\"sha256\">" + checksum +
               "</archived-checksum></data></file>";
    }
    toc += kTocEnd;
    return xarPackage(toc, stream);
}

std::string deflatedZeros(std::uint64_t decodedBytes) {
    constexpr std::uint64_t kMiB = 1 << 20;
    if (decodedBytes % kMiB != 0) throw std::invalid_argument("a whole number of MiB");
    z_stream z{};
    // Negative window bits give raw deflate without the zlib header and trailer, which would stop
    // copies of the block from being joined.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib could not compress");
    const std::string zeros(kMiB, '\0');
    // The extra 64 bytes leave room for the flush marker, so that one call is enough.
    std::string block(deflateBound(&z, kMiB) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    // A full flush ends on a byte boundary and forgets the history: the block stands alone, so
    // any number of copies in a row is one valid stream.
    if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0) throw std::runtime_error("zlib could not flush");
    block.resize(block.size() - z.avail_out);
    deflateEnd(&z);
    std::string stream;
    stream.reserve(block.size() * (decodedBytes / kMiB) + 2);
    for (std::uint64_t i = 0; i < decodedBytes / kMiB; ++i) stream += block;
    // The length is explicit because the second byte is NUL. For zero bytes this block is the
    // whole stream.
    stream += std::string("\x03\x00", 2);  // a final block with nothing in it
    return stream;
}

std::uint32_t crcOfZeros(std::uint64_t count) {
    constexpr std::uint64_t kMiB = 1 << 20;
    const std::string zeros(kMiB, '\0');
    // The checksum of one MiB is computed once and then combined, so no large buffer is read again
    // for each MiB. For 3.5 MiB the loop combines three times and the remaining half is added
    // directly; unlike `deflatedZeros`, any count works.
    const uLong mebibyte = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kMiB));
    uLong crc = crc32(0, nullptr, 0);
    for (std::uint64_t done = 0; done + kMiB <= count; done += kMiB) crc = crc32_combine(crc, mebibyte, kMiB);
    const std::uint64_t rest = count % kMiB;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(rest));
    return static_cast<std::uint32_t>(crc);
}

std::string xarWithZeroStream(std::uint64_t decodedBytes) {
    std::string stream;
    z_stream z{};
    if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("zlib could not compress");
    const std::string zeros(1 << 20, '\0');
    std::string buffer(1 << 16, '\0');
    std::uint64_t left = decodedBytes;
    int result = Z_OK;
    // Feeds the same MiB of zeros again and again: 2.5 MiB goes in as 1, 1 and 0.5, and the last
    // piece carries Z_FINISH. The loop tests at its end so that a size of 0 still makes one
    // finishing pass.
    do {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(chunk);
        left -= chunk;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer means zlib may have more to give. Leaving only when room remains
        // ensures that all input was taken before `next_in` is set back.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&z, flush);
            stream.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (left > 0);
    deflateEnd(&z);
    if (result != Z_STREAM_END) throw std::runtime_error("zlib could not finish");
    const std::string checksum = sha256Hex(ByteView(stream));
    std::string toc = kTocStart;
    toc += "<file id=\"1\"><name>zeros</name><type>file</type><data><offset>32</offset><size>" +
           std::to_string(stream.size()) + "</size><length>" + std::to_string(decodedBytes) +
           "</length><encoding style=\"application/x-gzip\"/><archived-checksum style=\"sha256\">" + checksum +
           "</archived-checksum></data></file>";
    toc += kTocEnd;
    return xarPackage(toc, stream);
}

std::string cpioWithHardLinkCarryingData(std::uint64_t linkDeclaredBytes) {
    // Takes the lowest three bits each round and puts them in front: 10 with width 6 gives
    // "000012". Digits beyond the width are lost.
    const auto octal = [](std::uint64_t value, std::size_t width) {
        std::string digits;
        for (std::size_t i = 0; i < width; ++i, value >>= 3) digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
        return digits;
    };
    // Entries share the file number 000007 and a link count of 2, which makes "./b" a hard link to
    // "./a". The name's size includes its NUL, so "./a" counts 4.
    const auto odcEntry = [&](const std::string& name, std::uint64_t size, const std::string& data) {
        return "070707" "000001" "000007" "100644" "000000" "000000" "000002" "000000" "00000000000" +
               octal(name.size() + 1, 6) + octal(size, 11) + name + '\0' + data;
    };
    // After the name of "./b" only 91 bytes follow, 4 of data and 87 of trailer entry, so a
    // declared size of 1,000 swallows the trailer and runs past the end.
    return odcEntry("./a", 4, "abcd") + odcEntry("./b", linkDeclaredBytes, "efgh") + odcEntry("TRAILER!!!", 0, "");
}

std::string zipWithDeepFolders(std::size_t chains, std::size_t depth) {
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < chains; ++i) {
        std::string name = "c" + std::to_string(i);
        // Chains share no folder, so 1,000 chains of depth 100 need 101,000 folders from 1,000
        // members.
        for (std::size_t level = 0; level < depth; ++level) name += "/a";
        members.push_back(ZipMember::file(name + "/f", ""));
    }
    return writeZipArchive(members);
}

std::string zipWithCaseVariantChains(std::size_t count, std::size_t depth) {
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = "abcdefghijklmnop";
        // Bit n of the number capitalises letter n: 5 gives "AbCdefghijklmnop". Sixteen letters
        // allow 65,536 spellings; after that they repeat, but the numbered file names still
        // differ.
        for (std::size_t bit = 0; bit < name.size(); ++bit)
            if (i >> bit & 1) name[bit] = static_cast<char>(name[bit] - 'a' + 'A');
        for (std::size_t level = 0; level < depth; ++level) name += "/a";
        members.push_back(ZipMember::file(name + "/f" + std::to_string(i), ""));
    }
    return writeZipArchive(members);
}

std::string zipWithUnicodePathChains(std::size_t count, std::size_t depth) {
    std::string chain;
    // Built once and used by all members: with depth 3, "f0" carries the Unicode path "d/d/d/f0".
    for (std::size_t level = 0; level < depth; ++level) chain += "d/";
    std::vector<ZipMember> members;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "f" + std::to_string(i);
        members.push_back(ZipMember::file(name, name).withUnicodePath(chain + name));
    }
    return writeZipArchive(members);
}

std::string payloadWithDeepName(std::size_t folders) {
    std::string name = ".";
    // Only the file gets an entry, none of its folders. For 20,000 folders the name is 40,003
    // characters long.
    for (std::size_t i = 0; i < folders; ++i) name += "/a";
    return testPayloadArchive({TestPayloadEntry::file(name + "/f", "x")}, TestPackageComponent::Compression::gzip);
}

std::string zipWithLinks(std::size_t links) {
    std::vector<ZipMember> members = {ZipMember::file("Foo.app/Contents/Info.plist", "<plist/>")};
    // Targets are relative to the link's own folder, so each one leads to the file above.
    for (std::size_t i = 0; i < links; ++i)
        members.push_back(ZipMember::symbolicLink("Foo.app/Contents/l" + std::to_string(i), "Info.plist"));
    return writeZipArchive(members);
}

std::string zipWithDeepLinks(std::size_t links, std::size_t components) {
    std::vector<ZipMember> members = {ZipMember::file("Foo.app/Contents/Info.plist", "<plist/>"),
                                      ZipMember::directory("Foo.app/Contents/x/")};
    std::string target;
    // Each step adds two names and the last is "Info.plist": 5 components give
    // "x/../x/../Info.plist", while an even number ends up one higher. The folder "x" is a member
    // so that the path can be resolved.
    for (std::size_t i = 0; i + 1 < components; i += 2) target += "x/../";
    target += "Info.plist";
    for (std::size_t i = 0; i < links; ++i)
        members.push_back(ZipMember::symbolicLink("Foo.app/Contents/l" + std::to_string(i), target));
    return writeZipArchive(members);
}

// The i-th name matches the i-th rule, so the seal omits it, but only after every earlier rule has
// tried all the ways of splitting the run of "a": the search of each name stays within a rule's
// limit, and the names together outrun the seal's budget. (A name that lacks the rules' literals
// is ruled out without backtracking: the engine first looks for the text a match requires.)
std::string unsealedName(std::size_t index) {
    // A run of 24 can be split into "a" and "aa" in 75,025 ways, which a rule goes through before
    // it fails on the digits that follow.
    return "Resources/" + std::string(24, 'a') + std::to_string(index) + "x";
}

std::string sealWithBacktrackingOmitRules(std::size_t rules) {
    PropertyList::Dictionary omitRules;
    for (std::size_t i = 0; i < rules; ++i)
        omitRules.emplace("^Resources/(a|aa)+" + std::to_string(i) + "x$",
                          PropertyList::dictionary({{"omit", PropertyList::boolean(true)}}));
    const PropertyList seal = PropertyList::dictionary(
        {{"files2", PropertyList::dictionary({})}, {"rules2", PropertyList::dictionary(std::move(omitRules))}});
    auto xml = writePropertyList(seal, PlistFormat::xml);
    if (!xml) throw std::runtime_error("the seal could not be written");
    return *xml;
}

}  // namespace tandrel::test

/*
 * Assembles property lists, mostly binary ones, byte by byte, so that tests get content an
 * ordinary writer might refuse or never produce. Small encoders each return one object as a
 * string, and `binaryPlist` joins them, recording where each begins. Containers refer to other
 * objects by their position in the list passed to it, so reordering that list means renumbering
 * the references. The XML variants are plain text with a raw NUL spliced in.
 */
#include "support/HostilePropertyLists.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tandrel::test {

namespace {

void putBigEndian(std::string& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A marker with its count: small counts in the low nibble, larger ones as a following integer.
std::string withCount(unsigned kind, std::uint64_t count) {
    std::string out;
    // The nibble value 15 announces a separate integer, so it cannot be a count itself. Two
    // characters give the marker 0x52; the 18 of "CFBundleIdentifier" give 0x5F, 0x13 and eight
    // bytes holding 18.
    if (count < 15) {
        out.push_back(static_cast<char>((kind << 4) | count));
    } else {
        out.push_back(static_cast<char>((kind << 4) | 0x0F));
        out.push_back(static_cast<char>(0x13));  // an 8-byte integer
        putBigEndian(out, count, 8);
    }
    return out;
}

}  // namespace

std::string binaryPlist(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        // Offsets count from the start of the file, so the first object, right after the 8-byte
        // magic, is at 8.
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t tableOffset = out.size();
    for (const auto offset : offsets) putBigEndian(out, offset, 8);
    // The trailer is always 32 bytes: six zeros, two sizes and three 8-byte numbers. The sizes
    // must match the widths written for the offset table and by the container encoders.
    out.append(6, '\0');
    out.push_back(8);  // offset size
    out.push_back(2);  // reference size
    putBigEndian(out, objects.size(), 8);
    // The top object is number 0, so callers put the root container first.
    putBigEndian(out, 0, 8);
    putBigEndian(out, tableOffset, 8);
    return out;
}

std::string binaryAsciiString(const std::string& text) { return withCount(0x5, text.size()) + text; }

std::string binaryUtf16String(const std::u16string& text) {
    // The count is in code units, half the number of bytes that follow.
    std::string out = withCount(0x6, text.size());
    for (const char16_t unit : text) putBigEndian(out, unit, 2);
    return out;
}

std::string binaryDate(double secondsSince2001) {
    std::string out(1, static_cast<char>(0x33));
    // Copies the bits of the double unchanged, so infinities and NaN can be stored too.
    putBigEndian(out, std::bit_cast<std::uint64_t>(secondsSince2001), 8);
    return out;
}

std::string binaryDictionary(const std::vector<std::pair<unsigned, unsigned>>& keyValueReferences) {
    std::string out = withCount(0xD, keyValueReferences.size());
    // All keys come before all values: {1, 2} and {3, 4} give D2 0001 0003 0002 0004. References
    // are not checked against the object list.
    for (const auto& [key, value] : keyValueReferences) putBigEndian(out, key, 2);
    for (const auto& [key, value] : keyValueReferences) putBigEndian(out, value, 2);
    return out;
}

std::string binaryArray(const std::vector<unsigned>& references) {
    std::string out = withCount(0xA, references.size());
    for (const auto reference : references) putBigEndian(out, reference, 2);
    return out;
}

std::string binaryPlistWithNulInString() {
    // The length of 15 counts the NUL inside; without it the string would end at "com.example".
    return binaryPlist({binaryDictionary({{1, 2}}), binaryAsciiString("CFBundleIdentifier"),
                        binaryAsciiString(std::string("com.example\0app", 15))});
}

std::string binaryPlistWithNulInKey() {
    // Both keys refer to object 2 as their value, so the only oddity is the NUL within the second
    // key.
    return binaryPlist({binaryDictionary({{1, 2}, {3, 2}}), binaryAsciiString("CFBundleIdentifier"),
                        binaryAsciiString("com.example.app"), binaryUtf16String(std::u16string(u"Na\0me", 5))});
}

std::string xmlPlistWithNulInString() {
    const std::string head =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example";
    // The NUL is added as a string of length 1, because appending it as a literal would add
    // nothing.
    return head + std::string("\0", 1) + "app</string></dict></plist>";
}

std::string xmlPlistWithNulInCdata() {
    const std::string head = "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string><![CDATA[com.";
    return head + std::string("\0", 1) + "]]></string></dict></plist>";
}

std::string binaryPlistWithDate(double secondsSince2001) {
    return binaryPlist({binaryDictionary({{1, 2}, {3, 4}}), binaryAsciiString("CFBundleIdentifier"),
                        binaryAsciiString("com.example.app"), binaryAsciiString("Released"),
                        binaryDate(secondsSince2001)});
}

std::string binaryPlistSharingOneString(std::size_t stringBytes, unsigned references) {
    // Each array slot costs two bytes but names the same object 1: a string of 1,000,000 bytes
    // with 1,000 references is about 1 MB stored and 1 GB if copied for each slot.
    return binaryPlist({binaryArray(std::vector<unsigned>(references, 1)),
                        binaryAsciiString(std::string(stringBytes, 'x'))});
}

}  // namespace tandrel::test
